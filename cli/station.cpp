// wuxctl station: the jobs and the scheduler that starts them.
#include "cli/station.hpp"

#include <QEventLoop>
#include <QMetaObject>
#include <QSocketNotifier>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include "devicedata/device_text.hpp"
#include "service/backup.hpp"
#include "version/version.hpp"

namespace wux::cli {

namespace {

bool IsCharDevice(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

// Where two sectors differ, by field, at most a few places: never the bytes themselves.
std::string DifferingPlaces(const SectorImage& sent, const SectorImage& held) {
  const std::vector<Difference> differences = Differences(sent, held);
  std::string out;
  for (std::size_t i = 0; i < differences.size() && i < 4; ++i) {
    out += (i ? "; " : "") + DescribeDifference(differences[i]);
  }
  if (differences.size() > 4) {
    out += "; and " + std::to_string(differences.size() - 4) + " more";
  }
  return out;
}

// The longest a station job may take: the longest single-port jobs' deadlines for its steps
// and the wait for a flashed device.
int StationDeadlineMs(const Options& options, const StationTiming& timing) {
  std::int64_t ms =
      JobDeadlineMs(options.flash ? Command::Flash : Command::Read, timing.identifyMs);
  if (options.flash) ms += timing.returnMs + JobDeadlineMs(Command::Read, timing.identifyMs);
  if (options.HasRows()) ms += JobDeadlineMs(Command::Write, 0) + JobDeadlineMs(Command::Read, 0);
  return static_cast<int>(std::min<std::int64_t>(ms, 24 * 3600 * 1000));
}

}  // namespace

// --- a job ------------------------------------------------------------------------------------

StationJob::StationJob(Station& station, int id, const Options& options, std::string port)
    : station_(station), id_(id), options_(options), port_(std::move(port)), current_(port_) {
  identTimer_.setSingleShot(true);
  connect(&identTimer_, &QTimer::timeout, this, [this] {
    if (finished_) return;
    if (stage_ == Stage::Identifying) {
      Finish(JobEnd::NoDevice, "nothing identified within " +
                                   std::to_string(station_.timing().identifyMs / 1000) + " s");
    } else if (stage_ == Stage::Rejoining) {
      GiveBackPort();
    }
  });
  deadlineTimer_.setSingleShot(true);
  connect(&deadlineTimer_, &QTimer::timeout, this, [this] {
    Fail("the job did not finish within " +
         std::to_string(StationDeadlineMs(options_, station_.timing()) / 1000) +
         " s; the port was closed");
  });
  returnTimer_.setSingleShot(true);
  connect(&returnTimer_, &QTimer::timeout, this, [this] {
    if (stage_ != Stage::Returning && stage_ != Stage::Rejoining) return;
    Fail("the device did not come back within " +
         std::to_string(station_.timing().returnMs / 1000) +
         " s after its firmware upload (it holds the new firmware; its settings were not "
         "written)");
  });
  connect(&retryTimer_, &QTimer::timeout, this, [this] {
    if (stage_ == Stage::Returning && IsCharDevice(port_)) TryPort(port_, false);
  });
  entry_.port = port_;
}

StationJob::~StationJob() {
  for (QTimer* t : {&identTimer_, &deadlineTimer_, &returnTimer_, &retryTimer_}) t->stop();
  for (Clock clock : {Clock::Upload, Clock::Deferred, Clock::ReadBack}) SetClock(clock, false);
}

double StationJob::seconds() const {
  const auto end = finished_ ? ended_ : std::chrono::steady_clock::now();
  return std::chrono::duration<double>(end - started_).count();
}

std::string StationJob::ImeiText() const {
  return imei_ >= 0 ? std::to_string(imei_) : "-";
}

std::string StationJob::VersionText() const {
  if (!entry_.versionAfter.empty()) return entry_.versionAfter;
  if (!entry_.versionBefore.empty()) return entry_.versionBefore;
  return "-";
}

std::string StationJob::Version() {
  const auto& v = engine().Device().Version;
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." +
         std::to_string(v[3]);
}

std::string StationJob::LiveText() const {
  const char* doing = "";
  switch (stage_) {
    case Stage::Idle:
    case Stage::Identifying:
      doing = "identifying";
      break;
    case Stage::Reading:
    case Stage::ReadingAgain:
      doing = "reading the settings";
      break;
    case Stage::Flashing:
      doing = "uploading the firmware";
      break;
    case Stage::Returning:
    case Stage::Rejoining:
      doing = "waiting for the device to come back";
      break;
    case Stage::Writing:
      doing = "writing the settings";
      break;
    case Stage::Verifying:
      doing = "verifying";
      break;
    case Stage::Done:
      doing = "closing";
      break;
  }
  std::string text = EscapeDeviceText(current_) + " " + ImeiText() + " " + doing;
  if ((stage_ == Stage::Flashing || stage_ == Stage::Writing) && progressMax_ > 0 &&
      progress_ > 0) {
    constexpr unsigned kWidth = 10;
    const unsigned pos = std::min(progress_, progressMax_);
    const unsigned percent = static_cast<unsigned>(pos * 100ull / progressMax_);
    const unsigned filled = percent * kWidth / 100;
    text += " [" + std::string(filled, '#') + std::string(kWidth - filled, '-') + "] " +
            std::to_string(percent) + "%";
  }
  return text;
}

void StationJob::Start() {
  started_ = std::chrono::steady_clock::now();
  entry_.start = UtcNow();
  stage_ = Stage::Identifying;
  deadlineTimer_.start(StationDeadlineMs(options_, station_.timing()));
  station_.JobChanged(*this);
  RunHandler([this] { engine().ButtonVCPClick(); });
  if (finished_) return;
  if (!port().isOpen()) {
    Finish(JobEnd::NoDevice, "the port will not open: " + port().errorString().toStdString());
    return;
  }
  if (stage_ == Stage::Identifying) identTimer_.start(station_.timing().identifyMs);
}

void StationJob::Interrupt() {
  if (finished_) return;
  std::string why;
  switch (stage_) {
    case Stage::Flashing:
      why = firmwareDone_ ? "interrupted after the firmware upload: the device holds the new "
                            "firmware; its settings were not written"
                          : "the firmware upload was interrupted: flash it again before use";
      break;
    case Stage::Returning:
    case Stage::Rejoining:
    case Stage::ReadingAgain:
      why =
          "interrupted after the firmware upload: the device holds the new firmware; its "
          "settings were not written";
      break;
    case Stage::Writing:
      why = "the settings upload was interrupted: the device keeps its previous settings";
      break;
    case Stage::Verifying:
      why = "interrupted while verifying: the settings were written but not verified";
      break;
    default:
      why = options_.flash ? "interrupted before the firmware upload: the device keeps what it held"
                           : "interrupted before any change: the device keeps what it held";
      break;
  }
  Finish(JobEnd::Interrupted, why);
}

bool StationJob::WantsPort() const {
  return !finished_ && stage_ == Stage::Returning;
}

void StationJob::Offer(const std::string& port) {
  TryPort(port, true);
}

bool StationJob::PortSelect() {
  port().setPortName(QString::fromStdString(current_));
  return true;
}

void StationJob::SetProgressMax(unsigned max) {
  progressMax_ = max;
}

void StationJob::SetProgress(unsigned position) {
  progress_ = position;
  if (!finished_) station_.JobChanged(*this);
}

void StationJob::ShowMessage(std::string_view caption, std::string_view text, BoxIcon) {
  lastBox_ = TerminalLine(std::string(caption) + ": " + std::string(text));
}

void StationJob::Report(const Event& event) {
  // Called from inside the engine: note what happened, act later from the event loop.
  if (finished_) return;
  switch (event.outcome) {
    case Outcome::Identified:
      identTimer_.stop();
      if (stage_ == Stage::Identifying) {
        stage_ = Stage::Reading;
        Later([this] { AfterIdentified(); });
      } else if (stage_ == Stage::Rejoining) {
        stage_ = Stage::ReadingAgain;
        Later([this] { AfterRejoined(); });
      }
      break;
    case Outcome::Refused:
      identTimer_.stop();
      if (stage_ == Stage::Rejoining || stage_ == Stage::ReadingAgain) {
        // Not the device looked for, whatever it is: the port goes back to the station.
        stage_ = Stage::ReadingAgain;
        Later([this] { GiveBackPort(); });
        break;
      }
      Later([this, why = std::string(event.reason)] {
        // A device refused for its version has told who it is: the journal keeps that.
        if (engine().Device().Imei != 0) RecordIdentity();
        Fail("the device was refused: " + why);
      });
      break;
    case Outcome::Started:
      startedKind_ = event.kind;
      progress_ = 0;
      break;
    case Outcome::StartRefused:
      Later([this, kind = event.kind, why = std::string(event.reason)] {
        Fail(std::string(TransferNamed(kind)) + " was not started: " + why);
      });
      break;
    case Outcome::Completed:
      if (event.kind == TransferKind::ReadBack) {
        if (stage_ == Stage::Reading || stage_ == Stage::ReadingAgain) {
          Later([this] { AfterRead(); });
        } else if (stage_ == Stage::Verifying) {
          Later([this] { AfterVerified(); });
        }
      } else if (event.kind == TransferKind::Settings && stage_ == Stage::Writing) {
        Later([this] { AfterWritten(); });
      } else if (event.kind == TransferKind::Firmware && stage_ == Stage::Flashing) {
        // The engine closes the port next (the deferred disconnect); the device is then
        // looked for again.
        firmwareDone_ = true;
        Step("flash", "firmware uploaded");
      }
      break;
    case Outcome::GaveUp:
    case Outcome::PortClosed:
      // A read-back of a port that was let go on purpose, or of a device that was not the one
      // looked for, ends here too: nothing to act on then.
      if (stage_ == Stage::Returning || stage_ == Stage::Rejoining) break;
      Later([this, kind = event.kind] { Fail(StoppedReason(kind)); });
      break;
    case Outcome::NoFirmware:
      Later([this] {
        Fail("there is no firmware image for devices of major version " +
             std::to_string(engine().Device().Version[0]));
      });
      break;
  }
}

std::string StationJob::StoppedReason(TransferKind kind) const {
  std::string why;
  if (!lostWhy_.empty()) {
    why = "the port went away during " + std::string(TransferNamed(kind)) + " (" + lostWhy_ +
          "): the device was unplugged or hung up";
  } else {
    why = "the device stopped answering during " + std::string(TransferNamed(kind));
    if (!lastBox_.empty()) why += " (" + lastBox_ + ")";
  }
  if (kind == TransferKind::Firmware) why += "; flash it again before use";
  if (kind == TransferKind::Settings) why += "; the device keeps its previous settings";
  return why;
}

void StationJob::RunHandler(const std::function<void()>& handler) {
  ++handlersRunning_;
  station_.EnterHandler();
  struct Leave {
    int& depth;
    Station& station;
    ~Leave() {
      --depth;
      station.LeaveHandler();
    }
  } leave{handlersRunning_, station_};
  try {
    handler();
  } catch (const std::exception& e) {
    Later([this, why = TerminalLine(e.what())] { Fail(why); });
  }
}

void StationJob::OnPortLost(const QString& reason) {
  if (!finished_ && stage_ != Stage::Returning) lostWhy_ = TerminalLine(reason.toStdString());
  QtPlatform::OnPortLost(reason);
}

void StationJob::OnClockTick(Clock clock) {
  QtPlatform::OnClockTick(clock);
  if (clock == Clock::Deferred) Later([this] { AfterPortClosed(); });
}

void StationJob::Later(std::function<void()> step) {
  QMetaObject::invokeMethod(
      this,
      [this, step = std::move(step)] {
        if (!finished_) step();
      },
      Qt::QueuedConnection);
}

void StationJob::Step(const std::string& name, const std::string& line) {
  entry_.steps.push_back(name);
  station_.StepDone(*this, line);
}

void StationJob::RecordIdentity() {
  const DeviceInfo& device = engine().Device();
  imei_ = device.Imei;
  ids_[0] = device.IdWord1;
  ids_[1] = device.IdWord2;
  ids_[2] = device.IdWord3;
  entry_.identified = true;
  entry_.identityWords = {device.IdWord1, device.IdWord2, device.IdWord3};
  entry_.label = device.DeviceLabel;
  entry_.imei = std::to_string(device.Imei);
  entry_.versionBefore = Version();
}

void StationJob::AfterIdentified() {
  if (stage_ != Stage::Reading) return;
  RecordIdentity();
  const DeviceInfo& device = engine().Device();
  if (station_.AlreadyDone(imei_)) {
    Finish(JobEnd::Skipped, "already serviced in this run");
    return;
  }
  Step("identify", "identified: " + EscapeDeviceText(device.DeviceLabel) + " " + Version());
}

void StationJob::AfterRead() {
  if (stage_ != Stage::Reading && stage_ != Stage::ReadingAgain) return;
  if (stage_ == Stage::Reading) {
    Step("read", "settings read");
    if (!options_.backupDir.empty()) {
      std::string file, error;
      if (!station_.WriteBackup(engine().Device(), engine().SettingsImage(), &file, &error)) {
        Fail("the backup was not written: " + error);
        return;
      }
      entry_.backupFile = file;
      Step("backup", "backup written: " + EscapeDeviceText(file));
    }
    if (options_.flash) {
      stage_ = Stage::Flashing;
      StartTransfer(TransferKind::Firmware, &Engine::B_FwTxClick);
      return;
    }
  } else {
    entry_.versionAfter = Version();
    Step("read", "settings read after the firmware: " + Version());
  }
  WriteOrFinish();
}

void StationJob::WriteOrFinish() {
  if (!options_.HasRows()) {
    Finish(JobEnd::Ok, {});
    return;
  }
  for (std::size_t n = 0; n < rows_.size(); ++n) {
    if (options_.ssid[n]) rows_[n].ssid = *options_.ssid[n];
    if (options_.password[n]) rows_[n].password = *options_.password[n];
  }
  stage_ = Stage::Writing;
  StartTransfer(TransferKind::Settings, &Engine::B_SetConfigClick);
  if (!finished_ && startedKind_ == TransferKind::Settings) sent_ = engine().OutgoingImage();
}

void StationJob::AfterWritten() {
  if (stage_ != Stage::Writing) return;
  Step("write", "settings written");
  stage_ = Stage::Verifying;
  StartTransfer(TransferKind::ReadBack, &Engine::B_GetConfigClick);
}

void StationJob::AfterVerified() {
  if (stage_ != Stage::Verifying) return;
  if (engine().SettingsImage() != sent_) {
    Fail("verification failed: the device holds other settings than those sent: " +
         DifferingPlaces(sent_, engine().SettingsImage()));
    return;
  }
  Step("verify", "verified");
  Finish(JobEnd::Ok, {});
}

void StationJob::StartTransfer(TransferKind kind, void (Engine::*start)()) {
  startedKind_ = TransferKind::None;
  RunHandler([this, start] { (engine().*start)(); });
  if (finished_ || startedKind_ == kind) return;
  // Not started: a box (networks not sequential) or a reported outcome says why.
  Later([this, kind] {
    Fail(std::string(TransferNamed(kind)) + " did not start" +
         (lastBox_.empty() ? std::string() : " (" + lastBox_ + ")"));
  });
}

void StationJob::AfterPortClosed() {
  // Inside a handler's yield: look again when it has returned.
  if (handlersRunning_ > 0) {
    Later([this] { AfterPortClosed(); });
    return;
  }
  if (port().isOpen()) return;
  switch (stage_) {
    case Stage::Flashing:
      if (firmwareDone_) {
        BeginReturn();
        return;
      }
      break;
    case Stage::Rejoining:
      // The port tried went away again (the device restarting): wait on.
      stage_ = Stage::Returning;
      if (offered_) station_.GiveBack(*this, current_);
      current_ = port_;
      return;
    case Stage::Returning:
      return;
    default:
      break;
  }
  // A transfer that runs finds the port closed on its next tick and says why.
  if (engine().Running() != TransferKind::None) return;
  Fail(lostWhy_.empty()
           ? "the port closed before the job was done"
           : "the port went away (" + lostWhy_ + "): the device was unplugged or hung up");
}

void StationJob::BeginReturn() {
  stage_ = Stage::Returning;
  lostWhy_.clear();
  closeAsked_ = false;
  returnTimer_.start(station_.timing().returnMs);
  retryTimer_.start(station_.timing().retryOpenMs);
  station_.JobChanged(*this);
  // A device that stays on its port is back at once. One that restarts may still show its old
  // port for a moment: that try ends with the port going away, and the job waits on.
  Later([this] {
    if (stage_ == Stage::Returning && IsCharDevice(port_)) TryPort(port_, false);
  });
}

void StationJob::TryPort(const std::string& path, bool offered) {
  if (stage_ != Stage::Returning) {
    if (offered) station_.GiveBack(*this, path);
    return;
  }
  stage_ = Stage::Rejoining;
  offered_ = offered;
  current_ = path;
  closeAsked_ = false;
  lostWhy_.clear();
  RunHandler([this] { engine().ButtonVCPClick(); });
  if (finished_ || stage_ != Stage::Rejoining) return;
  if (!port().isOpen()) {
    stage_ = Stage::Returning;
    if (offered_) station_.GiveBack(*this, current_);
    current_ = port_;
    return;
  }
  identTimer_.start(station_.timing().identifyMs);
}

void StationJob::GiveBackPort() {
  // The port tried holds no device, or another one: close it and wait on.
  if (stage_ != Stage::Rejoining && stage_ != Stage::ReadingAgain) return;
  const std::string tried = current_;
  stage_ = Stage::Returning;
  identTimer_.stop();
  CloseByToggle();
  closeAsked_ = false;
  if (finished_) return;
  current_ = port_;
  if (offered_) station_.GiveBack(*this, tried);
}

void StationJob::AfterRejoined() {
  if (stage_ != Stage::ReadingAgain) return;
  const DeviceInfo& device = engine().Device();
  const bool same = device.IdWord1 == ids_[0] && device.IdWord2 == ids_[1] &&
                    device.IdWord3 == ids_[2] && device.Imei == imei_;
  if (!same) {
    GiveBackPort();
    return;
  }
  returnTimer_.stop();
  retryTimer_.stop();
  if (current_ != port_) {
    entry_.portAfter = current_;
    station_.Claim(*this, current_);
  }
  Step("reconnect", "back on " + EscapeDeviceText(current_));
}

void StationJob::CloseByToggle() {
  if (closeAsked_ || !port().isOpen()) return;
  closeAsked_ = true;
  RunHandler([this] { engine().ButtonVCPClick(); });
}

void StationJob::Fail(const std::string& why) {
  Finish(JobEnd::Failed, why);
}

void StationJob::Finish(JobEnd end, const std::string& reason) {
  if (finished_) return;
  for (QTimer* t : {&identTimer_, &deadlineTimer_, &returnTimer_, &retryTimer_}) t->stop();
  finished_ = true;
  ended_ = std::chrono::steady_clock::now();
  end_ = end;
  reason_ = reason;
  const Stage stage = stage_;
  stage_ = Stage::Done;
  if (ClockOn(Clock::Deferred)) {
    // A disconnect is pending: carry it out now, so the port ends closed.
    closeAsked_ = true;
    RunHandler([this] { engine().Timer2Timer(); });
  }
  CloseByToggle();
  for (Clock clock : {Clock::Upload, Clock::Deferred, Clock::ReadBack}) SetClock(clock, false);
  entry_.end = UtcNow();
  if (entry_.versionAfter.empty() && !entry_.versionBefore.empty() && stage != Stage::Flashing &&
      stage != Stage::Returning && stage != Stage::Rejoining && !firmwareDone_) {
    entry_.versionAfter = entry_.versionBefore;  // nothing was flashed: the version stays
  }
  entry_.outcome = end == JobEnd::Ok ? "ok" : end == JobEnd::Interrupted ? "interrupted" : "failed";
  entry_.reason = reason;
  station_.JobEnded(*this);
}

// --- the station ------------------------------------------------------------------------------

Station::Station(Options options, std::FILE* out, bool live, int width)
    : options_(std::move(options)), lines_(out, live, width) {
  if (!options_.journal.empty()) journal_.Open(options_.journal, &setupError_);
  if (setupError_.empty() && !options_.backupDir.empty()) {
    struct stat st {};
    if (::stat(options_.backupDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      setupError_ = "the backup folder " + EscapeDeviceText(options_.backupDir) +
                    " does not exist: create it first (mkdir -p " +
                    EscapeDeviceText(options_.backupDir) + ")";
    } else if (::access(options_.backupDir.c_str(), W_OK | X_OK) != 0) {
      setupError_ = "you may not write into the backup folder " +
                    EscapeDeviceText(options_.backupDir) + ": choose another one";
    }
  }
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

int Station::Run(int interruptFd) {
  QEventLoop loop;
  exit_ = [&loop](int code) { loop.exit(code); };
  std::unique_ptr<QSocketNotifier> interrupt;
  if (interruptFd >= 0) {
    interrupt = std::make_unique<QSocketNotifier>(interruptFd, QSocketNotifier::Read);
    connect(interrupt.get(), &QSocketNotifier::activated, this, [this, interruptFd] {
      char drain[16];
      [[maybe_unused]] const auto n = ::read(interruptFd, drain, sizeof drain);
      Interrupt();
    });
  }
  poll_.start(timing_.pollMs);
  Tick();
  const int code = ending_ ? (interrupted_ ? kExitInterrupted
                              : anyFailed_ ? kExitFailed
                                           : kExitOk)
                           : loop.exec();
  poll_.stop();
  kick_.stop();
  exit_ = nullptr;
  return code;
}

void Station::Interrupt() {
  if (interrupted_) return;
  interrupted_ = true;
  waiting_.clear();
  lines_.Print("wuxctl: interrupted; ending the running jobs");
  // Ending a job may end others' frames: work on a copy of the list.
  std::vector<StationJob*> jobs;
  for (const auto& job : running_) jobs.push_back(job.get());
  for (StationJob* job : jobs) job->Interrupt();
  CheckEnd();
}

void Station::Tick() {
  // Only from the event loop itself, never from inside a job's yield: a job started or deleted
  // there would run under another job's frames.
  if (depth_ > 0) {
    kick_.start(10);
    return;
  }
  Collect();
  if (ending_) return;
  if (!interrupted_) Scan();
  StartPending();
  CheckEnd();
}

void Station::Collect() {
  ended_.clear();
}

void Station::Scan() {
  const std::vector<WatchedPort> now = ListWatchedPorts(options_.portGlobs);
  // Ports that went away, or whose link now leads to another line, are forgotten: a port that
  // comes back is a new port.
  for (auto it = ports_.begin(); it != ports_.end();) {
    const auto found = std::find_if(now.begin(), now.end(),
                                    [&it](const WatchedPort& p) { return p.path == it->first; });
    if (found == now.end() || found->target != it->second.target) {
      waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), it->first), waiting_.end());
      it = ports_.erase(it);
    } else {
      ++it;
    }
  }
  for (const WatchedPort& p : now) {
    if (ports_.count(p.path)) continue;
    ports_[p.path] = PortState{p.target, nullptr, false};
    // A flashed device that comes back on another port, or on its own port under a new line:
    // offered to the job waiting for it first.
    StationJob* returning = nullptr;
    for (const auto& job : running_) {
      if (job->WantsPort()) {
        returning = job.get();
        break;
      }
    }
    if (returning != nullptr) {
      ports_[p.path].owner = returning;
      returning->Offer(p.path);
    } else {
      waiting_.push_back(p.path);
    }
  }
}

bool Station::MayStartMore() const {
  if (interrupted_ || ending_) return false;
  const int running = static_cast<int>(running_.size());
  if (options_.jobs > 0 && running >= options_.jobs) return false;
  if (options_.count > 0 && counted_ + running >= options_.count) return false;
  return true;
}

void Station::StartPending() {
  std::deque<std::string> later;
  while (!waiting_.empty() && MayStartMore()) {
    const std::string path = waiting_.front();
    waiting_.pop_front();
    auto state = ports_.find(path);
    if (state == ports_.end() || state->second.handled || state->second.owner != nullptr) continue;
    // A job still busy on the same path (a line that went away and came back under it) first
    // lets go of it.
    const bool busy = std::any_of(running_.begin(), running_.end(), [&path](const auto& job) {
      return job->current() == path || job->startPort() == path;
    });
    if (busy) {
      later.push_back(path);
      continue;
    }
    auto job = std::make_unique<StationJob>(*this, nextId_++, options_, path);
    StationJob* started = job.get();
    state->second.owner = started;
    running_.push_back(std::move(job));
    started->Start();
  }
  waiting_.insert(waiting_.begin(), later.begin(), later.end());
}

void Station::CheckEnd() {
  if (ending_ || !running_.empty()) return;
  const bool countReached = options_.count > 0 && counted_ >= options_.count;
  if (!interrupted_ && !countReached) return;
  ending_ = true;
  const int code = interrupted_ ? kExitInterrupted : anyFailed_ ? kExitFailed : kExitOk;
  if (exit_) exit_(code);
}

void Station::JobChanged(StationJob& job) {
  if (!job.finished()) lines_.Set(job.id(), job.LiveText());
}

void Station::StepDone(StationJob& job, const std::string& line) {
  if (lines_.live()) {
    JobChanged(job);
    return;
  }
  lines_.Print(EscapeDeviceText(job.startPort()) + " " + job.ImeiText() + " " + line);
}

void Station::JobEnded(StationJob& job) {
  lines_.Remove(job.id());
  for (auto& [path, state] : ports_) {
    if (state.owner == &job) {
      state.owner = nullptr;
      state.handled = true;
    }
  }
  const std::string port = EscapeDeviceText(job.startPort());
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f s", job.seconds());
  const std::string head = port + " " + job.ImeiText() + " " + job.VersionText();
  switch (job.end()) {
    case JobEnd::NoDevice:
      lines_.Print(port + " no device (" + job.reason() +
                   "); left alone until it is plugged in again");
      break;
    case JobEnd::Skipped:
      lines_.Print(head + " skipped: " + job.reason());
      break;
    case JobEnd::Ok:
    case JobEnd::Failed:
    case JobEnd::Interrupted: {
      ++counted_;
      if (job.end() == JobEnd::Ok) {
        done_.insert(job.imei());
        lines_.Print(head + " ok (" + seconds + ")");
      } else {
        anyFailed_ = true;
        lines_.Print(head + " FAILED: " + job.reason() + " (" + seconds + ")");
      }
      if (journal_.isOpen()) {
        std::string error;
        if (!journal_.Append(job.entry(), &error)) {
          lines_.Print("wuxctl: " + error);
          anyFailed_ = true;
        }
      }
      break;
    }
  }
  const auto it = std::find_if(running_.begin(), running_.end(),
                               [&job](const auto& p) { return p.get() == &job; });
  if (it != running_.end()) {
    ended_.push_back(std::move(*it));
    running_.erase(it);
  }
  kick_.start(0);
}

void Station::GiveBack(StationJob& job, const std::string& port) {
  const auto it = ports_.find(port);
  if (it == ports_.end() || it->second.owner != &job) return;
  it->second.owner = nullptr;
  if (!interrupted_) waiting_.push_front(port);
  kick_.start(0);
}

void Station::Claim(StationJob& job, const std::string& port) {
  const auto it = ports_.find(port);
  if (it != ports_.end()) it->second.owner = &job;
}

bool Station::WriteBackup(const DeviceInfo& device, const SectorImage& sector, std::string* file,
                          std::string* error) {
  *file = BackupToFolder(options_.backupDir, device, sector, error);
  return !file->empty();
}

std::string BackupToFolder(const std::string& dir, const DeviceInfo& device,
                           const SectorImage& sector, std::string* error) {
  // The same file as `wuxctl backup DIR` writes.
  const auto now = std::chrono::system_clock::now();
  Backup backup;
  backup.created = UtcTimestamp(now);
  backup.toolName = "wuxctl";
  backup.toolVersion = std::string(Version());
  backup.device = DeviceFromInfo(device);
  backup.sector = sector;
  const std::string name = BackupFileName(backup.device.imei, now);
  const std::string failed =
      WriteFileAtomically((std::filesystem::path(dir) / name).string(), BackupJson(backup));
  if (!failed.empty()) {
    *error = EscapeDeviceText(failed);
    return {};
  }
  return name;
}

int RunStation(const Options& options, std::FILE* out, std::FILE* err, int interruptFd) {
  const bool live = ::isatty(::fileno(out)) == 1;
  Station station(options, out, live, live ? TerminalWidth(out) : 80);
  if (!station.setupError().empty()) {
    std::fprintf(err, "wuxctl: %s\n", station.setupError().c_str());
    return kExitUsage;
  }
  return station.Run(interruptFd);
}

}  // namespace wux::cli
