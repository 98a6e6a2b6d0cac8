// A job's end in each front end's form.
#include "service/job_end.hpp"

namespace wux::service {

ExitStatus ExitStatusOf(JobEnd end) {
  switch (end) {
    case JobEnd::Ok:
      return ExitStatus::Ok;
    case JobEnd::Interrupted:
      return ExitStatus::Interrupted;
    case JobEnd::PortUnavailable:
      return ExitStatus::Usage;
    case JobEnd::Failed:
    case JobEnd::Refused:
    case JobEnd::NoDevice:
    case JobEnd::Skipped:
    case JobEnd::HandedOver:
    case JobEnd::Released:
      break;
  }
  return ExitStatus::Failed;
}

RoutedEnd StationEndOf(JobEnd end) {
  // A device's job counts by its outcome; the router tells the others apart for its ports.
  if (const std::optional<RecordOutcome> outcome = RecordOutcomeOf(end)) {
    switch (*outcome) {
      case RecordOutcome::Ok:
        return RoutedEnd::Ok;
      case RecordOutcome::Failed:
      case RecordOutcome::Refused:
        return RoutedEnd::Failed;
      case RecordOutcome::Interrupted:
        return RoutedEnd::Interrupted;
    }
  }
  switch (end) {
    case JobEnd::Skipped:
      return RoutedEnd::Skipped;
    case JobEnd::HandedOver:
      return RoutedEnd::HandedOver;
    case JobEnd::Released:
      return RoutedEnd::Released;
    default:
      return RoutedEnd::NoDevice;
  }
}

std::optional<RecordOutcome> RecordOutcomeOf(JobEnd end) {
  const std::optional<DeviceOutcome> outcome = DeviceOutcomeOf(end);
  if (!outcome) return std::nullopt;
  switch (*outcome) {
    case DeviceOutcome::Ok:
      return RecordOutcome::Ok;
    case DeviceOutcome::Failed:
      return RecordOutcome::Failed;
    case DeviceOutcome::Refused:
      return RecordOutcome::Refused;
    case DeviceOutcome::Interrupted:
      return RecordOutcome::Interrupted;
  }
  return RecordOutcome::Failed;
}

}  // namespace wux::service
