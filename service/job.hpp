// One job against one device: a plan of steps carried out on an engine of its own, and told to
// observers as it happens.
//
// A job opens its port with the connect toggle's handler, waits for the device's identification
// and its settings read-back, then goes through the plan's steps in order (back up, flash, find
// the device again, write, restore, verify, compare). It decides every next step from the
// outcomes the engine reports, never from the log, which is for the operator. Every front end
// runs its work as a plan: each `wuxctl` command, each station job, the windows' jobs.
#pragma once

#include <QTimer>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "devicedata/firmware.hpp"
#include "devicedata/sector_diff.hpp"
#include "devicedata/settings_image.hpp"
#include "host/headless_platform.hpp"
#include "serial/port_access.hpp"
#include "service/backup.hpp"
#include "service/port_router.hpp"
#include "service/transfer_stop.hpp"
#include "service/values_list.hpp"

namespace wux::service {

enum class Step {
  Identify,   // the device announces itself on the opened port
  Read,       // its settings sector is read (the engine starts it on identification)
  Backup,     // the sector read is saved to a backup file
  Flash,      // the firmware image for its major version is uploaded
  FindAgain,  // the flashed device is found again, on its port or another one
  Write,      // the rows are written into the network table and the sector uploaded
  Restore,    // a backup's sector (or its three networks) is uploaded
  Verify,     // the sector is read back and compared with what was sent
  Compare,    // the sector read is compared with a backup
};

// "identify", "read", "backup", "flash", "reconnect", "write", "restore", "verify", "compare":
// the names the journal and the records use.
const char* StepName(Step step);

// What kind of work a plan is: one command's, or a station's job.
enum class PlanKind { Read, Write, Flash, Backup, Restore, Verify, Station };

// "read", "write", "flash", "backup", "restore", "verify", "station": the command's name, as the
// records and the messages ("write took 1.2 s") say it.
const char* PlanKindName(PlanKind kind);

// What a job is asked to do.
struct Plan {
  PlanKind kind = PlanKind::Read;
  std::vector<Step> steps;  // in order; Identify and Read come first

  // Backup: the file to write, or the folder to write a new file into.
  std::string backupPath;
  bool backupIntoFolder = false;
  // Write: a row's fields as given; nullopt keeps what the device holds.
  std::array<std::optional<std::string>, 3> ssid;
  std::array<std::optional<std::string>, 3> password;
  // Restore and Compare: the checked backup, and its file's name for messages.
  std::optional<Backup> backup;
  std::string backupName;
  bool networksOnly = false;  // Restore: only the backup's three networks, to any device
  // Station: each device's rows from a values list, by its IMEI, in place of the rows above. A
  // device the list does not name is refused, or gets the rows above when unlistedGetsPlanRows.
  std::shared_ptr<const ValuesList> values;
  bool unlistedGetsPlanRows = false;

  bool Has(Step step) const;
  bool HasRows() const;
};

// The plans of the single-device jobs.
Plan ReadPlan();
Plan FlashPlan();
Plan BackupPlan(std::string path, bool intoFolder);
Plan WritePlan(const std::array<std::optional<std::string>, 3>& ssid,
               const std::array<std::optional<std::string>, 3>& password, bool verify);
Plan RestorePlan(Backup backup, std::string name, bool networksOnly, bool verify);
Plan VerifyPlan(Backup backup, std::string name);
// A station's job: identify and read, then back up into `backupDir` when it is given, flash and
// find the device again when `flash`, and write and verify the rows when any is given.
Plan StationPlan(const std::string& backupDir, bool flash,
                 const std::array<std::optional<std::string>, 3>& ssid,
                 const std::array<std::optional<std::string>, 3>& password);
// Gives a station's plan a values list: every device gets its own rows (the plan writes and
// verifies them even when it names no rows itself).
void UseValuesList(Plan& plan, std::shared_ptr<const ValuesList> list, bool unlistedGetsPlanRows);

// What to try when `port` would not open, from what the system says of it: there is no such
// port; the user may not use it (with its real owner, group and mode, and the group to join
// only when that group may read and write it); or another program holds it (with the pids
// found). Each points to 'wuxctl doctor'.
std::string OpenFailureHint(const std::string& port,
                            const serial::Facts& facts = serial::Facts::Real());

// What the records say of a firmware upload about to start.
struct FlashAdvice {
  std::optional<std::string> skip;  // a reason to leave the upload out (the device holds it)
  // Why the upload goes ahead, when that is worth a line (a record that does not count, records
  // that could not be asked): told once, as a notice.
  std::string note;
};

// How a job ended.
enum class JobEnd {
  Ok,               // every step done
  Failed,           // a step failed: the reason says which and why
  Refused,          // the device was refused (its identification or its version)
  Interrupted,      // stopped from outside (Ctrl-C, Stop): the reason says what the device holds
  NoDevice,         // nothing identified on the port: not a device's job
  PortUnavailable,  // the port would not open: not a device's job
  Skipped,          // the device was serviced earlier in the run
  HandedOver,       // the device on the port is another job's returning device: not a job
  Released,         // the port was only looked at, and is left for a job to come
};

// Who a device is, as the router tells devices apart: its identity words and IMEI.
inline DeviceKey KeyOf(const DeviceInfo& device) {
  return {device.IdWord1, device.IdWord2, device.IdWord3, device.Imei};
}

// What a job that ended came to for its device: the one mapping from a JobEnd that the records,
// the journal and the station's counts start from. Nothing (nullopt) for an end that was no
// device's job: no device, a port that would not open, a device serviced earlier, a port handed
// over or only looked at.
enum class DeviceOutcome { Ok, Failed, Refused, Interrupted };
std::optional<DeviceOutcome> DeviceOutcomeOf(JobEnd end);

// A job's timing rules.
struct JobTiming {
  int identifyMs = 5000;  // the device must identify within this after the port opened
  int returnMs = 30000;   // a flashed device must be back within this
};

class Job;

// What a job is and has come to: what its observers read. A job is its own view while it runs
// on the observers' thread; a job on a thread of its own hands them copies, each as it stood
// when the event happened.
class JobView {
 public:
  JobView(Plan plan, std::string port, int id);

  int id() const { return id_; }
  const Plan& plan() const { return *plan_; }
  const std::string& startPort() const { return startPort_; }  // where the job started
  const std::string& portName() const { return current_; }     // the port it uses now
  const std::string& portAfter() const { return portAfter_; }  // where the device came back
  bool finished() const { return state_.phase == Phase::Done; }
  // The port opened (at the device's rate): a job ran on a device, or could have.
  bool portOpened() const { return portOpened_; }
  bool identified() const { return identified_; }
  JobEnd end() const { return state_.end; }
  // Why the job did not end Ok: what failed, where, and what to try; for an interruption, what
  // the device may now hold.
  const std::string& reason() const { return reason_; }
  // Lines that belong under the reason (every place where two sectors differ).
  const std::vector<std::string>& details() const { return details_; }
  // What to try, when it is not part of the reason already.
  const std::string& hint() const { return hint_; }
  // The reason, its details and the hint on one line.
  std::string FullReason() const;
  // What the device may now hold, when the job changed or may have changed it.
  std::optional<DeviceHolds> holds() const { return holds_; }
  std::string deviceHolds() const { return holds_ ? DeviceHoldsText(*holds_) : std::string(); }
  const std::vector<Step>& stepsDone() const { return stepsDone_; }
  // The step that was running when the job ended (or runs now); nullopt when it ended Ok.
  std::optional<Step> runningStep() const { return state_.step; }
  std::chrono::system_clock::time_point startTime() const { return startTime_; }
  std::chrono::system_clock::time_point endTime() const { return endTime_; }
  double seconds() const;
  // The device as it identified first (Identified: identity words, IMEI, label, version).
  const DeviceInfo& deviceBefore() const { return before_; }
  // Its version after a firmware upload, once read again.
  std::optional<std::array<std::uint8_t, 4>> versionAfter() const { return versionAfter_; }
  // The sector as read first, and as sent (Write, Restore), when they are known.
  const SectorImage* sectorBefore() const { return sectorBefore_.get(); }
  const SectorImage* sectorSent() const { return sectorSent_.get(); }
  // The firmware upload completed.
  bool firmwareUploaded() const { return firmwareDone_; }
  // The firmware image uploaded, when the Flash step started.
  const FirmwareImage* firmwareImage() const { return firmwareImage_; }
  const std::string& backupFile() const { return backupFile_; }
  // The line of the plan's values list that gave the device its rows; 0 when none did.
  int valuesLine() const { return valuesLine_; }
  // The rows the last read-back loaded (the first three networks).
  const NetworkRows& rows() const { return rowsLoaded_; }
  // The current transfer's progress, in blocks.
  unsigned progress() const { return progress_; }
  unsigned progressMax() const { return progressMax_; }
  // "reading the settings", "uploading the firmware": what the job does now, for messages.
  std::string Doing() const;

  bool AwaitingReturn() const;
  // True from the firmware upload's end until the device is found again: it waits for the
  // device that deviceBefore() names, whether or not it is trying a port now.
  bool WaitsForDevice() const;

 protected:
  // Where the job is between the steps of its plan.
  enum class Phase {
    Idle,
    Opening,    // the first open: waiting for the identification
    Running,    // a step of the plan runs
    Returning,  // the flashed device is away: its port is tried, ports are offered
    Rejoining,  // a port is open for the returning device: waiting for its identification
    Done,
  };

  // Where the job is, with what belongs to it there. The phase changes only through
  // Job::Enter(), which never leaves Done; each part is read only where its comment says.
  struct State {
    Phase phase = Phase::Idle;
    // The step under way: Identify while Opening, FindAgain while Returning and Rejoining. Once
    // Done, the step the job ended in (none when it ended Ok).
    std::optional<Step> step;
    // Opening: the port was opened once more for the identification.
    bool reopened = false;
    // Rejoining: the port tried was offered by the station (else it is the job's own, where
    // nothing has spoken yet).
    bool offered = false;
    // The transfers: the kind the last start began, and that the settings upload of the Write
    // or Restore step completed, or that the Verify step's read-back found other settings.
    TransferKind started = TransferKind::None;
    bool uploadDone = false;
    bool verifyDiffered = false;
    // Done: how the job ended, and whether the observers have heard it (the close that follows
    // the end may still log).
    JobEnd end = JobEnd::Failed;
    bool told = false;
  };

  std::shared_ptr<const Plan> plan_;
  std::string startPort_;
  std::string current_;
  std::string portAfter_;
  int id_;
  State state_;
  std::vector<Step> stepsDone_;
  bool firmwareDone_ = false;  // the firmware upload completed
  bool identified_ = false;    // a device identified on the job's first port
  bool portOpened_ = false;
  std::string reason_;
  std::vector<std::string> details_;
  std::string hint_;
  std::optional<DeviceHolds> holds_;
  DeviceInfo before_;
  std::optional<std::array<std::uint8_t, 4>> versionAfter_;
  // Set once each; shared by the copies.
  std::shared_ptr<const SectorImage> sectorBefore_;
  std::shared_ptr<const SectorImage> sectorSent_;
  const FirmwareImage* firmwareImage_ = nullptr;
  std::string backupFile_;
  int valuesLine_ = 0;
  NetworkRows rowsLoaded_{};
  unsigned progressMax_ = 0;
  unsigned progress_ = 0;
  std::chrono::system_clock::time_point startTime_{};
  std::chrono::system_clock::time_point endTime_{};
  std::chrono::steady_clock::time_point started_{};
  std::chrono::steady_clock::time_point ended_{};
};

// The job's own single-shot timers: the wait for the identification, the overall deadline and
// the wait for a flashed device to come back.
enum class JobTimer { Identify, Deadline, Return };

// What a job tells as it happens. Every call comes from the event loop, never from inside one
// of the engine's handlers, except LogLine, Box and Progress, which may; none may act on the job.
class JobObserver {
 public:
  virtual ~JobObserver() = default;
  virtual void JobStarted(const JobView&) {}
  virtual void StepStarted(const JobView&, Step) {}
  // `line` says what the step came to, in a few words ("settings read", "back on ttyUSB1").
  virtual void StepDone(const JobView&, Step, const std::string& line) { (void)line; }
  // Upload or read-back progress, in blocks.
  virtual void Progress(const JobView&, unsigned position, unsigned max) {
    (void)position;
    (void)max;
  }
  // The engine's log line, for the operator (device text in it is escaped already).
  virtual void LogLine(const JobView&, std::string_view line) { (void)line; }
  // A message box the engine raised: "ERROR #0x04", "Operation not completed!!".
  virtual void Box(const JobView&, std::string_view caption, std::string_view text) {
    (void)caption;
    (void)text;
  }
  // A note or a warning that does not end the job (the port refused a write, a backup of
  // another device, the networks a write frees).
  virtual void Notice(const JobView&, const std::string& text) { (void)text; }
  // The bytes of one write to the port (`sent`) or one read from it, as they went.
  virtual void Traffic(const JobView&, bool sent, std::span<const std::uint8_t> bytes) {
    (void)sent;
    (void)bytes;
  }
  virtual void JobEnded(const JobView&) {}
};

// The platform a job owns: the headless platform with the engine and the serial port, whose
// window parts, outcomes, log and traffic go to the job, and which keeps the job's own timers.
// A host stands in for the port, the clocks or the timers (a virtual clock, a scripted port) by
// deriving from it and handing the job its own: every call of the job's into the port, the
// clocks and the event loop goes through the Platform's functions.
class JobPlatform : public HeadlessPlatform {
 public:
  JobPlatform();
  ~JobPlatform() override;

  // The job that owns this platform (from the job's construction until its destruction).
  Job& job();
  const Job& job() const;

  // Platform: the window parts, the log, and what the engine reports, for the job.
  void ClearEditor() override;
  void LoadEditor(const NetworkRows& rows) override;
  bool PortSelect() override;
  void Log(std::string_view line) override;
  void SetProgressMax(unsigned max) override;
  void SetProgress(unsigned position) override;
  // The port's traffic is told to the job's observers as it goes.
  void PortWrite(std::span<const std::uint8_t> bytes) override;
  std::size_t PortRead(std::span<std::uint8_t> buffer) override;
  void ShowMessage(std::string_view caption, std::string_view text, BoxIcon icon) override;
  void Report(const Event& event) override;

  // Starts (or starts again) one of the job's single-shot timers, and stops it. They run on
  // QTimers; a host that keeps time itself overrides both and calls TimerExpired() when one is
  // due.
  virtual void StartTimer(JobTimer timer, int ms);
  virtual void StopTimer(JobTimer timer);

 protected:
  // What the job does when `timer` runs out.
  void TimerExpired(JobTimer timer);
  // The job's handlers: every event handler runs through the job (it counts them, and an
  // exception that escapes one is the job's failure).
  void RunHandler(const std::function<void()>& handler) override;
  void OnPortLost(const QString& reason) override;
  void OnWriteFailed(const QString& reason) override;
  void OnClockTick(Clock clock) override;

 private:
  friend class Job;
  Job* job_ = nullptr;
  QTimer timers_[3];
};

class Job : public JobView {
 public:
  // A job on `platform`, or on a JobPlatform of its own when none is given.
  Job(Plan plan, std::string port, int id = 0, std::unique_ptr<JobPlatform> platform = nullptr);
  virtual ~Job();
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  JobPlatform& platform() { return *platform_; }
  const JobPlatform& platform() const { return *platform_; }
  Engine& engine() { return platform_->engine(); }
  const Engine& engine() const { return platform_->engine(); }

  void addObserver(JobObserver* observer) { observers_.push_back(observer); }
  void setTiming(const JobTiming& timing) { timing_ = timing; }
  const JobTiming& timing() const { return timing_; }
  // The job's overall deadline; DeadlineMs() of the plan unless set before Start().
  void setDeadline(int ms) { deadlineMs_ = ms; }
  int deadline() const;
  // One of the job's event handlers is on the stack (a yield runs the thread's events): the job
  // must not be deleted now.
  bool InHandler() const { return handlersRunning_ > 0; }
  // Called once the device on the job's first port has identified (also when it is refused for
  // its version), before anything else is done: the station decides whether the job goes on
  // or ends there (Skipped, HandedOver, Released, or Interrupted when the station is going).
  std::function<Admission(Job&)> onIdentified;
  // Asked before the firmware upload: a reason not to upload (the device holds this image
  // already), or nothing to upload. The upload and the steps that find the device again are
  // then left out, and the reason is told as a notice.
  std::function<FlashAdvice(const JobView&)> skipFlash;
  // Called when the flashed device has gone and is waited for: the station offers ports.
  std::function<void(Job&)> onAwaitingReturn;
  // Called when the job has found its device again on `port`.
  std::function<void(Job&, const std::string& port)> onFoundAgain;
  // Called when a port offered to the job held no device, or another one: it is not the job's.
  std::function<void(Job&, const std::string& port)> onPortGivenBack;
  // Called whenever the job lets go of a port it tried for its flashed device; `nobodys` as
  // for onPortGivenBack (else the port is its own, where nothing spoke: tried again later).
  std::function<void(Job&, const std::string& port, bool nobodys)> onLetGo;
  std::function<void(Job&)> onFinished;

  void Start();
  // Stops the job now, the port closed, saying what the device may hold.
  void Interrupt();
  // While the job waits for its flashed device: tries `port` for it. False when the job is not
  // waiting (the port is then not the job's).
  bool Offer(const std::string& port);

 private:
  friend class JobPlatform;

  // What a port said of who is there, for Identification(): the engine's Identified or Refused
  // outcome, told in `when` (the phase the job was in then), or nothing within the wait.
  struct Heard {
    enum Kind { Identified, Refused, Nothing } kind = Nothing;
    Phase when = Phase::Idle;
    std::string why;  // Refused: the engine's reason
    Refusal refusal = Refusal::None;
  };

  // What the platform hands on: the engine's calls, the port's and the clocks' events.
  void EditorLoaded();
  void Log(std::string_view line);
  void SetProgressMax(unsigned max);
  void SetProgress(unsigned position);
  void Traffic(bool sent, std::span<const std::uint8_t> bytes);
  void ShowMessage(std::string_view caption, std::string_view text);
  void Report(const Event& event);
  void RunHandler(const std::function<void()>& handler);
  // The port went away; false when that is nothing of the job's (it has ended).
  bool OnPortLost(const QString& reason);
  void OnWriteFailed(const QString& reason);
  void OnClockTick(Clock clock);
  void TimerExpired(JobTimer timer);

  // The phase changes here, and only here; a job that is Done stays Done.
  void Enter(Phase phase);
  void Later(std::function<void()> step);
  void Begin(Step step);
  void Done(Step step, const std::string& line);
  void Next();
  // The one place that decides what an identification, a refusal or none within the wait means
  // for the job: on its first port the device is admitted (or the station ends the job there),
  // refused, asked for once more by a second open, or there is no device; on a port tried for
  // the flashed device, it is found again or the port is let go of.
  void Identification(const Heard& heard);
  // The device on the job's first port has said who it is: noted, and the station asked.
  // False when the job has ended there (it is not this job's device to service).
  bool Admitted();
  // The admitted device's rows from the plan's values list, or its refusal when the list does
  // not name it. False when the job has ended there.
  bool TakeValues();
  void AfterRead();
  void RunBackup();
  void RunWrite();
  // Says which in-use networks beyond the first three the settings write about to start frees.
  void NoteFreedNetworks();
  void RunRestore();
  void RunCompare();
  void AfterUploaded();
  void AfterVerifyRead();
  void AfterPortClosed();
  void BeginReturn();
  void TryPort(const std::string& port, bool offered);
  // Closes the port tried for the flashed device and waits on. `heard`: another device spoke
  // there (it identified as someone else, or was refused), so the port goes back to the station
  // even when it is the job's own. (The engine marks a device identified only after its
  // handlers have run, and those yield: the mark cannot tell this yet.)
  void LetGoOfPort(bool heard);
  void TellLetGo(const std::string& port);
  void StartTransfer(TransferKind kind, const std::function<void()>& start);
  void CloseByToggle();
  // Ends the job Ok once the port is closed.
  void Complete();
  void Fail(const std::string& why, JobEnd end = JobEnd::Failed);
  void Finish(JobEnd end, const std::string& reason);
  std::string StoppedReason(TransferKind kind, Outcome outcome) const;
  // What the device may hold now, for a job that ends `end` in the step that runs.
  DeviceHolds HoldsNow(JobEnd end) const;
  void Notify(const std::function<void(JobObserver&)>& call);
  // The platform's port, clocks and timers.
  bool PortConnected() { return platform_->PortConnected(); }
  void StartTimer(JobTimer timer, int ms) { platform_->StartTimer(timer, ms); }
  void StopTimer(JobTimer timer) { platform_->StopTimer(timer); }

  std::unique_ptr<JobPlatform> platform_;
  JobTiming timing_;
  int deadlineMs_ = 0;
  std::vector<JobObserver*> observers_;
  int handlersRunning_ = 0;

  std::size_t next_ = 0;  // the plan's next step
  // The connection: the toggle was pressed to close the port (the close may wait for a receive
  // handler to return), and why the port went away, when it did.
  bool closeAsked_ = false;
  std::string lostWhy_;
  std::string lastBox_;                     // the last box's caption and text, for a failure
  std::uint64_t identificationsHeard_ = 0;  // identifications (and refusals) the engine told
};

// The slots beyond the editor's three rows (3 to 9; shown as 4 to 10) whose in-use flag is set
// in `image`: a settings write from the rows frees them.
std::vector<std::size_t> SlotsInUseBeyondRows(const SectorImage& image);

// The version the device reports after the job, when it is known: read again after a firmware
// upload, or the one it identified with when nothing was flashed. Nothing when an upload was
// begun and the device was not read again.
std::optional<std::array<std::uint8_t, 4>> VersionAfterJob(const JobView& job);

}  // namespace wux::service
