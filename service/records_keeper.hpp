// What a program holds to record its jobs: the store the URL chose, and the local spool for the
// records that store could not take.
//
// Storing never fails a job and never holds it up for long: the store is written by a thread of
// its own, waited for at most a second; a store that fails or does not answer in time leaves the
// record in the spool (an SQLite file beside the default database), which is sent on at the
// next store that succeeds and by Sync(). The id decides, so a record sent twice is kept once.
// A record that even the spool cannot take is written to standard error as one JSON line
// (RecordJson()), which `wuxctl records import` takes back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "service/record.hpp"
#include "service/records.hpp"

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
  RecordKeeper() = default;
  std::string SpoolRecord(const Record& record, std::string* error);

  std::shared_ptr<Worker> worker_;
  RecordsLocation location_;
  std::string spoolPath_;
  std::unique_ptr<RecordStore> spool_;  // on the caller's thread
  int storeWaitMs_ = 1000;
  int syncWaitMs_ = 120000;
};

}  // namespace wux::service
