// The station's scheduler: the router's actions carried out, and the jobs' threads kept.
#include "service/station.hpp"

#include <algorithm>

#include "serial/port_watch.hpp"
#include "service/job_end.hpp"

namespace wux::service {

Station::Station(StationSettings settings)
    : settings_(std::move(settings)), router_({settings_.count, settings_.jobs}) {
  router_.SetOrder(settings_.order);
  connect(&poll_, &QTimer::timeout, this, [this] { Tick(); });
  kick_.setSingleShot(true);
  connect(&kick_, &QTimer::timeout, this, [this] { Tick(); });
}

Station::~Station() {
  poll_.stop();
  kick_.stop();
  // Each job's thread is told to end its job and is waited for.
  running_.clear();
  ended_.clear();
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
  router_.Stop();
  for (StationObserver* o : observers_) o->Stopping();
  for (const auto& job : running_) job->Interrupt();
  CheckEnd();
}

bool Station::MayTryAgain(const std::string& port) const {
  return !interrupted_ && !ending_ && router_.MayTryAgain(port);
}

bool Station::TryAgain(const std::string& port) {
  if (!MayTryAgain(port) || !router_.TryAgain(port)) return false;
  Kick();
  return true;
}

void Station::Kick() {
  if (!kick_.isActive()) kick_.start(0);
}

void Station::Tick() {
  if (ending_) return;
  if (!interrupted_) {
    std::vector<ListedPort> listed;
    for (const serial::WatchedPort& p : serial::ListWatchedPorts(settings_.portGlobs)) {
      listed.push_back({p.path, p.target});
    }
    router_.PortsNow(listed);
    Carry(router_.Route());
  }
  CheckEnd();
}

void Station::Carry(const std::vector<PortRouter::Action>& actions) {
  for (const PortRouter::Action& action : actions) {
    switch (action.kind) {
      case PortRouter::Action::Kind::Start:
      case PortRouter::Action::Kind::Probe:
        StartJob(action.job, action.port);
        break;
      case PortRouter::Action::Kind::Offer:
        if (JobThread* job = Find(action.job)) job->Offer(action.port);
        break;
    }
  }
}

JobThread* Station::Find(int id) const {
  for (const auto& job : running_) {
    if (job->id() == id) return job.get();
  }
  return nullptr;
}

void Station::StartJob(int id, const std::string& path) {
  JobThread::Setup setup;
  setup.plan = settings_.plan;
  setup.port = path;
  setup.id = id;
  setup.timing = settings_.timing;
  setup.skipFlash = settings_.skipFlash;
  setup.make = makeJob;
  for (StationObserver* o : observers_) setup.observers.push_back(o);
  setup.hooks.identified = [this, id](const JobView& job) {
    return router_.Identified(id, KeyOf(job.deviceBefore()));
  };
  setup.hooks.awaitingReturn = [this, id](const JobView&) {
    router_.AwaitingReturn(id);
    Kick();
  };
  setup.hooks.letGo = [this, id](const JobView&, const std::string& port, bool nobodys) {
    router_.LetGo(id, port, nobodys);
    if (nobodys) Kick();
  };
  setup.hooks.foundAgain = [this, id](const JobView&, const std::string& port) {
    router_.FoundAgain(id, port);
  };
  setup.hooks.finished = [this](const JobView& job) { JobFinished(job); };
  setup.hooks.stopped = [this, id] {
    // Not from inside the thread's own signal: deleted from the loop.
    QMetaObject::invokeMethod(
        this,
        [this, id] {
          ended_.erase(std::remove_if(ended_.begin(), ended_.end(),
                                      [id](const auto& p) { return p->id() == id; }),
                       ended_.end());
        },
        Qt::QueuedConnection);
  };
  running_.push_back(std::make_unique<JobThread>(std::move(setup)));
  running_.back()->Start();
}

void Station::JobFinished(const JobView& job) {
  router_.Ended(job.id(), StationEndOf(job.end()));
  const RouterCounts& c = router_.counts();
  counts_.ok = c.ok;
  counts_.failed = c.failed;
  counts_.interrupted = c.interrupted;
  // Kept until its thread has stopped (at the latest with the station).
  const auto it = std::find_if(running_.begin(), running_.end(),
                               [&job](const auto& p) { return p->id() == job.id(); });
  if (it != running_.end()) {
    ended_.push_back(std::move(*it));
    running_.erase(it);
  }
  Kick();
}

void Station::CheckEnd() {
  if (ending_ || !running_.empty()) return;
  if (!interrupted_ && !router_.Done()) return;
  ending_ = true;
  poll_.stop();
  for (StationObserver* o : observers_) o->StationEnded(counts_, interrupted_);
  if (onEnded) onEnded();
}

}  // namespace wux::service
