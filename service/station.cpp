// The station's scheduler and its return routing.
#include "service/station.hpp"

#include <algorithm>

#include "serial/port_watch.hpp"

namespace wux::service {

namespace {

bool SameIdentity(const DeviceInfo& a, const DeviceInfo& b) {
  return a.IdWord1 == b.IdWord1 && a.IdWord2 == b.IdWord2 && a.IdWord3 == b.IdWord3 &&
         a.Imei == b.Imei;
}

bool Counted(JobEnd end) {
  return end == JobEnd::Ok || end == JobEnd::Failed || end == JobEnd::Refused ||
         end == JobEnd::Interrupted;
}

}  // namespace

Station::Station(StationSettings settings) : settings_(std::move(settings)) {
  connect(&poll_, &QTimer::timeout, this, [this] { Tick(); });
  kick_.setSingleShot(true);
  connect(&kick_, &QTimer::timeout, this, [this] { Tick(); });
}

Station::~Station() {
  poll_.stop();
  kick_.stop();
  running_.clear();
  ended_.clear();
}

std::vector<const Job*> Station::RunningJobs() const {
  std::vector<const Job*> jobs;
  for (const auto& job : running_) jobs.push_back(job.get());
  return jobs;
}

void Station::Start() {
  for (StationObserver* o : observers_) o->Watching(settings_.portGlobs);
  monitor_ = settings_.portMonitor ? settings_.portMonitor() : serial::MakeSystemPortMonitor();
  if (monitor_)
    connect(monitor_.get(), &serial::PortMonitor::portsChanged, this, [this] { Kick(); });
  poll_.start(settings_.pollMs);
  Tick();
}

void Station::Stop() {
  if (interrupted_ || ending_) return;
  interrupted_ = true;
  waiting_.clear();
  handovers_.clear();
  for (StationObserver* o : observers_) o->Stopping();
  // Ending a job may end others' frames: work on a copy of the list.
  std::vector<Job*> jobs;
  for (const auto& job : running_) jobs.push_back(job.get());
  for (Job* job : jobs) job->Interrupt();
  CheckEnd();
}

bool Station::MayTryAgain(const std::string& port) const {
  if (interrupted_ || ending_) return false;
  const auto state = ports_.find(port);
  return state != ports_.end() && state->second.handled && state->second.owner == nullptr;
}

bool Station::TryAgain(const std::string& port) {
  if (!MayTryAgain(port)) return false;
  PortState& state = ports_[port];
  state.handled = false;
  state.probed = false;
  state.triedBy.clear();
  waiting_.push_back(port);
  Kick();
  return true;
}

void Station::Kick() {
  kick_.start(0);
}

void Station::Tick() {
  // Only from the event loop itself, never from inside a job's yield: a job started or deleted
  // there would run under another job's frames.
  if (depth_ > 0) {
    kick_.start(10);
    return;
  }
  ended_.clear();
  if (ending_) return;
  if (!interrupted_) {
    Scan();
    HandOverPorts();
    OfferOwnPorts();
    StartPending();
  }
  CheckEnd();
}

void Station::Scan() {
  const std::vector<serial::WatchedPort> now = serial::ListWatchedPorts(settings_.portGlobs);
  // Ports that went away, or whose link now leads to another line, are forgotten: a port that
  // comes back is a new port.
  for (auto it = ports_.begin(); it != ports_.end();) {
    const auto found = std::find_if(now.begin(), now.end(), [&it](const serial::WatchedPort& p) {
      return p.path == it->first;
    });
    if (found == now.end() || found->target != it->second.target) {
      waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), it->first), waiting_.end());
      it = ports_.erase(it);
    } else {
      ++it;
    }
  }
  for (const serial::WatchedPort& p : now) {
    if (ports_.count(p.path)) continue;
    ports_[p.path].target = p.target;
    waiting_.push_back(p.path);
  }
}

void Station::HandOverPorts() {
  // Offering a port opens it, and the events handled while it opens may end other jobs or hand
  // over more ports: work on what is there now, and keep what comes meanwhile.
  std::vector<Handover> pending;
  pending.swap(handovers_);
  std::vector<Handover> keep;
  for (const Handover& h : pending) {
    const auto state = ports_.find(h.port);
    if (state == ports_.end()) continue;  // the port went away meanwhile
    if (!Running(h.to) || !h.to->WaitsForDevice()) {
      // The job that waited has ended: the device is nobody's now.
      waiting_.push_front(h.port);
      continue;
    }
    if (!h.to->AwaitingReturn()) {
      keep.push_back(h);  // it is trying another port just now
      continue;
    }
    state->second.owner = h.to;
    state->second.triedBy.insert(h.to->id());
    h.to->Offer(h.port);
  }
  handovers_.insert(handovers_.begin(), keep.begin(), keep.end());
}

void Station::OfferOwnPorts() {
  // A device that stays on its port after its firmware (the port never went away) is looked
  // for there. The jobs are picked first: offering a port runs events that may end jobs.
  std::vector<Job*> offered;
  for (const auto& job : running_) {
    if (!job->AwaitingReturn()) continue;
    const auto state = ports_.find(job->startPort());
    if (state == ports_.end() || state->second.owner != job.get()) continue;
    offered.push_back(job.get());
  }
  for (Job* job : offered) {
    const auto state = ports_.find(job->startPort());
    if (!Running(job) || !job->AwaitingReturn() || state == ports_.end() ||
        state->second.owner != job) {
      continue;
    }
    job->Offer(job->startPort());
  }
}

bool Station::Running(const Job* job) const {
  return std::any_of(running_.begin(), running_.end(),
                     [job](const auto& running) { return running.get() == job; });
}

bool Station::MayStartMore() const {
  if (interrupted_ || ending_) return false;
  const int running = static_cast<int>(running_.size());
  if (settings_.jobs > 0 && running >= settings_.jobs) return false;
  if (settings_.count > 0 &&
      counts_.ok + counts_.failed + counts_.interrupted + running >= settings_.count) {
    return false;
  }
  return true;
}

bool Station::AnyWaiting() const {
  return std::any_of(running_.begin(), running_.end(),
                     [](const auto& job) { return job->WaitsForDevice(); });
}

Job* Station::WaitingFor(const DeviceInfo& device) const {
  for (const auto& job : running_) {
    if (job->WaitsForDevice() && SameIdentity(job->deviceBefore(), device)) return job.get();
  }
  return nullptr;
}

void Station::StartPending() {
  std::deque<std::string> later;
  while (!waiting_.empty()) {
    const std::string path = waiting_.front();
    waiting_.pop_front();
    auto state = ports_.find(path);
    if (state == ports_.end() || state->second.handled || state->second.owner != nullptr) continue;
    // A job still busy on the same path (a line that went away and came back under it) first
    // lets go of it. A job that waits for its flashed device holds no port: the path may be its
    // own, come back with the device (the kernel gives a restarted USB device its old name).
    const bool busy = std::any_of(running_.begin(), running_.end(), [&path](const auto& job) {
      return !job->AwaitingReturn() && job->portName() == path;
    });
    if (busy) {
      later.push_back(path);
      continue;
    }
    // A returning job's own port that came back: most likely its device, tried first.
    Job* own = nullptr;
    for (const auto& job : running_) {
      if (job->AwaitingReturn() && job->startPort() == path &&
          !state->second.triedBy.count(job->id())) {
        own = job.get();
        break;
      }
    }
    if (own != nullptr) {
      state->second.owner = own;
      state->second.triedBy.insert(own->id());
      own->Offer(path);
      continue;
    }
    if (MayStartMore()) {
      StartJob(path, false);
    } else if (AnyWaiting() && !state->second.probed) {
      // No job may start, but a flashed device may be here: look who it is.
      StartJob(path, true);
    } else {
      later.push_back(path);
    }
  }
  waiting_.insert(waiting_.begin(), later.begin(), later.end());
}

Job* Station::StartJob(const std::string& path, bool probe) {
  auto owned = std::make_unique<Job>(settings_.plan, path, nextId_++);
  Job* job = owned.get();
  job->setTiming(settings_.timing);
  job->setHandlerDepth(&depth_);
  for (StationObserver* o : observers_) job->addObserver(o);
  job->skipFlash = settings_.skipFlash;
  job->onIdentified = [this, probe](Job& j) { return Identified(j, probe); };
  job->onAwaitingReturn = [this](Job&) {
    // New candidates for every port looked at before.
    for (auto& [path, state] : ports_) state.probed = false;
    Kick();
  };
  job->onFoundAgain = [this](Job& j, const std::string& port) {
    const auto it = ports_.find(port);
    if (it != ports_.end()) it->second.owner = &j;
  };
  job->onPortGivenBack = [this](Job& j, const std::string& port) {
    const auto it = ports_.find(port);
    if (it == ports_.end() || it->second.owner != &j) return;
    it->second.owner = nullptr;
    it->second.triedBy.insert(j.id());
    if (!interrupted_) waiting_.push_front(port);
    Kick();
  };
  job->onFinished = [this](Job& j) { JobEnded(j); };
  ports_[path].owner = job;
  running_.push_back(std::move(owned));
  job->Start();
  return job;
}

JobEnd Station::Identified(Job& job, bool probe) {
  if (Job* waiting = WaitingFor(job.deviceBefore())) {
    handovers_.push_back({waiting, job.startPort()});
    return JobEnd::HandedOver;
  }
  if (done_.count(job.deviceBefore().Imei)) return JobEnd::Skipped;
  if (probe) return JobEnd::Released;
  return JobEnd::Ok;
}

void Station::JobEnded(Job& job) {
  const JobEnd end = job.end();
  for (auto& [path, state] : ports_) {
    if (state.owner != &job) continue;
    state.owner = nullptr;
    if (end == JobEnd::HandedOver) continue;  // HandOverPorts gives it to the waiting job
    if (end == JobEnd::Released) {
      state.probed = true;
      if (!interrupted_) waiting_.push_back(path);
      continue;
    }
    state.handled = true;
  }
  if (Counted(end)) {
    if (end == JobEnd::Ok) {
      ++counts_.ok;
      done_.insert(job.deviceBefore().Imei);
    } else if (end == JobEnd::Interrupted) {
      ++counts_.interrupted;
    } else {
      ++counts_.failed;
    }
  }
  const auto it = std::find_if(running_.begin(), running_.end(),
                               [&job](const auto& p) { return p.get() == &job; });
  if (it != running_.end()) {
    ended_.push_back(std::move(*it));
    running_.erase(it);
  }
  Kick();
}

void Station::CheckEnd() {
  if (ending_ || !running_.empty()) return;
  const bool countReached =
      settings_.count > 0 && counts_.ok + counts_.failed + counts_.interrupted >= settings_.count;
  if (!interrupted_ && !countReached) return;
  ending_ = true;
  poll_.stop();
  for (StationObserver* o : observers_) o->StationEnded(counts_, interrupted_);
  if (onEnded) onEnded();
}

}  // namespace wux::service
