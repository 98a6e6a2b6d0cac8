// The station: a fleet serviced at once, hands off.
//
// The station watches the port list (it looks every pollMs, and at once when its port monitor
// says that ports came or went) and starts a job on every port that appears; each job runs
// the station's plan on its own engine and its own port, all in this one process, sharing the
// event loop and nothing else. A device that comes back after its firmware upload goes to the
// job that waits for its identity words and IMEI, on whatever port and in whatever order ports
// appear: a port that appears gets a job of its own, and when the device there identifies as
// one that a job waits for, the port is handed to that job. The station prints nothing: its
// observers show what happens.
#pragma once

#include <QObject>
#include <QTimer>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "serial/port_monitor.hpp"
#include "service/job.hpp"

namespace wux::service {

struct StationSettings {
  Plan plan;
  std::vector<std::string> portGlobs;  // empty: the default set
  int count = 0;                       // end after this many jobs (0: never)
  int jobs = 0;                        // at most this many jobs at a time (0: no limit)
  JobTiming timing;
  int pollMs = 250;  // the port list is looked at this often
  // Word of ports coming and going, on which the port list is looked at at once (the look every
  // pollMs goes on beside it). Empty: the system's (udev's, where it runs).
  std::function<std::unique_ptr<serial::PortMonitor>()> portMonitor;
  // Given to every job: a reason to leave its firmware upload out (see Job::skipFlash).
  std::function<FlashAdvice(const JobView&)> skipFlash;
};

// Jobs that ended, by how.
struct StationCounts {
  int ok = 0;
  int failed = 0;  // refused devices among them
  int interrupted = 0;
};

class StationObserver : public JobObserver {
 public:
  // The station has started and watches what these globs match (empty: the default set).
  virtual void Watching(const std::vector<std::string>& globs) { (void)globs; }
  // The station was asked to stop; the running jobs end now.
  virtual void Stopping() {}
  virtual void StationEnded(const StationCounts& counts, bool interrupted) {
    (void)counts;
    (void)interrupted;
  }
};

class Station : public QObject {
  Q_OBJECT
 public:
  explicit Station(StationSettings settings);
  ~Station() override;

  void addObserver(StationObserver* observer) { observers_.push_back(observer); }
  const StationSettings& settings() const { return settings_; }

  // Starts watching. The station ends by itself when `count` jobs have ended, or after Stop()
  // once the running jobs have ended; onEnded is called then.
  void Start();
  // Ends the running jobs now (port closed, what each device may hold recorded) and starts no
  // more.
  void Stop();
  bool ended() const { return ending_; }
  bool stopped() const { return interrupted_; }
  const StationCounts& counts() const { return counts_; }
  std::function<void()> onEnded;

  // A port whose job ended is left alone until it goes away and comes back. TryAgain() starts
  // a new job on it at the next look, as if it had come back; false (and nothing done) when the
  // station has ended or was stopped, the port is not there, or a job runs on it. MayTryAgain()
  // tells whether TryAgain() would start one.
  bool MayTryAgain(const std::string& port) const;
  bool TryAgain(const std::string& port);

  // The jobs running now, in the order they started.
  std::vector<const Job*> RunningJobs() const;

 private:
  struct PortState {
    std::string target;
    Job* owner = nullptr;   // the job on it, if any
    bool handled = false;   // a job has ended here: left alone until the port goes away
    bool probed = false;    // looked at while no job could start; its device is nobody's
    std::set<int> triedBy;  // returning jobs that tried it since it appeared
  };
  struct Handover {
    Job* to;
    std::string port;
  };

  void Tick();
  void Scan();
  void HandOverPorts();
  void OfferOwnPorts();
  void StartPending();
  Job* StartJob(const std::string& path, bool probe);
  bool MayStartMore() const;
  // Whether `job` is one of the jobs running now (a pointer kept across events may be stale).
  bool Running(const Job* job) const;
  bool AnyWaiting() const;
  Job* WaitingFor(const DeviceInfo& device) const;
  JobEnd Identified(Job& job, bool probe);
  void JobEnded(Job& job);
  void CheckEnd();
  void Kick();

  StationSettings settings_;
  std::vector<StationObserver*> observers_;
  QTimer poll_;
  QTimer kick_;
  std::unique_ptr<serial::PortMonitor> monitor_;
  std::map<std::string, PortState> ports_;
  std::deque<std::string> waiting_;  // ports that wait for a job, in the order they appeared
  std::vector<Handover> handovers_;  // ports whose device a returning job waits for
  std::vector<std::unique_ptr<Job>> running_;
  std::vector<std::unique_ptr<Job>> ended_;  // deleted when no handler runs
  std::set<std::int64_t> done_;
  StationCounts counts_;
  int nextId_ = 1;
  bool interrupted_ = false;
  bool ending_ = false;
  int depth_ = 0;  // job handlers on the stack
};

}  // namespace wux::service
