// The records store on a thread of its own, and the spool beside it.
#include "records/records_keeper.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "records/records_thread.hpp"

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

// The thread that hands records to the store's worker for StoreLater(), waits for its answers
// and spools what the store does not take; the answers go back through `replies`.
struct RecordKeeper::Handoff {
  struct Item {
    Record record;
    std::function<void(const StoreResult&)> done;
  };
  struct Answer {
    std::function<void(const StoreResult&)> done;
    StoreResult result;
  };
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable settled;
  std::deque<Item> queue;
  std::deque<Answer> answers;
  bool working = false;  // an item is being stored
  bool stop = false;
  // Finish(): no wait for the store goes past this steady-clock time (0: none).
  std::atomic<std::int64_t> endBy{0};
  std::unique_ptr<ReplyBox> replies;
  std::thread thread;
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

RecordKeeper::RecordKeeper() = default;

RecordKeeper::~RecordKeeper() {
  if (handoff_) {
    // What is still handed over goes to the spool now; the answers are not given back.
    {
      std::lock_guard lock(handoff_->mutex);
      handoff_->stop = true;
      handoff_->endBy = Clock::now().time_since_epoch().count();  // a wait under way ends too
    }
    handoff_->wake.notify_one();
    handoff_->thread.join();
    handoff_.reset();
  }
  spool_.reset();
  if (!worker_) return;
  std::unique_lock lock(worker_->mutex);
  worker_->stop = true;
  worker_->wake.notify_one();
  // A store stuck in a call that does not return is left to finish on its own: one that has not
  // answered for a record is not waited for long, so that a program ends at once.
  const auto wait =
      worker_->busy ? std::chrono::milliseconds(100) : std::chrono::milliseconds(3000);
  const bool exited = worker_->exitedCv.wait_for(lock, wait, [this] { return worker_->exited; });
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

StoreResult RecordKeeper::SpoolOne(const Record& record, const std::string& why,
                                   std::unique_ptr<RecordStore>& spool) {
  // The spool is shared by the programs of this machine: wait for another writer up to 900 ms,
  // which with the store's wait keeps a job's end within 2 s.
  if (!spool) spool = MakeRecordStore(SpoolLocation(spoolPath_, kSpoolWaitMs));
  int added = 0;
  std::string spoolError;
  StoreResult result;
  if (spool->Insert({record}, &added, &spoolError)) {
    result.where = StoreResult::Where::Spooled;
    result.message = "the record of this job was not stored: " + why + ". It waits in the spool " +
                     spoolPath_ + " and goes on with the next job or 'wuxctl records sync'.";
    return result;
  }
  spool->Close();
  result.where = StoreResult::Where::Printed;
  result.message = "the record of this job could be stored nowhere: " + why +
                   "; and the spool: " + spoolError +
                   ". It follows on standard error as one JSON line; keep it, and give it to "
                   "'wuxctl records import FILE' later.";
  WriteToStandardError(RecordJson(record) + "\n");
  return result;
}

std::vector<StoreResult> RecordKeeper::SpoolAll(const std::vector<Record>& records,
                                                const std::string& why,
                                                std::unique_ptr<RecordStore>& spool) {
  if (records.size() == 1) return {SpoolOne(records.front(), why, spool)};
  // One transaction for them all: a program that ends with many jobs ends at once.
  if (!spool) spool = MakeRecordStore(SpoolLocation(spoolPath_, kSpoolWaitMs));
  int added = 0;
  std::string spoolError;
  std::vector<StoreResult> results;
  if (spool->Insert(records, &added, &spoolError)) {
    for (std::size_t i = 0; i < records.size(); ++i) {
      StoreResult r;
      r.where = StoreResult::Where::Spooled;
      r.message = "the record of this job was not stored: " + why + ". It waits in the spool " +
                  spoolPath_ + " and goes on with the next job or 'wuxctl records sync'.";
      results.push_back(std::move(r));
    }
    return results;
  }
  spool->Close();
  for (const Record& record : records) results.push_back(SpoolOne(record, why, spool));
  return results;
}

StoreResult RecordKeeper::Store(const Record& record) {
  return StoreWith(record, spool_, nullptr);
}

StoreResult RecordKeeper::StoreWith(const Record& record, std::unique_ptr<RecordStore>& spool,
                                    const std::atomic<std::int64_t>* endBy) {
  StoreResult result;
  if (off()) return result;
  const int waitMs = storeWaitMs_;
  const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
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
    // Waited for in short slices, so that a program's end (Finish()) cuts the wait short.
    const auto endOf = [endBy]() -> std::optional<Clock::time_point> {
      const std::int64_t end = endBy ? endBy->load() : 0;
      if (end == 0) return std::nullopt;
      return Clock::time_point(Clock::duration(end));
    };
    bool ready = false;
    bool ended = false;
    for (;;) {
      auto until = std::min(deadline, Clock::now() + std::chrono::milliseconds(20));
      if (const auto end = endOf()) until = std::min(until, *end);
      if (answered.wait_until(until) == std::future_status::ready) {
        ready = true;
        break;
      }
      const auto now = Clock::now();
      if (now >= deadline) break;
      if (const auto end = endOf(); end && now >= *end) {
        ended = true;
        break;
      }
    }
    if (ready) {
      why = answered.get();
      if (why.empty()) {
        result.where = StoreResult::Where::Stored;
        return result;
      }
    } else if (ended) {
      why = StoreName(location_) + " had not answered when the program ended";
    } else {
      why = StoreName(location_) + " gave no answer within " + Seconds(waitMs);
    }
  } else {
    why = StoreName(location_) + " has not yet answered for an earlier record";
  }
  return SpoolOne(record, why, spool);
}

void RecordKeeper::HandoffRun() {
  Handoff& h = *handoff_;
  std::unique_ptr<RecordStore> spool;  // this thread's connection to the spool
  const ReplyBox::Sender replies = h.replies->sender();
  std::unique_lock lock(h.mutex);
  for (;;) {
    h.wake.wait(lock, [&h] { return h.stop || !h.queue.empty(); });
    if (h.queue.empty()) break;
    const std::int64_t end = h.endBy.load();
    const bool ending = h.stop || (end != 0 && Clock::now().time_since_epoch().count() >= end);
    std::vector<Handoff::Item> items;
    if (ending) {
      items.assign(std::make_move_iterator(h.queue.begin()),
                   std::make_move_iterator(h.queue.end()));
      h.queue.clear();
    } else {
      items.push_back(std::move(h.queue.front()));
      h.queue.pop_front();
    }
    h.working = true;
    lock.unlock();
    std::vector<StoreResult> results;
    if (ending) {
      std::vector<Record> records;
      for (const Handoff::Item& item : items) records.push_back(item.record);
      results = SpoolAll(records, StoreName(location_) + " had not answered when the program ended",
                         spool);
    } else {
      results.push_back(StoreWith(items.front().record, spool, &h.endBy));
    }
    lock.lock();
    for (std::size_t i = 0; i < items.size(); ++i) {
      h.answers.push_back({std::move(items[i].done), std::move(results[i])});
    }
    h.working = false;
    h.settled.notify_all();
    lock.unlock();
    replies.Send([this] { Deliver(); });
    lock.lock();
  }
  lock.unlock();
  spool.reset();
}

void RecordKeeper::StoreLater(const Record& record, std::function<void(const StoreResult&)> done) {
  if (off()) {
    if (done) done(StoreResult{});
    return;
  }
  if (!handoff_) {
    handoff_ = std::make_unique<Handoff>();
    handoff_->replies = std::make_unique<ReplyBox>();
    handoff_->thread = std::thread([this] { HandoffRun(); });
  }
  ++inFlight_;
  {
    std::lock_guard lock(handoff_->mutex);
    handoff_->queue.push_back({record, std::move(done)});
  }
  handoff_->wake.notify_one();
}

void RecordKeeper::Deliver() {
  if (!handoff_) return;
  std::deque<Handoff::Answer> answers;
  {
    std::lock_guard lock(handoff_->mutex);
    answers.swap(handoff_->answers);
  }
  for (Handoff::Answer& a : answers) {
    --inFlight_;
    if (a.done) a.done(a.result);
  }
}

void RecordKeeper::Finish(int ms) {
  if (!handoff_) return;
  Handoff& h = *handoff_;
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  {
    std::unique_lock lock(h.mutex);
    h.endBy = end.time_since_epoch().count();
    h.wake.notify_one();
    // Past the end only the spool is waited for, a record at a time in the worst case.
    const auto bound = end + std::chrono::milliseconds(2 * kSpoolWaitMs + 500);
    h.settled.wait_until(lock, bound, [&h] { return h.queue.empty() && !h.working; });
    h.endBy = 0;
  }
  Deliver();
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
