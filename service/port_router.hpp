// The station's port router: which port is whose, and where a flashed device that comes back
// goes.
//
// The router holds the station's whole picture of its ports and jobs, and decides; it does
// nothing itself. It hears what the port list shows (PortsNow) and what each job tells (it
// identified a device, it waits for its flashed device, it tried a port and let go of it, it
// found its device again, it ended), and answers with actions for the station to carry out:
// start a job on a port (or only look at who is there), offer a port to a job that waits for
// its device. It keeps no time and runs no thread, so a test drives it case by case.
//
// A port is in one of these states:
//   waiting    it appeared (or came free) and waits for a job, in the order ports appeared;
//   owned      a job runs on it, or a returning job tries it;
//   handed     its device is a returning job's: the port waits to be offered to that job;
//   handled    a job ended on it: it is left alone until it goes away and comes back;
//   probed     it was looked at while no job could start: its device is nobody's, and it
//              waits until a job may start or another flashed device is waited for.
// A port that goes away is forgotten; one that comes back (or whose link now leads to another
// line) is a new port.
//
// Every job that starts ends once, and what it came to is counted by device: a device that
// ends ok after an earlier failure in the run (it was serviced on its return) counts once, ok.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace wux::service {

// Who a device is: its identity words and IMEI, as it identified.
struct DeviceKey {
  std::uint32_t word1 = 0;
  std::uint32_t word2 = 0;
  std::uint32_t word3 = 0;
  std::int64_t imei = 0;
  bool operator==(const DeviceKey&) const = default;
};

// What becomes of a job whose device has identified: the station's decision.
enum class Admission {
  GoOn,      // the device is the job's: the plan goes on
  Skip,      // the device was serviced earlier in the run
  HandOver,  // the device is a returning job's: the port goes to that job
  Release,   // the port was only looked at: it waits for a job to come
  Stop,      // the station is going: the job ends as interrupted
};

// How a job ended, as the router counts it.
enum class RoutedEnd {
  Ok,
  Failed,       // a step failed, or the device was refused
  Interrupted,  // stopped from outside
  NoDevice,     // nothing identified, or the port would not open: no device's job
  Skipped,      // the device was serviced earlier in the run
  HandedOver,   // its device is a returning job's
  Released,     // only looked at: the port waits for a job to come
};

struct RouterCounts {
  int ok = 0;
  int failed = 0;
  int interrupted = 0;
  int Total() const { return ok + failed + interrupted; }
};

// A port as the port list shows it: its path, and the line it leads to (a link's target).
struct ListedPort {
  std::string path;
  std::string target;
};

class PortRouter {
 public:
  struct Settings {
    int count = 0;  // end after this many devices (0: never)
    int jobs = 0;   // at most this many jobs at a time (0: no limit)
  };
  struct Action {
    enum class Kind {
      Start,  // start job `job` on `port`
      Probe,  // start job `job` on `port` only to look who is there
      Offer,  // offer `port` to job `job`, which waits for its flashed device
    };
    Kind kind;
    int job;
    std::string port;
    bool operator==(const Action&) const = default;
  };
  enum class PortState { Waiting, Owned, Handed, Handled, Probed, Gone };

  explicit PortRouter(Settings settings) : settings_(settings) {}

  // --- what the station sees ---
  // The port list as it is now.
  void PortsNow(const std::vector<ListedPort>& ports);
  // What to do now: ports handed to the jobs that wait for them, returning jobs' own ports
  // offered again, jobs started on waiting ports. Call after every event.
  std::vector<Action> Route();

  // The IMEIs of an order: once every one of them is serviced ok in the run (and nothing runs),
  // the station ends, and no job starts after. Empty: no order.
  void SetOrder(std::set<std::int64_t> imeis) { order_ = std::move(imeis); }

  // --- what the jobs tell ---
  // The job's device identified: whether the job goes on, is a device serviced earlier, belongs
  // to a returning job (its port is then offered to that job once this one has ended), or was
  // only a look.
  Admission Identified(int job, const DeviceKey& device);
  // The job uploaded its firmware and waits for its device, which it holds no port for now.
  void AwaitingReturn(int job);
  // The job let go of a port it tried for its device. `nobodys`: the port is not the job's
  // (another device is there, or it was offered): it waits for a job again. A job's own port
  // where nothing spoke stays the job's, to be tried again.
  void LetGo(int job, const std::string& port, bool nobodys);
  // The job found its device again on `port`.
  void FoundAgain(int job, const std::string& port);
  // The job ended.
  void Ended(int job, RoutedEnd end);

  // --- what the operator asks ---
  // The station is stopped: no more jobs start, nothing more is offered.
  void Stop();
  // A port whose job ended gets a new job, as if it had come back; false (nothing done) when
  // the router was stopped, the port is not there, or a job runs on it.
  bool MayTryAgain(const std::string& port) const;
  bool TryAgain(const std::string& port);

  // --- how it stands ---
  PortState StateOf(const std::string& port) const;
  const RouterCounts& counts() const { return counts_; }
  int running() const { return static_cast<int>(jobs_.size()); }
  // The id the next job started gets.
  int nextId() const { return nextId_; }
  bool stopped() const { return stopped_; }
  // Nothing runs, and the router was stopped, the count is reached or every device of the order
  // is done: the station ends.
  bool Done() const;

 private:
  enum class JobState {
    Opening,   // started: its device has not identified yet
    Running,   // its device is the job's
    Awaiting,  // waits for its flashed device, tries no port
    Trying,    // waits for its flashed device, tries `holds`
  };
  struct RJob {
    std::string startPort;
    std::string holds;  // the port it holds now; empty while it waits
    bool probe = false;
    std::optional<DeviceKey> device;
    JobState state = JobState::Opening;
  };
  struct Port {
    std::string target;
    int owner = 0;               // the job on it, 0: none
    int handedTo = 0;            // the returning job its device belongs to, 0: none
    bool handled = false;        // a job ended here
    bool probed = false;         // looked at while no job could start
    std::set<int> triedBy;       // returning jobs that tried it since it appeared
    int looksWithoutDevice = 0;  // jobs that found no device here while one was awaited
  };

  bool MayStartMore() const;
  bool OrderDone() const;
  bool AnyWaiting() const;
  bool AnyWaitingBesides(int job) const;
  // How often a port where no device was found is looked at again while a flashed device is
  // awaited.
  static constexpr int kLooks = 3;
  bool Waits(const RJob& job) const;
  int WaitingFor(const DeviceKey& device) const;
  void Offer(int job, const std::string& port, std::vector<Action>& actions);
  void Free(const std::string& port, bool front);

  Settings settings_;
  std::map<std::string, Port> ports_;
  std::deque<std::string> waiting_;  // ports that wait for a job, in the order they appeared
  std::map<int, RJob> jobs_;         // the jobs running
  // What each device came to, by IMEI (a job interrupted before its device identified counts
  // under its own negative id); the counts follow it.
  std::map<std::int64_t, RoutedEnd> byDevice_;
  void Recount();
  std::set<std::int64_t> done_;  // devices serviced ok in this run
  std::set<std::int64_t> order_;
  RouterCounts counts_;
  int nextId_ = 1;
  bool stopped_ = false;
};

}  // namespace wux::service
