// The service records that wuxctl's single commands leave, against the real wuxsim process: one
// record a job, with what the job did, in the store that --records chooses; a store that fails
// neither fails the job nor loses its record.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "wuxsim/launcher.hpp"

namespace {

// What one run of wuxctl left behind. The exit code stays -1 unless the program ended by itself,
// so a test that expects 0 also fails on a crash or a timeout.
struct Ran {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// wuxctl with XDG_DATA_HOME (the default store and the spool) in a folder of the test's own.
Ran Ctl(const QStringList& args, const QString& dataHome) {
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("XDG_DATA_HOME", dataHome);
  // A value set where the tests run must not reach wuxctl, or the result would depend on the
  // machine.
  env.remove("WUX_RECORDS");
  p.setProcessEnvironment(env);
  p.start(WUXCTL_EXECUTABLE, args);
  Ran r;
  // Waits up to 100 seconds and collects the output meanwhile. After the kill, the second wait
  // lets the process end before the QProcess object is destroyed.
  if (!p.waitForFinished(100000)) {
    p.kill();
    p.waitForFinished();
    ADD_FAILURE() << "wuxctl did not finish";
    return r;
  }
  // Qt gives no valid exit code for a crashed process, so a crash is mapped to -1.
  r.exitCode = p.exitStatus() == QProcess::CrashExit ? -1 : p.exitCode();
  r.out = p.readAllStandardOutput().toStdString();
  r.err = p.readAllStandardError().toStdString();
  return r;
}

// Reads one JSON object from each line. A line that does not parse fails the test but still adds
// an empty object, so the count stays the number of lines; empty text gives an empty list.
std::vector<QJsonObject> JsonLines(const std::string& text) {
  std::vector<QJsonObject> objects;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << line;
    objects.push_back(doc.object());
  }
  return objects;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A file that cannot be opened reads as empty. Callers rely on this for SQLite's -wal and -shm
// files, which may not exist at the time.
QByteArray FileBytes(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Gives lower-case hex, the form compared with the record's backupSha256.
std::string Sha256(const QByteArray& bytes) {
  return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString();
}

QStringList Steps(const QJsonObject& record) {
  QStringList steps;
  for (const QJsonValue& v : record["steps"].toArray()) steps << v.toString();
  return steps;
}

// Each test gets a fresh fixture, and with it its own simulator, store and data folder, so record
// counts start from zero.
class JobRecords : public ::testing::Test {
 protected:
  JobRecords() {
    wuxsim::SimProcess::Options options;
    options.stderrPath = dir_.filePath("sim.log").toStdString();
    sim_ = std::make_unique<wuxsim::SimProcess>(
        std::vector<std::string>{"--sector-out", dir_.filePath("sector.bin").toStdString()},
        options);
  }
  QString Port() const { return QString::fromStdString(sim_->port()); }
  QString Url() const { return "sqlite:" + dir_.filePath("records.sqlite"); }
  // Only the path is given; the folder is not created here, and the test with records off depends
  // on that.
  QString DataHome() const { return dir_.filePath("data"); }
  // The records of the sim's device, newest first.
  std::vector<QJsonObject> Records(const QString& url) const {
    // The store is read through wuxctl itself, as a second process, so a record counts only once
    // it has been saved where another run can find it.
    const Ran r =
        Ctl({"records", "--imei", "356938035643809", "--json", "--records", url}, DataHome());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return JsonLines(r.out);
  }

  // Declared before the simulator because members are destroyed in reverse order: the simulator
  // goes first, and the folder with its log and sector file after it.
  QTemporaryDir dir_;
  std::unique_ptr<wuxsim::SimProcess> sim_;
};

// Every command that opens a device leaves one record of what it asked and did.
TEST_F(JobRecords, EachCommandLeavesOneRecordOfWhatItDid) {
  const QString backupDir = dir_.filePath("backups");
  ASSERT_TRUE(QDir().mkpath(backupDir));
  const QString backupFile = dir_.filePath("one.wuxbackup");
  struct Case {
    QStringList args;
    QString asked;
    QStringList steps;
  };
  // The order matters, as all cases share one device and one store. The backup is taken after the
  // write, and verify and restore then need the file it made.
  const std::vector<Case> cases = {
      {{"read"}, "read", {"identify", "read"}},
      {{"write", "--ssid2", "Yard-2", "--pass2", "s3cret-yard"},
       "write",
       {"identify", "read", "write", "verify"}},
      {{"backup", backupFile}, "backup", {"identify", "read", "backup"}},
      {{"verify", backupFile}, "verify", {"identify", "read", "compare"}},
      {{"restore", backupFile}, "restore", {"identify", "read", "restore", "verify"}},
      {{"flash"}, "flash", {"identify", "read", "flash"}},
  };
  // Grows by one with each command, from 1 after the read to 6 after the flash. A command that
  // left two records, or a listing that added one, would break the count.
  std::size_t expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked.toStdString());
    const Ran r = Ctl(QStringList{"--port", Port(), "--records", Url(), "--station", "bench-1",
                                  "--operator", "ann"} +
                          c.args,
                      DataHome());
    ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
    // With a store that works, the job has nothing to say about records on stderr.
    EXPECT_FALSE(Contains(r.err, "record")) << r.err;
    const std::vector<QJsonObject> records = Records(Url());
    ASSERT_EQ(records.size(), ++expected);
    const QJsonObject& newest = records.front();
    EXPECT_EQ(newest["asked"].toString(), c.asked);
    EXPECT_EQ(Steps(newest), c.steps);
    EXPECT_EQ(newest["outcome"].toString(), "ok");
    EXPECT_EQ(newest["program"].toString(), "wuxctl");
    EXPECT_EQ(newest["station"].toString(), "bench-1");
    EXPECT_EQ(newest["operator"].toString(), "ann");
    EXPECT_EQ(newest["port"].toString(), Port());
    EXPECT_EQ(newest["versionBefore"].toString(), "5.2.0.17");
    EXPECT_TRUE(newest.contains("networksBefore")) << "the table as read";
    if (c.asked == "write") {
      const QString after = QJsonDocument(newest["networksAfter"].toArray()).toJson();
      // The SSID may be stored as text or as hex: 59 61 72 64 2D 32 are the bytes of "Yard-2".
      EXPECT_TRUE(after.contains("Yard-2") || after.contains("596172642D32"))
          << after.toStdString();
    }
    if (c.asked == "backup") {
      EXPECT_EQ(newest["backupPath"].toString(), backupFile);
      // The hash is taken from the file on disk, so the record must describe the bytes really
      // written.
      EXPECT_EQ(newest["backupSha256"].toString().toStdString(), Sha256(FileBytes(backupFile)));
    }
    if (c.asked == "flash") {
      EXPECT_TRUE(newest["image"].isObject());
    } else {
      EXPECT_FALSE(newest["image"].isObject());
    }
  }
  // The password written is in none of the database's files, neither as text nor as hex.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    // Recent changes may still be in the write-ahead log and not yet in the main file, so
    // searching the main file alone would not be enough.
    const QByteArray bytes = FileBytes(dir_.filePath("records.sqlite") + suffix);
    EXPECT_FALSE(bytes.contains("s3cret-yard")) << suffix;
    EXPECT_FALSE(bytes.contains(QByteArray("s3cret-yard").toHex())) << suffix;
    EXPECT_FALSE(bytes.contains(QByteArray("s3cret-yard").toHex().toUpper())) << suffix;
  }
}

// A write whose read-back finds other settings than were sent is recorded as such: the device
// holds them, written; not "interrupted" or "not verified".
TEST_F(JobRecords, AVerifyThatFindsADifferenceIsRecordedAsOne) {
  wuxsim::SimProcess::Options options;
  options.stderrPath = dir_.filePath("flip.log").toStdString();
  wuxsim::SimProcess flipping({"--commit-flip", "2048", "--imei", "356938035643809"}, options);
  const Ran r = Ctl({"--port", QString::fromStdString(flipping.port()), "--records", Url(), "write",
                     "--ssid2", "Yard-2", "--pass2", "s3cret-yard"},
                    DataHome());
  ASSERT_EQ(r.exitCode, 1) << r.err << r.out;
  const std::vector<QJsonObject> records = Records(Url());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["outcome"].toString(), "failed");
  EXPECT_EQ(records[0]["deviceMayHold"].toString(),
            "the settings were written, but the device holds other settings than were sent");
  EXPECT_TRUE(records[0]["reason"].toString().contains("differ from those sent"))
      << records[0]["reason"].toString().toStdString();
}

// A store that cannot be written: the job still succeeds, says so once, and its record waits in
// the spool until `records sync` sends it, once.
TEST_F(JobRecords, AFailedStoreKeepsTheRecordInTheSpoolUntilSync) {
  // A plain file stands where the store's folder should be. This fails for every user, whereas a
  // folder without write permission would not stop root.
  QFile notAFolder(dir_.filePath("file"));
  ASSERT_TRUE(notAFolder.open(QIODevice::WriteOnly));
  notAFolder.close();
  const QString broken = "sqlite:" + dir_.filePath("file/records.sqlite");
  const Ran r = Ctl({"--port", Port(), "--records", broken, "write", "--ssid1", "Spool-Net",
                     "--pass1", "spool-secret-1"},
                    DataHome());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The password is in neither the output nor the spool, as text or as hex.
  const QByteArray spool =
      FileBytes(DataHome() + "/wux/spool.sqlite") + FileBytes(DataHome() + "/wux/spool.sqlite-wal");
  for (const QByteArray& form : {QByteArray("spool-secret-1"), QByteArray("spool-secret-1").toHex(),
                                 QByteArray("spool-secret-1").toHex().toUpper()}) {
    EXPECT_FALSE(spool.contains(form)) << form.toStdString();
    EXPECT_FALSE(Contains(r.out + r.err, form.toStdString())) << form.toStdString();
  }
  // Shows that the bytes searched above do hold the record; otherwise an empty spool would pass
  // the password check too.
  EXPECT_TRUE(spool.contains("Spool-Net") || spool.contains(QByteArray("Spool-Net").toHex()) ||
              spool.contains(QByteArray("Spool-Net").toHex().toUpper()))
      << "the record with its SSID is in the spool";
  std::size_t said = 0;
  // Counts the message by searching again one character past each hit, so that a repeated warning
  // is caught and not just a missing one.
  for (std::size_t at = r.err.find("the record of this job"); at != std::string::npos;
       at = r.err.find("the record of this job", at + 1)) {
    ++said;
  }
  EXPECT_EQ(said, 1u) << r.err;
  EXPECT_TRUE(QFile::exists(DataHome() + "/wux/spool.sqlite"));

  // Uses the same data folder, and so the same spool, but now names a store that can be written.
  Ran sync = Ctl({"records", "sync", "--records", Url()}, DataHome());
  ASSERT_EQ(sync.exitCode, 0) << sync.err;
  EXPECT_TRUE(Contains(sync.out, "sent 1 records")) << sync.out;
  // The second run must find nothing left to send; the single record read back below confirms that
  // it was not stored twice.
  sync = Ctl({"records", "sync", "--records", Url()}, DataHome());
  EXPECT_EQ(sync.exitCode, 0) << sync.err;
  EXPECT_TRUE(Contains(sync.out, "is empty")) << sync.out;
  const std::vector<QJsonObject> records = Records(Url());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records.front()["asked"].toString(), "write");
}

// Every record of a device that identified carries its identity words, whatever the job's end,
// in the payload's order (as read --json and the journal give them), and the CSV gives them in
// the order of the log's "Id:" line.
TEST_F(JobRecords, EveryRecordOfAnIdentifiedDeviceCarriesItsIdentityWords) {
  struct Case {
    std::vector<std::string> sim;
    QStringList job;
    QString outcome;
  };
  const std::vector<Case> cases = {
      {{}, {"read"}, "ok"},
      {{}, {"write", "--ssid1", "Id-Net", "--pass1", "id-secret-1"}, "ok"},
      {{"--silent-after", "3"}, {"read"}, "failed"},
      {{"--firmware-version", "9.1.0.0"}, {"read"}, "refused"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job.join(' ').toStdString() + " → " + c.outcome.toStdString());
    ++n;
    const QString imei = QString("35693803564380%1").arg(n);
    std::vector<std::string> args = {"--id", "00010005,4B3A2918,000007E8", "--imei",
                                     imei.toStdString()};
    args.insert(args.end(), c.sim.begin(), c.sim.end());
    wuxsim::SimProcess sim(args);
    const Ran r =
        Ctl(QStringList{"--port", QString::fromStdString(sim.port()), "--records", Url()} + c.job,
            DataHome());
    EXPECT_EQ(r.exitCode, c.outcome == "ok" ? 0 : 1) << r.err << r.out;
    EXPECT_TRUE(Contains(r.out, "Id: 000007E8 4B3A2918 00010005")) << r.out;
    const Ran json = Ctl({"records", "--imei", imei, "--json", "--records", Url()}, DataHome());
    const std::vector<QJsonObject> records = JsonLines(json.out);
    ASSERT_EQ(records.size(), 1u) << json.out << json.err;
    EXPECT_EQ(records[0]["outcome"].toString(), c.outcome);
    EXPECT_EQ(records[0]["identityWords"].toArray(),
              QJsonArray({"00010005", "4B3A2918", "000007E8"}))
        << QJsonDocument(records[0]).toJson().toStdString();
    const Ran csv = Ctl({"records", "--imei", imei, "--csv", "--records", Url()}, DataHome());
    EXPECT_TRUE(Contains(csv.out, "," + imei.toStdString() + ",000007E8 4B3A2918 00010005,"))
        << csv.out;
  }
}

// Records off: nothing is written anywhere, and the job says nothing about records.
TEST_F(JobRecords, NoneWritesNothing) {
  const Ran r = Ctl({"--port", Port(), "--records", "none", "read"}, DataHome());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The spool would lie under this folder as well, so its absence rules out both.
  EXPECT_FALSE(QDir(DataHome()).exists()) << "the default store was created";
}

}  // namespace
