// What a job's end comes to in each form that shows or keeps it: the exit status of a wuxctl
// command, the station's counts, result line and table row, the record's and the journal's
// outcome. Each is decided here once, from the job's JobEnd; the front ends render what these
// return and decide nothing of their own.
#pragma once

#include <optional>

#include "records/record.hpp"
#include "service/job.hpp"
#include "service/port_router.hpp"

namespace wux::service {

// The exit status of a single wuxctl command (read, write, flash, backup, restore, verify).
enum class ExitStatus : int {
  Ok = 0,             // the job completed
  Failed = 1,         // the device was refused, a step failed, or nothing identified
  Usage = 2,          // the port would not open (as a usage error or a bad backup file)
  Interrupted = 130,  // Ctrl-C, as a shell reports a program ended by SIGINT
};
ExitStatus ExitStatusOf(JobEnd end);

// How a station counts a job that ended and shows it: its router's counts and summary line, its
// result line (wuxctl station) and its table row (the station window) all follow this. A refused
// device is a failed one there; a port that would not open holds no device.
RoutedEnd StationEndOf(JobEnd end);

// The outcome a device's record and its journal line keep, in the same word ("ok", "failed",
// "refused", "interrupted": OutcomeText()); nothing for an end that was no device's job (no
// device, a port that would not open, a device serviced earlier, a port handed over or only
// looked at), which leaves neither.
std::optional<RecordOutcome> RecordOutcomeOf(JobEnd end);

}  // namespace wux::service
