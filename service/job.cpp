// A job: the plan's steps on one engine, steered by the engine's outcomes.
#include "service/job.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <algorithm>
#include <exception>

#include <sys/stat.h>
#include <unistd.h>

#include "devicedata/device_text.hpp"
#include "service/deadlines.hpp"
#include "version/version.hpp"

namespace wux::service {

namespace {

// The count and its noun for a message, in the singular for exactly one: 1 gives "1 place", 3
// gives "3 places".
std::string Places(std::size_t n) {
  return std::to_string(n) + " place" + (n == 1 ? "" : "s");
}

// One line of text per difference, in the order given. The lines become details_, which
// FullReason() joins into a single sentence.
std::vector<std::string> Described(const std::vector<Difference>& differences) {
  std::vector<std::string> lines;
  for (const Difference& d : differences) lines.push_back(DescribeDifference(d));
  return lines;
}

// The program that writes a backup: the one that runs this job.
std::string ProgramName() {
  // Without an application object, or with one that has no name, the backup is recorded as written
  // by "wux", so the tool name in the file is not left empty.
  const QString name =
      QCoreApplication::instance() ? QCoreApplication::applicationName() : QString();
  return name.isEmpty() ? std::string("wux") : name.toStdString();
}

}  // namespace

std::string OpenFailureHint(const std::string& port, const serial::Facts& facts) {
  const std::string location = serial::PortLocationOf(port);
  const std::string where = location.find('/') != std::string::npos ? location : "/dev/" + location;
  const serial::NodeFacts node = facts.node(facts.Under(where));
  if (!node.exists) {
    return "There is no such port: run 'wuxctl ports' to list the ports, and check that the "
           "device is plugged in (or that wuxsim is running).";
  }
  const serial::AccessVerdict access =
      serial::JudgeAccess(facts, facts.Under(where), where, node, facts.user());
  if (!access.allowed) {
    return "You may not use it: " + access.why + ". To use it, " + access.fix +
           ". 'wuxctl doctor' checks this machine's ports for you.";
  }
  std::string hint =
      "Check that no other program (the window, another wuxctl, a terminal program) holds it "
      "open, and that it is a serial port.";
  const std::string device = serial::DeviceNodeOf(facts.Under(where));
  std::vector<serial::Holder> holders;
  if (!device.empty()) {
    std::string shown = device;
    if (!facts.root.empty() && shown.starts_with(facts.root)) shown.erase(0, facts.root.size());
    holders = serial::HoldersOf(shown, static_cast<int>(::getpid()), facts.root);
  }
  for (std::size_t i = 0; i < holders.size(); ++i) {
    hint += (i == 0 ? " It is open in " : ", ") + std::string("pid ") +
            std::to_string(holders[i].pid) + " (" + EscapeDeviceText(holders[i].program) + ")";
  }
  if (!holders.empty()) hint += ".";
  return hint + " 'wuxctl doctor' checks this machine's ports for you.";
}

const char* StepName(Step step) {
  switch (step) {
    case Step::Identify:
      return "identify";
    case Step::Read:
      return "read";
    case Step::Backup:
      return "backup";
    case Step::Flash:
      return "flash";
    case Step::FindAgain:
      return "reconnect";
    case Step::Write:
      return "write";
    case Step::Restore:
      return "restore";
    case Step::Verify:
      return "verify";
    case Step::Compare:
      return "compare";
  }
  return "step";
}

// The indexes start at zero and begin right after the rows a write can fill, so with three rows
// the first one looked at is 3. NoteFreedNetworks() adds one when it shows them to the operator.
std::vector<std::size_t> SlotsInUseBeyondRows(const SectorImage& image) {
  std::vector<std::size_t> inUse;
  for (std::size_t n = std::tuple_size_v<NetworkRows>; n < NetworkSlot::kCount; ++n) {
    if (ReadSlot(image, n).inUse) inUse.push_back(n);
  }
  return inUse;
}

std::optional<DeviceOutcome> DeviceOutcomeOf(JobEnd end) {
  switch (end) {
    case JobEnd::Ok:
      return DeviceOutcome::Ok;
    case JobEnd::Failed:
      return DeviceOutcome::Failed;
    case JobEnd::Refused:
      return DeviceOutcome::Refused;
    case JobEnd::Interrupted:
      return DeviceOutcome::Interrupted;
    case JobEnd::NoDevice:
    case JobEnd::PortUnavailable:
    case JobEnd::Skipped:
    case JobEnd::HandedOver:
    case JobEnd::Released:
      break;
  }
  return std::nullopt;
}

std::optional<std::array<std::uint8_t, 4>> VersionAfterJob(const JobView& job) {
  if (!job.identified()) return std::nullopt;
  if (job.versionAfter()) return job.versionAfter();
  // Nothing was flashed: the version stays.
  if (!job.firmwareUploaded() && job.runningStep() != Step::Flash) {
    return job.deviceBefore().Version;
  }
  return std::nullopt;
}

// --- plans ------------------------------------------------------------------------------------

const char* PlanKindName(PlanKind kind) {
  switch (kind) {
    case PlanKind::Read:
      return "read";
    case PlanKind::Write:
      return "write";
    case PlanKind::Flash:
      return "flash";
    case PlanKind::Backup:
      return "backup";
    case PlanKind::Restore:
      return "restore";
    case PlanKind::Verify:
      return "verify";
    case PlanKind::Station:
      return "station";
  }
  return "read";
}

namespace {

Plan NewPlan(PlanKind kind, std::vector<Step> steps) {
  Plan plan;
  plan.kind = kind;
  plan.steps = std::move(steps);
  return plan;
}

}  // namespace

bool Plan::Has(Step step) const {
  return std::find(steps.begin(), steps.end(), step) != steps.end();
}

// A value counts as given even when it is an empty string, since only its presence is tested. An
// empty name on purpose therefore still adds a write to a station's plan.
bool Plan::HasRows() const {
  for (std::size_t n = 0; n < ssid.size(); ++n) {
    if (ssid[n] || password[n]) return true;
  }
  return false;
}

Plan ReadPlan() {
  return NewPlan(PlanKind::Read, {Step::Identify, Step::Read});
}

Plan FlashPlan() {
  return NewPlan(PlanKind::Flash, {Step::Identify, Step::Read, Step::Flash});
}

Plan BackupPlan(std::string path, bool intoFolder) {
  Plan plan = NewPlan(PlanKind::Backup, {Step::Identify, Step::Read, Step::Backup});
  plan.backupPath = std::move(path);
  plan.backupIntoFolder = intoFolder;
  return plan;
}

Plan WritePlan(const std::array<std::optional<std::string>, 3>& ssid,
               const std::array<std::optional<std::string>, 3>& password, bool verify) {
  Plan plan = NewPlan(PlanKind::Write, {Step::Identify, Step::Read, Step::Write});
  if (verify) plan.steps.push_back(Step::Verify);
  plan.ssid = ssid;
  plan.password = password;
  return plan;
}

Plan RestorePlan(Backup backup, std::string name, bool networksOnly, bool verify) {
  Plan plan = NewPlan(PlanKind::Restore, {Step::Identify, Step::Read, Step::Restore});
  if (verify) plan.steps.push_back(Step::Verify);
  plan.backup = std::move(backup);
  plan.backupName = std::move(name);
  plan.networksOnly = networksOnly;
  return plan;
}

Plan VerifyPlan(Backup backup, std::string name) {
  Plan plan = NewPlan(PlanKind::Verify, {Step::Identify, Step::Read, Step::Compare});
  plan.backup = std::move(backup);
  plan.backupName = std::move(name);
  return plan;
}

Plan StationPlan(const std::string& backupDir, bool flash,
                 const std::array<std::optional<std::string>, 3>& ssid,
                 const std::array<std::optional<std::string>, 3>& password) {
  Plan plan = NewPlan(PlanKind::Station, {Step::Identify, Step::Read});
  if (!backupDir.empty()) {
    plan.steps.push_back(Step::Backup);
    plan.backupPath = backupDir;
    plan.backupIntoFolder = true;
  }
  if (flash) {
    for (Step s : {Step::Flash, Step::FindAgain, Step::Read}) plan.steps.push_back(s);
  }
  plan.ssid = ssid;
  plan.password = password;
  if (plan.HasRows()) {
    plan.steps.push_back(Step::Write);
    plan.steps.push_back(Step::Verify);
  }
  return plan;
}

void UseValuesList(Plan& plan, std::shared_ptr<const ValuesList> list, bool unlistedGetsPlanRows) {
  plan.values = std::move(list);
  plan.unlistedGetsPlanRows = unlistedGetsPlanRows;
  if (!plan.Has(Step::Write)) {
    plan.steps.push_back(Step::Write);
    plan.steps.push_back(Step::Verify);
  }
}

// --- the job's platform -----------------------------------------------------------------------

namespace {

constexpr int TimerIndex(JobTimer timer) {
  return static_cast<int>(timer);
}

}  // namespace

JobPlatform::JobPlatform() {
  for (JobTimer timer : {JobTimer::Identify, JobTimer::Deadline, JobTimer::Return}) {
    QTimer& t = timers_[TimerIndex(timer)];
    t.setSingleShot(true);
    connect(&t, &QTimer::timeout, this, [this, timer] { TimerExpired(timer); });
  }
}

JobPlatform::~JobPlatform() {
  for (QTimer& t : timers_) t.stop();
}

Job& JobPlatform::job() {
  return *job_;
}

const Job& JobPlatform::job() const {
  return *job_;
}

void JobPlatform::StartTimer(JobTimer timer, int ms) {
  timers_[TimerIndex(timer)].start(ms);
}

void JobPlatform::StopTimer(JobTimer timer) {
  timers_[TimerIndex(timer)].stop();
}

void JobPlatform::TimerExpired(JobTimer timer) {
  if (job_) job_->TimerExpired(timer);
}

// Once the job is gone (its platform outlives it by its members' destruction), what is left
// of the platform behaves as the headless one.

void JobPlatform::ClearEditor() {
  HeadlessPlatform::ClearEditor();
  if (job_) job_->EditorLoaded();
}

void JobPlatform::LoadEditor(const NetworkRows& rows) {
  HeadlessPlatform::LoadEditor(rows);
  if (job_) job_->EditorLoaded();
}

bool JobPlatform::PortSelect() {
  if (job_) port().setPortPath(job_->portName());
  return true;
}

void JobPlatform::Log(std::string_view line) {
  if (job_) job_->Log(line);
}

void JobPlatform::SetProgressMax(unsigned max) {
  if (job_) job_->SetProgressMax(max);
}

void JobPlatform::SetProgress(unsigned position) {
  if (job_) job_->SetProgress(position);
}

void JobPlatform::PortWrite(std::span<const std::uint8_t> bytes) {
  if (job_) job_->Traffic(true, bytes);
  HeadlessPlatform::PortWrite(bytes);
}

std::size_t JobPlatform::PortRead(std::span<std::uint8_t> buffer) {
  const std::size_t n = HeadlessPlatform::PortRead(buffer);
  if (n > 0 && job_) job_->Traffic(false, buffer.first(n));
  return n;
}

void JobPlatform::ShowMessage(std::string_view caption, std::string_view text, BoxIcon) {
  if (job_) job_->ShowMessage(caption, text);
}

void JobPlatform::Report(const Event& event) {
  if (job_) job_->Report(event);
}

void JobPlatform::RunHandler(const std::function<void()>& handler) {
  if (job_) {
    job_->RunHandler(handler);
  } else {
    HeadlessPlatform::RunHandler(handler);
  }
}

void JobPlatform::OnPortLost(const QString& reason) {
  if (!job_ || job_->OnPortLost(reason)) HeadlessPlatform::OnPortLost(reason);
}

void JobPlatform::OnWriteFailed(const QString& reason) {
  if (job_) job_->OnWriteFailed(reason);
}

void JobPlatform::OnClockTick(Clock clock) {
  HeadlessPlatform::OnClockTick(clock);
  if (job_) job_->OnClockTick(clock);
}

// --- the job ----------------------------------------------------------------------------------

JobView::JobView(Plan plan, std::string port, int id)
    : plan_(std::make_shared<const Plan>(std::move(plan))),
      startPort_(std::move(port)),
      current_(startPort_),
      id_(id) {}

Job::Job(Plan plan, std::string port, int id, std::unique_ptr<JobPlatform> platform)
    : JobView(std::move(plan), std::move(port), id),
      platform_(platform ? std::move(platform) : std::make_unique<JobPlatform>()) {
  platform_->job_ = this;
}

Job::~Job() {
  for (JobTimer t : {JobTimer::Identify, JobTimer::Deadline, JobTimer::Return}) StopTimer(t);
  for (Clock clock : {Clock::Upload, Clock::Deferred, Clock::ReadBack}) {
    platform_->SetClock(clock, false);
  }
  platform_->job_ = nullptr;
}

void Job::Enter(Phase phase) {
  if (state_.phase == Phase::Done) return;
  state_.phase = phase;
}

void Job::TimerExpired(JobTimer timer) {
  switch (timer) {
    case JobTimer::Identify: {
      if (finished()) return;
      // An identification that has reached the port is taken before the wait is said to have
      // run out: on a loaded machine the two are due together when the thread runs again.
      if (platform_->port().holdsUnreadDelivery()) {
        // The delivery in hand (its handler yields before it reads) may be the identification:
        // the wait ends on the next pass, after it has been read.
        StartTimer(JobTimer::Identify, 0);
        return;
      }
      const std::uint64_t heard = identificationsHeard_;
      platform_->port().deliverWaiting();
      if (finished() || heard != identificationsHeard_) return;
      Identification({Heard::Nothing, state_.phase, {}, Refusal::None});
      return;
    }
    case JobTimer::Deadline:
      Fail("the job did not finish within " + std::to_string((deadline() + 999) / 1000) +
           " s (it was " + Doing() + "); closing the port " + EscapeDeviceText(current_) +
           ". Check the device and its cable, then try again.");
      return;
    case JobTimer::Return:
      if (state_.phase != Phase::Returning && state_.phase != Phase::Rejoining) return;
      Fail("the device did not come back within " + std::to_string(timing_.returnMs / 1000) +
           " s after its firmware upload (it holds the new firmware" +
           (plan_->Has(Step::Write) ? "; its settings were not written)" : ")"));
      return;
  }
}

int Job::deadline() const {
  return deadlineMs_ > 0 ? deadlineMs_ : DeadlineMs(*plan_, timing_);
}

double JobView::seconds() const {
  const auto end = finished() ? ended_ : std::chrono::steady_clock::now();
  return std::chrono::duration<double>(end - started_).count();
}

bool JobView::AwaitingReturn() const {
  return state_.phase == Phase::Returning;
}

bool JobView::WaitsForDevice() const {
  return !finished() && state_.step == Step::FindAgain;
}

std::string JobView::Doing() const {
  if (!state_.step || state_.phase == Phase::Opening) return "waiting for the identification";
  switch (*state_.step) {
    case Step::Identify:
      return "waiting for the identification";
    case Step::Read:
      return "reading the settings";
    case Step::Backup:
      return "writing the backup";
    case Step::Flash:
      return "uploading the firmware";
    case Step::FindAgain:
      return "waiting for the device to come back";
    case Step::Write:
    case Step::Restore:
      return "writing the settings";
    case Step::Verify:
      return "reading the settings back to verify them";
    case Step::Compare:
      return "comparing the settings";
  }
  return "working";
}

std::string JobView::FullReason() const {
  std::string text = reason_;
  for (std::size_t i = 0; i < details_.size(); ++i) text += (i ? "; " : ": ") + details_[i];
  if (!hint_.empty()) text += ". " + hint_;
  return text;
}

void Job::Notify(const std::function<void(JobObserver&)>& call) {
  for (JobObserver* o : observers_) call(*o);
}

void Job::Start() {
  started_ = std::chrono::steady_clock::now();
  startTime_ = std::chrono::system_clock::now();
  Enter(Phase::Opening);
  StartTimer(JobTimer::Deadline, deadline());
  Notify([this](JobObserver& o) { o.JobStarted(*this); });
  Next();  // Identify: the port opens
  RunHandler([this] { engine().ButtonVCPClick(); });
  portOpened_ = PortConnected();
  if (finished()) return;
  if (!PortConnected()) {
    const serial::PortResult& opened = platform_->openResult();
    if (opened.error == serial::PortError::RateNotKept) {
      // The port opened, but the driver cannot run the device's rate: a failure of this port
      // (of its bridge), told as one; the device was never heard.
      Finish(JobEnd::Failed, "cannot use the port " + EscapeDeviceText(current_) + ": " +
                                 EscapeDeviceText(opened.reason.toStdString()) +
                                 ". 'wuxctl doctor' checks this machine's ports for you.");
      return;
    }
    Finish(JobEnd::PortUnavailable, "cannot open the port " + EscapeDeviceText(current_) + ": " +
                                        platform_->port().errorString().toStdString() + ". " +
                                        OpenFailureHint(current_));
    return;
  }
  if (state_.phase == Phase::Opening) StartTimer(JobTimer::Identify, timing_.identifyMs);
}

void Job::Interrupt() {
  if (finished()) return;
  Finish(JobEnd::Interrupted, DeviceHoldsText(HoldsNow(JobEnd::Interrupted)));
}

bool Job::Offer(const std::string& port) {
  if (!AwaitingReturn()) return false;
  // The job's own port stays the job's while nothing else is found there.
  TryPort(port, port != startPort_);
  return true;
}

DeviceHolds Job::HoldsNow(JobEnd end) const {
  const DeviceHolds afterFirmware =
      plan_->Has(Step::Write) ? DeviceHolds::NewFirmwareSettingsNot : DeviceHolds::NewFirmware;
  const Step step = state_.step.value_or(Step::Identify);
  if (step == Step::Flash) {
    return firmwareDone_ ? afterFirmware : HoldsAfterStopped(TransferKind::Firmware);
  }
  if ((step == Step::Write || step == Step::Restore) && state_.started == TransferKind::Settings &&
      !state_.uploadDone) {
    return HoldsAfterStopped(engine(), TransferKind::Settings);
  }
  if (step == Step::Verify ||
      ((step == Step::Write || step == Step::Restore) && state_.uploadDone)) {
    if (state_.verifyDiffered) return DeviceHolds::SettingsOtherThanSent;
    return end == JobEnd::Interrupted ? DeviceHolds::SettingsNotVerifiedStopped
                                      : DeviceHolds::SettingsNotVerified;
  }
  if (firmwareDone_) return afterFirmware;
  return plan_->Has(Step::Flash) ? DeviceHolds::UnchangedBeforeFirmware
                                 : HoldsAfterStopped(TransferKind::ReadBack);
}

void Job::EditorLoaded() {
  rowsLoaded_ = platform_->rows_;
}

void Job::Log(std::string_view line) {
  // The job's story ends with its end: a line the engine logs later (a close carried out after
  // the end was told) belongs to no job.
  if (state_.told) return;
  Notify([this, line](JobObserver& o) { o.LogLine(*this, line); });
}

void Job::Traffic(bool sent, std::span<const std::uint8_t> bytes) {
  Notify([this, sent, bytes](JobObserver& o) { o.Traffic(*this, sent, bytes); });
}

void Job::SetProgressMax(unsigned max) {
  progressMax_ = max;
}

void Job::SetProgress(unsigned position) {
  progress_ = position;
  if (finished()) return;
  Notify([this, position](JobObserver& o) { o.Progress(*this, position, progressMax_); });
}

void Job::ShowMessage(std::string_view caption, std::string_view text) {
  // A box tells the operator; the outcome that comes with it (or its absence) decides the job.
  if (finished()) return;
  lastBox_ = TerminalLine(std::string(caption) + ": " + std::string(text));
  Notify([this, caption, text](JobObserver& o) { o.Box(*this, caption, text); });
}

void Job::Report(const Event& event) {
  // Called from inside the engine's handlers: note what happened, and leave every call back
  // into the engine to a later step of the event loop.
  if (finished()) return;
  switch (event.outcome) {
    case Outcome::Identified:
    case Outcome::Refused: {
      ++identificationsHeard_;
      StopTimer(JobTimer::Identify);
      Heard heard{event.outcome == Outcome::Identified ? Heard::Identified : Heard::Refused,
                  state_.phase, std::string(event.reason), event.refusal};
      // The wait for the first identification is over: whatever it was, the job runs on it.
      if (state_.phase == Phase::Opening) Enter(Phase::Running);
      Later([this, heard = std::move(heard)] { Identification(heard); });
      break;
    }
    case Outcome::Started:
      state_.started = event.kind;
      progress_ = 0;
      break;
    case Outcome::StartRefused:
      Later([this, kind = event.kind, why = std::string(event.reason)] {
        Fail(std::string(TransferNamed(kind)) + " was not started: " + why + ".");
      });
      break;
    case Outcome::Completed:
      if (event.kind == TransferKind::ReadBack) {
        if (state_.step == Step::Verify) {
          Later([this] { AfterVerifyRead(); });
        } else {
          Later([this] { AfterRead(); });
        }
      } else if (event.kind == TransferKind::Settings &&
                 (state_.step == Step::Write || state_.step == Step::Restore)) {
        state_.uploadDone = true;
        Later([this] { AfterUploaded(); });
      } else if (event.kind == TransferKind::Firmware && state_.step == Step::Flash) {
        // The engine closes the port next (the deferred disconnect); the step ends there.
        firmwareDone_ = true;
      }
      break;
    case Outcome::GaveUp:
    case Outcome::PortClosed:
      // A read-back of a port that was let go of, or of a device that was not the one looked
      // for, ends here too: nothing to act on then.
      if (state_.phase == Phase::Returning || state_.phase == Phase::Rejoining) break;
      Later([this, kind = event.kind, outcome = event.outcome] {
        Fail(StoppedReason(kind, outcome));
      });
      break;
    case Outcome::NoFirmware:
      Later([this] {
        Fail("there is no firmware image for devices of major version " +
             std::to_string(engine().Device().Version[0]) + ".");
      });
      break;
  }
}

std::string Job::StoppedReason(TransferKind kind, Outcome outcome) const {
  TransferStop stop;
  stop.kind = kind;
  stop.outcome = outcome;
  stop.port = current_;
  stop.lostWhy = lostWhy_;
  stop.box = lastBox_;
  stop.closingSent = SettingsClosingBlockSent(engine());
  return service::StoppedReason(stop);
}

void Job::RunHandler(const std::function<void()>& handler) {
  ++handlersRunning_;
  struct Leave {
    Job& job;
    ~Leave() { --job.handlersRunning_; }
  } leave{*this};
  try {
    handler();
  } catch (const std::exception& e) {
    if (state_.phase == Phase::Rejoining) {
      // A port tried for the flashed device that errs (a USB device's node on its way out, or
      // not quite back yet) holds no device for now: that is no failure of the device's.
      Later([this] { LetGoOfPort(false); });
      return;
    }
    Later([this, why = TerminalLine(e.what())] { Fail(why); });
  }
}

bool Job::OnPortLost(const QString& reason) {
  // A port lost after the end is closed already: nothing of the job's to carry out.
  if (finished()) return false;
  if (state_.phase != Phase::Returning) lostWhy_ = TerminalLine(reason.toStdString());
  return true;
}

void Job::OnWriteFailed(const QString& reason) {
  if (finished()) return;
  Notify([this, &reason](JobObserver& o) {
    o.Notice(*this, "cannot write to the port " + EscapeDeviceText(current_) + ": " +
                        TerminalLine(reason.toStdString()));
  });
}

void Job::OnClockTick(Clock clock) {
  if (clock == Clock::Deferred) Later([this] { AfterPortClosed(); });
}

void Job::Later(std::function<void()> step) {
  QMetaObject::invokeMethod(
      platform_.get(),
      [this, step = std::move(step)] {
        if (!finished()) step();
      },
      Qt::QueuedConnection);
}

// --- the steps --------------------------------------------------------------------------------

void Job::Begin(Step step) {
  state_.step = step;
  Notify([this, step](JobObserver& o) { o.StepStarted(*this, step); });
}

void Job::Done(Step step, const std::string& line) {
  stepsDone_.push_back(step);
  state_.step.reset();
  Notify([this, step, &line](JobObserver& o) { o.StepDone(*this, step, line); });
}

void Job::Next() {
  if (finished()) return;
  if (next_ >= plan_->steps.size()) {
    Complete();
    return;
  }
  const Step step = plan_->steps[next_++];
  if (step == Step::Flash && skipFlash) {
    const FlashAdvice advice = skipFlash(*this);
    if (!advice.note.empty())
      Notify([this, &advice](JobObserver& o) { o.Notice(*this, advice.note); });
    if (const std::optional<std::string>& why = advice.skip) {
      // The device found again after the upload is read once more: both are left out too.
      for (Step after : {Step::FindAgain, Step::Read}) {
        if (next_ < plan_->steps.size() && plan_->steps[next_] == after) ++next_;
      }
      Notify([this, &why](JobObserver& o) { o.Notice(*this, "firmware not uploaded: " + *why); });
      Next();
      return;
    }
  }
  Begin(step);
  switch (step) {
    case Step::Identify:   // the port opens
    case Step::Read:       // the engine reads on identification
    case Step::FindAgain:  // begins when the port has closed after the firmware
      break;
    case Step::Backup:
      RunBackup();
      break;
    case Step::Flash:
      firmwareImage_ = FindFirmware(engine().Device().Version[0]);
      StartTransfer(TransferKind::Firmware, [this] { engine().B_FwTxClick(); });
      break;
    case Step::Write:
      RunWrite();
      break;
    case Step::Restore:
      RunRestore();
      break;
    case Step::Verify:
      StartTransfer(TransferKind::ReadBack, [this] { engine().B_GetConfigClick(); });
      break;
    case Step::Compare:
      RunCompare();
      break;
  }
}

void Job::Identification(const Heard& heard) {
  switch (heard.kind) {
    case Heard::Nothing:
      // The wait ran out with nothing in hand.
      if (state_.phase == Phase::Opening && !state_.reopened && PortConnected()) {
        // A device announces itself once an open, and an announcement that came before the
        // open had emptied the port's buffers is gone (a loaded machine that did not get to it
        // in time). The job opens the port once more before it says there is no device.
        state_.reopened = true;
        CloseByToggle();
        closeAsked_ = false;
        if (finished()) return;
        RunHandler([this] { engine().ButtonVCPClick(); });
        if (finished()) return;
        if (PortConnected() && state_.phase == Phase::Opening) {
          StartTimer(JobTimer::Identify, timing_.identifyMs);
          return;
        }
      }
      if (state_.phase == Phase::Opening) {
        Finish(JobEnd::NoDevice,
               "no identification from the device on " + EscapeDeviceText(current_) + " within " +
                   std::to_string(timing_.identifyMs / 1000) +
                   " s. Check that the device is attached and switched on (or that wuxsim is "
                   "running), and that this is its port.");
      } else if (state_.phase == Phase::Rejoining) {
        LetGoOfPort(engine().Device().Identified);
      }
      return;
    case Heard::Identified:
      if (heard.when == Phase::Opening) {
        // The device on the job's first port.
        if (state_.step != Step::Identify || !Admitted() || !TakeValues()) return;
        Done(Step::Identify, "identified: " + EscapeDeviceText(before_.DeviceLabel) + " " +
                                 VersionText(before_.Version));
        Next();
      } else if (heard.when == Phase::Rejoining) {
        // A device on a port tried for the flashed one: it, or another.
        if (state_.phase != Phase::Rejoining || state_.step != Step::FindAgain) return;
        if (KeyOf(engine().Device()) != KeyOf(before_)) {
          LetGoOfPort(true);
          return;
        }
        StopTimer(JobTimer::Return);
        Enter(Phase::Running);
        if (current_ != startPort_) {
          portAfter_ = current_;
          if (onFoundAgain) onFoundAgain(*this, current_);
        }
        Done(Step::FindAgain, "back on " + EscapeDeviceText(current_));
        Next();
      }
      return;
    case Heard::Refused: {
      if (heard.when == Phase::Rejoining) {
        // Not the device looked for, whatever it is: the port is let go of.
        LetGoOfPort(true);
        return;
      }
      // A device refused for its version has said who it is.
      if (engine().Device().Identified && !Admitted()) return;
      Fail(RefusedReason(current_, heard.why, heard.refusal), JobEnd::Refused);
      return;
    }
  }
}

bool Job::Admitted() {
  identified_ = true;
  before_ = engine().Device();
  if (!onIdentified) return true;
  switch (onIdentified(*this)) {
    case Admission::GoOn:
      return true;
    case Admission::Skip:
      Finish(JobEnd::Skipped, "already serviced in this run");
      return false;
    case Admission::HandOver:
      Finish(JobEnd::HandedOver, {});
      return false;
    case Admission::Release:
      Finish(JobEnd::Released, {});
      return false;
    case Admission::Stop:
      Interrupt();
      return false;
  }
  return true;
}

bool Job::TakeValues() {
  const ValuesList* list = plan_->values.get();
  if (list == nullptr) return true;
  const ValuesEntry* entry = list->Find(before_.Imei);
  if (entry == nullptr) {
    if (plan_->unlistedGetsPlanRows) return true;
    Fail("the device " + std::to_string(before_.Imei) + " on " + EscapeDeviceText(current_) +
             " is not in the values list " + EscapeDeviceText(list->path) +
             ": nothing was written. Add it to the list, or service it with the plan's rows "
             "(--unlisted plan)",
         JobEnd::Refused);
    return false;
  }
  auto plan = std::make_shared<Plan>(*plan_);
  plan->ssid = entry->ssid;
  plan->password = entry->password;
  plan_ = std::move(plan);
  valuesLine_ = entry->line;
  return true;
}

void Job::AfterRead() {
  if (state_.step != Step::Read) return;
  if (!sectorBefore_) {
    sectorBefore_ = std::make_shared<const SectorImage>(engine().SettingsImage());
    Done(Step::Read, "settings read");
  } else {
    versionAfter_ = engine().Device().Version;
    Done(Step::Read, "settings read after the firmware: " + VersionText(*versionAfter_));
  }
  Next();
}

void Job::RunBackup() {
  // A backup that ends the job is written with the port closed, so that nothing changes on
  // the device once the file is there.
  if (next_ >= plan_->steps.size()) {
    CloseByToggle();
    if (finished()) return;
  }
  const auto now = std::chrono::system_clock::now();
  Backup backup;
  backup.created = UtcTimestamp(now);
  backup.toolName = ProgramName();
  backup.toolVersion = std::string(Version());
  backup.device = DeviceFromInfo(engine().Device());
  backup.sector = engine().SettingsImage();
  // Into a folder: a new file, never one that is there already, so that the first backup of a
  // device keeps what it held before the service.
  std::string path = plan_->backupPath;
  const std::string error = plan_->backupIntoFolder
                                ? WriteBackupInto(plan_->backupPath, backup, &path)
                                : WriteBackupFile(plan_->backupPath, backup);
  if (!error.empty()) {
    Fail("the backup was not written: " + EscapeDeviceText(error) +
         ". Check that the folder exists and that you may write to it.");
    return;
  }
  backupFile_ = path;
  platform_->Log("Backup written to " + EscapeDeviceText(path) +
                 " (it holds the device's passwords: keep it where only you can read it)");
  Done(Step::Backup, "backup written: " + EscapeDeviceText(path));
  Next();
}

void Job::NoteFreedNetworks() {
  // Rows with a gap are refused before anything is sent: that write frees nothing.
  const NetworkRows& rows = platform_->rows_;
  if (rows[0].ssid.empty() || (rows[1].ssid.empty() && !rows[2].ssid.empty())) return;
  const SectorImage& image = engine().SettingsImage();
  const std::vector<std::size_t> inUse = SlotsInUseBeyondRows(image);
  if (inUse.empty()) return;
  std::string list;
  for (std::size_t slot : inUse) {
    list += (list.empty() ? "" : ", ") + std::string("slot ") + std::to_string(slot + 1) + " \"" +
            EscapeDeviceText(ReadSlot(image, slot).ssid) + "\"";
  }
  const bool one = inUse.size() == 1;
  Notify([&](JobObserver& o) {
    o.Notice(*this, std::string("note: this write frees ") + (one ? "a network" : "networks") +
                        " in use beyond the first three: " + list + " (the device stops using " +
                        (one ? "it; its bytes stay)" : "them; their bytes stay)"));
  });
}

void Job::RunWrite() {
  NetworkRows& rows = platform_->rows_;  // what the engine's write sends
  for (std::size_t n = 0; n < rows.size(); ++n) {
    if (plan_->ssid[n]) rows[n].ssid = *plan_->ssid[n];
    if (plan_->password[n]) rows[n].password = *plan_->password[n];
  }
  rowsLoaded_ = rows;
  NoteFreedNetworks();
  StartTransfer(TransferKind::Settings, [this] { engine().B_SetConfigClick(); });
  if (!finished() && state_.started == TransferKind::Settings)
    sectorSent_ = std::make_shared<const SectorImage>(engine().OutgoingImage());
}

void Job::RunRestore() {
  const BackupDevice attached = DeviceFromInfo(engine().Device());
  if (SameDevice(plan_->backup->device, attached)) {
    const SectorImage image = plan_->backup->sector;
    // The engine sends from its own copy.
    StartTransfer(TransferKind::Settings, [this, &image] { engine().UploadSettingsImage(image); });
  } else if (!plan_->networksOnly) {
    Fail("the backup " + EscapeDeviceText(plan_->backupName) + " came from another device (" +
         IdentityText(plan_->backup->device) + "); the attached one has " + IdentityText(attached) +
         ". Nothing was written. Give --networks-only to write only the backup's three "
         "networks to this device.");
    return;
  } else {
    // The first three networks of the backup, written as a write writes rows.
    NetworkRows& rows = platform_->rows_;
    for (std::size_t n = 0; n < rows.size(); ++n) {
      const NetworkSlot slot = ReadSlot(plan_->backup->sector, n);
      rows[n] = slot.inUse ? NetworkRow{slot.ssid, slot.password} : NetworkRow{};
    }
    rowsLoaded_ = rows;
    NoteFreedNetworks();
    StartTransfer(TransferKind::Settings, [this] { engine().B_SetConfigClick(); });
  }
  if (!finished() && state_.started == TransferKind::Settings)
    sectorSent_ = std::make_shared<const SectorImage>(engine().OutgoingImage());
}

void Job::AfterUploaded() {
  if (state_.step != Step::Write && state_.step != Step::Restore) return;
  Done(*state_.step, "settings written");
  Next();
}

void Job::AfterVerifyRead() {
  if (state_.step != Step::Verify) return;
  const std::vector<Difference> differences =
      Differences(engine().OutgoingImage(), engine().SettingsImage());
  if (differences.empty()) {
    platform_->Log("Verified: the device holds the settings sent");
    Done(Step::Verify, "verified");
    Next();
    return;
  }
  platform_->Log("Verification failed: the device holds other settings than were sent");
  state_.verifyDiffered = true;
  details_ = Described(differences);
  hint_ = "Write again; if the difference stays, the device's settings memory may be failing.";
  Fail("the settings read back differ from those sent in " + Places(differences.size()) +
       " (offsets in the 4096-byte sector; the bytes are not shown)");
}

void Job::RunCompare() {
  const BackupDevice attached = DeviceFromInfo(engine().Device());
  const std::vector<Difference> differences =
      Differences(plan_->backup->sector, engine().SettingsImage());
  CloseByToggle();
  // Closing yields: a refusal, a failure or an interruption may have ended the job in there.
  if (finished()) return;
  if (!SameDevice(plan_->backup->device, attached)) {
    Notify([&](JobObserver& o) {
      o.Notice(*this, "note: " + EscapeDeviceText(plan_->backupName) +
                          " came from another device (" + IdentityText(plan_->backup->device) +
                          "; this one has " + IdentityText(attached) + ")");
    });
  }
  if (differences.empty()) {
    platform_->Log("Verified: the device holds the settings of " +
                   EscapeDeviceText(plan_->backupName));
    Done(Step::Compare, "the settings match the backup");
    Next();
    return;
  }
  details_ = Described(differences);
  Fail("the device's settings differ from " + EscapeDeviceText(plan_->backupName) + " in " +
       Places(differences.size()) + " (offsets in the 4096-byte sector; the bytes are not shown)");
}

void Job::StartTransfer(TransferKind kind, const std::function<void()>& start) {
  state_.started = TransferKind::None;
  RunHandler(start);
  if (finished() || state_.started == kind) return;
  // Not started: a box (networks not sequential) or a reported outcome says why.
  Later([this, kind] {
    Fail(std::string(TransferNamed(kind)) + " did not start" +
         (lastBox_.empty() ? std::string() : " (" + lastBox_ + ")"));
  });
}

void Job::AfterPortClosed() {
  // Inside a handler's yield (a clock tick that is about to find the port closed, or a receive
  // handler that holds the close back): look again when it has returned.
  if (InHandler()) {
    Later([this] { AfterPortClosed(); });
    return;
  }
  if (PortConnected()) return;
  if (state_.phase == Phase::Returning) return;
  if (state_.phase == Phase::Rejoining) {
    // The port tried went away again (the device restarting): wait on.
    Enter(Phase::Returning);
    TellLetGo(current_);
    current_ = startPort_;
    return;
  }
  if (state_.step == Step::Flash && firmwareDone_) {
    Done(Step::Flash, "firmware uploaded");
    Next();
    if (state_.step == Step::FindAgain) BeginReturn();
    return;
  }
  // A transfer that runs finds the port closed on its next tick and says so.
  if (engine().Running() != TransferKind::None) return;
  Fail(lostWhy_.empty()
           ? "the port " + EscapeDeviceText(current_) + " closed before the job was done"
           : "the port " + EscapeDeviceText(current_) + " went away (" + lostWhy_ +
                 "): the device was unplugged or hung up");
}

void Job::BeginReturn() {
  Enter(Phase::Returning);
  lostWhy_.clear();
  closeAsked_ = false;
  StartTimer(JobTimer::Return, timing_.returnMs);
  if (onAwaitingReturn) onAwaitingReturn(*this);
}

void Job::TryPort(const std::string& path, bool offered) {
  Enter(Phase::Rejoining);
  state_.offered = offered;
  current_ = path;
  closeAsked_ = false;
  lostWhy_.clear();
  RunHandler([this] { engine().ButtonVCPClick(); });
  if (finished() || state_.phase != Phase::Rejoining) return;
  if (!PortConnected()) {
    Enter(Phase::Returning);
    TellLetGo(current_);
    current_ = startPort_;
    return;
  }
  StartTimer(JobTimer::Identify, timing_.identifyMs);
}

void Job::LetGoOfPort(bool heard) {
  // The port tried holds no device, or another one: close it and wait on. A port that holds
  // another device goes back to the station even when it is the job's own.
  if (state_.phase != Phase::Rejoining) return;
  if (heard) state_.offered = true;
  const std::string tried = current_;
  Enter(Phase::Returning);
  StopTimer(JobTimer::Identify);
  CloseByToggle();
  closeAsked_ = false;
  if (finished()) return;
  current_ = startPort_;
  TellLetGo(tried);
}

void Job::TellLetGo(const std::string& port) {
  if (state_.offered && onPortGivenBack) onPortGivenBack(*this, port);
  if (onLetGo) onLetGo(*this, port, state_.offered);
}

void Job::CloseByToggle() {
  // A close asked for inside a receive handler is carried out when the handler returns; the port
  // counts as open until then, so remember that the toggle has been pressed.
  if (closeAsked_ || !PortConnected()) return;
  // Set before the press, since the handler may yield and lead back here. A second press would act
  // on a port already closing, and the same button also opens it.
  closeAsked_ = true;
  RunHandler([this] { engine().ButtonVCPClick(); });
}

void Job::Complete() {
  CloseByToggle();
  // Closing yields: a failure or an interruption may have ended the job in there.
  if (!finished()) Finish(JobEnd::Ok, {});
}

void Job::Fail(const std::string& why, JobEnd end) {
  // A device that identified is the job's, even when the job failed before it could look at
  // who it is; a port where nothing identified is no device's job.
  if (!identified_ && engine().Device().Identified) {
    identified_ = true;
    before_ = engine().Device();
  }
  if (end == JobEnd::Failed && !identified_) end = JobEnd::NoDevice;
  Finish(end, why);
}

void Job::Finish(JobEnd end, const std::string& reason) {
  if (finished()) return;
  for (JobTimer t : {JobTimer::Identify, JobTimer::Deadline, JobTimer::Return}) StopTimer(t);
  if (end != JobEnd::Ok && identified_ && end != JobEnd::Skipped && end != JobEnd::HandedOver &&
      end != JobEnd::Released) {
    holds_ = HoldsNow(end);
  }
  ended_ = std::chrono::steady_clock::now();
  endTime_ = std::chrono::system_clock::now();
  state_.end = end;
  reason_ = reason;
  if (end == JobEnd::Ok) state_.step.reset();
  Enter(Phase::Done);
  // The transfer clocks stop before the port closes: closing yields, and an acknowledgement or
  // read data handled in there must not send the next block of a job that has ended.
  platform_->SetClock(Clock::Upload, false);
  platform_->SetClock(Clock::ReadBack, false);
  if (platform_->ClockOn(Clock::Deferred)) {
    // A disconnect is pending (the line went away, or the device was refused): carry it out now
    // rather than leave before it, so that the port ends closed. Inside a receive handler the
    // close waits for it to return: the toggle must not close the port a second time meanwhile.
    closeAsked_ = true;
    RunHandler([this] { engine().Timer2Timer(); });
  }
  CloseByToggle();
  for (Clock clock : {Clock::Upload, Clock::Deferred, Clock::ReadBack})
    platform_->SetClock(clock, false);
  state_.told = true;
  Notify([this](JobObserver& o) { o.JobEnded(*this); });
  if (onFinished) onFinished(*this);
}

}  // namespace wux::service
