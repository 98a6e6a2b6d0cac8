// wuxctl's single-device jobs: their plans, and how they are shown.
#include <algorithm>
#include <cstdint>
#include <filesystem>

#include "cli/cli.hpp"
#include "devicedata/device_text.hpp"
#include "devicedata/settings_image.hpp"

namespace wux::cli {

namespace {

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

}  // namespace

service::Plan PlanFor(const Options& options, std::optional<Backup> backup) {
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
  switch (end) {
    case service::JobEnd::Ok:
      return kExitOk;
    case service::JobEnd::Interrupted:
      return kExitInterrupted;
    case service::JobEnd::PortUnavailable:
      return kExitUsage;
    default:
      return kExitFailed;
  }
}

Job::Job(Options options, std::FILE* out, std::FILE* err, std::optional<Backup> backup)
    : service::Job(PlanFor(options, std::move(backup)), options.port),
      options_(std::move(options)),
      printer_(options_, out, err) {
  addObserver(&printer_);
  onFinished = [this](service::Job&) {
    if (onExit) onExit(exitCode());
  };
}

// --- the printer ------------------------------------------------------------------------------

JobPrinter::JobPrinter(const Options& options, std::FILE* out, std::FILE* err)
    : options_(options), out_(out), err_(err) {}

void JobPrinter::LogLine(const service::Job&, std::string_view line) {
  const bool redraw = progressShown_;
  ClearProgress();
  std::FILE* f = options_.json ? err_ : out_;
  // The engine's lines are the operator's: device text in them is escaped already, so they go
  // out as they are (a backslash stays one backslash).
  const std::string text = TerminalLine(line) + "\n";
  std::fputs(text.c_str(), f);
  std::fflush(f);
  if (redraw && !ended_) DrawProgress();
}

void JobPrinter::Box(const service::Job&, std::string_view caption, std::string_view text) {
  Error(std::string(caption) + ": " + std::string(text));
}

void JobPrinter::Notice(const service::Job&, const std::string& text) {
  Error(text);
}

void JobPrinter::StepStarted(const service::Job&, service::Step) {
  progress_ = 0;
  drawnPercent_ = -1;
}

void JobPrinter::Progress(const service::Job&, unsigned position, unsigned max) {
  progress_ = position;
  if (max != progressMax_) drawnPercent_ = -1;
  progressMax_ = max;
  DrawProgress();
}

void JobPrinter::JobEnded(const service::Job& job) {
  ClearProgress();
  ended_ = true;
  switch (job.end()) {
    case service::JobEnd::Ok:
      if (options_.command == Command::Read) {
        if (options_.json) {
          PrintJson(job);
        } else {
          PrintNetworks(job);
        }
      }
      return;
    case service::JobEnd::Interrupted:
      Error(job.reason());
      Error("interrupted; closing the port " + EscapeDeviceText(job.portName()));
      return;
    default:
      break;
  }
  if (job.reason().empty()) return;
  Error(job.reason() + (job.details().empty() ? "" : ":"));
  for (const std::string& line : job.details()) {
    std::fputs(("  " + line + "\n").c_str(), err_);
  }
  std::fflush(err_);
  if (!job.hint().empty()) Error(job.hint());
}

void JobPrinter::PrintNetworks(const service::Job& job) {
  const NetworkRows& rows_ = job.rows();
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

void JobPrinter::PrintJson(const service::Job& job) {
  const NetworkRows& rows_ = job.rows();
  // Written by hand rather than through a JSON library: the layout is the documented schema,
  // and every string must keep its exact bytes and stay printable ASCII.
  const DeviceInfo& device = job.deviceBefore();
  const bool show = options_.showPasswords;
  const auto& v = device.Version;
  char words[40];
  std::snprintf(words, sizeof words, "\"%.8X\", \"%.8X\", \"%.8X\"", device.IdWord1, device.IdWord2,
                device.IdWord3);
  std::string json = "{\n";
  json += "  \"port\": " + JsonText(job.portName()) + ",\n";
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
  std::fputs("\r\033[K", err_);
  std::fflush(err_);
  progressShown_ = false;
  drawnPercent_ = -1;
}

void JobPrinter::DrawProgress() {
  if (!progressBar_ || ended_) return;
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
