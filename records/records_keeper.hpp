// What a program holds to record its jobs: the store the URL chose, and the local spool for the
// records that store could not take.
//
// Storing never fails a job and never holds it up: the store is written by a thread of its own,
// waited for at most a second; a store that fails or does not answer in time leaves the record in
// the spool (an SQLite file beside the default database), which is sent on at the next store that
// succeeds and by Sync(). The id decides, so a record sent twice is kept once. A record that even
// the spool cannot take is written to standard error as one JSON line (RecordJson()), which
// `wuxctl records import` takes back.
//
// StoreLater() is for an event loop: it hands the record over and returns at once; a thread of
// the keeper's does the waiting (and the spooling), and the answer comes back later, queued.
// Store() waits on the caller's thread, for programs without an event loop to keep free.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "records/record.hpp"
#include "records/records.hpp"

namespace wux::service {

struct StoreResult {
  enum class Where {
    Stored,   // in the store
    Spooled,  // in the spool, to be sent on later
    Printed,  // nowhere: written to standard error as one JSON line
    Off,      // records are off (none)
  };
  Where where = Where::Off;
  // Said once for the job when the record did not reach the store: why, and where it went.
  std::string message;
};

struct SyncResult {
  bool ok = false;        // the spool was read and the store answered
  int sent = 0;           // records the store did not have yet
  int alreadyThere = 0;   // records the store already had (sent before, or stored twice)
  std::int64_t left = 0;  // records still waiting in the spool
  std::string error;      // why not everything went, when !ok
};

class RecordKeeper {
 public:
  // The URL as ChooseRecordsUrl() gives it; nothing and the reason when it is not one. The
  // store is not contacted yet.
  static std::unique_ptr<RecordKeeper> Create(const std::string& url, std::string* error,
                                              std::string spoolPath = SpoolPath());
  ~RecordKeeper();
  RecordKeeper(const RecordKeeper&) = delete;
  RecordKeeper& operator=(const RecordKeeper&) = delete;

  // Stores the record of a finished job: in the store when it answers within storeWaitMs(),
  // else in the spool, else on standard error. After a store that succeeded, sends on what
  // waits in the spool for as long as the wait allows. Call from one thread.
  StoreResult Store(const Record& record);
  // Hands the record to the keeper's thread, which stores it as Store() does (records are taken
  // in the order handed over), and returns at once. `done` is called later on the calling
  // thread, from its event loop or in Finish(), with where the record went. Call it, Finish()
  // and inFlight() from one thread, which has an event loop.
  void StoreLater(const Record& record, std::function<void(const StoreResult&)> done);
  // The records handed over whose `done` has not been called yet.
  int inFlight() const { return inFlight_; }
  // For a program's end: waits at most `ms` for the store to take the records handed over, puts
  // those it has not taken by then in the spool (a record the store takes later is still kept
  // once), and calls every `done` before it returns. Beyond `ms` it waits only for the spool,
  // which another program may hold for up to 900 ms.
  void Finish(int ms = kFinishWaitMs);
  static constexpr int kFinishWaitMs = 500;

  // Sends everything in the spool to the store now. Waits at most syncWaitMs().
  SyncResult Sync();
  // The records waiting in the spool; 0 when there is no spool.
  std::int64_t Spooled();

  const RecordsLocation& location() const;
  bool off() const;
  const std::string& spoolPath() const;
  // How long Store() waits for the store, and Sync() for the whole spool.
  int storeWaitMs() const;
  void setStoreWaitMs(int ms);
  void setSyncWaitMs(int ms);

 private:
  struct Worker;
  struct Handoff;
  RecordKeeper();
  // Store() with the spool connection of the calling thread; a wait for the store ends early
  // once `endBy` (a steady-clock time, 0 for none) has passed.
  StoreResult StoreWith(const Record& record, std::unique_ptr<RecordStore>& spool,
                        const std::atomic<std::int64_t>* endBy);
  // Puts records the store was not asked to take in the spool at once, `why` they are there.
  std::vector<StoreResult> SpoolAll(const std::vector<Record>& records, const std::string& why,
                                    std::unique_ptr<RecordStore>& spool);
  StoreResult SpoolOne(const Record& record, const std::string& why,
                       std::unique_ptr<RecordStore>& spool);
  void HandoffRun();
  // Calls the `done` of every answer the keeper's thread has given back.
  void Deliver();

  std::shared_ptr<Worker> worker_;
  RecordsLocation location_;
  std::string spoolPath_;
  std::unique_ptr<RecordStore> spool_;  // on the caller's thread
  std::atomic<int> storeWaitMs_{1000};
  int syncWaitMs_ = 120000;
  std::unique_ptr<Handoff> handoff_;  // made at the first StoreLater()
  int inFlight_ = 0;
};

}  // namespace wux::service
