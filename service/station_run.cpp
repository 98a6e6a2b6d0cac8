// One station run, wired once for both front ends.
#include "service/station_run.hpp"

#include <poll.h>

namespace wux::service {

StationRunRefusal CheckStationRun(const StationRunSetup& setup) {
  if (setup.keeper == nullptr) return StationRunRefusal::NoKeeper;
  if (setup.flashIfNeeded && setup.keeper->off()) return StationRunRefusal::RecordsOff;
  return StationRunRefusal::None;
}

StationRun::StationRun(StationRunSetup setup) {
  StationSettings settings = std::move(setup.settings);
  if (setup.flashIfNeeded) {
    check_ = std::make_shared<FlashIfNeeded>(setup.keeper->location(), setup.flashAnswerMs,
                                             std::move(setup.makeStore));
    if (setup.interruptFd >= 0) {
      const int fd = setup.interruptFd;
      // A signal that came while a job waits for the records ends the wait at once.
      check_->stopAsked = [fd] {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
      };
    }
    settings.skipFlash = [check = check_](const JobView& job) { return (*check)(job); };
  }
  station_ = std::make_unique<Station>(std::move(settings));
  recorder_ = std::make_unique<JobRecorder>(*setup.keeper, std::move(setup.context));
  // The recorder hears the station's end first: the records' lines come before the counts.
  station_->addObserver(recorder_.get());
}

StationRun::~StationRun() {
  // The station's jobs end first (their threads may still ask the flash check).
  station_.reset();
}

void StationRun::Stop() {
  if (check_) check_->Cancel();
  station_->Stop();
}

}  // namespace wux::service
