// wuxctl station: a fleet serviced at once, hands off.
//
// The station watches the port list and starts a job on every port that appears. Each job runs
// on its own engine and its own port in this one process; the jobs share the event loop and
// nothing else. A job opens the port, waits for the identification, reads the settings, saves a
// backup, uploads the firmware and finds the device again, writes the rows given and reads them
// back to verify, each step as the options ask. It decides by the engine's outcomes, as the
// single-port jobs do.
#pragma once

#include <QObject>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "cli/live_lines.hpp"
#include "host/headless_platform.hpp"
#include "serial/port_watch.hpp"
#include "service/journal.hpp"

namespace wux::cli {

class Station;

// The station's backup: the file `wuxctl backup DIR` writes, in `dir`, named
// <IMEI>-<UTC time>.json.
std::string BackupToFolder(const std::string& dir, const DeviceInfo& device,
                           const SectorImage& sector, std::string* error);

// How a station job ended.
enum class JobEnd {
  Ok,           // every step done
  Failed,       // a step failed: the reason says which and why
  Interrupted,  // Ctrl-C: the reason says what the device may hold
  NoDevice,     // nothing identified on the port: not a device's job
  Skipped,      // the device was serviced earlier in this run
};

// The station's timing rules in one place.
struct StationTiming {
  int identifyMs = 5000;  // a port where nothing identifies within this is "no device"
  int returnMs = 30000;   // a flashed device must be back within this
  int pollMs = 250;       // the port list is looked at this often
  int retryOpenMs = 250;  // a returning device's port is tried this often
};

class StationJob : public wux::HeadlessPlatform {
 public:
  StationJob(Station& station, int id, const Options& options, std::string port);
  ~StationJob() override;

  int id() const { return id_; }
  const std::string& startPort() const { return port_; }   // where the job started
  const std::string& current() const { return current_; }  // the port it uses now
  bool finished() const { return finished_; }
  std::int64_t imei() const { return imei_; }  // -1 until identified
  JobEnd end() const { return end_; }
  const std::string& reason() const { return reason_; }
  double seconds() const;
  // The device's IMEI and version for the result line ("-" while unknown).
  std::string ImeiText() const;
  std::string VersionText() const;
  // The live line: port, IMEI, step, a progress bar during uploads.
  std::string LiveText() const;
  const JournalEntry& entry() const { return entry_; }

  void Start();
  // Ctrl-C: ends the job now, the port closed, with what the device may hold.
  void Interrupt();
  // True while the job waits for its flashed device to come back and tries no port.
  bool WantsPort() const;
  // A port that appeared while the job waits for its device: tried once.
  void Offer(const std::string& port);

  // Platform: the window parts.
  bool PortSelect() override;
  void Log(std::string_view) override {}
  void SetProgressMax(unsigned max) override;
  void SetProgress(unsigned position) override;
  void ShowMessage(std::string_view caption, std::string_view text, BoxIcon icon) override;
  void Report(const Event& event) override;

 protected:
  void RunHandler(const std::function<void()>& handler) override;
  void OnPortLost(const QString& reason) override;
  void OnClockTick(Clock clock) override;

 private:
  enum class Stage {
    Idle,
    Identifying,   // the first open: waiting for the identification
    Reading,       // the first read-back
    Flashing,      // the firmware upload, until the port has closed after it
    Returning,     // the flashed device is away: its port is tried, new ports are offered
    Rejoining,     // a port is open for the returning device: waiting for its identification
    ReadingAgain,  // the read-back after the device came back
    Writing,       // the settings upload
    Verifying,     // the read-back that checks what the device kept
    Done,
  };

  void Later(std::function<void()> step);
  void Step(const std::string& name, const std::string& line);
  void RecordIdentity();
  void AfterIdentified();
  void AfterRead();
  void WriteOrFinish();
  void AfterWritten();
  void AfterVerified();
  void AfterPortClosed();
  void BeginReturn();
  void TryPort(const std::string& port, bool offered);
  void GiveBackPort();
  void AfterRejoined();
  void StartTransfer(TransferKind kind, void (Engine::*start)());
  void Fail(const std::string& why);
  void Finish(JobEnd end, const std::string& reason);
  void CloseByToggle();
  std::string Version();
  std::string StoppedReason(TransferKind kind) const;

  Station& station_;
  int id_;
  const Options& options_;
  std::string port_;
  std::string current_;
  std::chrono::steady_clock::time_point started_{};
  std::chrono::steady_clock::time_point ended_{};
  Stage stage_ = Stage::Idle;
  SectorImage sent_{};
  TransferKind startedKind_ = TransferKind::None;
  bool firmwareDone_ = false;
  bool closeAsked_ = false;
  bool finished_ = false;
  bool offered_ = false;  // the port tried now was offered by the station
  JobEnd end_ = JobEnd::Failed;
  std::string reason_;
  std::string lastBox_;  // the last box's text, for the reason of a failure
  std::string lostWhy_;  // why the port went away, when it did
  std::uint32_t ids_[3] = {0, 0, 0};
  std::int64_t imei_ = -1;
  unsigned progressMax_ = 0;
  unsigned progress_ = 0;
  int handlersRunning_ = 0;
  QTimer identTimer_;
  QTimer deadlineTimer_;
  QTimer returnTimer_;  // the 30 s for the flashed device to come back
  QTimer retryTimer_;   // tries the job's own port again while the device is away
  JournalEntry entry_;
};

class Station : public QObject {
  Q_OBJECT
 public:
  // `live`: draw live lines on `out` (a terminal of `width` columns).
  Station(Options options, std::FILE* out, bool live, int width);
  ~Station() override;

  void setTiming(const StationTiming& timing) { timing_ = timing; }
  const StationTiming& timing() const { return timing_; }

  // Runs until --count jobs have finished, or Ctrl-C (readability of `interruptFd`) and the
  // running jobs have ended. Returns the exit status.
  int Run(int interruptFd);
  void Interrupt();

  // --- for the jobs ---
  bool AlreadyDone(std::int64_t imei) const { return done_.count(imei) != 0; }
  void JobChanged(StationJob& job);
  void StepDone(StationJob& job, const std::string& line);
  void JobEnded(StationJob& job);
  // A port offered to a returning job held another device (or none): start a job there.
  void GiveBack(StationJob& job, const std::string& port);
  // The returning job's device is back on `port`: the port is the job's.
  void Claim(StationJob& job, const std::string& port);
  bool WriteBackup(const DeviceInfo& device, const SectorImage& sector, std::string* file,
                   std::string* error);
  void EnterHandler() { ++depth_; }
  void LeaveHandler() { --depth_; }
  // The usage error found before the start, if any (an unwritable journal, a missing folder).
  const std::string& setupError() const { return setupError_; }

 private:
  struct PortState {
    std::string target;
    StationJob* owner = nullptr;  // the job on it, if any
    bool handled = false;         // a job has ended here: left alone until the port goes away
  };

  void Tick();
  void Scan();
  void StartPending();
  bool MayStartMore() const;
  void CheckEnd();
  void Collect();

  Options options_;
  LiveLines lines_;
  StationTiming timing_;
  Journal journal_;
  std::string setupError_;
  QTimer poll_;
  QTimer kick_;
  std::map<std::string, PortState> ports_;
  std::deque<std::string> waiting_;  // ports that wait for a job, in the order they appeared
  std::vector<std::unique_ptr<StationJob>> running_;
  std::vector<std::unique_ptr<StationJob>> ended_;  // deleted when no handler runs
  std::set<std::int64_t> done_;
  int nextId_ = 1;
  int counted_ = 0;  // jobs finished ok, failed or interrupted
  bool anyFailed_ = false;
  bool interrupted_ = false;
  bool ending_ = false;
  int depth_ = 0;  // job handlers on the stack
  std::function<void(int)> exit_;
};

// `wuxctl station`: runs the station on the current QCoreApplication.
int RunStation(const Options& options, std::FILE* out, std::FILE* err, int interruptFd);

}  // namespace wux::cli
