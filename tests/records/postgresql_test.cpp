// The records on a real PostgreSQL server: run under pg_virtualenv, which makes a throw-away
// cluster and exports PGHOST, PGPORT, PGUSER, PGPASSWORD and PGVERSION. The password reaches the
// store only through a password file, as a shop's station gets it.
#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "records/records.hpp"
#include "records/records_import.hpp"
#include "records/records_keeper.hpp"
#include "tests/integration/sim_device.hpp"
#include "tests/records/records_support.hpp"
#include "wuxsim/launcher.hpp"

namespace {

using namespace wux::service;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

class PostgresqlTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // pg_virtualenv hands the password over in the environment; a station has it in a file.
    // Taken once: a suite derived from this one finds it gone from the environment.
    if (const std::string password = Env("PGPASSWORD"); !password.empty()) password_ = password;
    ::unsetenv("PGPASSWORD");
  }

  void SetUp() override {
    if (Env("PGPORT").empty() || Env("PGVERSION").empty()) {
      GTEST_SKIP() << "no PostgreSQL server: the packages postgresql and postgresql-common are "
                      "not installed (./test installs them) or this test was not started "
                      "under pg_virtualenv";
    }
    ASSERT_TRUE(dir_.isValid());
    const std::string passfile = Path("pgpass");
    std::ofstream(passfile) << "*:*:*:" << Env("PGUSER") << ":" << password_ << "\n";
    ::chmod(passfile.c_str(), 0600);
    ::setenv("PGPASSFILE", passfile.c_str(), 1);
    ::setenv("XDG_DATA_HOME", Path("data").c_str(), 1);
  }

  std::string Path(const std::string& name) const { return dir_.path().toStdString() + "/" + name; }

  // A database of its own for each test, so that they start empty.
  std::string Url(const std::string& database) {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("admin"));
    db.setHostName(QString::fromStdString(Env("PGHOST")));
    db.setPort(std::atoi(Env("PGPORT").c_str()));
    db.setUserName(QString::fromStdString(Env("PGUSER")));
    db.setDatabaseName(QStringLiteral("postgres"));
    EXPECT_TRUE(db.open()) << db.lastError().text().toStdString();
    QSqlQuery(db).exec(QString::fromStdString("DROP DATABASE IF EXISTS " + database));
    QSqlQuery create(db);
    EXPECT_TRUE(create.exec(QString::fromStdString("CREATE DATABASE " + database)))
        << create.lastError().text().toStdString();
    db.close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("admin"));
    return Url0(database);
  }
  static std::string Url0(const std::string& database) {
    return "postgresql://" + Env("PGUSER") + "@" + Env("PGHOST") + ":" + Env("PGPORT") + "/" +
           database;
  }

  static void Cluster(const char* action) {
    QProcess p;
    p.start(QStringLiteral("pg_ctlcluster"),
            {QString::fromStdString(Env("PGVERSION")), QStringLiteral("regress"),
             QString::fromLatin1(action), QStringLiteral("-m"), QStringLiteral("fast")});
    ASSERT_TRUE(p.waitForFinished(60000));
    ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
  }

  std::int64_t Count(const std::string& url) {
    auto store = MakeRecordStore(ParseRecordsUrl(url).location);
    std::int64_t count = -1;
    std::string error;
    EXPECT_TRUE(store->Count(&count, &error)) << error;
    return count;
  }

  static std::string password_;
  QTemporaryDir dir_;
};

std::string PostgresqlTest::password_;

TEST_F(PostgresqlTest, ThePasswordComesFromThePasswordFileAndRecordsComeBackWhole) {
  const std::string url = Url("roundtrip");
  // Without the file's line libpq has no password and the server refuses.
  std::ofstream(Path("empty-pgpass")) << "";
  ::chmod(Path("empty-pgpass").c_str(), 0600);
  ::setenv("PGPASSFILE", Path("empty-pgpass").c_str(), 1);
  {
    auto store = MakeRecordStore(ParseRecordsUrl(url).location);
    std::string error;
    EXPECT_FALSE(store->Open(&error));
    EXPECT_NE(error.find("password"), std::string::npos) << error;
  }
  ::setenv("PGPASSFILE", Path("pgpass").c_str(), 1);
  auto store = MakeRecordStore(ParseRecordsUrl(url).location);
  const std::vector<Record> records = {wux::test::FullRecord("356938035643809", 1797400000123),
                                       wux::test::FullRecord("356938035643810", 1797400000456)};
  int added = 0;
  std::string error;
  ASSERT_TRUE(store->Insert(records, &added, &error)) << error;
  EXPECT_EQ(added, 2);
  ASSERT_TRUE(store->Insert(records, &added, &error)) << error;
  EXPECT_EQ(added, 0);
  std::vector<Record> found;
  RecordQuery q;
  q.imei = "356938035643809";
  ASSERT_TRUE(store->Find(q, &found, &error)) << error;
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], records[0]);
}

TEST_F(PostgresqlTest, ANewerSchemaIsRefusedAndLeftAsItIs) {
  const std::string url = Url("newer");
  {
    auto store = MakeRecordStore(ParseRecordsUrl(url).location);
    std::string error;
    ASSERT_TRUE(store->Open(&error)) << error;
  }
  QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("newer"));
  db.setHostName(QString::fromStdString(Env("PGHOST")));
  db.setPort(std::atoi(Env("PGPORT").c_str()));
  db.setUserName(QString::fromStdString(Env("PGUSER")));
  db.setDatabaseName(QStringLiteral("newer"));
  ASSERT_TRUE(db.open());
  ASSERT_TRUE(QSqlQuery(db).exec(QStringLiteral("UPDATE wux_schema SET version = 7")));
  {
    auto store = MakeRecordStore(ParseRecordsUrl(url).location);
    std::string error;
    EXPECT_FALSE(store->Open(&error));
    EXPECT_NE(error.find("schema version 7, newer than this program knows"), std::string::npos)
        << error;
  }
  QSqlQuery q(db);
  ASSERT_TRUE(q.exec(QStringLiteral("SELECT version FROM wux_schema")) && q.next());
  EXPECT_EQ(q.value(0).toInt(), 7);
  EXPECT_FALSE(q.next());
  db.close();
  db = QSqlDatabase();
  QSqlDatabase::removeDatabase(QStringLiteral("newer"));
}

// A server's store made before records knew whether they were imported, or which values list
// gave a device its rows, gains the columns when opened, and the marks come back from it.
TEST_F(PostgresqlTest, AStoreFromBeforeTheLaterColumnsGainsThem) {
  const std::string url = Url("imported");
  Record r = wux::test::FullRecord("356938035643809", 1797400000123);
  r.valuesSha256.clear();
  r.valuesLine = 0;
  {
    auto store = MakeRecordStore(ParseRecordsUrl(url).location);
    int added = 0;
    std::string error;
    ASSERT_TRUE(store->Insert({r}, &added, &error)) << error;
  }
  {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("old"));
    db.setHostName(QString::fromStdString(Env("PGHOST")));
    db.setPort(std::atoi(Env("PGPORT").c_str()));
    db.setUserName(QString::fromStdString(Env("PGUSER")));
    db.setDatabaseName(QStringLiteral("imported"));
    ASSERT_TRUE(db.open());
    for (const char* column : {"imported", "values_sha256", "values_line"}) {
      ASSERT_TRUE(QSqlQuery(db).exec(QStringLiteral("ALTER TABLE wux_records DROP COLUMN ") +
                                     QLatin1String(column)));
    }
    db.close();
  }
  QSqlDatabase::removeDatabase(QStringLiteral("old"));
  auto store = MakeRecordStore(ParseRecordsUrl(url).location);
  Record marked = wux::test::FullRecord("356938035643810", 1797400000456);
  marked.imported = true;
  int added = 0;
  std::string error;
  ASSERT_TRUE(store->Insert({marked}, &added, &error)) << error;
  std::vector<Record> found;
  RecordQuery q;
  q.oldestFirst = true;
  ASSERT_TRUE(store->Find(q, &found, &error)) << error;
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], r);
  EXPECT_EQ(found[1], marked);
}

// Several writers start at once on an empty database (the schema is made once), and the server
// stops in the middle of their run and starts again: every record arrives exactly once, through
// the spool for those stored while it was away.
TEST_F(PostgresqlTest, SeveralWritersAndAServerThatGoesAwayLoseNoRecordAndStoreNoneTwice) {
  const std::string url = Url("writers");
  const std::string spool = Path("data/wux/spool.sqlite");
  constexpr int kWriters = 4;
  constexpr int kEach = 40;
  std::vector<std::unique_ptr<QProcess>> writers;
  for (int w = 0; w < kWriters; ++w) {
    auto p = std::make_unique<QProcess>();
    p->start(QStringLiteral(RECORDS_WRITER),
             {QString::fromStdString(url), QString::fromStdString(spool), QString::number(kEach),
              QStringLiteral("3569380356%1").arg(w), QStringLiteral("25")});
    writers.push_back(std::move(p));
  }
  // Stop the server once some records are in, start it again a little later.
  for (int i = 0; i < 400; ++i) {
    auto store = MakeRecordStore(ParseRecordsUrl(url).location);
    std::int64_t count = 0;
    std::string error;
    if (store->Count(&count, &error) && count >= 20) break;
    QThread::msleep(25);
  }
  Cluster("stop");
  QThread::msleep(700);
  Cluster("start");

  std::set<std::string> ids;
  std::map<std::string, int> where;
  // A record that even the spool could not take (another writer held it too long on a busy
  // machine) is printed as a JSON line; `records import` takes it back, as an operator would.
  const std::string printed = Path("printed.jsonl");
  std::ofstream printedFile(printed);
  for (auto& p : writers) {
    ASSERT_TRUE(p->waitForFinished(120000));
    const std::string err = p->readAllStandardError().toStdString();
    ASSERT_EQ(p->exitCode(), 0) << err;
    std::istringstream errLines(err);
    for (std::string line; std::getline(errLines, line);) {
      if (!line.empty() && line.front() == '{') printedFile << line << "\n";
    }
    std::istringstream lines(p->readAllStandardOutput().toStdString());
    for (std::string w, id; lines >> w >> id;) {
      ++where[w];
      ids.insert(id);
    }
  }
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kWriters * kEach));
  EXPECT_GT(where["spooled"], 0) << "the server was never away while a writer stored";
  printedFile.close();

  std::string error;
  auto keeper = RecordKeeper::Create(url, &error, spool);
  ASSERT_TRUE(keeper) << error;
  const SyncResult sync = keeper->Sync();
  EXPECT_TRUE(sync.ok) << sync.error;
  EXPECT_EQ(sync.left, 0);
  auto store = MakeRecordStore(ParseRecordsUrl(url).location);
  if (where["printed"] > 0) {
    const ImportResult imported = ImportRecordsFile(printed, *store);
    EXPECT_EQ(imported.added, where["printed"]);
  }
  std::vector<Record> all;
  ASSERT_TRUE(store->Find({}, &all, &error)) << error;
  std::set<std::string> stored;
  for (const Record& r : all) stored.insert(r.id);
  EXPECT_EQ(all.size(), ids.size());  // none twice
  EXPECT_EQ(stored, ids);             // none lost
  EXPECT_EQ(keeper->Spooled(), 0);
}

// Two stations (two `wuxctl station` processes, each with a spool of its own, as on two bench
// machines) write to one server, which stops in the middle of their firmware uploads and starts
// again: their jobs end as they would, and after `records sync` every job's record is on the
// server exactly once.
TEST_F(PostgresqlTest, TwoStationsAndAServerThatStopsInTheirRunLoseNoRecord) {
  const std::string url = Url("stations");
  QTemporaryDir ports;
  std::vector<std::unique_ptr<wuxsim::SimProcess>> devices;
  std::vector<std::string> imeis;
  for (const char* bench : {"A", "B"}) {
    for (int n = 1; n <= 2; ++n) {
      const std::string link =
          ports.filePath(QStringLiteral("%1/tty%2").arg(bench).arg(n)).toStdString();
      QDir().mkpath(ports.filePath(QString::fromLatin1(bench)));
      imeis.push_back("35693803564" + std::to_string(n) + (bench[0] == 'A' ? "100" : "200"));
      // A millisecond a package: the firmware uploads take a few seconds.
      devices.push_back(std::make_unique<wuxsim::SimProcess>(
          std::vector<std::string>{"--link", link, "--imei", imeis.back(), "--latency", "1"}));
    }
  }
  std::vector<std::unique_ptr<QProcess>> stations;
  for (const char* bench : {"A", "B"}) {
    auto p = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_DATA_HOME"),
               QString::fromStdString(Path(std::string("data-") + bench)));
    p->setProcessEnvironment(env);
    p->start(QStringLiteral(WUXCTL_EXECUTABLE),
             {QStringLiteral("station"), QStringLiteral("--ports"),
              ports.filePath(QStringLiteral("%1/tty*").arg(QLatin1String(bench))),
              QStringLiteral("--flash"), QStringLiteral("--count"), QStringLiteral("2"),
              QStringLiteral("--records"), QString::fromStdString(url), QStringLiteral("--station"),
              QStringLiteral("bench-%1").arg(QLatin1String(bench))});
    stations.push_back(std::move(p));
  }
  // Once every station has begun its uploads, the server goes away until they are done.
  for (auto& p : stations) {
    std::string out;
    for (int i = 0; i < 300 && out.find("identified") == std::string::npos; ++i) {
      p->waitForReadyRead(100);
      out += p->peek(1 << 16).toStdString();
    }
  }
  Cluster("stop");
  for (auto& p : stations) {
    ASSERT_TRUE(p->waitForFinished(120000));
    const std::string out = p->readAllStandardOutput().toStdString();
    EXPECT_EQ(p->exitCode(), 0) << out << p->readAllStandardError().toStdString();
    EXPECT_NE(out.find("2 ok, 0 failed, 0 interrupted"), std::string::npos) << out;
    EXPECT_NE(out.find("the record of this job was not stored"), std::string::npos) << out;
  }
  Cluster("start");
  for (const char* bench : {"A", "B"}) {
    std::string error;
    auto keeper =
        RecordKeeper::Create(url, &error, Path(std::string("data-") + bench + "/wux/spool.sqlite"));
    ASSERT_TRUE(keeper) << error;
    const SyncResult sync = keeper->Sync();
    EXPECT_TRUE(sync.ok) << sync.error;
    EXPECT_EQ(sync.left, 0);
    EXPECT_EQ(keeper->Sync().sent, 0) << "sent twice";
  }
  auto store = MakeRecordStore(ParseRecordsUrl(url).location);
  std::vector<Record> all;
  std::string error;
  ASSERT_TRUE(store->Find({}, &all, &error)) << error;
  ASSERT_EQ(all.size(), 4u);
  std::multiset<std::string> found;
  for (const Record& r : all) {
    found.insert(r.imei);
    EXPECT_EQ(r.outcome, RecordOutcome::Ok) << r.imei;
    EXPECT_EQ(r.station, r.imei.substr(12, 1) == "1" ? "bench-A" : "bench-B") << r.imei;
    EXPECT_TRUE(r.image.has_value()) << r.imei;
  }
  EXPECT_EQ(found, std::multiset<std::string>(imeis.begin(), imeis.end()));
}

// A server that is down: the job's store gives up within its wait and the record waits in the
// spool; `wuxctl records sync` sends it once the server is back.
TEST_F(PostgresqlTest, AServerThatIsDownSpoolsAndSyncSendsItOn) {
  const std::string url = Url("down");
  std::string error;
  auto keeper = RecordKeeper::Create(url, &error);
  ASSERT_TRUE(keeper) << error;
  const Record before = wux::test::FullRecord("356938035643809", 1000);
  ASSERT_EQ(keeper->Store(before).where, StoreResult::Where::Stored);
  Cluster("stop");
  const Record during = wux::test::FullRecord("356938035643809", 2000);
  const StoreResult spooled = keeper->Store(during);
  EXPECT_EQ(spooled.where, StoreResult::Where::Spooled);
  EXPECT_NE(spooled.message.find("the records server " + url), std::string::npos)
      << spooled.message;
  Cluster("start");
  const auto ran =
      wux::test::RunProgram(QStringLiteral(WUXCTL_EXECUTABLE),
                            {QStringLiteral("records"), QStringLiteral("sync"),
                             QStringLiteral("--records"), QString::fromStdString(url)});
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_NE(ran.out.find("sent 1 records"), std::string::npos) << ran.out;
  EXPECT_EQ(Count(url), 2);
}

// Neither the server's files nor the spool hold a password of the sectors behind the records.
TEST_F(PostgresqlTest, NoPasswordReachesTheServersFilesOrTheSpool) {
  const std::string url = Url("secrets");
  std::string error;
  auto keeper = RecordKeeper::Create(url, &error);
  ASSERT_TRUE(keeper) << error;
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(
        keeper->Store(wux::test::FullRecord("3569380356438" + std::to_string(10 + i), i)).where,
        StoreResult::Where::Stored);
  }
  Cluster("stop");
  keeper->Store(wux::test::FullRecord("356938035643899", 99));  // to the spool
  Cluster("start");
  QProcess conftool;
  conftool.start(
      QStringLiteral("pg_conftool"),
      {QStringLiteral("-s"), QString::fromStdString(Env("PGVERSION")), QStringLiteral("regress"),
       QStringLiteral("show"), QStringLiteral("data_directory")});
  ASSERT_TRUE(conftool.waitForFinished(30000));
  const std::string data = conftool.readAllStandardOutput().trimmed().toStdString();
  ASSERT_FALSE(data.empty());
  EXPECT_EQ(wux::test::FilesWithPasswords(data), std::vector<std::string>{});
  EXPECT_EQ(wux::test::FilesWithPasswords(Path("data")), std::vector<std::string>{});
  EXPECT_EQ(keeper->Spooled(), 1);
}

// The backends of the tool's own connections (application_name wux) stopped with SIGSTOP: a
// server that hangs in the middle of a query, its connections open and no answer coming. They
// go on at the end of the test, however it ends.
class StoppedBackends {
 public:
  ~StoppedBackends() { Continue(); }
  // Stops every backend serving the tool now; how many there were.
  std::size_t Stop() {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("stop"));
    db.setHostName(QString::fromStdString(Env("PGHOST")));
    db.setPort(std::atoi(Env("PGPORT").c_str()));
    db.setUserName(QString::fromStdString(Env("PGUSER")));
    db.setDatabaseName(QStringLiteral("postgres"));
    EXPECT_TRUE(db.open()) << db.lastError().text().toStdString();
    {
      QSqlQuery q(db);
      EXPECT_TRUE(q.exec(
          QStringLiteral("SELECT pid FROM pg_stat_activity WHERE application_name = 'wux'")));
      while (q.next()) {
        const pid_t pid = static_cast<pid_t>(q.value(0).toLongLong());
        if (::kill(pid, SIGSTOP) == 0) pids_.push_back(pid);
      }
    }
    db.close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("stop"));
    return pids_.size();
  }
  void Continue() {
    for (const pid_t pid : pids_) ::kill(pid, SIGCONT);
    pids_.clear();
  }

 private:
  std::vector<pid_t> pids_;
};

// wuxctl station as a process, its standard output read as it comes.
class StationRun {
 public:
  StationRun(const QStringList& args, const std::string& dataHome) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_DATA_HOME"), QString::fromStdString(dataHome));
    env.remove(QStringLiteral("WUX_RECORDS"));
    process_.setProcessEnvironment(env);
    process_.start(QStringLiteral(WUXCTL_EXECUTABLE),
                   QStringList{QStringLiteral("station")} + args);
    EXPECT_TRUE(process_.waitForStarted());
  }
  ~StationRun() {
    if (process_.state() != QProcess::NotRunning) {
      process_.kill();
      process_.waitForFinished();
    }
  }
  bool WaitFor(const std::string& part, int ms = 60000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (out_.find(part) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (process_.state() == QProcess::NotRunning) {
        out_ += process_.readAllStandardOutput().toStdString();
        return out_.find(part) != std::string::npos;
      }
      process_.waitForReadyRead(50);
      out_ += process_.readAllStandardOutput().toStdString();
    }
    return true;
  }
  void Signal(int signal) { ::kill(static_cast<pid_t>(process_.processId()), signal); }
  // The exit status; -1 when it did not end within `ms` or crashed.
  int Finish(int ms) {
    if (!process_.waitForFinished(ms)) return -1;
    out_ += process_.readAllStandardOutput().toStdString();
    err_ += process_.readAllStandardError().toStdString();
    return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
  }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  std::string Error() {
    err_ += process_.readAllStandardError().toStdString();
    return err_;
  }

 private:
  QProcess process_;
  std::string out_;
  std::string err_;
};

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

// A station whose store stalls in its run: wuxctl station --flash-if-needed services a first
// device with the server answering (its flash check and its record made the station's two
// connections), then the server's backends stop, and a second device comes.
class StalledServerTest : public PostgresqlTest {
 protected:
  // Starts the station and the first device and stops the backends once that device is done.
  void StartAndStall(const std::string& database, int count) {
    url_ = Url(database);
    data_ = Path("data-" + database);
    first_ = std::make_unique<wux::test::SimDevice>(ports_.filePath(QStringLiteral("ttyA")),
                                                    "356938035640001", "5.2.0.17");
    station_ = std::make_unique<StationRun>(
        QStringList{QStringLiteral("--ports"), ports_.filePath(QStringLiteral("tty*")),
                    QStringLiteral("--flash-if-needed"), QStringLiteral("--count"),
                    QString::number(count), QStringLiteral("--records"),
                    QString::fromStdString(url_)},
        data_);
    ASSERT_TRUE(station_->WaitFor("356938035640001 5.2.0.17 ok ("))
        << station_->out() << station_->Error();
    for (int i = 0; i < 600 && Count(url_) < 1; ++i) QThread::msleep(50);
    ASSERT_EQ(Count(url_), 1) << "the first record did not reach the server";
    ASSERT_GE(backends_.Stop(), 2u) << "the station's connections were not found";
  }
  void SecondDevice() {
    second_ = std::make_unique<wux::test::SimDevice>(ports_.filePath(QStringLiteral("ttyB")),
                                                     "356938035640002", "5.2.0.17");
  }
  // The records waiting in the station's spool.
  std::vector<Record> Spooled() {
    auto spool = MakeRecordStore(ParseRecordsUrl("sqlite:" + data_ + "/wux/spool.sqlite").location);
    std::vector<Record> found;
    std::string error;
    EXPECT_TRUE(spool->Find({}, &found, &error)) << error;
    return found;
  }

  QTemporaryDir ports_;
  std::string url_;
  std::string data_;
  StoppedBackends backends_;
  std::unique_ptr<wux::test::SimDevice> first_;
  std::unique_ptr<wux::test::SimDevice> second_;
  std::unique_ptr<StationRun> station_;
};

// The second device's flash check gets no answer: after its wait the firmware is uploaded, with
// one line that says why, the job's record waits in the spool, and the station ends with its
// count as it would.
TEST_F(StalledServerTest, FlashIfNeededUploadsAndTheStationEnds) {
  StartAndStall("stalledflash", 2);
  if (HasFatalFailure()) return;
  SecondDevice();
  ASSERT_EQ(station_->Finish(120000), 0) << station_->out() << station_->err();
  const std::string& out = station_->out();
  EXPECT_EQ(Occurrences(out,
                        "356938035640002 the records did not answer within 3 s; the firmware "
                        "is uploaded"),
            1u)
      << out;
  EXPECT_TRUE(second_->HoldsImage()) << second_->log();
  EXPECT_NE(out.find("356938035640002 5.2.0.17 ok ("), std::string::npos) << out;
  EXPECT_NE(out.find("356938035640002 the record of this job was not stored"), std::string::npos)
      << out;
  EXPECT_NE(out.find("2 ok, 0 failed, 0 interrupted"), std::string::npos) << out;
  const std::vector<Record> spooled = Spooled();
  ASSERT_EQ(spooled.size(), 1u);
  EXPECT_EQ(spooled[0].imei, "356938035640002");
  EXPECT_EQ(spooled[0].outcome, RecordOutcome::Ok);
}

// Ctrl-C and SIGTERM while the second device's flash check waits for the stalled server: the
// station ends (status 130) with the job interrupted and its record in the spool.
TEST_F(StalledServerTest, CtrlCAndSigtermEndTheStationWhileTheServerStalls) {
  int round = 0;
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    // A count the run never reaches: the signal ends it.
    StartAndStall("stalledsignal" + std::to_string(++round), 3);
    if (HasFatalFailure()) return;
    SecondDevice();
    ASSERT_TRUE(station_->WaitFor("356938035640002 settings read")) << station_->out();
    station_->Signal(signal);
    ASSERT_EQ(station_->Finish(30000), 130) << station_->out() << station_->err();
    EXPECT_NE(station_->out().find("356938035640002 5.2.0.17 interrupted: "), std::string::npos)
        << station_->out();
    const std::vector<Record> spooled = Spooled();
    ASSERT_EQ(spooled.size(), 1u) << station_->out();
    EXPECT_EQ(spooled[0].imei, "356938035640002");
    EXPECT_EQ(spooled[0].outcome, RecordOutcome::Interrupted);
    backends_.Continue();
    station_.reset();
    first_.reset();
    second_.reset();
  }
}

// wuxstation likewise: SIGTERM while its flash check waits for the stalled server ends the
// program (status 0) with the job interrupted and its record in the spool.
TEST_F(StalledServerTest, SigtermEndsWuxstationWhileTheServerStalls) {
  url_ = Url("stalledwindow");
  data_ = Path("data-window");
  first_ = std::make_unique<wux::test::SimDevice>(ports_.filePath(QStringLiteral("ttyA")),
                                                  "356938035640001", "5.2.0.17");
  QProcess window;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  env.insert(QStringLiteral("XDG_DATA_HOME"), QString::fromStdString(data_));
  env.insert(QStringLiteral("XDG_CONFIG_HOME"), QString::fromStdString(Path("config")));
  env.remove(QStringLiteral("WUX_RECORDS"));
  window.setProcessEnvironment(env);
  window.start(QStringLiteral(WUXSTATION_EXECUTABLE),
               {QStringLiteral("--ports"), ports_.filePath(QStringLiteral("tty*")),
                QStringLiteral("--flash-if-needed"), QStringLiteral("--records"),
                QString::fromStdString(url_), QStringLiteral("--start")});
  ASSERT_TRUE(window.waitForStarted());
  for (int i = 0; i < 1200 && Count(url_) < 1; ++i) QThread::msleep(50);
  ASSERT_EQ(Count(url_), 1) << "the first record did not reach the server\n"
                            << window.readAllStandardError().toStdString();
  EXPECT_TRUE(first_->HoldsImage());
  ASSERT_GE(backends_.Stop(), 2u) << "the window's connections were not found";
  SecondDevice();
  // Its nine read answers are out: the job asks the records next.
  for (int i = 0; i < 1200 && Occurrences(second_->log(), "-> read data") < 9; ++i) {
    QThread::msleep(50);
  }
  ASSERT_GE(Occurrences(second_->log(), "-> read data"), 9u) << second_->log();
  ::kill(static_cast<pid_t>(window.processId()), SIGTERM);
  ASSERT_TRUE(window.waitForFinished(30000)) << "wuxstation did not end";
  EXPECT_EQ(window.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(window.exitCode(), 0) << window.readAllStandardError().toStdString();
  const std::vector<Record> spooled = Spooled();
  ASSERT_EQ(spooled.size(), 1u);
  EXPECT_EQ(spooled[0].imei, "356938035640002");
  EXPECT_EQ(spooled[0].outcome, RecordOutcome::Interrupted);
}

}  // namespace
