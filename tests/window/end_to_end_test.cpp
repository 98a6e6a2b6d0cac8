// The window against the real device simulator over a pseudo-terminal: one press of the toggle
// reads the device's networks; editing them and "UPDATE SETTINGS" writes the sector back, and
// the sector is checked on the simulator's side, 8-bit texts byte for byte. The firmware upload
// asks first, and its image is checked on the simulator's side too.
#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <memory>
#include <optional>

#include "devicedata/firmware.hpp"

#include "tests/window/window_support.hpp"
#include "wuxsim/launcher.hpp"
#include "wuxsim/sector.hpp"

using wux::test::BoxRecorder;
using wux::test::Controls;
using wux::test::ControlsOf;
using wux::test::LogLines;
using wux::test::LogWatch;
using wux::test::SelectPort;
using wux::test::Type;
using wux::ui::ByteEdit;

namespace {

constexpr int kTransferTimeoutMs = 60000;
// The window opens the port and then empties its buffers, as the original does: a device that
// announces itself before that is not heard (the operator opens the port again). The simulator
// waits a while before it announces, so that a loaded machine gets the window there first.
constexpr const char* kAnnounceDelay = "--announce-delay";
constexpr const char* kAnnounceMs = "500";

void Retype(ByteEdit* edit, const QString& text) {
  edit->setFocus();
  QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(edit, Qt::Key_Delete);
  Type(edit, text);
}

// The values a progress bar showed, one for each paint it got.
class PaintedValues : public QObject {
 public:
  explicit PaintedValues(QProgressBar* bar) : bar_(bar) { bar->installEventFilter(this); }
  std::vector<int> values;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) values.push_back(bar_->value());
    return false;
  }

 private:
  QProgressBar* bar_;
};

std::string Bytes(const QString& text) {
  return text.toLocal8Bit().toStdString();
}

}  // namespace

class EndToEndTest : public QObject {
  Q_OBJECT

 private slots:
  void readEditAndWriteBack();
  void textRoundTrip_data();
  void textRoundTrip();
  void firmwareUploadAsksFirst();
  void keyboardOnly();
};

void EndToEndTest::readEditAndWriteBack() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString sectorOut = dir.filePath(QStringLiteral("sector.bin"));
  wuxsim::SimProcess sim({kAnnounceDelay, kAnnounceMs, "--sector-out", sectorOut.toStdString()});

  BoxRecorder boxes;
  TForm1 form(boxes);
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  SelectPort(form, QString::fromStdString(sim.port()));

  // One press: the device announces itself and its settings are read back.
  QTest::mouseClick(form.ButtonVCP(), Qt::LeftButton);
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
  QVERIFY(form.GB_WiFi()->isEnabled());
  QVERIFY(form.B_SetConfig()->isEnabled());
  QCOMPARE(form.ProgressBar1()->value(), 0);

  // The editor shows the device's first three slots (the third is free).
  const wuxsim::Sector before = wuxsim::DefaultSector();
  ByteEdit* ssids[] = {form.Ed_SSID_1(), form.Ed_SSID_2(), form.Ed_SSID_3()};
  ByteEdit* passwords[] = {form.Ed_PASS_1(), form.Ed_PASS_2(), form.Ed_PASS_3()};
  QLabel* ssidCounters[] = {form.L_SSID_1(), form.L_SSID_2(), form.L_SSID_3()};
  for (std::size_t slot = 0; slot < 3; ++slot) {
    const wuxsim::NetworkEntry entry = wuxsim::ReadNetwork(before, slot);
    const std::string ssid = entry.inUse() ? entry.ssid : std::string();
    const std::string password = entry.inUse() ? entry.password : std::string();
    QCOMPARE(ssids[slot]->bytes(), ssid);
    QCOMPARE(passwords[slot]->bytes(), password);
    QCOMPARE(ssidCounters[slot]->text(), QString::number(ssid.size()));
  }
  QVERIFY(!form.Ed_SSID_1()->text().isEmpty());
  QVERIFY(form.Ed_SSID_3()->text().isEmpty());

  // Edit the networks as an operator would and write them back.
  const QString ssid1 = QString::fromUtf8("Werkstatt Süd");
  const QString password2 = QStringLiteral("n3w-pass word");
  const QString ssid3 = QStringLiteral("Lager");
  const QString password3 = QString::fromUtf8("grün&blau");
  const std::string keptPassword1 = form.Ed_PASS_1()->bytes();
  const std::string keptSsid2 = form.Ed_SSID_2()->bytes();
  Retype(form.Ed_SSID_1(), ssid1);
  Retype(form.Ed_PASS_2(), password2);
  Retype(form.Ed_SSID_3(), ssid3);
  Retype(form.Ed_PASS_3(), password3);
  QCOMPARE(form.L_SSID_1()->text(), QString::number(Bytes(ssid1).size()));
  QCOMPARE(form.L_PASS_3()->text(), QString::number(Bytes(password3).size()));

  QTest::mouseClick(form.B_SetConfig(), Qt::LeftButton);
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
  QTest::mouseClick(form.ButtonVCP(), Qt::LeftButton);
  QCOMPARE(LogLines(form).last(), QStringLiteral("COM Port closed"));
  QVERIFY(!form.GB_WiFi()->isEnabled());
  QVERIFY(form.ComboBox1()->isEnabled());
}

namespace {

QByteArray ReadFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray AsBytes(const wuxsim::Sector& sector) {
  return QByteArray(reinterpret_cast<const char*>(sector.data()),
                    static_cast<qsizetype>(sector.size()));
}

// What the device holds after "UPDATE SETTINGS" with network 1 set to these texts, the other
// rows as read from `read`: rows 1 and 2 written, row 3 free, slots 3 to 9 free.
wuxsim::Sector WrittenBack(const wuxsim::Sector& read, const std::string& ssid,
                           const std::string& password) {
  wuxsim::Sector out = read;
  wuxsim::WriteNetwork(out, 0, 1, ssid, password);
  const wuxsim::NetworkEntry second = wuxsim::ReadNetwork(read, 1);
  wuxsim::WriteNetwork(out, 1, 1, second.ssid, second.password);
  const std::size_t third = wuxsim::SlotOffset(2);
  out[third + wuxsim::kSlotFlagOffset] = 0;
  out[third + wuxsim::kSlotSsidOffset] = 0;
  out[third + wuxsim::kSlotPasswordOffset] = 0;
  for (std::size_t slot = 3; slot < wuxsim::kNetworkSlotCount; ++slot) {
    out[wuxsim::SlotOffset(slot) + wuxsim::kSlotFlagOffset] = 0;
  }
  return out;
}

int Count(const TForm1& form, const QString& line) {
  return static_cast<int>(LogLines(form).count(line));
}

}  // namespace

void EndToEndTest::textRoundTrip_data() {
  QTest::addColumn<int>("index");
  const std::vector<wux::test::TextCase> cases = wux::test::TextCases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    QTest::newRow(cases[i].name) << static_cast<int>(i);
  }
}

void EndToEndTest::textRoundTrip() {
  QFETCH(int, index);
  const wux::test::TextCase c = wux::test::TextCases()[static_cast<std::size_t>(index)];
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString sectorIn = dir.filePath(QStringLiteral("in.bin"));
  const QString sectorOut = dir.filePath(QStringLiteral("out.bin"));

  // The device's network 1 holds the case's bytes, written as a device would hold them.
  wuxsim::Sector sector = wuxsim::DefaultSector();
  wuxsim::WriteNetwork(sector, 0, 1, c.ssid.field, c.password.field);
  {
    QFile file(sectorIn);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(AsBytes(sector)), qint64(wuxsim::kSectorSize));
  }
  wuxsim::SimProcess sim({kAnnounceDelay, kAnnounceMs, "--sector-in", sectorIn.toStdString(),
                          "--sector-out", sectorOut.toStdString()});

  BoxRecorder boxes;
  TForm1 form(boxes);
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  SelectPort(form, QString::fromStdString(sim.port()));
  LogWatch watch(form);
  QTest::mouseClick(form.ButtonVCP(), Qt::LeftButton);
  QTRY_VERIFY_WITH_TIMEOUT(LogLines(form).contains(QStringLiteral("Current settings available")),
                           kTransferTimeoutMs);
  QCOMPARE(form.Ed_SSID_1()->bytes(), c.ssid.text());
  QCOMPARE(form.Ed_PASS_1()->bytes(), c.password.text());
  QCOMPARE(form.L_SSID_1()->text(), QString::number(c.ssid.text().size()));
  QCOMPARE(form.L_PASS_1()->text(), QString::number(c.password.text().size()));

  // Each "UPDATE SETTINGS" builds from the sector as read, so every round stands on its own.
  // A round ends when its upload has completed and no transfer runs any more.
  const auto writeBack = [&](const std::string& ssid, const std::string& password) {
    QCOMPARE(form.Ed_SSID_1()->bytes(), ssid);
    QCOMPARE(form.Ed_PASS_1()->bytes(), password);
    const QString completed = QStringLiteral("Update completed successfully!");
    const int before = Count(form, completed);
    QTest::mouseClick(form.B_SetConfig(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(
        Count(form, completed) > before && form.engine().Running() == wux::TransferKind::None,
        kTransferTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(ReadFile(sectorOut), AsBytes(WrittenBack(sector, ssid, password)),
                              kTransferTimeoutMs);
  };
  const auto key = [&](Qt::Key k) {
    for (ByteEdit* e : {form.Ed_SSID_1(), form.Ed_PASS_1()}) {
      e->setFocus();
      QTest::keyClick(e, Qt::Key_End);
      QTest::keyClick(e, k);
    }
  };

  writeBack(c.ssid.text(), c.password.text());
  if (QTest::currentTestFailed()) return;
  // While the settings upload ran, only "UPDATE SETTINGS" could start a transfer.
  const std::optional<Controls> uploading = watch.At(QStringLiteral("Starting update..."));
  QVERIFY(uploading.has_value());
  QVERIFY(uploading->update && !uploading->firmware && !uploading->getConfig);
  QVERIFY(form.B_SetConfig()->isEnabled() && form.B_FwTx()->isEnabled() &&
          form.B_GetConfig()->isEnabled());

  key(Qt::Key_X);
  writeBack(c.ssid.appended, c.password.appended);
  if (QTest::currentTestFailed()) return;

  // Back to the text as read (the typed "x" taken away again), then its last character.
  for (ByteEdit* e : {form.Ed_SSID_1(), form.Ed_PASS_1()}) {
    if (e->bytes() != (e == form.Ed_SSID_1() ? c.ssid.text() : c.password.text())) {
      e->setFocus();
      QTest::keyClick(e, Qt::Key_End);
      QTest::keyClick(e, Qt::Key_Backspace);
    }
  }
  QCOMPARE(form.Ed_SSID_1()->bytes(), c.ssid.text());
  QCOMPARE(form.Ed_PASS_1()->bytes(), c.password.text());
  key(Qt::Key_Backspace);
  writeBack(c.ssid.deleted, c.password.deleted);
  QVERIFY(boxes.boxes.empty());
}

void EndToEndTest::firmwareUploadAsksFirst() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString firmwareOut = dir.filePath(QStringLiteral("firmware.bin"));
  const QString trace = dir.filePath(QStringLiteral("wuxsim.log"));
  wuxsim::SimProcess::Options options;
  options.stderrPath = trace.toStdString();
  wuxsim::SimProcess sim(
      {kAnnounceDelay, kAnnounceMs, "--verbose", "--firmware-out", firmwareOut.toStdString()},
      options);

  BoxRecorder boxes;
  TForm1 form(boxes);
  form.show();
  QVERIFY(QTest::qWaitForWindowActive(&form));
  SelectPort(form, QString::fromStdString(sim.port()));
  LogWatch watch(form);
  QCOMPARE(form.focusWidget(), form.B_FwTx());

  // Opened with the mouse: while the settings are read, FwUpload is disabled and the focus
  // waits on the log; then it is back on FwUpload.
  QTest::mouseClick(form.ButtonVCP(), Qt::LeftButton);
  QTRY_VERIFY_WITH_TIMEOUT(LogLines(form).contains(QStringLiteral("Current settings available")),
                           kTransferTimeoutMs);
  const std::optional<Controls> reading = watch.At(QStringLiteral("Checking current settings..."));
  QVERIFY(reading.has_value());
  QCOMPARE(*reading, (Controls{false, false, true, form.Log()}));
  QCOMPARE(ControlsOf(form), (Controls{true, true, true, form.B_FwTx()}));

  // Enter asks first; Enter again, on the box's default, cancels.
  boxes.whileUp = [](QMessageBox& box) {
    if (box.windowTitle() == QLatin1String("Firmware upload")) {
      QTest::keyClick(box.focusWidget() != nullptr ? box.focusWidget() : &box, Qt::Key_Return);
    }
  };
  QTest::keyClick(form.focusWidget(), Qt::Key_Return);
  QCOMPARE(boxes.captions(), QStringList{QStringLiteral("Firmware upload")});
  QCOMPARE(LogLines(form).size(), 6);
  QCOMPARE(form.engine().Running(), wux::TransferKind::None);

  // Nothing went to the device: a read-back after it (Tab, Enter on GetConfig) passes the same
  // line, and the device's trace shows no firmware block before its answers.
  QTest::keyClick(form.focusWidget(), Qt::Key_Tab);
  QCOMPARE(form.focusWidget(), form.B_GetConfig());
  QTest::keyClick(form.focusWidget(), Qt::Key_Return);
  QTRY_COMPARE_WITH_TIMEOUT(Count(form, QStringLiteral("Current settings available")), 2,
                            kTransferTimeoutMs);
  QVERIFY(!ReadFile(trace).contains("firmware block"));
  QVERIFY(!QFile::exists(firmwareOut));

  // Choosing "Upload" sends the image for the device's major version.
  boxes.whileUp = [](QMessageBox& box) {
    for (QAbstractButton* b : box.buttons()) {
      if (b->text() == QLatin1String("Upload")) QTest::mouseClick(b, Qt::LeftButton);
    }
  };
  QTest::keyClick(form.focusWidget(), Qt::Key_Backtab);
  QCOMPARE(form.focusWidget(), form.B_FwTx());
  PaintedValues painted(form.ProgressBar1());
  QTest::keyClick(form.focusWidget(), Qt::Key_Return);
  QTRY_VERIFY_WITH_TIMEOUT(
      LogLines(form).contains(QStringLiteral("Update completed successfully!")),
      4 * kTransferTimeoutMs);
  // The bar paints at most once a frame, but it painted the upload's progress and, last, the
  // position it holds at the end: back at the start, nothing left stale on the screen.
  QCOMPARE(form.ProgressBar1()->value(), 0);
  QTRY_VERIFY_WITH_TIMEOUT(!painted.values.empty() && painted.values.back() == 0 &&
                               form.ProgressBar1()->updatesEnabled(),
                           kTransferTimeoutMs);
  QVERIFY(*std::max_element(painted.values.begin(), painted.values.end()) > 0);
  QTRY_COMPARE_WITH_TIMEOUT(LogLines(form).last(), QStringLiteral("COM Port closed"),
                            kTransferTimeoutMs);
  QCOMPARE(boxes.captions(),
           (QStringList{QStringLiteral("Firmware upload"), QStringLiteral("Firmware upload")}));

  // While it ran, neither "UPDATE SETTINGS" nor GetConfig could start another transfer; with
  // the port closed after it, both service buttons are back.
  const std::optional<Controls> flashing = watch.At(QStringLiteral("Starting update..."));
  QVERIFY(flashing.has_value());
  QCOMPARE(*flashing, (Controls{false, true, false, form.B_FwTx()}));
  QCOMPARE(ControlsOf(form), (Controls{false, true, true, form.B_FwTx()}));

  const wux::FirmwareImage* image = wux::FindFirmware(5);
  QVERIFY(image != nullptr);
  QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(firmwareOut), kTransferTimeoutMs);
  QCOMPARE(ReadFile(firmwareOut), QByteArray(reinterpret_cast<const char*>(image->data),
                                             static_cast<qsizetype>(image->size)));
}

// The whole session without the mouse: Ctrl+O connects, Tab reaches the editor, Ctrl+S writes
// while the focus is in an edit, Ctrl+O disconnects; Ctrl+S then does nothing, as the disabled
// button does.
void EndToEndTest::keyboardOnly() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString sectorOut = dir.filePath(QStringLiteral("sector.bin"));
  wuxsim::SimProcess sim({kAnnounceDelay, kAnnounceMs, "--sector-out", sectorOut.toStdString()});

  BoxRecorder boxes;
  TForm1 form(boxes);
  form.show();
  QVERIFY(QTest::qWaitForWindowActive(&form));
  SelectPort(form, QString::fromStdString(sim.port()));
  const auto press = [](const QKeySequence& key) {
    QTest::keyClick(QApplication::focusWidget(), key[0].key(), key[0].keyboardModifiers());
  };

  press(TForm1::ConnectKey());
  QVERIFY(form.ButtonVCP()->isChecked());
  QTRY_VERIFY_WITH_TIMEOUT(LogLines(form).contains(QStringLiteral("Current settings available")),
                           kTransferTimeoutMs);
  QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), form.B_FwTx(), 30000);

  // FwUpload, GetConfig, (the disabled port list), the log, the first SSID.
  for (int i = 0; i < 3; ++i) QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  QCOMPARE(QApplication::focusWidget(), form.Ed_SSID_1());
  const std::string password1 = form.Ed_PASS_1()->bytes();
  const QString ssid = QString::fromUtf8("Büro Nord");
  QTest::keyClick(form.Ed_SSID_1(), Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(form.Ed_SSID_1(), Qt::Key_Delete);
  Type(form.Ed_SSID_1(), ssid);

  press(TForm1::UpdateKey());
  QCOMPARE(LogLines(form).mid(6, 1), QStringList{QStringLiteral("Starting update...")});
  QTRY_VERIFY_WITH_TIMEOUT(
      LogLines(form).contains(QStringLiteral("Update completed successfully!")),
      kTransferTimeoutMs);
  QCOMPARE(QApplication::focusWidget(), form.Ed_SSID_1());
  QTRY_COMPARE_WITH_TIMEOUT(ReadFile(sectorOut),
                            AsBytes(WrittenBack(wuxsim::DefaultSector(), Bytes(ssid), password1)),
                            kTransferTimeoutMs);

  press(TForm1::ConnectKey());
  QCOMPARE(LogLines(form).last(), QStringLiteral("COM Port closed"));
  QVERIFY(!form.ButtonVCP()->isChecked());
  QVERIFY(!form.B_SetConfig()->isEnabled());
  const QStringList closed = LogLines(form);
  press(TForm1::UpdateKey());
  QCOMPARE(LogLines(form), closed);
  QVERIFY(boxes.boxes.empty());
}

QTEST_MAIN(EndToEndTest)
#include "end_to_end_test.moc"
