// The longest a job may take. It is the last guard behind the transfer clocks' own give-up: the
// identification wait, then the give-up time of every block the plan's transfers may send, one
// after the other, the wait for a flashed device, and a margin.
#pragma once

#include "service/job.hpp"

namespace wux::service {

// Room for what the give-up times do not count: the deferred disconnect, opening and closing
// the port, a loaded machine.
inline constexpr int kDeadlineMarginMs = 10000;

// The deadline of a job that carries out `plan` with `timing`, in milliseconds.
int DeadlineMs(const Plan& plan, const JobTiming& timing);

}  // namespace wux::service
