// One station run as both front ends set it up: the station, the recorder of its jobs and the
// flash check, wired in one place.
//
// `wuxctl station` and the station window each print or show what the run tells; what a run
// is made of, and what must be true before it starts, lives here once.
#pragma once

#include <memory>
#include <string>

#include "records/record.hpp"
#include "records/records_keeper.hpp"
#include "service/job_record.hpp"
#include "service/station.hpp"

namespace wux::service {

struct StationRunSetup {
  StationSettings settings;  // plan, ports, count, jobs, timing, poll (skipFlash is set here)
  bool flashIfNeeded = false;
  RecordKeeper* keeper = nullptr;  // not owned; outlives the run
  RecordContext context;
  int flashAnswerMs = FlashIfNeeded::kDefaultAnswerMs;
  RecordStoreMaker makeStore;  // the flash check's store; empty: the location's own
  // A descriptor that becomes readable when the program is asked to end (its signals' pipe):
  // a wait for the records' answer ends at once then. -1: none.
  int interruptFd = -1;
};

// Why a run cannot start.
enum class StationRunRefusal {
  None,
  NoKeeper,    // the service records cannot be kept at all
  RecordsOff,  // the flash check asks the records, and they are off (none)
};
StationRunRefusal CheckStationRun(const StationRunSetup& setup);

class StationRun {
 public:
  // The setup must pass CheckStationRun().
  explicit StationRun(StationRunSetup setup);
  ~StationRun();
  StationRun(const StationRun&) = delete;
  StationRun& operator=(const StationRun&) = delete;

  Station& station() { return *station_; }
  JobRecorder& recorder() { return *recorder_; }
  // Observers the front end adds hear each event after the recorder: a record's line comes
  // before the count line at the end.
  void addObserver(StationObserver* observer) { station_->addObserver(observer); }
  void Start() { station_->Start(); }
  // Ends the running jobs now; a job waiting for the records' answer about its device stops
  // waiting at once (its upload goes ahead, and the job is interrupted).
  void Stop();

 private:
  std::shared_ptr<FlashIfNeeded> check_;
  std::unique_ptr<Station> station_;
  std::unique_ptr<JobRecorder> recorder_;
};

}  // namespace wux::service
