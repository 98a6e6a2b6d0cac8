// The window's service records, against the real simulator over a pseudo-terminal, with the
// records in a temporary SQLite file: one record for each piece of work (the read-back after
// connecting, a settings upload, a read-again, a firmware upload), the outcome of work cut short,
// no record where nothing identified, never a password in the database, and a store that cannot
// be written said once in the log while the record waits in the spool.
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "devicedata/firmware.hpp"
#include "service/job_record.hpp"
#include "records/record.hpp"
#include "records/records.hpp"
#include "records/records_keeper.hpp"
#include "tests/window/window_support.hpp"
#include "wuxsim/launcher.hpp"
#include "wuxsim/sector.hpp"

using wux::service::Record;
using wux::service::RecordOutcome;
using wux::test::BoxRecorder;
using wux::test::LogLines;
using wux::test::SelectPort;
using wux::test::Type;

namespace {

constexpr int kTransferTimeoutMs = 60000;

const QString kReady = QStringLiteral("Current settings available");

// The records a store holds, oldest first; none while its file is not there yet.
std::vector<Record> Records(const QString& path) {
  if (!QFile::exists(path)) return {};
  const wux::service::LocationParse parsed =
      wux::service::ParseRecordsUrl("sqlite:" + path.toStdString());
  if (!parsed.ok) return {};
  std::unique_ptr<wux::service::RecordStore> store = wux::service::MakeRecordStore(parsed.location);
  std::string error;
  std::vector<Record> found;
  wux::service::RecordQuery query;
  query.oldestFirst = true;
  if (!store->Open(&error) || !store->Find(query, &found, &error)) return {};
  store->Close();
  return found;
}

wux::SectorImage AsImage(const wuxsim::Sector& sector) {
  wux::SectorImage image{};
  std::copy(sector.begin(), sector.end(), image.begin());
  return image;
}

// Every byte of every file in `folder`, SQLite's journals included.
QByteArray AllBytes(const QString& folder) {
  QByteArray bytes;
  QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    QFile file(it.next());
    if (file.open(QIODevice::ReadOnly)) bytes += file.readAll();
  }
  return bytes;
}

void Retype(wux::ui::ByteEdit* edit, const QString& text) {
  edit->setFocus();
  QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(edit, Qt::Key_Delete);
  Type(edit, text);
}

// Answers the firmware upload's question with "Upload".
void ChooseUpload(BoxRecorder& boxes) {
  boxes.whileUp = [](QMessageBox& box) {
    for (QAbstractButton* b : box.buttons()) {
      if (b->text() == QLatin1String("Upload")) QTest::mouseClick(b, Qt::LeftButton);
    }
  };
}

// A window that keeps its records in `url`, its spool beside it in `spool`.
void KeepRecords(TForm1& form, const QString& url, const QString& spool) {
  std::string error;
  std::unique_ptr<wux::service::RecordKeeper> keeper =
      wux::service::RecordKeeper::Create(url.toStdString(), &error, spool.toStdString());
  QVERIFY2(keeper != nullptr, error.c_str());
  form.KeepRecords(std::move(keeper), {"", "bench-7", "ann"});
}

}  // namespace

class RecordsTest : public QObject {
  Q_OBJECT

 private slots:
  void readWriteReadAgain();
  void firmwareUpload();
  void workCutShort_data();
  void workCutShort();
  void storeThatCannotBeWritten_data();
  void storeThatCannotBeWritten();
};

// Connecting, writing the networks and reading them again leave three records, each with the
// device, the networks it held before and, for the write, the networks written; no password
// of the device's or of the operator's reaches the database's files.
void RecordsTest::readWriteReadAgain() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString database = dir.filePath(QStringLiteral("records.sqlite"));
  wuxsim::SimProcess sim;

  BoxRecorder boxes;
  TForm1 form(boxes);
  KeepRecords(form, QStringLiteral("sqlite:") + database, dir.filePath(QStringLiteral("spool")));
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  SelectPort(form, QString::fromStdString(sim.port()));

  QTest::mouseClick(form.ButtonVCP(), Qt::LeftButton);
  QTRY_VERIFY_WITH_TIMEOUT(LogLines(form).contains(kReady), kTransferTimeoutMs);
  QTRY_COMPARE_WITH_TIMEOUT(Records(database).size(), std::size_t{1}, kTransferTimeoutMs);
  const wuxsim::Sector sector = wuxsim::DefaultSector();
  const wux::service::RecordNetworkTable networksRead =
      wux::service::NetworkTableOf(AsImage(sector));
  {
    const Record read = Records(database)[0];
    QCOMPARE(read.program, std::string("wuxtool"));
    QCOMPARE(read.station, std::string("bench-7"));
    QCOMPARE(read.operatorName, std::string("ann"));
    QCOMPARE(read.port, sim.port());
    QVERIFY(read.identified);
    QCOMPARE(read.imei, std::string("356938035643809"));
    QCOMPARE(read.label, std::string("WUX - TRK-5"));
    QCOMPARE(read.versionBefore, std::string("5.2.0.17"));
    QCOMPARE(read.asked, std::string("read"));
    QCOMPARE(read.steps, (std::vector<std::string>{"identify", "read"}));
    QCOMPARE(read.outcome, RecordOutcome::Ok);
    QVERIFY(read.reason.empty() && read.deviceMayHold.empty() && read.stepAtEnd.empty());
    QVERIFY(read.networksBefore.has_value());
    QVERIFY(*read.networksBefore == networksRead);
    QVERIFY(!read.networksAfter.has_value());
    QVERIFY(read.startMs <= read.endMs);
  }
  // The window's log is as it always was: no line of the records' own.
  QCOMPARE(LogLines(form).size(), 6);

  // A new SSID in row 1 and a new password in row 2, written.
  const QString ssid = QStringLiteral("Werkstatt-Nord");
  const QString password = QStringLiteral("Zq7-geheim-Passwort");
  Retype(form.Ed_SSID_1(), ssid);
  Retype(form.Ed_PASS_2(), password);
  QTest::mouseClick(form.B_SetConfig(), Qt::LeftButton);
  QTRY_VERIFY_WITH_TIMEOUT(
      LogLines(form).contains(QStringLiteral("Update completed successfully!")),
      kTransferTimeoutMs);
  QTRY_COMPARE_WITH_TIMEOUT(Records(database).size(), std::size_t{2}, kTransferTimeoutMs);
  wux::service::RecordNetworkTable networksWritten{};
  {
    const Record write = Records(database)[1];
    QCOMPARE(write.asked, std::string("write"));
    QCOMPARE(write.steps, std::vector<std::string>{"write"});
    QCOMPARE(write.outcome, RecordOutcome::Ok);
    QCOMPARE(write.imei, std::string("356938035643809"));
    QVERIFY(write.networksBefore.has_value() && *write.networksBefore == networksRead);
    QVERIFY(write.networksAfter.has_value());
    networksWritten = *write.networksAfter;
    QCOMPARE(networksWritten[0].ssid, ssid.toStdString());
    QVERIFY(networksWritten[0].inUse && !networksWritten[0].passwordChanged);
    QCOMPARE(networksWritten[1].ssid, networksRead[1].ssid);
    QVERIFY(networksWritten[1].passwordChanged);
    QVERIFY(!write.changedFields.empty());
    QVERIFY(!write.sectorWrittenSha256.empty());
    QVERIFY(write.sectorWrittenSha256 != write.sectorBeforeSha256);
  }

  // GetConfig reads again: what the device holds now is what was written.
  QTest::mouseClick(form.B_GetConfig(), Qt::LeftButton);
  QTRY_COMPARE_WITH_TIMEOUT(Records(database).size(), std::size_t{3}, kTransferTimeoutMs);
  {
    const Record again = Records(database)[2];
    QCOMPARE(again.asked, std::string("read"));
    QCOMPARE(again.steps, std::vector<std::string>{"read"});
    QCOMPARE(again.outcome, RecordOutcome::Ok);
    QVERIFY(again.networksBefore.has_value());
    for (std::size_t slot = 0; slot < wux::NetworkSlot::kCount; ++slot) {
      QCOMPARE((*again.networksBefore)[slot].ssid, networksWritten[slot].ssid);
      QCOMPARE((*again.networksBefore)[slot].inUse, networksWritten[slot].inUse);
    }
  }

  // Closing the port with nothing running adds no record: the next connection's read-back is
  // the next record (each is stored as its job ends, in turn, so one for the close would have
  // come before it).
  QTest::mouseClick(form.ButtonVCP(), Qt::LeftButton);
  QCOMPARE(LogLines(form).last(), QStringLiteral("COM Port closed"));
  QTest::mouseClick(form.ButtonVCP(), Qt::LeftButton);
  QTRY_VERIFY_WITH_TIMEOUT(LogLines(form).contains(kReady), kTransferTimeoutMs);
  const auto readBackStored = [&database] {
    const std::vector<Record> all = Records(database);
    return all.size() >= 4 && all.back().steps == std::vector<std::string>{"identify", "read"};
  };
  QTRY_VERIFY_WITH_TIMEOUT(readBackStored(), kTransferTimeoutMs);
  {
    const std::vector<Record> all = Records(database);
    QCOMPARE(all.size(), std::size_t{4});
    QCOMPARE(all[3].asked, std::string("read"));
    QVERIFY(all[3].startMs >= all[2].endMs);
  }
  QTest::mouseClick(form.ButtonVCP(), Qt::LeftButton);
  QCOMPARE(LogLines(form).last(), QStringLiteral("COM Port closed"));

  // Neither the passwords the device held nor the one typed, as bytes or as hex.
  std::vector<std::string> passwords = {password.toStdString()};
  for (std::size_t slot = 0; slot < wuxsim::kNetworkSlotCount; ++slot) {
    const std::string p = wuxsim::ReadNetwork(sector, slot).password;
    if (p.size() >= 4) passwords.push_back(p);
  }
  QVERIFY(passwords.size() > 1);
  const QByteArray files = AllBytes(dir.path());
  QVERIFY(files.contains(QByteArrayLiteral("wuxtool")));
  for (const std::string& p : passwords) {
    const QByteArray bytes = QByteArray::fromStdString(p);
    QVERIFY2(!files.contains(bytes), p.c_str());
    QVERIFY2(!files.contains(bytes.toHex()), p.c_str());
    QVERIFY2(!files.contains(bytes.toHex().toUpper()), p.c_str());
  }
}

// A firmware upload leaves a "flash" record with the image's major version, size and SHA-256;
// the device comes back as a new connection, so the version after stays empty.
void RecordsTest::firmwareUpload() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString database = dir.filePath(QStringLiteral("records.sqlite"));
  wuxsim::SimProcess sim;

  BoxRecorder boxes;
  ChooseUpload(boxes);
  TForm1 form(boxes);
  KeepRecords(form, QStringLiteral("sqlite:") + database, dir.filePath(QStringLiteral("spool")));
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  SelectPort(form, QString::fromStdString(sim.port()));
  QTest::mouseClick(form.ButtonVCP(), Qt::LeftButton);
  QTRY_VERIFY_WITH_TIMEOUT(LogLines(form).contains(kReady), kTransferTimeoutMs);

  QTest::mouseClick(form.B_FwTx(), Qt::LeftButton);
  QTRY_COMPARE_WITH_TIMEOUT(LogLines(form).last(), QStringLiteral("COM Port closed"),
                            4 * kTransferTimeoutMs);
  QVERIFY(LogLines(form).contains(QStringLiteral("Update completed successfully!")));
  QTRY_COMPARE_WITH_TIMEOUT(Records(database).size(), std::size_t{2}, kTransferTimeoutMs);
  const Record flash = Records(database)[1];
  QCOMPARE(flash.asked, std::string("flash"));
  QCOMPARE(flash.steps, std::vector<std::string>{"flash"});
  QCOMPARE(flash.outcome, RecordOutcome::Ok);
  QCOMPARE(flash.imei, std::string("356938035643809"));
  QCOMPARE(flash.versionBefore, std::string("5.2.0.17"));
  QVERIFY(flash.versionAfter.empty());
  QVERIFY(flash.deviceMayHold.empty());
  const wux::FirmwareImage* image = wux::FindFirmware(5);
  QVERIFY(image != nullptr);
  QVERIFY(flash.image.has_value());
  QCOMPARE(flash.image->major, 5);
  QCOMPARE(flash.image->size, std::uint64_t{image->size});
  const QByteArray sha = QCryptographicHash::hash(
      QByteArray(reinterpret_cast<const char*>(image->data), static_cast<qsizetype>(image->size)),
      QCryptographicHash::Sha256);
  QCOMPARE(QByteArray::fromStdString(flash.image->sha256), sha.toHex());
  // The networks the device held before its firmware changed.
  QVERIFY(flash.networksBefore.has_value());
  QVERIFY(*flash.networksBefore == wux::service::NetworkTableOf(AsImage(wuxsim::DefaultSector())));
}

// Work that did not end well: what each piece's record says, and no record where nothing
// identified.
void RecordsTest::workCutShort_data() {
  QTest::addColumn<QStringList>("simArgs");
  // "connect": only the toggle; "flash, then close": a firmware upload the operator cuts short
  // by closing the port; "write": a settings upload of the rows read; "close the window": the
  // window goes while the read-back waits.
  QTest::addColumn<QString>("action");
  QTest::addColumn<int>("records");  // 0 or 1
  QTest::addColumn<QString>("asked");
  QTest::addColumn<int>("outcome");
  QTest::addColumn<QString>("stepAtEnd");
  QTest::addColumn<QString>("reason");  // a part of it
  QTest::addColumn<QString>("mayHold");

  const QString beforeAnyChange =
      QStringLiteral("interrupted before any change: the device keeps what it held");
  QTest::newRow("refused for its version")
      << QStringList{QStringLiteral("--firmware-version"), QStringLiteral("4.1.0.3")}
      << QStringLiteral("connect") << 1 << QStringLiteral("read") << int(RecordOutcome::Refused)
      << QStringLiteral("identify")
      << QStringLiteral(
             "was refused: version 4.1.0.3 is not supported; this tool serves devices of major "
             "version ")
      << beforeAnyChange;
  QTest::newRow("malformed identification")
      << QStringList{QStringLiteral("--ident-size"), QStringLiteral("47")}
      << QStringLiteral("connect") << 0 << QString() << 0 << QString() << QString() << QString();
  QTest::newRow("silent during the read-back")
      << QStringList{QStringLiteral("--silent-after"), QStringLiteral("2")}
      << QStringLiteral("connect") << 1 << QStringLiteral("read") << int(RecordOutcome::Failed)
      << QStringLiteral("read")
      << QStringLiteral("the device stopped answering during the settings read-back")
      << beforeAnyChange;
  QTest::newRow("port gone during the read-back")
      << QStringList{QStringLiteral("--hangup-after"), QStringLiteral("2")}
      << QStringLiteral("connect") << 1 << QStringLiteral("read") << int(RecordOutcome::Failed)
      << QStringLiteral("read") << QStringLiteral("went away during the settings read-back")
      << beforeAnyChange;
  QTest::newRow("port closed during the firmware upload")
      << QStringList{} << QStringLiteral("flash, then close") << 1 << QStringLiteral("flash")
      << int(RecordOutcome::Interrupted) << QStringLiteral("flash")
      << QStringLiteral("was closed by the operator during the firmware upload")
      << QStringLiteral("the firmware upload was interrupted: flash it again before use");
  // Every data block acknowledged, the closing block not: the device may have saved it, as a
  // job says of the same upload.
  QTest::newRow("closing block of a settings upload unanswered")
      << QStringList{QStringLiteral("--silent-after"), QStringLiteral("101")}
      << QStringLiteral("write") << 1 << QStringLiteral("write") << int(RecordOutcome::Failed)
      << QStringLiteral("write")
      << QStringLiteral(
             "its last block went out, so the device may hold the new settings or "
             "its previous ones")
      << QStringLiteral(
             "the settings upload was interrupted after its last block went out: the "
             "device may hold the new settings or its previous ones; read them to see");
  QTest::newRow("window closed during the read-back")
      << QStringList{QStringLiteral("--silent-after"), QStringLiteral("2")}
      << QStringLiteral("close the window") << 1 << QStringLiteral("read")
      << int(RecordOutcome::Interrupted) << QStringLiteral("read")
      << QStringLiteral("the window was closed during the settings read-back") << beforeAnyChange;
}

void RecordsTest::workCutShort() {
  QFETCH(QStringList, simArgs);
  QFETCH(QString, action);
  QFETCH(int, records);
  QFETCH(QString, asked);
  QFETCH(int, outcome);
  QFETCH(QString, stepAtEnd);
  QFETCH(QString, reason);
  QFETCH(QString, mayHold);

  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString database = dir.filePath(QStringLiteral("records.sqlite"));
  std::vector<std::string> args;
  for (const QString& a : simArgs) args.push_back(a.toStdString());
  wuxsim::SimProcess sim(args);

  BoxRecorder boxes;
  ChooseUpload(boxes);
  auto form = std::make_unique<TForm1>(boxes);
  KeepRecords(*form, QStringLiteral("sqlite:") + database, dir.filePath(QStringLiteral("spool")));
  form->show();
  QVERIFY(QTest::qWaitForWindowExposed(form.get()));
  SelectPort(*form, QString::fromStdString(sim.port()));
  QTest::mouseClick(form->ButtonVCP(), Qt::LeftButton);

  std::size_t before = 0;  // records of the pieces that went well first
  if (action == QLatin1String("connect")) {
    // The port closes by itself (refused), or the read-back gives up with a box.
    QTRY_VERIFY_WITH_TIMEOUT(
        LogLines(*form).last() == QLatin1String("COM Port closed") || !boxes.boxes.empty(),
        kTransferTimeoutMs);
  } else if (action == QLatin1String("flash, then close")) {
    QTRY_VERIFY_WITH_TIMEOUT(LogLines(*form).contains(kReady), kTransferTimeoutMs);
    before = 1;
    QTest::mouseClick(form->B_FwTx(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(LogLines(*form).contains(QStringLiteral("Updating firmware...")),
                             kTransferTimeoutMs);
    QTest::mouseClick(form->ButtonVCP(), Qt::LeftButton);
  } else if (action == QLatin1String("write")) {
    QTRY_VERIFY_WITH_TIMEOUT(LogLines(*form).contains(kReady), kTransferTimeoutMs);
    before = 1;
    QTest::mouseClick(form->B_SetConfig(), Qt::LeftButton);
  } else {
    QTRY_VERIFY_WITH_TIMEOUT(
        LogLines(*form).contains(QStringLiteral("Checking current settings...")),
        kTransferTimeoutMs);
    form.reset();
  }

  if (records == 0) {
    // Give a record every chance to arrive: the port closes, the window goes.
    QTRY_VERIFY_WITH_TIMEOUT(!form->ButtonVCP()->isChecked(), kTransferTimeoutMs);
    form.reset();
    QCOMPARE(Records(database).size(), std::size_t{0});
    return;
  }
  QTRY_COMPARE_WITH_TIMEOUT(Records(database).size(), before + 1, kTransferTimeoutMs);
  const Record r = Records(database)[before];
  QCOMPARE(QString::fromStdString(r.asked), asked);
  QCOMPARE(int(r.outcome), outcome);
  QCOMPARE(QString::fromStdString(r.stepAtEnd), stepAtEnd);
  QVERIFY2(QString::fromStdString(r.reason).contains(reason), r.reason.c_str());
  QCOMPARE(QString::fromStdString(r.deviceMayHold), mayHold);
  QVERIFY(r.identified);
  QCOMPARE(r.port, sim.port());
  QVERIFY(!r.imei.empty());
  // Nothing more comes of it.
  form.reset();
  QCOMPARE(Records(database).size(), before + 1);
}

// A store that cannot be written: the window says so in one log line, and the record waits in
// the spool.
void RecordsTest::storeThatCannotBeWritten_data() {
  QTest::addColumn<QString>("kind");
  QTest::newRow("folder under a file") << QStringLiteral("folder under a file");
  QTest::newRow("not a database") << QStringLiteral("not a database");
}

void RecordsTest::storeThatCannotBeWritten() {
  QFETCH(QString, kind);
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString file = dir.filePath(QStringLiteral("records.sqlite"));
  {
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(8192, 'x'));
  }
  // A path under a plain file cannot be made, by root neither.
  const QString url = kind == QLatin1String("not a database")
                          ? QStringLiteral("sqlite:") + file
                          : QStringLiteral("sqlite:") + file + QStringLiteral("/records.sqlite");
  const QString spool = dir.filePath(QStringLiteral("spool.sqlite"));
  wuxsim::SimProcess sim;

  BoxRecorder boxes;
  TForm1 form(boxes);
  KeepRecords(form, url, spool);
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  SelectPort(form, QString::fromStdString(sim.port()));
  QTest::mouseClick(form.ButtonVCP(), Qt::LeftButton);
  QTRY_VERIFY_WITH_TIMEOUT(LogLines(form).contains(kReady), kTransferTimeoutMs);
  QTRY_COMPARE_WITH_TIMEOUT(LogLines(form).size(), 7, kTransferTimeoutMs);
  const QStringList lines = LogLines(form);
  QCOMPARE(lines[5], kReady);
  QVERIFY2(lines[6].startsWith(QStringLiteral("The record of this job was not stored: ")),
           qPrintable(lines[6]));
  QVERIFY2(lines[6].contains(spool), qPrintable(lines[6]));
  QVERIFY(boxes.boxes.empty());

  const std::vector<Record> spooled = Records(spool);
  QCOMPARE(spooled.size(), std::size_t{1});
  QCOMPARE(spooled[0].asked, std::string("read"));
  QCOMPARE(spooled[0].imei, std::string("356938035643809"));
  // Said once: nothing more follows for the same record. The line is said as the job ends; the
  // port's close, asked after it, is the next line.
  QTest::mouseClick(form.ButtonVCP(), Qt::LeftButton);
  const QStringList after = LogLines(form);
  QCOMPARE(after.size(), 8);
  QCOMPARE(after[7], QStringLiteral("COM Port closed"));
  // The file that is not a database is left as it was.
  QFile kept(file);
  QVERIFY(kept.open(QIODevice::ReadOnly));
  QCOMPARE(kept.readAll(), QByteArray(8192, 'x'));
}

QTEST_MAIN(RecordsTest)
#include "records_test.moc"
