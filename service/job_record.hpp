// The service record of a job, and the observer that stores one for every job that ends.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "devicedata/firmware.hpp"
#include "service/job.hpp"
#include "records/record.hpp"
#include "records/records.hpp"
#include "records/records_keeper.hpp"
#include "records/records_thread.hpp"
#include "service/station.hpp"

namespace wux::service {

// Who works where: empty fields keep the defaults of NewRecord() (host and login name).
struct RecordContext {
  std::string program;  // "wuxctl", "wuxtool", "wuxstation"; empty: the application's name
  std::string station;
  std::string operatorName;
};

// A new record with the context's program, station and operator.
Record NewRecord(const RecordContext& context);

// True when the job's end leaves a record: a device identified, and the job ended ok, failed,
// refused or interrupted (not a port that was only looked at or handed to another job).
bool LeavesRecord(const JobView& job);

// The record of a finished job.
Record RecordOf(const JobView& job, const RecordContext& context);

// The image part of a record: its major version, size and SHA-256.
RecordImage ImageRecordOf(const FirmwareImage& image);

// "station: backup, flash, write" — what a station's plan asks, in its steps beyond reading.
std::string AskedText(const Plan& plan);

// Why `record` does not show that `device` holds the image whose SHA-256 is `imageSha256` now:
// nothing when it does. It counts only when this store's own programs wrote it (not `records
// import`), it is of this device (the IMEI and the three identity words), the job uploaded this
// image and ended ok, the device came back reporting the version it reports now, and it is not
// dated after `nowMs`.
std::optional<std::string> WhyRecordDoesNotCount(const Record& record, const DeviceInfo& device,
                                                 const std::string& imageSha256,
                                                 std::int64_t nowMs);

// What the records say of a device and an image.
struct ImageRecords {
  bool asked = false;          // the store answered; `error` says why not
  std::optional<Record> done;  // the record that counts (WhyRecordDoesNotCount())
  // Without one: the record that decided (the newest upload to this very device), else the
  // newest record of an upload under this IMEI; and why it does not count.
  std::optional<Record> other;
  std::string whyNot;
  std::string error;
};

// Asks the store for the records of uploads under this device's IMEI, newest first. The newest
// upload of the store's own to this very device (IMEI and identity words) decides: it counts or
// the image goes up; imported records and those of other devices never count.
ImageRecords ImageAlreadyThere(RecordStore& store, const DeviceInfo& device,
                               const FirmwareImage& image, std::int64_t nowMs);

// For a job's skipFlash: asks the records whether the device holds its image already. A store
// that cannot be asked leaves the upload in, and the advice's note says why. When a record of
// the image exists but does not count, the upload goes ahead and the note says why that record
// did not count, in one line.
//
// The store is asked on a thread of its own (one connection), and a caller waits for its answer
// at most answerMs (3 s by default): a store that does not answer by then is taken as one that
// cannot be asked ("the records did not answer within 3 s; the firmware is uploaded"). While
// that question is still unanswered the store is taken as stalled: later callers get the same
// advice at once ("... have not answered an earlier question yet ..."), without waiting, until
// the stalled call returns; the next caller then asks again. Callers whose question had not been
// sent yet when they gave up are not asked after them. Safe to call from several threads at once.
class FlashIfNeeded {
 public:
  static constexpr int kDefaultAnswerMs = 3000;
  explicit FlashIfNeeded(RecordsLocation location, int answerMs = kDefaultAnswerMs,
                         RecordStoreMaker make = {});
  ~FlashIfNeeded();
  FlashIfNeeded(const FlashIfNeeded&) = delete;
  FlashIfNeeded& operator=(const FlashIfNeeded&) = delete;

  FlashAdvice operator()(const JobView& job);
  // Ends every wait now and answers every later call at once: the uploads go ahead (the jobs
  // are being stopped). Safe from any thread.
  void Cancel();
  // Asked every few milliseconds while a caller waits: true ends the wait as Cancel() does (a
  // signal that came while the event loop waits here). Set before the first call.
  std::function<bool()> stopAsked;
  int answerMs() const { return answerMs_; }

 private:
  struct Shared;
  RecordsLocation location_;
  int answerMs_;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<RecordsThread> thread_;
};

// Stores the record of every job it observes that leaves one, without waiting: the record is
// handed to the keeper (StoreLater()), and `onStored` is called once the keeper answers, on the
// recorder's thread. The store never fails a job; where the record went instead, and why, is
// handed to `onStored` once for the job. When the station ends (and at Finish()) it waits
// RecordKeeper::kFinishWaitMs at most for the records in flight and spools the rest.
class JobRecorder : public StationObserver {
 public:
  JobRecorder(RecordKeeper& keeper, RecordContext context);
  ~JobRecorder() override;
  JobRecorder(const JobRecorder&) = delete;
  JobRecorder& operator=(const JobRecorder&) = delete;

  // After each record is stored (or spooled, or printed): the job as it ended, the record and
  // where it went.
  std::function<void(const JobView&, const Record&, const StoreResult&)> onStored;

  void JobEnded(const JobView& job) override;
  void StationEnded(const StationCounts& counts, bool interrupted) override;
  // Waits a bounded time for the records in flight (RecordKeeper::Finish()); every onStored of
  // the records handed over so far has been called when it returns.
  void Finish();

 private:
  RecordKeeper& keeper_;
  RecordContext context_;
  std::shared_ptr<JobRecorder*> self_;  // null once the recorder is gone
};

}  // namespace wux::service
