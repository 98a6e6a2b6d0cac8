// The records on SQLite: the record itself, the store, the spool, and wuxctl history and records.
#include <gtest/gtest.h>

#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/cli.hpp"
#include "cli/records_command.hpp"
#include "devicedata/firmware.hpp"
#include "records/record.hpp"
#include "records/records.hpp"
#include "records/records_import.hpp"
#include "records/records_keeper.hpp"
#include "records/records_time.hpp"
#include "service/job_record.hpp"
#include "service/journal.hpp"
#include "tests/integration/child.hpp"
#include "tests/integration/spin.hpp"
#include "tests/records/records_support.hpp"
#include "tests/support/stalled_store.hpp"

namespace {

using namespace wux::service;
using wux::SectorImage;
using wux::test::FullRecord;

// A temporary data folder for the default database and the spool, and the environment set to it.
class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    ::setenv("XDG_DATA_HOME", Path("data").c_str(), 1);
    ::unsetenv("WUX_RECORDS");
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
  }
  std::string Path(const std::string& name) const { return dir_.path().toStdString() + "/" + name; }
  std::unique_ptr<RecordStore> Sqlite(const std::string& path) {
    RecordsLocation l = ParseRecordsUrl("sqlite:" + path).location;
    return MakeRecordStore(l);
  }
  // wuxctl in this process, its output and error text.
  wux::test::Ran Wuxctl(const std::vector<std::string>& args) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    wux::test::Ran ran;
    ran.code = wux::cli::Run(args, out, err);
    auto read = [](std::FILE* f) {
      std::fflush(f);
      std::rewind(f);
      std::string text;
      char buffer[4096];
      std::size_t n;
      while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
      std::fclose(f);
      return text;
    };
    ran.out = read(out);
    ran.err = read(err);
    return ran;
  }

  QTemporaryDir dir_;
};

Record Minimal(const std::string& imei, std::int64_t startMs, RecordOutcome outcome,
               const std::string& station = "bench-1", const std::string& version = "5.2.0.17") {
  Record r;
  r.id = NewRecordId();
  r.startMs = startMs;
  r.endMs = startMs + 1000;
  r.program = "wuxctl";
  r.station = station;
  r.imei = imei;
  r.identified = !imei.empty();
  r.versionBefore = version;
  r.asked = "read";
  r.outcome = outcome;
  if (outcome != RecordOutcome::Ok) r.reason = "the device gave no answer";
  return r;
}

// --- The record ---

TEST_F(RecordsTest, SectorsGiveTheTablesTheChangesAndSumsWithoutPasswords) {
  SectorImage before{}, written{};
  wux::test::SampleSectors(before, written);
  Record r;
  SetSectors(r, before, &written);
  ASSERT_TRUE(r.networksBefore && r.networksAfter);
  EXPECT_EQ((*r.networksBefore)[0], (RecordNetwork{true, "Caf\xE9-Net", false}));
  EXPECT_EQ((*r.networksAfter)[0], (RecordNetwork{true, "New-Net", true}));
  EXPECT_EQ((*r.networksAfter)[1], (RecordNetwork{true, "Shop-Net", true}));
  EXPECT_EQ((*r.networksAfter)[2], (RecordNetwork{true, "Third\x1B", true}));
  EXPECT_EQ((*r.networksAfter)[3], (RecordNetwork{}));
  EXPECT_EQ(r.changedFields, (std::vector<std::string>{
                                 "network 1 SSID", "network 1 password", "network 2 password",
                                 "network 3 in-use flag", "network 3 SSID", "network 3 password"}));
  // The sums leave the passwords out: a sector that differs only in a password has the same
  // sum, one that differs anywhere else does not.
  SectorImage passwordOnly = before;
  passwordOnly[wux::NetworkSlot::Offset(0) + wux::NetworkSlot::kPassword] ^= 0x55;
  SectorImage elsewhere = before;
  elsewhere[5] ^= 0x55;
  EXPECT_EQ(SectorSha256WithoutPasswords(passwordOnly), r.sectorBeforeSha256);
  EXPECT_NE(SectorSha256WithoutPasswords(elsewhere), r.sectorBeforeSha256);
  EXPECT_NE(r.sectorWrittenSha256, r.sectorBeforeSha256);
  // The look for passwords that the other tests rely on finds them, as they are and in hex.
  EXPECT_EQ(wux::test::PasswordIn("x" + wux::test::kPasswords[0]), wux::test::kPasswords[0]);
  EXPECT_EQ(wux::test::PasswordIn(wux::test::Lower(wux::HexBytes(wux::test::kPasswords[2]))),
            wux::test::kPasswords[2] + " (hex)");
  // A read leaves only the table before.
  SetSectors(r, before);
  EXPECT_FALSE(r.networksAfter);
  EXPECT_TRUE(r.changedFields.empty());
  EXPECT_TRUE(r.sectorWrittenSha256.empty());
}

TEST_F(RecordsTest, RecordsComeBackFieldForFieldFromJsonAndFromTheDatabase) {
  std::vector<Record> records = {
      FullRecord("356938035643809", 1797400000123),
      Minimal("", 1797400000000, RecordOutcome::Refused),
      Minimal("356938035643810", -5, RecordOutcome::Interrupted),
      Minimal("356938035643811", 1797300000000, RecordOutcome::Ok),
  };
  records[3].imported = true;
  for (const Record& r : records) {
    const std::string line = RecordJson(r);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    std::string why;
    const std::optional<Record> back = RecordFromJson(line, &why);
    ASSERT_TRUE(back) << why << "\n" << line;
    EXPECT_EQ(*back, r) << line;
  }
  auto store = Sqlite(Path("db/records.sqlite"));
  int added = 0;
  std::string error;
  ASSERT_TRUE(store->Insert(records, &added, &error)) << error;
  EXPECT_EQ(added, 4);
  RecordQuery oldest;
  oldest.oldestFirst = true;
  std::vector<Record> found;
  ASSERT_TRUE(store->Find(oldest, &found, &error)) << error;
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0], records[2]);
  EXPECT_EQ(found[1], records[3]);
  EXPECT_EQ(found[2], records[1]);
  EXPECT_EQ(found[3], records[0]);
}

TEST_F(RecordsTest, TheDefaultDatabaseIsPrivateInWalModeAndKeepsEachIdOnce) {
  std::string error;
  auto keeper = RecordKeeper::Create(ChooseRecordsUrl(""), &error);
  ASSERT_TRUE(keeper) << error;
  EXPECT_EQ(keeper->location().path, Path("data") + "/wux/records.sqlite");
  const Record r = FullRecord("356938035643809", NowMs());
  EXPECT_EQ(keeper->Store(r).where, StoreResult::Where::Stored);
  EXPECT_EQ(keeper->Store(r).where, StoreResult::Where::Stored);
  struct stat folder {
  }, file{};
  ASSERT_EQ(::stat((Path("data") + "/wux").c_str(), &folder), 0);
  ASSERT_EQ(::stat(keeper->location().path.c_str(), &file), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  for (const char* suffix : {"-wal", "-shm"}) {
    struct stat side {};
    if (::stat((keeper->location().path + suffix).c_str(), &side) == 0) {
      EXPECT_EQ(side.st_mode & 0077, 0u) << suffix;
    }
  }
  auto store = Sqlite(keeper->location().path);
  std::int64_t count = 0;
  ASSERT_TRUE(store->Count(&count, &error)) << error;
  EXPECT_EQ(count, 1);
  {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("look"));
    db.setDatabaseName(QString::fromStdString(keeper->location().path));
    ASSERT_TRUE(db.open());
    QSqlQuery q(db);
    ASSERT_TRUE(q.exec(QStringLiteral("PRAGMA journal_mode")) && q.next());
    EXPECT_EQ(q.value(0).toString(), QStringLiteral("wal"));
    db.close();
  }
  QSqlDatabase::removeDatabase(QStringLiteral("look"));
  // WUX_RECORDS chooses when --records does not; --records before it.
  ::setenv("WUX_RECORDS", "none", 1);
  EXPECT_EQ(ChooseRecordsUrl(""), "none");
  EXPECT_EQ(ChooseRecordsUrl("sqlite:x"), "sqlite:x");
}

TEST_F(RecordsTest, ANewerSchemaIsRefusedAndLeftAsItIs) {
  const std::string path = Path("records.sqlite");
  {
    auto store = Sqlite(path);
    std::string error;
    ASSERT_TRUE(store->Open(&error)) << error;
  }
  {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("newer"));
    db.setDatabaseName(QString::fromStdString(path));
    ASSERT_TRUE(db.open());
    QSqlQuery q(db);
    ASSERT_TRUE(q.exec(QStringLiteral("UPDATE wux_schema SET version = 2")));
    ASSERT_TRUE(q.exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)")));
    db.close();
  }
  QSqlDatabase::removeDatabase(QStringLiteral("newer"));
  const std::string bytes = wux::test::FileBytes(path);
  auto store = Sqlite(path);
  std::string error;
  EXPECT_FALSE(store->Open(&error));
  EXPECT_NE(error.find("schema version 2, newer than this program knows (1)"), std::string::npos)
      << error;
  int added = 0;
  EXPECT_FALSE(store->Insert({Minimal("1", 1, RecordOutcome::Ok)}, &added, &error));
  store.reset();
  EXPECT_EQ(wux::test::FileBytes(path), bytes);
  const auto ran = Wuxctl({"records", "--records", "sqlite:" + path});
  EXPECT_EQ(ran.code, 1);
  EXPECT_NE(ran.err.find("newer than this program knows"), std::string::npos) << ran.err;
}

// --- Never lose a record ---

// The store locked by another writer and a damaged store file: the record goes to the spool,
// and reaches the store once the store is usable again, exactly once.
TEST_F(RecordsTest, ALockedOrDamagedStoreSpoolsAndTheSpoolGoesOnExactlyOnce) {
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged" : "locked");
    const std::string path = Path(damaged ? "damaged.sqlite" : "locked.sqlite");
    const std::string spool = Path(damaged ? "spool-d.sqlite" : "spool-l.sqlite");
    std::string error;
    auto keeper = RecordKeeper::Create("sqlite:" + path, &error, spool);
    ASSERT_TRUE(keeper) << error;
    const Record first = FullRecord("356938035643809", 1000);
    ASSERT_EQ(keeper->Store(first).where, StoreResult::Where::Stored);

    const std::string saved = Path("saved.sqlite");
    QSqlDatabase holder;
    if (damaged) {
      keeper.reset();  // its connection would go on reading its own cache
      std::filesystem::copy_file(path, saved, std::filesystem::copy_options::overwrite_existing);
      std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(8192, '\x5A');
      keeper = RecordKeeper::Create("sqlite:" + path, &error, spool);
    } else {
      holder = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("holder"));
      holder.setDatabaseName(QString::fromStdString(path));
      ASSERT_TRUE(holder.open());
      QSqlQuery(holder).exec(QStringLiteral("BEGIN EXCLUSIVE"));
    }
    const Record second = FullRecord("356938035643809", 2000);
    const StoreResult spooled = keeper->Store(second);
    EXPECT_EQ(spooled.where, StoreResult::Where::Spooled);
    EXPECT_NE(spooled.message.find("waits in the spool " + spool), std::string::npos)
        << spooled.message;
    EXPECT_EQ(keeper->Spooled(), 1);
    const SyncResult notYet = keeper->Sync();
    EXPECT_FALSE(notYet.ok);
    EXPECT_EQ(notYet.left, 1);

    if (damaged) {
      keeper.reset();
      std::filesystem::copy_file(saved, path, std::filesystem::copy_options::overwrite_existing);
      keeper = RecordKeeper::Create("sqlite:" + path, &error, spool);
    } else {
      QSqlQuery(holder).exec(QStringLiteral("ROLLBACK"));
      holder.close();
      holder = QSqlDatabase();
      QSqlDatabase::removeDatabase(QStringLiteral("holder"));
    }
    // The next job's store sends the spool on; a sync after it finds nothing left to send.
    const Record third = FullRecord("356938035643809", 3000);
    EXPECT_EQ(keeper->Store(third).where, StoreResult::Where::Stored);
    const SyncResult sync = keeper->Sync();
    EXPECT_TRUE(sync.ok) << sync.error;
    EXPECT_EQ(sync.left, 0);
    EXPECT_EQ(keeper->Spooled(), 0);
    auto store = Sqlite(path);
    std::vector<Record> all;
    ASSERT_TRUE(store->Find({}, &all, &error)) << error;
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], third);
    EXPECT_EQ(all[1], second);
    EXPECT_EQ(all[2], first);
  }
}

// StoreLater() returns at once and the answer comes later, on the caller's thread, from its
// event loop. At a program's end, Finish() gives every answer back before it returns: records
// the store had not taken by then (here it is locked by another writer) wait in the spool.
TEST_F(RecordsTest, StoreLaterAnswersLaterAndFinishSpoolsWhatTheStoreHasNotTaken) {
  const std::string path = Path("later.sqlite");
  const std::string spool = Path("spool-later.sqlite");
  std::string error;
  auto keeper = RecordKeeper::Create("sqlite:" + path, &error, spool);
  ASSERT_TRUE(keeper) << error;
  struct Answer {
    StoreResult result;
    Qt::HANDLE thread = nullptr;
  };
  std::vector<Answer> answers;
  const auto keep = [&answers](const StoreResult& r) {
    answers.push_back({r, QThread::currentThreadId()});
  };
  keeper->StoreLater(FullRecord("356938035643809", 1000), keep);
  EXPECT_TRUE(answers.empty()) << "answered before the event loop ran";
  EXPECT_EQ(keeper->inFlight(), 1);
  ASSERT_TRUE(wux::test::SpinUntil([&] { return !answers.empty(); }, 30000));
  EXPECT_EQ(answers[0].result.where, StoreResult::Where::Stored);
  EXPECT_EQ(answers[0].thread, QThread::currentThreadId());
  EXPECT_EQ(keeper->inFlight(), 0);

  // Another writer holds the store: three jobs end, then the program.
  QSqlDatabase holder = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("h"));
  holder.setDatabaseName(QString::fromStdString(path));
  ASSERT_TRUE(holder.open());
  ASSERT_TRUE(QSqlQuery(holder).exec(QStringLiteral("BEGIN EXCLUSIVE")));
  keeper->setStoreWaitMs(60000);
  answers.clear();
  for (int i = 0; i < 3; ++i) keeper->StoreLater(FullRecord("356938035643809", 2000 + i), keep);
  keeper->Finish(0);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(keeper->inFlight(), 0);
  for (const Answer& a : answers) {
    EXPECT_EQ(a.result.where, StoreResult::Where::Spooled) << a.result.message;
    EXPECT_NE(a.result.message.find("waits in the spool " + spool), std::string::npos)
        << a.result.message;
  }
  EXPECT_NE(answers.back().result.message.find("had not answered when the program ended"),
            std::string::npos)
      << answers.back().result.message;
  EXPECT_EQ(keeper->Spooled(), 3);
  QSqlQuery(holder).exec(QStringLiteral("ROLLBACK"));
  holder.close();
  holder = QSqlDatabase();
  QSqlDatabase::removeDatabase(QStringLiteral("h"));
  // Sent on once the store is free, each once.
  const SyncResult sync = keeper->Sync();
  EXPECT_TRUE(sync.ok) << sync.error;
  EXPECT_EQ(sync.left, 0);
  std::int64_t count = 0;
  ASSERT_TRUE(Sqlite(path)->Count(&count, &error)) << error;
  EXPECT_EQ(count, 4);
}

// A view of a job whose device identified as a version-5 tracker.
class IdentifiedView : public JobView {
 public:
  IdentifiedView() : JobView(StationPlan("", true, {}, {}), "/dev/ttyUSB0", 1) {
    before_.Imei = 356938035643809;
    before_.Version = {5, 2, 0, 17};
    identified_ = true;
  }
};

// Several jobs ask at once while the store holds the first question: each waits at most the
// limit, the upload goes ahead, and only one question reaches the store; later callers are
// answered at once while it is held, and once it returns the next caller asks again.
TEST_F(RecordsTest, FlashIfNeededGivesUpOnAStalledStoreOnceForAllCallers) {
  auto gate = std::make_shared<wux::test::Gate>();
  const wux::test::ReleaseAtEnd release{gate};
  FlashIfNeeded check(
      ParseRecordsUrl("sqlite:" + Path("unused.sqlite")).location, 200,
      [gate](const RecordsLocation&) { return std::make_unique<wux::test::StalledStore>(gate); });
  const IdentifiedView view;
  std::vector<FlashAdvice> advice(8);
  std::vector<std::thread> jobs;
  for (FlashAdvice& a : advice) jobs.emplace_back([&check, &view, &a] { a = check(view); });
  for (std::thread& t : jobs) t.join();
  for (const FlashAdvice& a : advice) {
    EXPECT_FALSE(a.skip.has_value());
    const bool timedOut =
        a.note == "the records did not answer within 200 ms; the firmware is uploaded";
    const bool earlier =
        a.note ==
        "the records have not answered an earlier question yet (none within 200 ms); the "
        "firmware is uploaded";
    EXPECT_TRUE(timedOut || earlier) << a.note;
  }
  EXPECT_EQ(gate->asked, 1);
  const FlashAdvice later = check(view);
  EXPECT_NE(later.note.find("have not answered an earlier question yet"), std::string::npos)
      << later.note;
  EXPECT_EQ(gate->asked, 1);

  // The held question returns (here with an error): the next caller asks again.
  gate->Release();
  ASSERT_TRUE(wux::test::SpinUntil([&] { return gate->held == 0; }, 30000));
  FlashAdvice again = check(view);
  for (int i = 0; i < 1500 && again.note.find("earlier question") != std::string::npos; ++i) {
    QThread::msleep(20);  // until the held call has returned
    again = check(view);
  }
  EXPECT_EQ(again.note,
            "cannot ask the records whether the firmware is there: let go by the test; the "
            "firmware is uploaded");
  EXPECT_EQ(gate->asked, 2);
}

// A wait for the records ends at once when the jobs are stopped (Cancel()) or a signal is heard
// (stopAsked), however long the limit; the upload then goes ahead.
TEST_F(RecordsTest, FlashIfNeededStopsWaitingWhenTheJobsAreStopped) {
  for (const bool bySignal : {false, true}) {
    SCOPED_TRACE(bySignal ? "stopAsked" : "Cancel");
    auto gate = std::make_shared<wux::test::Gate>();
    const wux::test::ReleaseAtEnd release{gate};
    FlashIfNeeded check(
        ParseRecordsUrl("sqlite:" + Path("unused.sqlite")).location, 600000,
        [gate](const RecordsLocation&) { return std::make_unique<wux::test::StalledStore>(gate); });
    std::atomic<bool> signalled{false};
    check.stopAsked = [&signalled] { return signalled.load(); };
    FlashAdvice advice;
    std::thread job([&] { advice = check(IdentifiedView()); });
    ASSERT_TRUE(wux::test::SpinUntil([&] { return gate->held == 1; }, 30000));
    if (bySignal) {
      signalled = true;
    } else {
      check.Cancel();
    }
    job.join();
    EXPECT_FALSE(advice.skip.has_value());
    EXPECT_EQ(advice.note,
              "the records were not asked whether the firmware is there: the jobs are being "
              "stopped; the firmware is uploaded");
  }
}

// Standard error of this process, captured while `body` runs.
template <typename Body>
std::string CaptureStandardError(Body body) {
  std::fflush(stderr);
  char name[] = "/tmp/wux-stderr-XXXXXX";
  const int fd = ::mkstemp(name);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  body();
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fd);
  std::string text = wux::test::FileBytes(name);
  ::unlink(name);
  return text;
}

TEST_F(RecordsTest, ARecordStoredNowhereIsPrintedAsAJsonLineThatImportTakesBack) {
  // The store is damaged and the spool's folder cannot be made (a file is in its way).
  const std::string path = Path("damaged.sqlite");
  std::ofstream(path, std::ios::binary) << std::string(8192, '\x5A');
  std::ofstream(Path("in-the-way"), std::ios::binary) << "x";
  std::string error;
  auto keeper = RecordKeeper::Create("sqlite:" + path, &error, Path("in-the-way/spool.sqlite"));
  ASSERT_TRUE(keeper) << error;
  const Record r = FullRecord("356938035643809", 1797400000000);
  StoreResult result;
  const std::string printed = CaptureStandardError([&] { result = keeper->Store(r); });
  EXPECT_EQ(result.where, StoreResult::Where::Printed);
  EXPECT_NE(result.message.find("records import"), std::string::npos) << result.message;
  EXPECT_EQ(printed, RecordJson(r) + "\n");
  EXPECT_EQ(wux::test::PasswordIn(printed), "");

  std::ofstream(Path("lost.jsonl"), std::ios::binary) << printed;
  const auto ran = Wuxctl(
      {"records", "import", Path("lost.jsonl"), "--records", "sqlite:" + Path("good.sqlite")});
  EXPECT_EQ(ran.code, 0) << ran.err;
  std::vector<Record> found;
  ASSERT_TRUE(Sqlite(Path("good.sqlite"))->Find({}, &found, &error)) << error;
  ASSERT_EQ(found.size(), 1u);
  Record imported = r;
  imported.imported = true;  // and marked as brought in from a file
  EXPECT_EQ(found[0], imported);
}

// A full disk: a writer whose files may not grow takes no record anywhere, prints each on
// standard error, and every one comes back by import.
TEST_F(RecordsTest, AFullDiskLosesNoRecord) {
  const std::string url = "sqlite:" + Path("full/records.sqlite");
  const auto ran = wux::test::RunProgram(
      QStringLiteral(RECORDS_WRITER),
      {QString::fromStdString(url), QString::fromStdString(Path("full/spool.sqlite")),
       QStringLiteral("5"), QStringLiteral("35693803564"), QStringLiteral("0"),
       QStringLiteral("2048")});
  ASSERT_EQ(ran.code, 0) << ran.err;
  std::istringstream lines(ran.out);
  std::vector<std::string> ids;
  for (std::string where, id; lines >> where >> id;) {
    EXPECT_EQ(where, "printed");
    ids.push_back(id);
  }
  ASSERT_EQ(ids.size(), 5u);
  EXPECT_EQ(wux::test::PasswordIn(ran.err), "");
  std::ofstream(Path("stderr.txt"), std::ios::binary) << ran.err;
  const auto imported = Wuxctl({"records", "import", Path("stderr.txt"), "--records", url});
  // The writer's other lines (what it said about each record) are not records.
  EXPECT_NE(imported.out.find("5 records, 5 new"), std::string::npos)
      << imported.out << imported.err;
  std::vector<Record> found;
  std::string error;
  RecordQuery q;
  q.oldestFirst = true;
  ASSERT_TRUE(Sqlite(Path("full/records.sqlite"))->Find(q, &found, &error)) << error;
  ASSERT_EQ(found.size(), 5u);
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(found[i].id, ids[i]);
}

// Several processes writing one SQLite database at once (WAL): every record lands, once.
TEST_F(RecordsTest, SeveralWritersAtOnceStoreEveryRecordOnce) {
  const std::string url = "sqlite:" + Path("shared.sqlite");
  std::vector<std::unique_ptr<QProcess>> writers;
  for (int w = 0; w < 4; ++w) {
    auto p = std::make_unique<QProcess>();
    p->start(QStringLiteral(RECORDS_WRITER),
             {QString::fromStdString(url), QString::fromStdString(Path("spool.sqlite")),
              QStringLiteral("25"), QStringLiteral("3569380356%1").arg(w)});
    writers.push_back(std::move(p));
  }
  for (auto& p : writers) {
    ASSERT_TRUE(p->waitForFinished(60000));
    EXPECT_EQ(p->exitCode(), 0) << p->readAllStandardError().toStdString();
  }
  std::string error;
  auto keeper = RecordKeeper::Create(url, &error, Path("spool.sqlite"));
  const SyncResult sync = keeper->Sync();  // whatever a busy moment sent to the spool
  EXPECT_TRUE(sync.ok) << sync.error;
  std::int64_t count = 0;
  ASSERT_TRUE(Sqlite(Path("shared.sqlite"))->Count(&count, &error)) << error;
  EXPECT_EQ(count, 100);
}

// --- Questions ---

TEST_F(RecordsTest, QueriesFindWhatEachFilterSays) {
  auto store = Sqlite(Path("q.sqlite"));
  const std::int64_t day = 86400000;
  const std::int64_t t0 = 1797400000000;
  std::vector<Record> rs = {
      Minimal("111", t0, RecordOutcome::Ok, "bench-1", "5.2.0.17"),
      Minimal("111", t0 + day, RecordOutcome::Failed, "bench-2", "5.2.0.17"),
      Minimal("222", t0 + 2 * day, RecordOutcome::Failed, "bench-1", "5.3.0.1"),
      Minimal("333", t0 + 3 * day, RecordOutcome::Interrupted, "bench-2", "4.9.0.0"),
      Minimal("", t0 + 4 * day, RecordOutcome::Refused, "bench-1", ""),
  };
  rs[2].program = "wuxtool";
  rs[1].versionAfter = "5.4.0.0";  // the version the device holds now
  int added = 0;
  std::string error;
  ASSERT_TRUE(store->Insert(rs, &added, &error)) << error;
  struct Case {
    const char* name;
    RecordQuery query;
    std::vector<int> expected;  // indexes into rs, newest first
  };
  RecordQuery imei, failed, since, range, below, station, program, failedSince;
  imei.imei = "111";
  failed.outcome = RecordOutcome::Failed;
  since.sinceMs = t0 + 2 * day;
  range.sinceMs = t0 + day;
  range.untilMs = t0 + 3 * day;
  below.versionBelow = *VersionNumber("5.3");
  station.station = "bench-2";
  program.program = "wuxtool";
  failedSince.outcome = RecordOutcome::Failed;
  failedSince.sinceMs = t0 + day + 1;
  const Case cases[] = {
      {"all", {}, {4, 3, 2, 1, 0}},       {"imei", imei, {1, 0}},
      {"outcome", failed, {2, 1}},        {"since", since, {4, 3, 2}},
      {"since until", range, {2, 1}},     {"version below 5.3", below, {3, 0}},
      {"station", station, {3, 1}},       {"program", program, {2}},
      {"failed since", failedSince, {2}},
  };
  for (const Case& c : cases) {
    std::vector<Record> found;
    ASSERT_TRUE(store->Find(c.query, &found, &error)) << error;
    std::vector<int> got;
    for (const Record& r : found) {
      for (std::size_t i = 0; i < rs.size(); ++i) {
        if (rs[i].id == r.id) got.push_back(static_cast<int>(i));
      }
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST_F(RecordsTest, WhenIsLocalTimeAndShownWithItsOffset) {
  // 2026-12-16 12:00 in CET is 11:00 UTC.
  const std::int64_t now = *MsFromIso("2026-12-16T11:00:00.000Z");
  struct Case {
    const char* text;
    bool until;
    const char* utc;  // nullptr: refused
  };
  const Case cases[] = {
      {"today", false, "2026-12-15T23:00:00.000Z"},
      {"today", true, "2026-12-16T23:00:00.000Z"},
      {"yesterday", false, "2026-12-14T23:00:00.000Z"},
      {"yesterday", true, "2026-12-15T23:00:00.000Z"},
      {"2026-07-01", false, "2026-06-30T22:00:00.000Z"},  // summer time
      {"2026-12-16 06:30", false, "2026-12-16T05:30:00.000Z"},
      {"2026-12-16T06:30:15", true, "2026-12-16T05:30:15.000Z"},
      {"tomorrow", false, nullptr},
      {"2026-13-01", false, nullptr},
      {"16.12.2026", false, nullptr},
  };
  for (const Case& c : cases) {
    std::string error;
    const std::optional<std::int64_t> ms = ParseWhen(c.text, c.until, now, &error);
    if (!c.utc) {
      EXPECT_FALSE(ms) << c.text;
      EXPECT_NE(error.find("is not a time"), std::string::npos) << error;
      continue;
    }
    ASSERT_TRUE(ms) << c.text << ": " << error;
    EXPECT_EQ(*ms, *MsFromIso(c.utc)) << c.text << (c.until ? " (until)" : "");
  }
  EXPECT_EQ(LocalTimeText(*MsFromIso("2026-12-16T05:30:00.000Z")), "2026-12-16 06:30:00 +01:00");
  EXPECT_EQ(LocalTimeText(*MsFromIso("2026-07-01T05:30:00.000Z")), "2026-07-01 07:30:00 +02:00");
}

TEST_F(RecordsTest, RecordsUrlsAreReadAndPasswordsInThemRefused) {
  struct Case {
    const char* url;
    bool ok;
    const char* expect;  // the path, "user@host:port/db?options", or a part of the error
  };
  const Case cases[] = {
      {"sqlite:/var/lib/wux/records.sqlite", true, "/var/lib/wux/records.sqlite"},
      {"sqlite:relative.sqlite", true, "relative.sqlite"},
      {"postgresql://wux@shop/records", true, "wux@shop:0/records"},
      {"postgresql://wux@10.0.0.5:5433/records?sslmode=require", true,
       "wux@10.0.0.5:5433/records?sslmode=require"},
      {"postgresql:///records?service=shop", true, "@:0/records?service=shop"},
      {"none", true, ""},
      {"sqlite:", false, "needs the database file's path"},
      {"postgresql://wux:Old-Secret-1@shop/records", false, "a password does not belong"},
      {"postgresql://wux@shop/records?password=Old-Secret-1", false, "a password does not belong"},
      {"postgresql://wux@shop/records?options=-c%20x", false, "cannot be passed on"},
      {"mysql://wux@shop/records", false, "none of sqlite:PATH"},
  };
  for (const Case& c : cases) {
    const LocationParse p = ParseRecordsUrl(c.url);
    EXPECT_EQ(p.ok, c.ok) << c.url << ": " << p.error;
    if (!c.ok) {
      EXPECT_NE(p.error.find(c.expect), std::string::npos) << c.url << ": " << p.error;
      EXPECT_EQ(wux::test::PasswordIn(p.error), "") << p.error;
      continue;
    }
    const RecordsLocation& l = p.location;
    if (l.kind == RecordsLocation::Kind::Postgresql) {
      std::string text = l.user + "@" + l.host + ":" + std::to_string(l.port) + "/" + l.database;
      for (const auto& [k, v] : l.options) text += "?" + k + "=" + v;
      EXPECT_EQ(text, c.expect) << c.url;
    } else {
      EXPECT_EQ(l.path, c.expect) << c.url;
    }
  }
}

// A password in a records URL is refused in every spelling libpq would take it in: the refusal
// names the form and ~/.pgpass, and repeats neither the secret nor the URL that held it, on the
// command line either.
TEST_F(RecordsTest, EveryFormOfAPasswordInARecordsUrlIsRefusedWithoutRepeatingIt) {
  struct Case {
    const char* url;
    const char* form;  // a part of the refusal
  };
  const Case cases[] = {
      {"postgresql://wux:Zq7SECRET@shophost/records", "USER:PASSWORD@HOST"},
      {"postgres://wux:Zq7SECRET@shophost:5433/records", "USER:PASSWORD@HOST"},
      {"postgresql://wux:Zq7SECRET@shophost?sslmode=require", "USER:PASSWORD@HOST"},
      {"postgresql://wux%3AZq7SECRET@shophost/records", "its colon escaped"},
      {"postgresql://wux%3aZq7SECRET@shophost/records", "its colon escaped"},
      {"postgresql://wux%253AZq7SECRET@shophost/records", "its colon escaped"},
      {"postgresql:///records?dbname=postgresql://wux:Zq7SECRET@shophost/records",
       "in a URL inside one of its options"},
      {"postgresql:///records?dbname=postgresql%3A%2F%2Fwux%3AZq7SECRET%40shophost%2Frecords",
       "in a URL inside one of its options"},
      {"postgresql://wux@shophost/records?password=Zq7SECRET", "password= or sslpassword="},
      {"postgresql://wux@shophost/records?Password=Zq7SECRET", "password= or sslpassword="},
      {"postgresql://wux@shophost/records?PASSWORD=Zq7SECRET", "password= or sslpassword="},
      {"postgresql://wux@shophost/records?sslmode=require&sslpassword=Zq7SECRET",
       "password= or sslpassword="},
      {"postgresql://wux@shophost/records?pass%77ord=Zq7SECRET", "password= or sslpassword="},
      {"postgresql://wux@shophost/records?dbname=password=Zq7SECRET", "password= or sslpassword="},
      {"postgresql://wux@shophost/records?dbname=password%20%3D%20Zq7SECRET",
       "password= or sslpassword="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const LocationParse p = ParseRecordsUrl(c.url);
    EXPECT_FALSE(p.ok);
    EXPECT_NE(p.error.find("a password does not belong in the records URL"), std::string::npos)
        << p.error;
    EXPECT_NE(p.error.find(c.form), std::string::npos) << p.error;
    EXPECT_NE(p.error.find("~/.pgpass"), std::string::npos) << p.error;
    EXPECT_EQ(p.error.find("SECRET"), std::string::npos) << p.error;
    EXPECT_EQ(p.error.find("shophost"), std::string::npos) << p.error;
    EXPECT_EQ(p.location.url, "") << "kept for messages";

    const auto ran = Wuxctl({"records", "--records", c.url});
    EXPECT_EQ(ran.code, 2) << ran.err;
    EXPECT_NE(ran.err.find(c.form), std::string::npos) << ran.err;
    EXPECT_EQ((ran.out + ran.err).find("SECRET"), std::string::npos) << ran.err;
    EXPECT_EQ((ran.out + ran.err).find("shophost"), std::string::npos) << ran.err;
  }
  // What only looks like one is no password: a port, a user without one, a password file.
  for (const char* url :
       {"postgresql://shophost:5433/records", "postgresql://wux@[::1]:5433/records",
        "postgresql://wux@shophost/records?passfile=/etc/wux/pgpass",
        "postgresql://wux@shophost/passwords?sslmode=require"}) {
    const LocationParse p = ParseRecordsUrl(url);
    EXPECT_TRUE(p.ok) << url << ": " << p.error;
  }
}

// --- Flash only if needed ---

// A record saves a device its upload only when this store's own programs wrote it, it is of this
// device (IMEI and identity words), the job uploaded this image and ended ok, the device came
// back with the version it reports now, and it is not dated in the future. Each case spoils one
// of these in a record that would count otherwise.
TEST_F(RecordsTest, OnlyAnOwnOkRecordOfThisDeviceWithThisImageAndVersionSavesTheUpload) {
  const std::int64_t now = 1797400000000;  // 2026-12-16
  wux::DeviceInfo device;
  device.IdWord1 = 0x00010005;
  device.IdWord2 = 0x4B3A2918;
  device.IdWord3 = 0x000007E8;
  device.Imei = 356938035643809;
  device.Version = {5, 2, 0, 17};
  const wux::FirmwareImage* image = wux::FindFirmware(5);
  ASSERT_NE(image, nullptr);
  const std::string sha = ImageRecordOf(*image).sha256;
  auto flashed = [&](std::int64_t startMs) {
    Record r = Minimal("356938035643809", startMs, RecordOutcome::Ok);
    r.identityWords = {0x00010005, 0x4B3A2918, 0x000007E8};
    r.versionBefore = "5.1.0.3";
    r.versionAfter = "5.2.0.17";
    r.asked = "station: flash";
    r.steps = {"identify", "read", "flash", "find again", "read"};
    r.image = ImageRecordOf(*image);
    return r;
  };
  struct Case {
    const char* what;
    std::function<void(Record&)> spoil;
    const char* why;  // a part of the reason it does not count
  };
  const std::vector<Case> cases = {
      {"imported", [](Record& r) { r.imported = true; }, "brought in by records import"},
      {"another device, same IMEI",
       [](Record& r) {
         r.identityWords = {0x11111111, 0x22222222, 0x33333333};
       },
       "another device with this IMEI (Id 33333333 22222222 11111111, this one 000007E8 4B3A2918 "
       "00010005)"},
      {"no identity words", [](Record& r) { r.identified = false; }, "names no identity words"},
      {"failed",
       [](Record& r) {
         r.outcome = RecordOutcome::Failed;
         r.steps = {"identify", "read", "flash"};
       },
       "it ended failed"},
      {"interrupted",
       [](Record& r) {
         r.outcome = RecordOutcome::Interrupted;
         r.steps = {"identify", "read"};
         r.stepAtEnd = "flash";
       },
       "it ended interrupted"},
      {"refused", [](Record& r) { r.outcome = RecordOutcome::Refused; }, "it ended refused"},
      {"no upload among the steps",
       [](Record& r) {
         r.steps = {"identify", "read"};
       },
       "the upload is not among the steps"},
      {"another version after", [](Record& r) { r.versionAfter = "5.1.0.3"; },
       "came back reporting 5.1.0.3 and reports 5.2.0.17 now"},
      {"no version after", [](Record& r) { r.versionAfter.clear(); }, "does not say which version"},
      {"dated 2099",
       [](Record& r) {
         r.startMs = 4070908800000;
         r.endMs = r.startMs + 1000;
       },
       "dated in the future"},
      {"ends in the future", [now](Record& r) { r.endMs = now + 60000; }, "dated in the future"},
      {"another image", [](Record& r) { r.image->sha256 = std::string(64, 'c'); }, "another image"},
  };
  EXPECT_EQ(WhyRecordDoesNotCount(flashed(now - 60000), device, sha, now), std::nullopt);

  std::vector<Record> spoilt;
  std::int64_t start = now - 3600000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Record r = flashed(start += 1000);
    c.spoil(r);
    const std::optional<std::string> why = WhyRecordDoesNotCount(r, device, sha, now);
    ASSERT_TRUE(why.has_value());
    EXPECT_NE(why->find(c.why), std::string::npos) << *why;
    spoilt.push_back(r);
  }

  // In the store: records of other devices under the IMEI and imported ones neither count nor
  // hide an older good record of this device; the newest of them is the one said.
  auto store = Sqlite(Path("flash.sqlite"));
  std::string error;
  int added = 0;
  const Record good = flashed(now - 7200000);
  ASSERT_TRUE(store->Insert({spoilt[0], spoilt[1], spoilt[2]}, &added, &error)) << error;
  ImageRecords found = ImageAlreadyThere(*store, device, *image, now);
  ASSERT_TRUE(found.asked) << found.error;
  EXPECT_FALSE(found.done.has_value());
  ASSERT_TRUE(found.other.has_value());
  EXPECT_EQ(found.other->id, spoilt[2].id);
  EXPECT_NE(found.whyNot.find("names no identity words"), std::string::npos) << found.whyNot;
  ASSERT_TRUE(store->Insert({good}, &added, &error)) << error;
  found = ImageAlreadyThere(*store, device, *image, now);
  ASSERT_TRUE(found.done.has_value());
  EXPECT_EQ(found.done->id, good.id);
  // A record of this device without an upload (a run that left it out) changes nothing.
  Record skipped = Minimal("356938035643809", now - 1000, RecordOutcome::Ok);
  skipped.identityWords = good.identityWords;
  ASSERT_TRUE(store->Insert({skipped}, &added, &error)) << error;
  found = ImageAlreadyThere(*store, device, *image, now);
  ASSERT_TRUE(found.done.has_value());
  EXPECT_EQ(found.done->id, good.id);
  // But a newer upload to this device that failed (or another image, or one dated in the future)
  // says the device may hold something else now: the older good record no longer counts.
  for (std::size_t i : {std::size_t{3}, cases.size() - 1, std::size_t{9}}) {
    SCOPED_TRACE(cases[i].what);
    auto own = Sqlite(Path("flash-" + std::to_string(i) + ".sqlite"));
    ASSERT_TRUE(own->Insert({good, spoilt[i]}, &added, &error)) << error;
    found = ImageAlreadyThere(*own, device, *image, now);
    ASSERT_TRUE(found.asked) << found.error;
    EXPECT_FALSE(found.done.has_value());
    ASSERT_TRUE(found.other.has_value());
    EXPECT_EQ(found.other->id, spoilt[i].id);
    EXPECT_NE(found.whyNot.find(cases[i].why), std::string::npos) << found.whyNot;
  }

  // The same record brought in by records import counts no longer: the mark travels through
  // the import and the database.
  const std::string lines = Path("records.jsonl");
  std::ofstream(lines, std::ios::binary) << RecordJson(good) << "\n";
  const auto ran =
      Wuxctl({"records", "import", lines, "--records", "sqlite:" + Path("imported.sqlite")});
  ASSERT_EQ(ran.code, 0) << ran.err;
  auto imported = Sqlite(Path("imported.sqlite"));
  found = ImageAlreadyThere(*imported, device, *image, now);
  ASSERT_TRUE(found.asked) << found.error;
  EXPECT_FALSE(found.done.has_value());
  ASSERT_TRUE(found.other.has_value());
  EXPECT_TRUE(found.other->imported);
  EXPECT_NE(found.whyNot.find("records import"), std::string::npos) << found.whyNot;
}

// A store made before records knew whether they were imported, or which values list gave a
// device its rows, gains the columns when opened; its rows read as stored by their jobs without
// a list, and a line written before the fields existed reads so too.
TEST_F(RecordsTest, AStoreFromBeforeTheLaterColumnsGainsThem) {
  const std::string path = Path("old.sqlite");
  Record r = FullRecord("356938035643809", 1797400000000);
  r.valuesSha256.clear();
  r.valuesLine = 0;
  {
    auto store = Sqlite(path);
    int added = 0;
    std::string error;
    ASSERT_TRUE(store->Insert({r}, &added, &error)) << error;
  }
  {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("old"));
    db.setDatabaseName(QString::fromStdString(path));
    ASSERT_TRUE(db.open());
    QSqlQuery q(db);
    for (const char* column : {"imported", "values_sha256", "values_line"}) {
      ASSERT_TRUE(
          q.exec(QStringLiteral("ALTER TABLE wux_records DROP COLUMN ") + QLatin1String(column)))
          << q.lastError().text().toStdString();
    }
    db.close();
  }
  QSqlDatabase::removeDatabase(QStringLiteral("old"));
  auto store = Sqlite(path);
  std::vector<Record> found;
  std::string error;
  ASSERT_TRUE(store->Find({}, &found, &error)) << error;
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], r);
  Record marked = FullRecord("356938035643809", 1797400001000);
  marked.imported = true;
  int added = 0;
  ASSERT_TRUE(store->Insert({marked}, &added, &error)) << error;
  RecordQuery q;
  q.oldestFirst = true;
  ASSERT_TRUE(store->Find(q, &found, &error)) << error;
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[1], marked);

  std::string line = RecordJson(r);
  for (const std::string field :
       {", \"imported\": false", ", \"valuesSha256\": null", ", \"valuesLine\": null"}) {
    ASSERT_NE(line.find(field), std::string::npos) << line;
    line.erase(line.find(field), field.size());
  }
  const std::optional<Record> old = RecordFromJson(line);
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(*old, r);
}

// The commands: what history and records say, in each format, and never a password.
TEST_F(RecordsTest, HistoryAndRecordsShowWhatChangedAndNoPassword) {
  const std::string url = "sqlite:" + Path("cli.sqlite");
  std::string error;
  auto keeper = RecordKeeper::Create(url, &error);
  ASSERT_TRUE(keeper) << error;
  const std::int64_t t0 = *MsFromIso("2026-12-16T05:30:00.000Z");
  Record write = FullRecord("356938035643809", t0);
  Record failed = Minimal("356938035643809", t0 + 60000, RecordOutcome::Failed);
  failed.asked = "flash";
  failed.stepAtEnd = "flash";
  failed.deviceMayHold = "a partial firmware image; flash it again";
  Record other = Minimal("356938035643810", t0 + 120000, RecordOutcome::Ok);
  other.station = "front,desk";
  other.label = "=HYPERLINK(1)";
  for (const Record* r : {&write, &failed, &other}) {
    ASSERT_EQ(keeper->Store(*r).where, StoreResult::Where::Stored);
  }

  const auto history = Wuxctl({"history", "356938035643809", "--records", url});
  EXPECT_EQ(history.code, 0) << history.err;
  const std::string expectedHistory =
      "2026-12-16 06:31:00 +01:00  flash  failed  (station bench-1, wuxctl)\n"
      "    version 5.2.0.17\n"
      "    failed: the device gave no answer (during flash)\n"
      "    the device may hold: a partial firmware image; flash it again\n"
      "2026-12-16 06:30:00 +01:00  station: backup, flash, write, verify  ok  (station bench-1, "
      "operator ann, wuxctl " +
      write.programVersion +
      ", /dev/ttyUSB0)\n"
      "    network 1 SSID \"Caf\\xE9-Net\" → \"New-Net\"\n"
      "    network 1 password changed\n"
      "    network 2 password changed\n"
      "    network 3 SSID \"\" → \"Third\\x1B\"\n"
      "    network 3 now in use\n"
      "    network 3 password changed\n"
      "    firmware 5.2.0.17 → 5.3.0.1, image for version 5.x, 114616 bytes, sha256 " +
      std::string(64, 'a') +
      "\n"
      "    backup /var/backups/wux/356938035643809-20261216T052629Z.json, sha256 " +
      std::string(64, 'b') + "\n";
  EXPECT_EQ(history.out, expectedHistory);

  const auto lines = Wuxctl({"records", "--since", "2026-12-16", "--records", url});
  EXPECT_EQ(lines.code, 0) << lines.err;
  EXPECT_EQ(
      lines.out,
      "2026-12-16 06:32:00 +01:00\tfront,desk\t-\twuxctl\tread\t356938035643810\t5.2.0.17\tok\t\n"
      "2026-12-16 06:31:00 +01:00\tbench-1\t-\twuxctl\tflash\t356938035643809\t5.2.0.17\t"
      "failed\tthe device gave no answer; a partial firmware image; flash it again\n"
      "2026-12-16 06:30:00 +01:00\tbench-1\tann\twuxctl\tstation: backup, flash, write, "
      "verify\t356938035643809\t5.2.0.17 → 5.3.0.1\tok\t\n");

  // On a terminal: a table, its columns aligned by characters (→ is one).
  const wux::cli::RecordsParse parsed = wux::cli::ParseRecordsArguments(
      {"records", "--imei", "356938035643809", "--records", url}, NowMs());
  ASSERT_TRUE(parsed.ok) << parsed.error;
  std::FILE* out = std::tmpfile();
  ASSERT_EQ(wux::cli::RunRecordsCommand(parsed.options, out, stderr, true), 0);
  std::rewind(out);
  std::string table;
  for (int c; (c = std::fgetc(out)) != EOF;) table += static_cast<char>(c);
  std::fclose(out);
  EXPECT_EQ(table,
            "WHEN                        STATION  OPERATOR  PROGRAM  ASKED                        "
            "          IMEI             VERSION             OUTCOME  REASON\n"
            "2026-12-16 06:31:00 +01:00  bench-1  -         wuxctl   flash                        "
            "          356938035643809  5.2.0.17            failed   the device gave no answer; a "
            "partial firmware image; flash it again\n"
            "2026-12-16 06:30:00 +01:00  bench-1  ann       wuxctl   station: backup, flash, "
            "write, verify  356938035643809  5.2.0.17 → 5.3.0.1  ok\n");

  const auto csv = Wuxctl({"records", "--imei", "356938035643810", "--csv", "--records", url});
  EXPECT_EQ(csv.code, 0) << csv.err;
  EXPECT_EQ(
      csv.out.substr(0, csv.out.find('\n')),
      "id,start,end,station,operator,program,program_version,asked,port,port_after,imei,"
      "identity,label,version_before,version_after,outcome,reason,step_at_end,"
      "device_may_hold,steps,changed_fields,image_sha256,backup_path,values_sha256,values_line");
  EXPECT_NE(csv.out.find(",\"front,desk\","), std::string::npos) << csv.out;
  EXPECT_NE(csv.out.find(",'=HYPERLINK(1),"), std::string::npos) << csv.out;

  const auto json =
      Wuxctl({"records", "--json", "--until", "2026-12-16 06:30:30", "--records", url});
  EXPECT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(json.out, RecordJson(write) + "\n");

  for (const auto* ran : {&history, &lines, &csv, &json}) {
    EXPECT_EQ(wux::test::PasswordIn(ran->out + ran->err), "");
  }
  EXPECT_EQ(wux::test::FilesWithPasswords(dir_.path().toStdString()), std::vector<std::string>{});
}

// An interrupted job's reason is what the device may hold: the lines say it once.
TEST_F(RecordsTest, AnInterruptedJobsReasonIsSaidOnce) {
  const std::string url = "sqlite:" + Path("once.sqlite");
  std::string error;
  auto keeper = RecordKeeper::Create(url, &error);
  ASSERT_TRUE(keeper) << error;
  const std::int64_t t0 = *MsFromIso("2026-12-16T05:30:00.000Z");
  Record r = Minimal("356938035643811", t0, RecordOutcome::Interrupted);
  r.asked = "flash";
  r.stepAtEnd = "flash";
  r.reason = r.deviceMayHold = "the firmware upload was interrupted: flash it again before use";
  ASSERT_EQ(keeper->Store(r).where, StoreResult::Where::Stored);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"history", "356938035643811", "--records", url},
        std::vector<std::string>{"records", "--records", url}}) {
    const auto ran = Wuxctl(args);
    EXPECT_EQ(ran.code, 0) << ran.err;
    const std::size_t first = ran.out.find("flash it again before use");
    ASSERT_NE(first, std::string::npos) << ran.out;
    EXPECT_EQ(ran.out.find("flash it again before use", first + 1), std::string::npos) << ran.out;
  }
}

TEST_F(RecordsTest, CommandLineMistakesAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  const Case cases[] = {
      {{"history"}, "history needs one IMEI"},
      {{"history", "35693x"}, "takes the IMEI's digits"},
      {{"history", "1", "--since", "today"}, "history takes an IMEI and --csv"},
      {{"records", "--outcome", "lost"}, "--outcome takes ok, failed, interrupted or refused"},
      {{"records", "--since", "soon"}, "--since: 'soon' is not a time"},
      {{"records", "--since", "today", "--until", "yesterday"}, "--until is not after --since"},
      {{"records", "--version-below", "five"}, "--version-below takes a version"},
      {{"records", "--csv", "--json"}, "give one of --csv and --json"},
      {{"records", "--port", "/dev/ttyUSB0"}, "--port does not belong to records"},
      {{"records", "import"}, "records import needs one FILE"},
      {{"records", "sync", "--imei", "1"}, "records sync takes no options but --records"},
      {{"records", "frobnicate"}, "unexpected 'frobnicate' after records"},
      {{"records", "--records", "mysql://x"}, "none of sqlite:PATH"},
      {{"records", "--outcome"}, "--outcome needs a value"},
      {{"records", "--since=", "--csv"}, "--since needs a value"},
  };
  for (const Case& c : cases) {
    const auto ran = Wuxctl(c.args);
    EXPECT_EQ(ran.code, 2) << c.args[0];
    EXPECT_NE(ran.err.find(c.error), std::string::npos) << ran.err;
  }
  // A records command names no port and touches none.
  const auto usage = Wuxctl({"--help"});
  EXPECT_NE(usage.out.find("wuxctl records import FILE"), std::string::npos);
}

TEST_F(RecordsTest, AJournalImportsOnceWithItsFields) {
  JournalEntry e;
  e.start = "2026-12-16T05:30:00.123Z";
  e.end = "2026-12-16T05:30:12.456Z";
  e.port = "/dev/ttyACM0";
  e.portAfter = "/dev/ttyACM1";
  e.identified = true;
  e.identityWords = {0x00010005, 0x4B3A2918, 0x000007E8};
  e.label = "WUX - Caf\xE9";
  e.imei = "356938035643809";
  e.versionBefore = "5.2.0.17";
  e.versionAfter = "5.3.0.1";
  e.steps = {"identify", "read", "flash", "find again"};
  e.outcome = "interrupted";
  e.reason = "Ctrl-C";
  e.backupFile = "b/356938035643809-20261216T053000Z.json";
  JournalEntry unidentified;
  unidentified.start = unidentified.end = "2026-12-16T06:00:00.000Z";
  unidentified.port = "/dev/ttyACM2";
  unidentified.outcome = "failed";
  unidentified.reason = "no device";
  const std::string journal = Path("station.jsonl");
  std::ofstream(journal, std::ios::binary) << JournalLine(e) << "\n"
                                           << JournalLine(unidentified) << "\n\n";
  const std::string url = "sqlite:" + Path("imported.sqlite");
  const auto first = Wuxctl({"records", "import", journal, "--records", url});
  EXPECT_EQ(first.code, 0) << first.err;
  EXPECT_NE(first.out.find("2 records, 2 new"), std::string::npos) << first.out;
  const auto again = Wuxctl({"records", "import", journal, "--records", url});
  EXPECT_NE(again.out.find("2 records, 0 new"), std::string::npos) << again.out;
  // A line that is not a record is said, and the rest still comes in.
  std::ofstream(journal, std::ios::binary | std::ios::app) << "{\"start\": 1}\nnot json\n";
  const auto bad = Wuxctl({"records", "import", journal, "--records", url});
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("line 4: no start or end time"), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("line 5: not a JSON object"), std::string::npos) << bad.err;

  std::vector<Record> found;
  std::string error;
  RecordQuery q;
  q.imei = "356938035643809";
  ASSERT_TRUE(Sqlite(Path("imported.sqlite"))->Find(q, &found, &error)) << error;
  ASSERT_EQ(found.size(), 1u);
  const Record& r = found[0];
  EXPECT_EQ(r.startMs, *MsFromIso(e.start));
  EXPECT_EQ(r.endMs, *MsFromIso(e.end));
  EXPECT_EQ(r.port, e.port);
  EXPECT_EQ(r.portAfter, e.portAfter);
  EXPECT_TRUE(r.identified);
  EXPECT_EQ(r.identityWords, e.identityWords);
  EXPECT_EQ(r.label, e.label);
  EXPECT_EQ(r.versionBefore, e.versionBefore);
  EXPECT_EQ(r.versionAfter, e.versionAfter);
  EXPECT_EQ(r.steps, e.steps);
  EXPECT_EQ(r.outcome, RecordOutcome::Interrupted);
  EXPECT_EQ(r.reason, e.reason);
  EXPECT_EQ(r.backupPath, e.backupFile);
  EXPECT_EQ(r.asked, "station");
}

}  // namespace

namespace {

// A store that only counts what it is given, for imports in a child process.
class CountingStore : public RecordStore {
 public:
  bool Open(std::string*) override { return true; }
  bool isOpen() const override { return true; }
  void Close() override {}
  bool Insert(const std::vector<Record>& records, int* added, std::string*) override {
    *added = static_cast<int>(records.size());
    stored += records.size();
    return true;
  }
  bool ForEach(const RecordQuery&, const std::function<bool(const Record&)>&,
               std::string*) override {
    return true;
  }
  bool Remove(const std::vector<std::string>&, std::string*) override { return true; }
  bool Count(std::int64_t* count, std::string*) override {
    *count = static_cast<std::int64_t>(stored);
    return true;
  }
  std::string Name() const override { return "the counting store"; }
  std::size_t stored = 0;
};

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from << " in " << text;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

}  // namespace

// Lines with values no job can have are named and skipped, line by line, and the good lines
// around them are stored (exit 1, as for any line that is no record); none of the refused ones
// reaches the store in any form.
TEST_F(RecordsTest, ImportRefusesImpossibleValuesLineByLine) {
  Record good = FullRecord("356938035643809", 1797400000000);
  const std::string line = RecordJson(good);
  const std::string startMs = "\"startMs\": " + std::to_string(good.startMs);
  const std::string endMs = "\"endMs\": " + std::to_string(good.endMs);
  JournalEntry entry;
  entry.start = "2026-12-16T05:30:00.123Z";
  entry.end = "2026-12-16T05:30:12.456Z";
  entry.port = "/dev/ttyACM0";
  entry.identified = true;
  entry.identityWords = {0x00010005, 0x4B3A2918, 0x000007E8};
  entry.imei = "356938035643810";
  entry.outcome = "ok";
  const std::string journal = JournalLine(entry);
  struct Case {
    std::string line;
    const char* why;
  };
  auto withId = [&good](std::string text) {
    // Each refused line has an id of its own, so that none could hide behind the good one.
    return Replaced(std::move(text), good.id, NewRecordId());
  };
  const std::vector<Case> cases = {
      {Replaced(line, startMs, "\"startMs\": 1e300"), "startMs is not a whole number"},
      {Replaced(line, startMs, "\"startMs\": -1e300"), "startMs is not a whole number"},
      {Replaced(line, endMs, "\"endMs\": 1797400012000.5"), "endMs is not a whole number"},
      {Replaced(line, startMs, "\"startMs\": 100"),
       "its start (100 ms since 1970) is not a time between 2000 and 2100"},
      {Replaced(line, endMs, "\"endMs\": 4102444800000"),
       "its end (4102444800000 ms since 1970) is not a time between 2000 and 2100"},
      {Replaced(line, endMs, "\"endMs\": 1797399999999"), "before it starts"},
      {Replaced(line, "\"size\": 114616", "\"size\": -1"), "image.size is negative"},
      {Replaced(line, "\"size\": 114616", "\"size\": 1e300"), "image.size is not a whole number"},
      {Replaced(line, "\"major\": 5", "\"major\": -5"), "image.major is not a number 0-255"},
      {Replaced(journal, "\"2026-12-16T05:30:00.123Z\"", "\"1999-12-31T23:59:59.999Z\""),
       "is not a time between 2000 and 2100"},
      {Replaced(journal, "\"2026-12-16T05:30:12.456Z\"", "\"2026-12-16T05:29:00.000Z\""),
       "before it starts"},
      {"{\"start\": \"" + std::string(kMaxImportLine, 'x') + "\"}", "longer than 1 MiB"},
  };
  const std::string file = Path("impossible.jsonl");
  {
    std::ofstream out(file, std::ios::binary);
    out << line << "\n";
    for (const Case& c : cases) {
      out << (c.line.find("\"id\":") != std::string::npos ? withId(c.line) : c.line) << "\n";
    }
    out << journal << "\n";
  }
  const std::string url = "sqlite:" + Path("impossible.sqlite");
  const auto ran = Wuxctl({"records", "import", file, "--records", url});
  EXPECT_EQ(ran.code, 1) << ran.err;
  EXPECT_NE(ran.out.find("2 records, 2 new"), std::string::npos) << ran.out << ran.err;
  EXPECT_NE(ran.err.find(": skipped line 2: startMs is not a whole number"), std::string::npos)
      << ran.err;
  // Every refusal, in order, each naming its line (the command prints the first ten).
  auto store = Sqlite(Path("each.sqlite"));
  const ImportResult result = ImportRecordsFile(file, *store);
  EXPECT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.records, 2);
  ASSERT_EQ(result.skipped.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string& said = result.skipped[i];
    EXPECT_EQ(said.rfind("line " + std::to_string(i + 2) + ": ", 0), 0u) << said;
    EXPECT_NE(said.find(cases[i].why), std::string::npos) << said;
    EXPECT_LT(said.size(), 300u) << "the line is not repeated";
  }
  std::vector<Record> found;
  std::string error;
  ASSERT_TRUE(Sqlite(Path("impossible.sqlite"))->Find({}, &found, &error)) << error;
  ASSERT_EQ(found.size(), 2u);
  for (const Record& r : found) {
    EXPECT_GE(r.startMs, kEarliestRecordMs);
    EXPECT_LE(r.startMs, r.endMs);
    EXPECT_TRUE(r.imported);
  }
}

// Only a regular file or standard input is read: a named pipe, a device or a folder is refused
// before a byte is read (a pipe nobody writes would hold the open forever, /dev/zero never ends).
TEST_F(RecordsTest, ImportReadsOnlyARegularFileOrStandardInput) {
  const std::string fifo = Path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string url = "sqlite:" + Path("kinds.sqlite");
  struct Case {
    std::string path;
    const char* kind;
  };
  const Case cases[] = {
      {fifo, "a named pipe"},
      {"/dev/zero", "a character device"},
      {"/dev/null", "a character device"},
      {Path(""), "a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const wux::test::ChildEnd end = wux::test::RunInChild(
        [&] {
          CountingStore store;
          const ImportResult result = ImportRecordsFile(c.path, store);
          if (result.ok || !result.notAFile) return 1;
          if (result.error.find(std::string("it is ") + c.kind + ", not a regular file") ==
              std::string::npos) {
            return 2;
          }
          if (result.error.find("- for standard input") == std::string::npos) return 3;
          return store.stored == 0 ? 0 : 4;
        },
        20000);
    EXPECT_TRUE(end.Exited(0)) << end.Describe();
  }
  const auto ran = Wuxctl({"records", "import", fifo, "--records", url});
  EXPECT_EQ(ran.code, 2) << ran.err;
  EXPECT_NE(ran.err.find("it is a named pipe, not a regular file"), std::string::npos) << ran.err;

  // Standard input, whatever it is: here a pipe that a writer fills and closes.
  const Record r = FullRecord("356938035643809", 1797400000000);
  QProcess wuxctl;
  wuxctl.start(QStringLiteral(WUXCTL_EXECUTABLE),
               {"records", "import", "-", "--records", QString::fromStdString(url)});
  ASSERT_TRUE(wuxctl.waitForStarted(30000));
  wuxctl.write(QByteArray::fromStdString(RecordJson(r) + "\n"));
  wuxctl.closeWriteChannel();
  ASSERT_TRUE(wuxctl.waitForFinished(60000));
  EXPECT_EQ(wuxctl.exitCode(), 0) << wuxctl.readAllStandardError().toStdString();
  EXPECT_NE(wuxctl.readAllStandardOutput().indexOf("standard input: 1 records, 1 new"), -1);
}

// A line of any length is passed over in pieces: a 256 MiB line costs the import no more than
// a few of its pieces.
TEST_F(RecordsTest, ImportPassesOverAnOverlongLineWithoutHoldingIt) {
  const std::string file = Path("long.jsonl");
  const Record r = FullRecord("356938035643809", 1797400000000);
  {
    std::ofstream out(file, std::ios::binary);
    out << RecordJson(r) << "\n";
  }
  // A hole of 256 MiB (zero bytes, no line end; nothing on the disk), then a record line.
  const off_t hole = off_t{256} << 20;
  {
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    ASSERT_EQ(::ftruncate(fd, st.st_size + hole), 0);
    ::close(fd);
    Record after = FullRecord("356938035643810", 1797400001000);
    std::ofstream(file, std::ios::binary | std::ios::app) << "\n" << RecordJson(after) << "\n";
  }
  const wux::test::ChildEnd end = wux::test::RunInChild(
      [&] {
        rusage before{};
        ::getrusage(RUSAGE_SELF, &before);
        CountingStore store;
        const ImportResult result = ImportRecordsFile(file, store);
        rusage afterUse{};
        ::getrusage(RUSAGE_SELF, &afterUse);
        if (!result.ok || result.records != 2 || store.stored != 2) return 1;
        if (result.skipped.size() != 1 ||
            result.skipped[0].find("line 2: longer than 1 MiB") == std::string::npos) {
          return 2;
        }
        // ru_maxrss is in KiB: the line whole would be 256 MiB.
        return afterUse.ru_maxrss - before.ru_maxrss < 64 * 1024 ? 0 : 3;
      },
      60000);
  EXPECT_TRUE(end.Exited(0)) << end.Describe();
}

// SIGINT and SIGTERM end an import that waits for standard input, with exit 130 and nothing
// half-stored; an import from a pipe nobody closes would otherwise never end.
TEST_F(RecordsTest, ASignalEndsAnImportThatWaitsForItsInput) {
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    const std::string url = "sqlite:" + Path("signal-" + std::to_string(signal) + ".sqlite");
    QProcess wuxctl;
    wuxctl.start(QStringLiteral(WUXCTL_EXECUTABLE),
                 {"records", "import", "-", "--records", QString::fromStdString(url)});
    ASSERT_TRUE(wuxctl.waitForStarted(30000));
    wuxctl.write(
        QByteArray::fromStdString(RecordJson(FullRecord("356938035643809", 1797400000000)) + "\n"));
    ASSERT_TRUE(wuxctl.waitForBytesWritten(30000));
    // Waits until the program sits in its wait for more input (its signal handlers are set by
    // then), as the kernel says.
    const std::string wchan = "/proc/" + std::to_string(wuxctl.processId()) + "/wchan";
    bool waiting = false;
    for (int i = 0; i < 3000 && !waiting; ++i) {
      waiting = wux::test::FileBytes(wchan).find("poll") != std::string::npos;
      if (!waiting) ::usleep(10000);
    }
    ASSERT_TRUE(waiting) << "wchan: " << wux::test::FileBytes(wchan);
    ::kill(static_cast<pid_t>(wuxctl.processId()), signal);
    ASSERT_TRUE(wuxctl.waitForFinished(30000));
    EXPECT_EQ(wuxctl.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(wuxctl.exitCode(), 130);
    const std::string err = wuxctl.readAllStandardError().toStdString();
    EXPECT_NE(err.find("interrupted at line 2 of standard input: nothing was stored"),
              std::string::npos)
        << err;
    std::int64_t count = -1;
    std::string error;
    ASSERT_TRUE(Sqlite(Path("signal-" + std::to_string(signal) + ".sqlite"))->Count(&count, &error))
        << error;
    EXPECT_EQ(count, 0);
  }
}
