// The service record of a job, and the observer that stores one for every job that ends.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "devicedata/firmware.hpp"
#include "service/job.hpp"
#include "service/record.hpp"
#include "service/records.hpp"
#include "service/records_keeper.hpp"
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
bool LeavesRecord(const Job& job);

// The record of a finished job.
Record RecordOf(const Job& job, const RecordContext& context);

// The image part of a record: its major version, size and SHA-256.
RecordImage ImageRecordOf(const FirmwareImage& image);

// "station: backup, flash, write" — what a station's plan asks, in its steps beyond reading.
std::string AskedText(const Plan& plan);

// The newest record that shows this device (its IMEI) received `image` (the same SHA-256) and came
// back with the version it reports now; nothing when none does, or when the store could not be
// asked (`error` then says why).
std::optional<Record> ImageAlreadyThere(RecordStore& store, const DeviceInfo& device,
                                        const FirmwareImage& image, std::string* error);

// For a job's skipFlash: asks the records whether the device holds its image already. A store
// that cannot be asked leaves the upload in (the error goes to onError once per job).
class FlashIfNeeded {
 public:
  explicit FlashIfNeeded(RecordsLocation location);
  ~FlashIfNeeded();
  std::optional<std::string> operator()(const Job& job);
  std::function<void(const Job&, const std::string&)> onError;

 private:
  RecordsLocation location_;
  std::unique_ptr<RecordStore> store_;
};

// Stores the record of every job it observes that leaves one. The store never fails a job; where
// the record went instead, and why, is handed to `said` once for the job.
class JobRecorder : public StationObserver {
 public:
  JobRecorder(RecordKeeper& keeper, RecordContext context);

  // After each record is stored (or spooled, or printed): the record and where it went.
  std::function<void(const Job&, const Record&, const StoreResult&)> onStored;

  void JobEnded(const Job& job) override;

 private:
  RecordKeeper& keeper_;
  RecordContext context_;
};

}  // namespace wux::service
