// wuxctl's jobs: read, write and flash against one port, steered by the engine's outcomes.
#include <QMetaObject>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

#include "cli/cli.hpp"
#include "devicedata/device_text.hpp"
#include "devicedata/firmware.hpp"
#include "devicedata/settings_image.hpp"
#include "version/version.hpp"

namespace wux::cli {

namespace {

// Room for what the give-up times do not count: the deferred disconnect, opening and closing
// the port, a loaded machine.
constexpr std::int64_t kDeadlineMarginMs = 10000;

// How long a transfer clock waits without progress before it gives up.
constexpr std::int64_t GiveUpMs(Clock clock) {
  return std::int64_t{kGiveUpTicks} * ClockPeriodMs(clock);
}

// Blocks of a transfer of `bytes` in blocks of `blockSize`, with the closing block of an upload.
constexpr std::int64_t UploadBlocks(std::size_t bytes, std::uint32_t blockSize) {
  return static_cast<std::int64_t>((bytes + blockSize - 1) / blockSize) + 1;
}
constexpr std::int64_t kReadBlocks = (kSectorSize + kReadBlockSize - 1) / kReadBlockSize;

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

std::string Quoted(std::string_view bytes) {
  std::string out = "\"";
  for (char c : EscapeDeviceText(bytes)) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out + '"';
}

std::string Masked(const std::string& password, bool show) {
  return show ? password : std::string(password.size(), '*');
}

// The path a port name stands for, as QSerialPort resolves it.
std::string PortPath(const std::string& name) {
  return name.find('/') == std::string::npos ? "/dev/" + name : name;
}

}  // namespace

int JobDeadlineMs(Command command, int identificationTimeoutMs, bool verify) {
  std::int64_t ms = identificationTimeoutMs + kReadBlocks * GiveUpMs(Clock::ReadBack);
  if (command == Command::Write || command == Command::Restore) {
    ms += UploadBlocks(kSectorSize, kSettingsBlockSize) * GiveUpMs(Clock::Upload);
    if (verify) ms += kReadBlocks * GiveUpMs(Clock::ReadBack);
  } else if (command == Command::Flash) {
    std::size_t largest = 0;
    for (std::size_t i = 0; i < kFirmwareImageCount; ++i) {
      largest = std::max(largest, kFirmwareImages[i].size);
    }
    ms += UploadBlocks(largest, kFirmwareBlockSize) * GiveUpMs(Clock::Upload) +
          ClockPeriodMs(Clock::Deferred);
  }
  return static_cast<int>(ms + kDeadlineMarginMs);
}

Job::Job(Options options, std::FILE* out, std::FILE* err)
    : options_(std::move(options)), out_(out), err_(err) {
  identTimer_.setSingleShot(true);
  connect(&identTimer_, &QTimer::timeout, this, [this] {
    if (stage_ != Stage::Identifying || finished_) return;
    Error("no identification from the device on " + EscapeDeviceText(options_.port) + " within " +
          std::to_string(identTimeoutMs_ / 1000) +
          " s. Check that the device is attached and switched on (or that wuxsim is running), "
          "and that this is its port ('wuxctl ports' lists them).");
    Finish(kExitFailed);
  });
  deadlineTimer_.setSingleShot(true);
  connect(&deadlineTimer_, &QTimer::timeout, this, [this] {
    if (finished_) return;
    const char* doing = "waiting for the identification";
    if (stage_ == Stage::ReadingBack) doing = "reading the settings";
    if (stage_ == Stage::Working) {
      doing =
          options_.command == Command::Flash ? "uploading the firmware" : "writing the settings";
    }
    if (stage_ == Stage::Verifying) doing = "reading the settings back to verify them";
    Error("the job did not finish within " + std::to_string((deadline() + 999) / 1000) +
          " s (it was " + doing + "); closing the port " + EscapeDeviceText(options_.port) +
          ". Check the device and its cable, then try again.");
    Finish(kExitFailed);
  });
}

Job::~Job() {
  identTimer_.stop();
  deadlineTimer_.stop();
  for (Clock clock : {Clock::Upload, Clock::Deferred, Clock::ReadBack}) SetClock(clock, false);
}

int Job::deadline() const {
  return deadlineMs_ > 0 ? deadlineMs_
                         : JobDeadlineMs(options_.command, identTimeoutMs_, options_.verify);
}

void Job::Start() {
  if (!portNote_.empty()) Log(portNote_);
  stage_ = Stage::Identifying;
  deadlineTimer_.start(deadline());
  RunHandler([this] { engine().ButtonVCPClick(); });
  if (finished_) return;
  if (!port().isOpen()) {
    const std::string path = PortPath(options_.port);
    std::string hint;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      hint =
          "There is no such port: run 'wuxctl ports' to list the ports, and check that the "
          "device is plugged in (or that wuxsim is running).";
    } else if (::access(path.c_str(), R_OK | W_OK) != 0) {
      hint =
          "You may not use it: add your user to the dialout group (sudo usermod -aG dialout "
          "$USER), then log in again.";
    } else {
      hint =
          "Check that no other program (the window, another wuxctl, a terminal program) holds "
          "it open, and that it is a serial port.";
    }
    Error("cannot open the port " + EscapeDeviceText(options_.port) + ": " +
          port().errorString().toStdString() + ". " + hint);
    Finish(kExitUsage);
    return;
  }
  if (stage_ == Stage::Identifying) identTimer_.start(identTimeoutMs_);
}

void Job::Interrupt() {
  if (finished_) return;
  // The device commits settings only with the closing block, and runs no half firmware it
  // knows of, but a firmware image cut short leaves nothing to start from.
  if (started_ == TransferKind::Settings && !completed_) {
    Error("the settings upload was interrupted: the device keeps its previous settings");
  } else if (started_ == TransferKind::Firmware && !completed_) {
    Error("the firmware upload was interrupted: flash it again before use");
  }
  Error("interrupted; closing the port " + EscapeDeviceText(options_.port));
  Finish(kExitInterrupted);
}

bool Job::PortSelect() {
  port().setPortName(QString::fromStdString(options_.port));
  return true;
}

void Job::Log(std::string_view line) {
  const bool redraw = progressShown_;
  ClearProgress();
  std::FILE* f = options_.json ? err_ : out_;
  // The engine's lines are the operator's: device text in them is escaped already, so they go
  // out as they are (a backslash stays one backslash).
  const std::string text = TerminalLine(line) + "\n";
  std::fputs(text.c_str(), f);
  std::fflush(f);
  if (redraw && !finished_) DrawProgress();
}

void Job::Report(const Event& event) {
  // Called from inside the engine's handlers: note what happened, and leave every call back
  // into the engine to a later step of the event loop.
  if (finished_) return;
  switch (event.outcome) {
    case Outcome::Identified:
      identTimer_.stop();
      if (stage_ == Stage::Identifying) stage_ = Stage::ReadingBack;
      break;
    case Outcome::Refused:
      identTimer_.stop();
      if (!refused_) {
        refused_ = true;
        Later([this, why = std::string(event.reason)] {
          Fail("the device on " + EscapeDeviceText(options_.port) + " was refused: " + why + ".");
        });
      }
      break;
    case Outcome::Started:
      if ((event.kind == TransferKind::Settings && Uploads()) ||
          (event.kind == TransferKind::Firmware && options_.command == Command::Flash)) {
        if (stage_ == Stage::Working) started_ = event.kind;
      }
      break;
    case Outcome::StartRefused:
      Later([this, kind = event.kind, why = std::string(event.reason)] {
        Fail(std::string(TransferNamed(kind)) + " was not started: " + why + ".");
      });
      break;
    case Outcome::Completed:
      if (event.kind == TransferKind::ReadBack) {
        if (stage_ == Stage::ReadingBack) {
          stage_ = Stage::Working;
          Later([this] { AfterReadBack(); });
        } else if (stage_ == Stage::Verifying) {
          Later([this] { AfterVerifyRead(); });
        }
      } else if (event.kind == started_ && !completed_) {
        completed_ = true;
        // A settings upload is done here, or once read back; a firmware upload when the
        // device has let go of the line (the deferred disconnect).
        if (event.kind == TransferKind::Settings) {
          Later([this] {
            if (refused_) return;
            if (options_.verify) {
              StartVerify();
            } else {
              Finish(kExitOk);
            }
          });
        }
      }
      break;
    case Outcome::GaveUp:
    case Outcome::PortClosed:
      // The box has said why.
      Later([this] { Finish(kExitFailed); });
      break;
    case Outcome::NoFirmware:
      Later([this] {
        const auto& v = engine().Device().Version;
        Fail("there is no firmware image for devices of major version " + std::to_string(v[0]) +
             ".");
      });
      break;
  }
}

void Job::SetProgressMax(unsigned max) {
  progressMax_ = max;
  drawnPercent_ = -1;
}

void Job::SetProgress(unsigned position) {
  progress_ = position;
  DrawProgress();
}

void Job::ShowMessage(std::string_view caption, std::string_view text, BoxIcon /*icon*/) {
  // A box tells the operator; the outcome that comes with it (or its absence) decides the job.
  if (finished_) return;
  Error(std::string(caption) + ": " + std::string(text));
}

const char* TransferNamed(TransferKind kind) {
  switch (kind) {
    case TransferKind::Settings:
      return "the settings upload";
    case TransferKind::Firmware:
      return "the firmware upload";
    case TransferKind::ReadBack:
      return "the settings read-back";
    case TransferKind::None:
      break;
  }
  return "the transfer";
}

void Job::RunHandler(const std::function<void()>& handler) {
  ++handlersRunning_;
  struct Leave {
    int& depth;
    ~Leave() { --depth; }
  } leave{handlersRunning_};
  try {
    handler();
  } catch (const std::exception& e) {
    Error(e.what());
    Later([this] { Finish(kExitFailed); });
  }
}

void Job::OnPortLost(const QString& reason) {
  if (!finished_) {
    Error("the port " + EscapeDeviceText(options_.port) + " went away (" + reason.toStdString() +
          "): the device was unplugged or the program behind the port ended.");
  }
  QtPlatform::OnPortLost(reason);
}

void Job::OnWriteFailed(const QString& reason) {
  if (!finished_) {
    Error("cannot write to the port " + EscapeDeviceText(options_.port) + ": " +
          reason.toStdString());
  }
}

void Job::OnClockTick(Clock clock) {
  QtPlatform::OnClockTick(clock);
  if (clock == Clock::Deferred) Later([this] { AfterPortClosed(); });
}

void Job::Later(std::function<void()> step) {
  QMetaObject::invokeMethod(
      this,
      [this, step = std::move(step)] {
        if (!finished_) step();
      },
      Qt::QueuedConnection);
}

void Job::AfterReadBack() {
  if (refused_) return;  // the refusal's own step ends the job
  switch (options_.command) {
    case Command::Read:
      CloseByToggle();
      // Closing yields: a refusal or a failure may have ended the job in there.
      if (finished_ || refused_) return;
      if (options_.json) {
        PrintJson();
      } else {
        PrintNetworks();
      }
      Finish(kExitOk);
      break;
    case Command::Write: {
      NetworkRows rows = rows_;
      for (std::size_t n = 0; n < rows.size(); ++n) {
        if (options_.ssid[n]) rows[n].ssid = *options_.ssid[n];
        if (options_.password[n]) rows[n].password = *options_.password[n];
      }
      UploadRows(rows);
      break;
    }
    case Command::Flash:
      StartTransfer(TransferKind::Firmware, [this] { engine().B_FwTxClick(); });
      break;
    case Command::Backup:
      WriteBackup();
      break;
    case Command::Verify:
      CompareWithBackup();
      break;
    case Command::Restore:
      Restore();
      break;
    default:
      Finish(kExitFailed);
      break;
  }
}

void Job::StartTransfer(TransferKind kind, const std::function<void()>& start) {
  RunHandler(start);
  // Not started: a box (the networks are not sequential) or a reported outcome said why.
  if (started_ != kind) Later([this] { Finish(kExitFailed); });
}

bool Job::Uploads() const {
  return options_.command == Command::Write || options_.command == Command::Restore;
}

std::optional<std::string> Job::SaveBackup(const std::string& file) {
  const auto now = std::chrono::system_clock::now();
  Backup backup;
  backup.created = UtcTimestamp(now);
  backup.toolName = "wuxctl";
  backup.toolVersion = std::string(Version());
  backup.device = DeviceFromInfo(engine().Device());
  backup.sector = engine().SettingsImage();
  std::string path = file;
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    path = (std::filesystem::path(path) / BackupFileName(backup.device.imei, now)).string();
  }
  const std::string error = WriteFileAtomically(path, BackupJson(backup));
  if (!error.empty()) {
    Fail("the backup was not written: " + EscapeDeviceText(error) +
         ". Check that the folder exists and that you may write to it.");
    return std::nullopt;
  }
  Log("Backup written to " + EscapeDeviceText(path) +
      " (it holds the device's passwords: keep it where only you can read it)");
  return path;
}

void Job::UploadImage(const SectorImage& image) {
  // The engine sends from its own copy: `image` need not outlive the call.
  StartTransfer(TransferKind::Settings, [this, &image] { engine().UploadSettingsImage(image); });
}

void Job::UploadRows(const NetworkRows& rows) {
  rows_ = rows;
  StartTransfer(TransferKind::Settings, [this] { engine().B_SetConfigClick(); });
}

void Job::WriteBackup() {
  CloseByToggle();
  // Closing yields: a refusal, a failure or Ctrl-C may have ended the job in there, and then
  // no file is written.
  if (finished_ || refused_) return;
  if (SaveBackup(options_.file)) Finish(kExitOk);
}

void Job::CompareWithBackup() {
  const BackupDevice attached = DeviceFromInfo(engine().Device());
  const std::vector<Difference> differences =
      Differences(backup_->sector, engine().SettingsImage());
  CloseByToggle();
  if (finished_ || refused_) return;
  if (!SameDevice(backup_->device, attached)) {
    Error("note: " + EscapeDeviceText(options_.file) + " came from another device (" +
          IdentityText(backup_->device) + "; this one has " + IdentityText(attached) + ")");
  }
  if (differences.empty()) {
    Log("Verified: the device holds the settings of " + EscapeDeviceText(options_.file));
    Finish(kExitOk);
    return;
  }
  Error("the device's settings differ from " + EscapeDeviceText(options_.file) + " in " +
        std::to_string(differences.size()) + " place" + (differences.size() == 1 ? "" : "s") +
        " (offsets in the 4096-byte sector; the bytes are not shown):");
  PrintDifferences(differences);
  Finish(kExitFailed);
}

void Job::Restore() {
  const BackupDevice attached = DeviceFromInfo(engine().Device());
  if (SameDevice(backup_->device, attached)) {
    UploadImage(backup_->sector);
    return;
  }
  if (!options_.networksOnly) {
    Fail("the backup " + EscapeDeviceText(options_.file) + " came from another device (" +
         IdentityText(backup_->device) + "); the attached one has " + IdentityText(attached) +
         ". Nothing was written. Give --networks-only to write only the backup's three "
         "networks to this device.");
    return;
  }
  // The first three networks of the backup, written as write writes rows.
  NetworkRows rows;
  for (std::size_t n = 0; n < rows.size(); ++n) {
    const NetworkSlot slot = ReadSlot(backup_->sector, n);
    if (slot.inUse) rows[n] = {slot.ssid, slot.password};
  }
  UploadRows(rows);
}

void Job::StartVerify() {
  stage_ = Stage::Verifying;
  RunHandler([this] { engine().B_GetConfigClick(); });
}

void Job::AfterVerifyRead() {
  const std::vector<Difference> differences =
      Differences(engine().OutgoingImage(), engine().SettingsImage());
  if (differences.empty()) {
    Log("Verified: the device holds the settings sent");
    Finish(kExitOk);
    return;
  }
  Log("Verification failed: the device holds other settings than were sent");
  Error("the settings read back differ from those sent in " + std::to_string(differences.size()) +
        " place" + (differences.size() == 1 ? "" : "s") +
        " (offsets in the 4096-byte sector; the bytes are not shown):");
  PrintDifferences(differences);
  Error("Write again; if the difference stays, the device's settings memory may be failing.");
  Finish(kExitFailed);
}

void Job::PrintDifferences(const std::vector<Difference>& differences) {
  ClearProgress();
  for (const Difference& d : differences) {
    std::fputs(("  " + DescribeDifference(d) + "\n").c_str(), err_);
  }
  std::fflush(err_);
}

void Job::AfterPortClosed() {
  // Inside a handler's yield (a clock tick that has just found the port closed and is about to
  // say so, or a receive handler that holds the close back): look again when it has returned.
  if (handlersRunning_ > 0) {
    Later([this] { AfterPortClosed(); });
    return;
  }
  if (port().isOpen()) return;
  if (refused_) return;  // the refusal's own step ends the job
  if (options_.command == Command::Flash && completed_) {
    Finish(kExitOk);
    return;
  }
  // A transfer that runs finds the port closed on its next tick and says so.
  if (engine().Running() != TransferKind::None) return;
  if (stage_ == Stage::Identifying || stage_ == Stage::ReadingBack) {
    // The line went away (already said) before the job got going.
    Finish(kExitFailed);
    return;
  }
  Fail("the port " + EscapeDeviceText(options_.port) + " closed before the job was done");
}

void Job::CloseByToggle() {
  // A close asked for inside a receive handler is carried out when the handler returns; the
  // port counts as open until then, so remember that the toggle has been pressed.
  if (closeAsked_ || !port().isOpen()) return;
  closeAsked_ = true;
  RunHandler([this] { engine().ButtonVCPClick(); });
}

void Job::Fail(const std::string& why) {
  if (finished_) return;
  Error(why);
  Finish(kExitFailed);
}

void Job::Finish(int code) {
  if (finished_) return;
  // From here on only the closing line is logged; boxes and steps that come late are dropped.
  ClearProgress();
  identTimer_.stop();
  deadlineTimer_.stop();
  stage_ = Stage::Done;
  finished_ = true;
  exitCode_ = code;
  if (ClockOn(Clock::Deferred)) {
    // A disconnect is pending (the line went away, or the device was refused): carry it out
    // now rather than leave before it, so the port ends closed as the window would show it.
    // Inside a receive handler the close waits for it to return: the toggle must not close
    // the port a second time meanwhile.
    closeAsked_ = true;
    RunHandler([this] { engine().Timer2Timer(); });
  }
  CloseByToggle();
  for (Clock clock : {Clock::Upload, Clock::Deferred, Clock::ReadBack}) SetClock(clock, false);
  if (onFinished) onFinished(code);
}

void Job::PrintNetworks() {
  for (std::size_t n = 0; n < rows_.size(); ++n) {
    const NetworkRow& row = rows_[n];
    std::string line = "Network " + std::to_string(n + 1) + ": ";
    if (row.ssid.empty() && row.password.empty()) {
      line += "(empty)";
    } else {
      line += "SSID " + Quoted(row.ssid) + " password " +
              Quoted(Masked(row.password, options_.showPasswords));
    }
    line += "\n";
    std::fputs(line.c_str(), out_);
  }
  std::fflush(out_);
}

void Job::PrintJson() {
  // Written by hand rather than through a JSON library: the layout is the documented schema,
  // and every string must keep its exact bytes and stay printable ASCII.
  const DeviceInfo& device = engine().Device();
  const bool show = options_.showPasswords;
  const auto& v = device.Version;
  char words[40];
  std::snprintf(words, sizeof words, "\"%.8X\", \"%.8X\", \"%.8X\"", device.IdWord1, device.IdWord2,
                device.IdWord3);
  std::string json = "{\n";
  json += "  \"port\": " + JsonText(options_.port) + ",\n";
  json += "  \"version\": \"" + std::to_string(v[0]) + "." + std::to_string(v[1]) + "." +
          std::to_string(v[2]) + "." + std::to_string(v[3]) + "\",\n";
  json += "  \"label\": " + JsonText(device.DeviceLabel) + ",\n";
  json += "  \"labelHex\": \"" + HexBytes(device.DeviceLabel) + "\",\n";
  json += "  \"identityWords\": [" + std::string(words) + "],\n";
  json += "  \"imei\": \"" + std::to_string(device.Imei) + "\",\n";
  json += "  \"settingsBase\": " + std::to_string(device.SettingsBase) + ",\n";
  json += std::string("  \"passwordsShown\": ") + (show ? "true" : "false") + ",\n";
  json += "  \"networks\": [\n";
  for (std::size_t n = 0; n < rows_.size(); ++n) {
    const NetworkRow& row = rows_[n];
    json += "    {\"ssid\": " + JsonText(row.ssid) + ", \"ssidHex\": \"" + HexBytes(row.ssid) +
            "\", \"password\": " + JsonText(Masked(row.password, show));
    // The password's bytes only where the password itself may be shown.
    if (show) json += ", \"passwordHex\": \"" + HexBytes(row.password) + "\"";
    json += n + 1 < rows_.size() ? "},\n" : "}\n";
  }
  json += "  ]\n}\n";
  std::fputs(json.c_str(), out_);
  std::fflush(out_);
}

void Job::Error(const std::string& line) {
  const bool redraw = progressShown_;
  ClearProgress();
  const std::string text =
      (StartsWith(line, "ERROR #") ? "" : "wuxctl: ") + TerminalLine(line) + "\n";
  std::fputs(text.c_str(), err_);
  std::fflush(err_);
  if (redraw && !finished_) DrawProgress();
}

void Job::ClearProgress() {
  if (!progressShown_) return;
  std::fputs("\r\033[K", err_);
  std::fflush(err_);
  progressShown_ = false;
  drawnPercent_ = -1;
}

void Job::DrawProgress() {
  if (!progressBar_ || finished_) return;
  if (progress_ == 0 || progressMax_ == 0) {
    ClearProgress();
    return;
  }
  const unsigned pos = std::min(progress_, progressMax_);
  const int percent = static_cast<int>(pos * 100ull / progressMax_);
  if (progressShown_ && percent == drawnPercent_) return;
  constexpr int kWidth = 30;
  const int filled = percent * kWidth / 100;
  const std::string bar = "\r[" + std::string(filled, '#') + std::string(kWidth - filled, '-') +
                          "] " + std::to_string(percent) + "% (" + std::to_string(pos) + "/" +
                          std::to_string(progressMax_) + ")\033[K";
  std::fputs(bar.c_str(), err_);
  std::fflush(err_);
  progressShown_ = true;
  drawnPercent_ = percent;
}

}  // namespace wux::cli
