// The station: a fleet serviced at once, hands off.
//
// The station watches the port list (it looks every pollMs, and at once when its port monitor
// says that ports came or went) and starts a job on every port that appears; each job runs
// the station's plan on its own engine and its own port, on a thread of its own (see
// JobThread). The station, its router and its observers stay on the station's thread and hear
// the jobs queued. A device that comes back after its firmware upload goes to the
// job that waits for its identity words and IMEI, on whatever port and in whatever order ports
// appear: a port that appears gets a job of its own, and when the device there identifies as
// one that a job waits for, the port is handed to that job. The station prints nothing: its
// observers show what happens.
#pragma once

#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "serial/port_monitor.hpp"
#include "service/job.hpp"
#include "service/job_thread.hpp"
#include "service/port_router.hpp"

namespace wux::service {

struct StationSettings {
  Plan plan;
  std::vector<std::string> portGlobs;  // empty: the default set
  int count = 0;                       // end after this many devices (0: never)
  int jobs = 0;                        // at most this many jobs at a time (0: no limit)
  std::set<std::int64_t> order;        // end once each of these IMEIs is done ok (empty: never)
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
  // Interrupts what still runs and waits (bounded) for the jobs' threads.
  ~Station() override;

  void addObserver(StationObserver* observer) { observers_.push_back(observer); }
  const StationSettings& settings() const { return settings_; }

  // Starts watching. The station ends by itself when `count` devices are done with, or after
  // Stop() once the running jobs have ended; onEnded is called then.
  void Start();
  // Ends the running jobs now (port closed, what each device may hold recorded) and starts no
  // more.
  void Stop();
  bool ended() const { return ending_; }
  bool stopped() const { return interrupted_; }
  // Devices done with, by how their last job ended (a device serviced on its return after a
  // failure counts once, ok).
  const StationCounts& counts() const { return counts_; }
  std::function<void()> onEnded;

  // A port whose job ended is left alone until it goes away and comes back. TryAgain() starts
  // a new job on it at the next look, as if it had come back; false (and nothing done) when the
  // station has ended or was stopped, the port is not there, or a job runs on it. MayTryAgain()
  // tells whether TryAgain() would start one.
  bool MayTryAgain(const std::string& port) const;
  bool TryAgain(const std::string& port);

  // How the router holds a port now. For tests and the operator's questions.
  PortRouter::PortState StateOf(const std::string& port) const { return router_.StateOf(port); }

  // Makes a job's Job (on the job's thread); a plain Job when empty. For tests.
  std::function<std::unique_ptr<Job>(Plan, std::string, int)> makeJob;

 private:
  void Tick();
  void Carry(const std::vector<PortRouter::Action>& actions);
  void StartJob(int id, const std::string& path);
  JobThread* Find(int id) const;
  void JobFinished(const JobView& job);
  void CheckEnd();
  void Kick();

  StationSettings settings_;
  std::vector<StationObserver*> observers_;
  PortRouter router_;
  QTimer poll_;
  QTimer kick_;
  std::unique_ptr<serial::PortMonitor> monitor_;
  std::vector<std::unique_ptr<JobThread>> running_;
  std::vector<std::unique_ptr<JobThread>> ended_;  // until their threads have stopped
  StationCounts counts_;
  bool interrupted_ = false;
  bool ending_ = false;
};

}  // namespace wux::service
