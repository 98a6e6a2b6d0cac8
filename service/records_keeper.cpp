// The records store on a thread of its own, and the spool beside it.
#include "service/records_keeper.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace wux::service {

namespace {

using Clock = std::chrono::steady_clock;

// How long a job's end waits for another writer of the spool.
constexpr int kSpoolWaitMs = 900;

// Records sent from the spool in one transaction.
constexpr std::size_t kSyncBatch = 200;

RecordsLocation SpoolLocation(const std::string& path, int waitMs) {
  RecordsLocation l;
  l.kind = RecordsLocation::Kind::Sqlite;
  l.url = "sqlite:" + path;
  l.path = path;
  l.waitMs = waitMs;
  return l;
}

void WriteToStandardError(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string Seconds(int ms) {
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

// The thread that owns the store's connection (and a connection to the spool to send it on).
// It lives as long as its last task: a store that hangs past the keeper's end keeps it alive.
struct RecordKeeper::Worker {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable exitedCv;
  std::deque<std::function<void()>> tasks;
  bool stop = false;
  bool exited = false;
  bool busy = false;  // a Store() has not had its answer yet
  std::thread thread;

  // Used on the thread only.
  RecordsLocation location;
  std::string spoolPath;
  std::unique_ptr<RecordStore> store;
  std::unique_ptr<RecordStore> spool;

  void Run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [this] { return stop || !tasks.empty(); });
        if (stop) break;
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      task();
    }
    store.reset();
    spool.reset();
    std::lock_guard lock(mutex);
    exited = true;
    exitedCv.notify_all();
  }

  void Post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex);
      tasks.push_back(std::move(task));
    }
    wake.notify_one();
  }

  RecordStore& Store() {
    if (!store) store = MakeRecordStore(location);
    return *store;
  }

  bool Insert(const Record& record, std::string* error) {
    int added = 0;
    if (Store().Insert({record}, &added, error)) return true;
    // A connection that failed once is made again next time (a server restarted meanwhile).
    store->Close();
    return false;
  }

  // Sends the spool on to the store, batch by batch, until it is empty or the deadline passes.
  SyncResult Drain(std::optional<Clock::time_point> deadline) {
    SyncResult result;
    std::error_code ec;
    if (!std::filesystem::exists(spoolPath, ec)) {
      result.ok = true;
      return result;
    }
    if (!spool) spool = MakeRecordStore(SpoolLocation(spoolPath, 1000));
    RecordQuery oldest;
    oldest.limit = kSyncBatch;
    oldest.oldestFirst = true;
    for (;;) {
      if (deadline && Clock::now() >= *deadline) break;
      std::vector<Record> batch;
      if (!spool->Find(oldest, &batch, &result.error)) {
        spool->Close();
        return result;
      }
      if (batch.empty()) break;
      int added = 0;
      if (!Store().Insert(batch, &added, &result.error)) {
        store->Close();
        spool->Count(&result.left, &result.error);
        return result;
      }
      // Removed only once the store has them: a record is never in neither place.
      std::vector<std::string> ids;
      for (const Record& r : batch) ids.push_back(r.id);
      if (!spool->Remove(ids, &result.error)) {
        spool->Close();
        return result;
      }
      result.sent += added;
      result.alreadyThere += static_cast<int>(batch.size()) - added;
    }
    if (!spool->Count(&result.left, &result.error)) return result;
    result.ok = true;
    return result;
  }
};

std::unique_ptr<RecordKeeper> RecordKeeper::Create(const std::string& url, std::string* error,
                                                   std::string spoolPath) {
  LocationParse parsed = ParseRecordsUrl(url);
  if (!parsed.ok) {
    *error = parsed.error;
    return nullptr;
  }
  std::unique_ptr<RecordKeeper> keeper(new RecordKeeper());
  keeper->location_ = parsed.location;
  keeper->spoolPath_ = std::move(spoolPath);
  if (keeper->off()) return keeper;
  auto worker = std::make_shared<Worker>();
  worker->location = keeper->location_;
  worker->spoolPath = keeper->spoolPath_;
  worker->thread = std::thread([worker] { worker->Run(); });
  keeper->worker_ = std::move(worker);
  return keeper;
}

RecordKeeper::~RecordKeeper() {
  spool_.reset();
  if (!worker_) return;
  std::unique_lock lock(worker_->mutex);
  worker_->stop = true;
  worker_->wake.notify_one();
  // A store stuck in a call that does not return is left to finish on its own.
  const bool exited =
      worker_->exitedCv.wait_for(lock, std::chrono::seconds(3), [this] { return worker_->exited; });
  lock.unlock();
  if (exited) {
    worker_->thread.join();
  } else {
    worker_->thread.detach();
  }
}

const RecordsLocation& RecordKeeper::location() const {
  return location_;
}

bool RecordKeeper::off() const {
  return location_.kind == RecordsLocation::Kind::None;
}

const std::string& RecordKeeper::spoolPath() const {
  return spoolPath_;
}

int RecordKeeper::storeWaitMs() const {
  return storeWaitMs_;
}

void RecordKeeper::setStoreWaitMs(int ms) {
  storeWaitMs_ = ms;
}

void RecordKeeper::setSyncWaitMs(int ms) {
  syncWaitMs_ = ms;
}

std::string RecordKeeper::SpoolRecord(const Record& record, std::string* error) {
  // The spool is shared by the programs of this machine: wait for another writer up to 900 ms,
  // which with the store's wait keeps a job's end within 2 s.
  if (!spool_) spool_ = MakeRecordStore(SpoolLocation(spoolPath_, kSpoolWaitMs));
  int added = 0;
  if (spool_->Insert({record}, &added, error)) return {};
  spool_->Close();
  return *error;
}

StoreResult RecordKeeper::Store(const Record& record) {
  StoreResult result;
  if (off()) return result;
  const auto deadline = Clock::now() + std::chrono::milliseconds(storeWaitMs_);
  auto answer = std::make_shared<std::promise<std::string>>();
  std::future<std::string> answered = answer->get_future();
  bool posted = false;
  {
    std::lock_guard lock(worker_->mutex);
    if (!worker_->busy) {
      worker_->busy = true;
      posted = true;
    }
  }
  std::string why;
  if (posted) {
    Worker* w = worker_.get();
    worker_->Post([w, answer, record, deadline] {
      std::string error;
      const bool ok = w->Insert(record, &error);
      {
        std::lock_guard lock(w->mutex);
        w->busy = false;
      }
      answer->set_value(ok ? std::string() : (error.empty() ? "it failed" : error));
      if (ok) w->Drain(deadline);
    });
    if (answered.wait_until(deadline) == std::future_status::ready) {
      why = answered.get();
      if (why.empty()) {
        result.where = StoreResult::Where::Stored;
        return result;
      }
    } else {
      why = StoreName(location_) + " gave no answer within " + Seconds(storeWaitMs_);
    }
  } else {
    why = StoreName(location_) + " has not yet answered for an earlier record";
  }
  std::string spoolError;
  if (SpoolRecord(record, &spoolError).empty()) {
    result.where = StoreResult::Where::Spooled;
    result.message = "the record of this job was not stored: " + why + ". It waits in the spool " +
                     spoolPath_ + " and goes on with the next job or 'wuxctl records sync'.";
    return result;
  }
  result.where = StoreResult::Where::Printed;
  result.message = "the record of this job could be stored nowhere: " + why +
                   "; and the spool: " + spoolError +
                   ". It follows on standard error as one JSON line; keep it, and give it to "
                   "'wuxctl records import FILE' later.";
  WriteToStandardError(RecordJson(record) + "\n");
  return result;
}

SyncResult RecordKeeper::Sync() {
  SyncResult result;
  if (off()) {
    result.error = "records are off (none): there is no store to send the spool to";
    return result;
  }
  auto answer = std::make_shared<std::promise<SyncResult>>();
  std::future<SyncResult> answered = answer->get_future();
  Worker* w = worker_.get();
  worker_->Post([w, answer] { answer->set_value(w->Drain(std::nullopt)); });
  if (answered.wait_for(std::chrono::milliseconds(syncWaitMs_)) != std::future_status::ready) {
    result.error = StoreName(location_) + " gave no answer within " + Seconds(syncWaitMs_);
    result.left = Spooled();
    return result;
  }
  return answered.get();
}

std::int64_t RecordKeeper::Spooled() {
  std::error_code ec;
  if (!std::filesystem::exists(spoolPath_, ec)) return 0;
  if (!spool_) spool_ = MakeRecordStore(SpoolLocation(spoolPath_, kSpoolWaitMs));
  std::int64_t count = 0;
  std::string error;
  if (!spool_->Count(&count, &error)) spool_->Close();
  return count;
}

}  // namespace wux::service
