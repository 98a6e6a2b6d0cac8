// wuxctl's single-device jobs: their plans, and how they are shown.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>

#include "cli/cli.hpp"
#include "devicedata/device_text.hpp"
#include "devicedata/firmware.hpp"
#include "devicedata/settings_image.hpp"

namespace wux::cli {

namespace {

// A string shorter than the prefix compares unequal, since substr() cuts at its end and does not
// read past it. Error() uses this to spot lines that bring their own "ERROR #" heading.
bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

std::string Quoted(std::string_view bytes) {
  std::string out = "\"";
  // Escaping comes first; then any double quote left in the text gets a backslash, so that the
  // closing quote can be told from one inside an SSID.
  for (char c : EscapeDeviceText(bytes)) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out + '"';
}

// One asterisk stands for one byte, so the length of a hidden password still shows and an empty
// one stays empty.
std::string Masked(const std::string& password, bool show) {
  return show ? password : std::string(password.size(), '*');
}

}  // namespace

service::Plan PlanFor(const Options& options, std::optional<service::Backup> backup) {
  switch (options.command) {
    case Command::Write:
      return service::WritePlan(options.ssid, options.password, options.verify);
    case Command::Flash:
      return service::FlashPlan();
    case Command::Backup: {
      std::error_code ec;
      return service::BackupPlan(options.file, std::filesystem::is_directory(options.file, ec));
    }
    case Command::Restore:
      return service::RestorePlan(std::move(*backup), options.file, options.networksOnly,
                                  options.verify);
    case Command::Verify:
      return service::VerifyPlan(std::move(*backup), options.file);
    default:
      return service::ReadPlan();
  }
}

int ExitCodeFor(service::JobEnd end) {
  return static_cast<int>(service::ExitStatusOf(end));
}

Job::Job(Options options, std::FILE* out, std::FILE* err, std::optional<service::Backup> backup,
         std::unique_ptr<service::JobPlatform> platform)
    : service::Job(PlanFor(options, std::move(backup)), options.port, 0, std::move(platform)),
      options_(std::move(options)),
      printer_(options_, out, err) {
  addObserver(&printer_);
  onFinished = [this](service::Job&) {
    if (onExit) onExit(exitCode());
  };
}

// --- the printer ------------------------------------------------------------------------------

namespace {

// An empty optional equals no step, so this is false when no step is running.
bool IsUpload(std::optional<service::Step> step) {
  return step == service::Step::Write || step == service::Step::Restore ||
         step == service::Step::Flash;
}

// Two upper-case digits a byte with a space between: the bytes 10 and 255 give "0A FF". No bytes
// give an empty string.
std::string HexSpaced(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 3);
  for (std::uint8_t b : bytes) {
    if (!text.empty()) text += ' ';
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0F];
  }
  return text;
}

std::string OneDecimal(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

}  // namespace

// `bytes` is the size of the whole transfer of `max` blocks, or 0 when unknown. Position 50 of
// 200, started at 10, after 4 seconds and with 4000 bytes: 25%, 7 of 30 cells filled, 40 blocks
// moved at 10 a second, which is 200 B/s and 15 s left.
std::string ProgressBarText(unsigned position, unsigned max, unsigned startPosition, double seconds,
                            std::size_t bytes) {
  const unsigned pos = std::min(position, max);
  // 100ull widens the product, so a large position cannot overflow. The division rounds down: 199
  // of 200 is 99%, and 100% appears only at the end.
  const int percent = max == 0 ? 0 : static_cast<int>(pos * 100ull / max);
  constexpr int kWidth = 30;
  const int filled = percent * kWidth / 100;
  std::string text = "[" + std::string(filled, '#') + std::string(kWidth - filled, '-') + "] " +
                     std::to_string(percent) + "% (" + std::to_string(pos) + "/" +
                     std::to_string(max) + ")";
  const unsigned moved = pos > startPosition ? pos - startPosition : 0;
  // Past this point pos is above 0, and so is max, and the rate is positive; the divisions below
  // rely on that.
  if (moved == 0 || seconds <= 0.0) return text;
  const double blocksPerSecond = moved / seconds;
  if (bytes > 0) {
    const double bytesPerSecond = blocksPerSecond * static_cast<double>(bytes) / max;
    text += bytesPerSecond >= 1000.0 ? " " + OneDecimal(bytesPerSecond / 1000.0) + " kB/s"
                                     : " " + std::to_string(std::lround(bytesPerSecond)) + " B/s";
  } else {
    text += " " + OneDecimal(blocksPerSecond) + " blocks/s";
  }
  // Rounded up, so that "0 s left" does not show while blocks remain. 61.2 seconds become 62,
  // shown as "1 min 2 s left".
  const long left = std::lround(std::ceil((max - pos) / blocksPerSecond));
  text += ", " +
          (left >= 60 ? std::to_string(left / 60) + " min " + std::to_string(left % 60)
                      : std::to_string(left)) +
          " s left";
  return text;
}

std::string ProgressLineText(const std::string& moving, unsigned position, unsigned max) {
  const unsigned pos = std::min(position, max);
  const unsigned percent = max == 0 ? 0 : static_cast<unsigned>(pos * 100ull / max);
  return moving + ": " + std::to_string(percent) + "% (" + std::to_string(pos) + "/" +
         std::to_string(max) + " blocks)";
}

// The printer follows one job. StepStarted() resets the progress state, Progress() feeds it, and
// Say() and Error() take the bar off the terminal, write their line and put the bar back.
// JobEnded() stops the bar for good and prints the result.
JobPrinter::JobPrinter(const Options& options, std::FILE* out, std::FILE* err)
    : options_(options), out_(out), err_(err) {}

void JobPrinter::LogLine(const service::JobView&, std::string_view line) {
  if (options_.verbosity == Verbosity::Quiet) return;
  // The engine's lines are the operator's: device text in them is escaped already, so they go
  // out as they are (a backslash stays one backslash).
  Say(TerminalLine(line));
}

void JobPrinter::Say(const std::string& line) {
  // Must be read before ClearProgress(), which resets progressShown_.
  const bool redraw = progressShown_;
  ClearProgress();
  // With JSON the ordinary lines go to err_, so that out_ carries the JSON document alone.
  std::FILE* f = options_.json ? err_ : out_;
  std::fputs((line + "\n").c_str(), f);
  std::fflush(f);
  if (redraw && !ended_) DrawProgress();
}

void JobPrinter::Box(const service::JobView&, std::string_view caption, std::string_view text) {
  Error(std::string(caption) + ": " + std::string(text));
}

void JobPrinter::Notice(const service::JobView&, const std::string& text) {
  Error(text);
}

void JobPrinter::StepStarted(const service::JobView& job, service::Step step) {
  progress_ = 0;
  drawnPercent_ = -1;
  timing_ = false;
  tenthSaid_ = 0;
  uploading_ = IsUpload(step);
  transferBytes_ = kSectorSize;
  moving_ = step == service::Step::Verify ? "reading the settings back" : "uploading the settings";
  if (options_.verbosity == Verbosity::Verbose) Error(std::string("step ") + StepName(step));
  if (step == service::Step::Flash) {
    moving_ = "uploading the firmware";
    const std::uint8_t major = job.deviceBefore().Version[0];
    const FirmwareImage* image = FindFirmware(major);
    transferBytes_ = image ? image->size : 0;
    if (image && options_.verbosity != Verbosity::Quiet) {
      Say("Firmware image for major version " + std::to_string(major) + ": " +
          std::to_string(image->size) + " bytes");
    }
  }
}

void JobPrinter::StepDone(const service::JobView&, service::Step step, const std::string& line) {
  lastStepLine_ = line;
  if (options_.verbosity == Verbosity::Verbose) {
    Error(std::string("step ") + StepName(step) + " done: " + line);
  }
}

void JobPrinter::Progress(const service::JobView& job, unsigned position, unsigned max) {
  if (options_.verbosity == Verbosity::Quiet) return;
  progress_ = position;
  if (max != progressMax_) drawnPercent_ = -1;
  progressMax_ = max;
  // The rate counts from the first block seen, so that a step's set-up is not part of it.
  if (!timing_ && position > 0) {
    timing_ = true;
    startPosition_ = position;
    startTime_ = std::chrono::steady_clock::now();
  }
  if (progressBar_) {
    DrawProgress();
    return;
  }
  // In a pipe or a log: one plain line at every tenth of an upload.
  if (!uploading_ || max == 0 || !IsUpload(job.runningStep())) return;
  const int tenth = static_cast<int>(std::min(position, max) * 10ull / max);
  if (tenth <= tenthSaid_) return;
  tenthSaid_ = tenth;
  std::fputs(("wuxctl: " + ProgressLineText(moving_, position, max) + "\n").c_str(), err_);
  std::fflush(err_);
}

void JobPrinter::Traffic(const service::JobView&, bool sent, std::span<const std::uint8_t> bytes) {
  if (options_.verbosity != Verbosity::Verbose) return;
  Error(std::string(sent ? "sent " : "received ") + std::to_string(bytes.size()) +
        (bytes.size() == 1 ? " byte: " : " bytes: ") + HexSpaced(bytes));
}

void JobPrinter::JobEnded(const service::JobView& job) {
  ClearProgress();
  ended_ = true;
  const bool quiet = options_.verbosity == Verbosity::Quiet;
  const std::string took = std::string(service::PlanKindName(job.plan().kind)) + " took " +
                           OneDecimal(job.seconds()) + " s";
  switch (job.end()) {
    case service::JobEnd::Ok:
      if (options_.command == Command::Read) {
        if (options_.json) {
          PrintJson(job);
        } else {
          PrintNetworks(job);
        }
      } else if (quiet && !lastStepLine_.empty()) {
        Say(std::string(service::PlanKindName(job.plan().kind)) + ": " + lastStepLine_);
      }
      if (!quiet) Say(took);
      return;
    case service::JobEnd::Interrupted:
      Error(job.reason());
      Error("interrupted; closing the port " + EscapeDeviceText(job.portName()));
      if (!quiet) Say(took);
      return;
    default:
      break;
  }
  if (!job.reason().empty()) {
    Error(job.reason() + (job.details().empty() ? "" : ":"));
    for (const std::string& line : job.details()) {
      std::fputs(("  " + line + "\n").c_str(), err_);
    }
    std::fflush(err_);
    if (!job.hint().empty()) Error(job.hint());
  }
  const bool aboutThePort =
      job.end() == service::JobEnd::PortUnavailable || job.end() == service::JobEnd::NoDevice;
  if (aboutThePort && options_.portFrom == "WUX_PORT") {
    Error("the port name " + EscapeDeviceText(job.startPort()) +
          " came from the environment variable WUX_PORT: unset it, or give --port PORT");
  }
  // A port that never opened (or whose driver could not run the device's rate) ran no job on
  // a device: nothing took time.
  if (!quiet && job.portOpened()) Say(took);
}

void JobPrinter::PrintNetworks(const service::JobView& job) {
  const NetworkRows& rows_ = job.rows();
  std::string text;
  for (std::size_t n = 0; n < rows_.size(); ++n) {
    const NetworkRow& row = rows_[n];
    std::string line = "Network " + std::to_string(n + 1) + ": ";
    if (row.ssid.empty() && row.password.empty()) {
      line += "(empty)";
    } else {
      line += "SSID " + Quoted(row.ssid) + " password " +
              Quoted(Masked(row.password, options_.showPasswords));
    }
    text += line + "\n";
  }
  // The slots beyond the three rows that are in use: by SSID only, and what a write does to them.
  if (const auto& sector = job.sectorBefore()) {
    for (std::size_t slot : service::SlotsInUseBeyondRows(*sector)) {
      // Not "Network N:", which scripts count as the three rows.
      text += "In use beyond the first three: network " + std::to_string(slot + 1) + " SSID " +
              Quoted(ReadSlot(*sector, slot).ssid) + " (a write frees it)\n";
    }
  }
  std::fputs(text.c_str(), out_);
  std::fflush(out_);
}

void JobPrinter::PrintJson(const service::JobView& job) {
  const NetworkRows& rows_ = job.rows();
  // Written by hand rather than through a JSON library: the layout is the documented schema,
  // and every string must keep its exact bytes and stay printable ASCII.
  const DeviceInfo& device = job.deviceBefore();
  const bool show = options_.showPasswords;
  const auto& v = device.Version;
  std::string json = "{\n";
  json += "  \"port\": " + JsonText(job.portName()) + ",\n";
  json += "  \"version\": \"" + std::to_string(v[0]) + "." + std::to_string(v[1]) + "." +
          std::to_string(v[2]) + "." + std::to_string(v[3]) + "\",\n";
  json += "  \"label\": " + JsonText(device.DeviceLabel) + ",\n";
  json += "  \"labelHex\": \"" + HexBytes(device.DeviceLabel) + "\",\n";
  json +=
      "  \"identityWords\": " + IdentityWordsJson(device.IdWord1, device.IdWord2, device.IdWord3) +
      ",\n";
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
  json += "  ],\n";
  // The other slots in use (4 to 10, counted from 1): a write frees them. Never a password.
  json += "  \"otherNetworks\": [";
  std::string others;
  if (const auto& sector = job.sectorBefore()) {
    for (std::size_t slot : service::SlotsInUseBeyondRows(*sector)) {
      const std::string ssid = ReadSlot(*sector, slot).ssid;
      others += std::string(others.empty() ? "\n" : ",\n") +
                "    {\"slot\": " + std::to_string(slot + 1) + ", \"ssid\": " + JsonText(ssid) +
                ", \"ssidHex\": \"" + HexBytes(ssid) + "\"}";
    }
  }
  json += others + (others.empty() ? "]\n" : "\n  ]\n") + "}\n";
  std::fputs(json.c_str(), out_);
  std::fflush(out_);
}

void JobPrinter::Error(const std::string& line) {
  const bool redraw = progressShown_;
  ClearProgress();
  const std::string text =
      (StartsWith(line, "ERROR #") ? "" : "wuxctl: ") + TerminalLine(line) + "\n";
  std::fputs(text.c_str(), err_);
  std::fflush(err_);
  if (redraw && !ended_) DrawProgress();
}

void JobPrinter::ClearProgress() {
  if (!progressShown_) return;
  // Back to the first column, then erase to the end of the line, so that the next text does not
  // mix with the bar's remains.
  std::fputs("\r\033[K", err_);
  std::fflush(err_);
  progressShown_ = false;
  drawnPercent_ = -1;
}

void JobPrinter::DrawProgress() {
  if (!progressBar_ || ended_) return;
  // Nothing to show yet, and a maximum of 0 would divide by zero below. A bar left from an earlier
  // step is removed.
  if (progress_ == 0 || progressMax_ == 0) {
    ClearProgress();
    return;
  }
  const unsigned pos = std::min(progress_, progressMax_);
  const int percent = static_cast<int>(pos * 100ull / progressMax_);
  // Drawing once a percent keeps an upload of many blocks from flooding the terminal. The rate and
  // the time left are refreshed at the same moments.
  if (progressShown_ && percent == drawnPercent_) return;
  const double seconds =
      timing_ ? std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime_).count()
              : 0.0;
  // The erase at the end removes the tail of a longer bar, as when "1 min 0 s left" becomes "59 s
  // left".
  const std::string bar =
      "\r" + ProgressBarText(pos, progressMax_, startPosition_, seconds, transferBytes_) + "\033[K";
  std::fputs(bar.c_str(), err_);
  std::fflush(err_);
  progressShown_ = true;
  drawnPercent_ = percent;
}

}  // namespace wux::cli
