// The window against the real device simulator over a pseudo-terminal: one press of the toggle
// reads the device's networks; editing them and "UPDATE SETTINGS" writes the sector back, and
// the sector is checked on the simulator's side.
#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <memory>

#include "tests/window/window_support.hpp"
#include "wuxsim/launcher.h"
#include "wuxsim/sector.h"

using wux::test::BoxRecorder;
using wux::test::LogLines;
using wux::test::SelectPort;
using wux::test::Type;

namespace {

constexpr int kTransferTimeoutMs = 30000;

void Retype(ByteEdit* edit, const QString& text) {
  edit->setFocus();
  QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(edit, Qt::Key_Delete);
  Type(edit, text);
}

std::string Bytes(const QString& text) {
  return text.toLocal8Bit().toStdString();
}

}  // namespace

class EndToEndTest : public QObject {
  Q_OBJECT

 private slots:
  void readEditAndWriteBack();
};

void EndToEndTest::readEditAndWriteBack() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString sectorOut = dir.filePath(QStringLiteral("sector.bin"));
  wuxsim::SimProcess sim({"--sector-out", sectorOut.toStdString()});

  BoxRecorder boxes;
  TForm1 form;
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  SelectPort(form, QString::fromStdString(sim.port()));

  // One press: the device announces itself and its settings are read back.
  QTest::mouseClick(form.ButtonVCP, Qt::LeftButton);
  QTRY_VERIFY_WITH_TIMEOUT(LogLines(form).contains(QStringLiteral("Current settings available")),
                           kTransferTimeoutMs);
  const QStringList lines = LogLines(form);
  QCOMPARE(lines.size(), 6);
  QCOMPARE(lines[0], QStringLiteral("COM Port opened"));
  QCOMPARE(lines[1], QStringLiteral("Zelvan v5.2.0.17 (WUX - TRK-5)"));
  QVERIFY(lines[2].startsWith(QStringLiteral("Id: ")));
  QCOMPARE(lines[3], QStringLiteral("IMEI: 356938035643809 "));
  QCOMPARE(lines[4], QStringLiteral("Checking current settings..."));
  QCOMPARE(lines[5], QStringLiteral("Current settings available"));
  QVERIFY(form.GB_WiFi->isEnabled());
  QVERIFY(form.B_SetConfig->isEnabled());
  QCOMPARE(form.ProgressBar1->value(), 0);

  // The editor shows the device's first three slots (the third is free).
  const wuxsim::Sector before = wuxsim::DefaultSector();
  ByteEdit* ssids[] = {form.Ed_SSID_1, form.Ed_SSID_2, form.Ed_SSID_3};
  ByteEdit* passwords[] = {form.Ed_PASS_1, form.Ed_PASS_2, form.Ed_PASS_3};
  QLabel* ssidCounters[] = {form.L_SSID_1, form.L_SSID_2, form.L_SSID_3};
  for (std::size_t slot = 0; slot < 3; ++slot) {
    const wuxsim::NetworkEntry entry = wuxsim::ReadNetwork(before, slot);
    const std::string ssid = entry.inUse() ? entry.ssid : std::string();
    const std::string password = entry.inUse() ? entry.password : std::string();
    QCOMPARE(ssids[slot]->bytes(), ssid);
    QCOMPARE(passwords[slot]->bytes(), password);
    QCOMPARE(ssidCounters[slot]->text(), QString::number(ssid.size()));
  }
  QVERIFY(!form.Ed_SSID_1->text().isEmpty());
  QVERIFY(form.Ed_SSID_3->text().isEmpty());

  // Edit the networks as an operator would and write them back.
  const QString ssid1 = QString::fromUtf8("Werkstatt Süd");
  const QString password2 = QStringLiteral("n3w-pass word");
  const QString ssid3 = QStringLiteral("Lager");
  const QString password3 = QString::fromUtf8("grün&blau");
  const std::string keptPassword1 = form.Ed_PASS_1->bytes();
  const std::string keptSsid2 = form.Ed_SSID_2->bytes();
  Retype(form.Ed_SSID_1, ssid1);
  Retype(form.Ed_PASS_2, password2);
  Retype(form.Ed_SSID_3, ssid3);
  Retype(form.Ed_PASS_3, password3);
  QCOMPARE(form.L_SSID_1->text(), QString::number(Bytes(ssid1).size()));
  QCOMPARE(form.L_PASS_3->text(), QString::number(Bytes(password3).size()));

  QTest::mouseClick(form.B_SetConfig, Qt::LeftButton);
  QTRY_VERIFY_WITH_TIMEOUT(
      LogLines(form).contains(QStringLiteral("Update completed successfully!")),
      kTransferTimeoutMs);
  // Block 1 may go out twice when its acknowledgement beats the clock's start, and each
  // acknowledgement of it logs "Updating settings..." again.
  const QStringList after = LogLines(form).mid(6);
  QVERIFY2(after.size() >= 3, qPrintable(after.join(QLatin1Char('|'))));
  QCOMPARE(after.first(), QStringLiteral("Starting update..."));
  QCOMPARE(after.last(), QStringLiteral("Update completed successfully!"));
  for (const QString& line : after.mid(1, after.size() - 2)) {
    QCOMPARE(line, QStringLiteral("Updating settings..."));
  }
  QVERIFY(boxes.boxes.empty());

  // The device's sector: the three rows written, slots 3 to 9 free, every other byte as read.
  QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(sectorOut), kTransferTimeoutMs);
  QFile file(sectorOut);
  QVERIFY(file.open(QIODevice::ReadOnly));
  const QByteArray written = file.readAll();
  QCOMPARE(written.size(), qsizetype(wuxsim::kSectorSize));

  wuxsim::Sector expected = before;
  wuxsim::WriteNetwork(expected, 0, 1, Bytes(ssid1), keptPassword1);
  wuxsim::WriteNetwork(expected, 1, 1, keptSsid2, Bytes(password2));
  wuxsim::WriteNetwork(expected, 2, 1, Bytes(ssid3), Bytes(password3));
  for (std::size_t slot = 3; slot < wuxsim::kNetworkSlotCount; ++slot) {
    expected[wuxsim::SlotOffset(slot) + wuxsim::kSlotFlagOffset] = 0;
  }
  const auto* got = reinterpret_cast<const std::uint8_t*>(written.constData());
  const auto mismatch = std::mismatch(expected.begin(), expected.end(), got);
  QVERIFY2(
      mismatch.first == expected.end(),
      qPrintable(
          QStringLiteral("sector differs at offset %1").arg(mismatch.first - expected.begin())));

  // Closing by the toggle ends the session as the operator sees it.
  QTest::mouseClick(form.ButtonVCP, Qt::LeftButton);
  QCOMPARE(LogLines(form).last(), QStringLiteral("COM Port closed"));
  QVERIFY(!form.GB_WiFi->isEnabled());
  QVERIFY(form.ComboBox1->isEnabled());
}

QTEST_MAIN(EndToEndTest)
#include "end_to_end_test.moc"
