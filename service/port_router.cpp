// The station's port router.
#include "service/port_router.hpp"

#include <algorithm>

namespace wux::service {

void PortRouter::PortsNow(const std::vector<ListedPort>& now) {
  // Ports that went away, or whose link now leads to another line, are forgotten: a port that
  // comes back is a new port.
  for (auto it = ports_.begin(); it != ports_.end();) {
    const auto found = std::find_if(now.begin(), now.end(),
                                    [&it](const ListedPort& p) { return p.path == it->first; });
    if (found == now.end() || found->target != it->second.target) {
      waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), it->first), waiting_.end());
      it = ports_.erase(it);
    } else {
      ++it;
    }
  }
  for (const ListedPort& p : now) {
    if (ports_.count(p.path)) continue;
    ports_[p.path].target = p.target;
    waiting_.push_back(p.path);
  }
}

bool PortRouter::Waits(const RJob& job) const {
  return job.state == JobState::Awaiting || job.state == JobState::Trying;
}

bool PortRouter::AnyWaitingBesides(int id) const {
  return std::any_of(jobs_.begin(), jobs_.end(),
                     [this, id](const auto& j) { return j.first != id && Waits(j.second); });
}

bool PortRouter::AnyWaiting() const {
  return std::any_of(jobs_.begin(), jobs_.end(), [this](const auto& j) { return Waits(j.second); });
}

int PortRouter::WaitingFor(const DeviceKey& device) const {
  for (const auto& [id, job] : jobs_) {
    if (Waits(job) && job.device == device) return id;
  }
  return 0;
}

bool PortRouter::MayStartMore() const {
  if (stopped_) return false;
  const int running = static_cast<int>(jobs_.size());
  if (settings_.jobs > 0 && running >= settings_.jobs) return false;
  if (OrderDone()) return false;
  if (settings_.count > 0) {
    // Devices done with (those expected back among them) and the jobs running: each may be one
    // of the count.
    if (static_cast<int>(byDevice_.size()) + running >= settings_.count) return false;
  }
  return true;
}

void PortRouter::Offer(int id, const std::string& port, std::vector<Action>& actions) {
  RJob& job = jobs_.at(id);
  Port& state = ports_.at(port);
  state.owner = id;
  state.handedTo = 0;
  state.triedBy.insert(id);
  job.state = JobState::Trying;
  job.holds = port;
  actions.push_back({Action::Kind::Offer, id, port});
}

void PortRouter::Free(const std::string& port, bool front) {
  if (stopped_) return;
  if (std::find(waiting_.begin(), waiting_.end(), port) != waiting_.end()) return;
  if (front) {
    waiting_.push_front(port);
  } else {
    waiting_.push_back(port);
  }
}

std::vector<PortRouter::Action> PortRouter::Route() {
  std::vector<Action> actions;
  if (stopped_) return actions;
  // Ports whose device a returning job waits for go to that job once it tries no other port.
  for (auto& [path, state] : ports_) {
    if (state.handedTo == 0 || state.owner != 0) continue;
    const auto job = jobs_.find(state.handedTo);
    if (job == jobs_.end() || !Waits(job->second)) {
      // The job that waited has ended, or found its device elsewhere: nobody's now.
      state.handedTo = 0;
      Free(path, true);
      continue;
    }
    if (job->second.state == JobState::Awaiting) Offer(job->first, path, actions);
  }
  // A device that stays on its port after its firmware (the port never went away) is looked
  // for there, again and again.
  for (auto& [id, job] : jobs_) {
    if (job.state != JobState::Awaiting) continue;
    const auto state = ports_.find(job.startPort);
    if (state == ports_.end() || state->second.owner != id) continue;
    job.state = JobState::Trying;
    job.holds = job.startPort;
    actions.push_back({Action::Kind::Offer, id, job.startPort});
  }
  std::deque<std::string> later;
  while (!waiting_.empty()) {
    const std::string path = waiting_.front();
    waiting_.pop_front();
    const auto state = ports_.find(path);
    if (state == ports_.end() || state->second.handled || state->second.owner != 0 ||
        state->second.handedTo != 0) {
      continue;
    }
    // A job still busy on the same path (a line that went away and came back under it) first
    // lets go of it. A job that waits for its flashed device holds no port: the path may be its
    // own, come back with the device (the kernel gives a restarted USB device its old name).
    const bool busy = std::any_of(jobs_.begin(), jobs_.end(), [&path](const auto& j) {
      return j.second.state != JobState::Awaiting && j.second.holds == path;
    });
    if (busy) {
      later.push_back(path);
      continue;
    }
    // A returning job's own port that came back: most likely its device, tried first.
    int own = 0;
    for (const auto& [id, job] : jobs_) {
      if (job.state == JobState::Awaiting && job.startPort == path &&
          !state->second.triedBy.count(id)) {
        own = id;
        break;
      }
    }
    if (own != 0) {
      Offer(own, path, actions);
      continue;
    }
    // No job may start, but a flashed device may be here: look who it is.
    const bool probe = !MayStartMore();
    if (probe && (!AnyWaiting() || state->second.probed)) {
      later.push_back(path);
      continue;
    }
    const int id = nextId_++;
    RJob& job = jobs_[id];
    job.startPort = path;
    job.holds = path;
    job.probe = probe;
    state->second.owner = id;
    actions.push_back({probe ? Action::Kind::Probe : Action::Kind::Start, id, path});
  }
  waiting_.insert(waiting_.begin(), later.begin(), later.end());
  return actions;
}

Admission PortRouter::Identified(int id, const DeviceKey& device) {
  const auto job = jobs_.find(id);
  if (job == jobs_.end() || stopped_) return Admission::Stop;
  job->second.device = device;
  if (const int waiting = WaitingFor(device); waiting != 0 && waiting != id) {
    const auto port = ports_.find(job->second.startPort);
    if (port != ports_.end()) port->second.handedTo = waiting;
    return Admission::HandOver;
  }
  if (done_.count(device.imei)) return Admission::Skip;
  if (job->second.probe) return Admission::Release;
  job->second.state = JobState::Running;
  return Admission::GoOn;
}

void PortRouter::AwaitingReturn(int id) {
  const auto job = jobs_.find(id);
  if (job == jobs_.end()) return;
  job->second.state = JobState::Awaiting;
  job->second.holds.clear();
  // New candidates for every port looked at before.
  for (auto& [path, state] : ports_) {
    if (state.probed) {
      state.probed = false;
      Free(path, false);
    }
  }
}

void PortRouter::LetGo(int id, const std::string& port, bool nobodys) {
  const auto job = jobs_.find(id);
  if (job == jobs_.end()) return;
  if (job->second.state == JobState::Trying && job->second.holds == port) {
    job->second.state = JobState::Awaiting;
    job->second.holds.clear();
  }
  const auto state = ports_.find(port);
  if (state == ports_.end() || state->second.owner != id) return;
  if (!nobodys && port == job->second.startPort) return;  // still the job's own: tried again
  state->second.owner = 0;
  state->second.triedBy.insert(id);
  Free(port, true);
}

void PortRouter::FoundAgain(int id, const std::string& port) {
  const auto job = jobs_.find(id);
  if (job == jobs_.end()) return;
  job->second.state = JobState::Running;
  job->second.holds = port;
  // The job's old port, if it is still there, is nobody's now.
  if (port != job->second.startPort) {
    const auto old = ports_.find(job->second.startPort);
    if (old != ports_.end() && old->second.owner == id) {
      old->second.owner = 0;
      old->second.handled = true;
    }
  }
  const auto state = ports_.find(port);
  if (state != ports_.end()) state->second.owner = id;
}

void PortRouter::Ended(int id, RoutedEnd end) {
  const auto job = jobs_.find(id);
  if (job == jobs_.end()) return;
  for (auto& [path, state] : ports_) {
    if (state.owner != id) continue;
    state.owner = 0;
    if (end == RoutedEnd::HandedOver) continue;  // Route() gives it to the waiting job
    if (job->second.state == JobState::Trying && path == job->second.holds &&
        path != job->second.startPort) {
      // It ended while trying a port for its device, before anything there was found to be
      // its device: whoever is there is nobody's yet.
      Free(path, true);
      continue;
    }
    if (end == RoutedEnd::Released) {
      state.probed = true;
      Free(path, false);
      continue;
    }
    if (end == RoutedEnd::NoDevice && AnyWaitingBesides(id) && state.looksWithoutDevice < kLooks) {
      // A port that would not open, or where nothing spoke, while a flashed device is awaited:
      // it may be that device's new port, not yet free (a program that looks at new ports, a
      // node not quite there). It is looked at again, a few times, rather than left alone.
      ++state.looksWithoutDevice;
      Free(path, false);
      continue;
    }
    state.handled = true;
  }
  const bool counted =
      end == RoutedEnd::Ok || end == RoutedEnd::Failed || end == RoutedEnd::Interrupted;
  if (counted) {
    const std::int64_t key = job->second.device ? job->second.device->imei : -id;
    // A device's last job decides, unless the device was serviced ok already.
    const auto was = byDevice_.find(key);
    if (was == byDevice_.end()) {
      byDevice_.emplace(key, end);
    } else if (was->second != RoutedEnd::Ok) {
      was->second = end;
    }
    if (end == RoutedEnd::Ok) done_.insert(key);
    Recount();
  }
  jobs_.erase(job);
}

void PortRouter::Recount() {
  counts_ = {};
  for (const auto& [key, end] : byDevice_) {
    if (end == RoutedEnd::Ok) {
      ++counts_.ok;
    } else if (end == RoutedEnd::Interrupted) {
      ++counts_.interrupted;
    } else {
      ++counts_.failed;
    }
  }
}

void PortRouter::Stop() {
  stopped_ = true;
  waiting_.clear();
  for (auto& [path, state] : ports_) state.handedTo = 0;
}

bool PortRouter::MayTryAgain(const std::string& port) const {
  if (stopped_ || Done()) return false;
  const auto state = ports_.find(port);
  return state != ports_.end() && state->second.handled && state->second.owner == 0;
}

bool PortRouter::TryAgain(const std::string& port) {
  if (!MayTryAgain(port)) return false;
  Port& state = ports_[port];
  state.handled = false;
  state.probed = false;
  state.triedBy.clear();
  Free(port, false);
  return true;
}

PortRouter::PortState PortRouter::StateOf(const std::string& port) const {
  const auto state = ports_.find(port);
  if (state == ports_.end()) return PortState::Gone;
  if (state->second.owner != 0) return PortState::Owned;
  if (state->second.handedTo != 0) return PortState::Handed;
  if (state->second.handled) return PortState::Handled;
  if (state->second.probed) return PortState::Probed;
  return PortState::Waiting;
}

bool PortRouter::Done() const {
  if (!jobs_.empty()) return false;
  if (stopped_) return true;
  return (settings_.count > 0 && counts_.Total() >= settings_.count) || OrderDone();
}

bool PortRouter::OrderDone() const {
  if (order_.empty()) return false;
  return std::all_of(order_.begin(), order_.end(),
                     [this](std::int64_t imei) { return done_.count(imei) != 0; });
}

}  // namespace wux::service
