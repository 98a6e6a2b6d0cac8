// wuxctl: arguments, output and the read, write and flash jobs.
#include "cli/cli.hpp"

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

#include "devicedata/settings_image.hpp"
#include "serial/serial_port.hpp"

namespace wux::cli {

namespace {

constexpr std::string_view kIdentified = "Zelvan v";
constexpr std::string_view kMalformed = "Device not supported!";
constexpr std::string_view kUnsupported = "The attached ZELVAN version is not supported!";
constexpr std::string_view kSettingsAvailable = "Current settings available";
constexpr std::string_view kCompleted = "Update completed successfully!";
constexpr std::string_view kClosed = "COM Port closed";
constexpr std::string_view kNoFirmware = "No firmware for this device version!";

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Length of the UTF-8 sequence at `s[i]`, or 0 when it is not a well-formed one.
std::size_t Utf8Length(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  std::uint32_t min = 0;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
    min = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    min = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  std::uint32_t cp = b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

std::string Hex(unsigned char b) {
  static constexpr char digits[] = "0123456789ABCDEF";
  return {'\\', 'x', digits[b >> 4], digits[b & 0xF]};
}

std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : Printable(text)) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out + '"';
}

std::string Masked(const std::string& password, bool show) {
  return show ? password : std::string(password.size(), '*');
}

QString Text8(const std::string& s) {
  return QString::fromUtf8(s.data(), std::ssize(s));
}

// The path a port name stands for, as QSerialPort resolves it.
std::string PortPath(const std::string& name) {
  return name.find('/') == std::string::npos ? "/dev/" + name : name;
}

struct OptionInfo {
  std::string_view name;
  bool takesValue;
};

constexpr OptionInfo kOptions[] = {
    {"--port", true},  {"--ssid1", true}, {"--pass1", true}, {"--ssid2", true},
    {"--pass2", true}, {"--ssid3", true}, {"--pass3", true}, {"--show-passwords", false},
    {"--json", false}, {"--help", false},
};

constexpr std::size_t kMaxSsid = NetworkSlot::kMaxTypedSsid;
constexpr std::size_t kMaxPassword = NetworkSlot::kMaxTypedPassword;

}  // namespace

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7F) {
      out += static_cast<char>(b);
      ++i;
    } else if (const std::size_t n = b >= 0x80 ? Utf8Length(text, i) : 0; n > 0) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      out += b == '\\' ? std::string("\\\\") : Hex(b);
      ++i;
    }
  }
  return out;
}

std::string UsageText() {
  return R"(Usage:
  wuxctl ports
  wuxctl --port PORT read [--show-passwords] [--json]
  wuxctl --port PORT write [--ssid1 S] [--pass1 P] [--ssid2 S] [--pass2 P] [--ssid3 S] [--pass3 P]
  wuxctl --port PORT flash

Services a Wux tracker attached as a serial port, or a wuxsim simulator.

Commands:
  ports  Lists the serial ports, one per line, including links to pseudo-terminals.
  read   Opens the port, waits for the device to identify itself and reads its settings,
         then prints its three Wi-Fi networks. Passwords are masked, one * per byte,
         unless --show-passwords is given. --json prints one JSON object on standard
         output instead (the log lines then go to standard error).
  write  Reads the settings as read does, then writes the three networks back. A row
         keeps what the device holds unless an option gives it; an empty value
         (--ssid2 "") clears it. An SSID takes at most 31 bytes, a password at most 63.
         The networks must be filled from the first row down.
  flash  Reads the settings as read does, then uploads the firmware image for the
         device's major version. The port closes when the device has taken it.

PORT is a name from 'wuxctl ports' (ttyUSB0) or a path (/dev/ttyUSB0, /dev/pts/3).
Options take their value as the next argument or after '=' (--port=/dev/ttyUSB0).

The log lines go to standard output as the window shows them; an error box becomes one
line on standard error, such as "ERROR #0x04: Operation not completed!!". A progress bar
is drawn on standard error when it is a terminal. Ctrl-C closes the port and stops.

Exit status: 0 the job completed, 1 the device refused or the operation failed,
2 a usage error or a port that will not open.
)";
}

ParseResult ParseArguments(const std::vector<std::string>& args) {
  ParseResult result;
  Options& o = result.options;
  auto fail = [&result](std::string error) {
    result.ok = false;
    result.error = std::move(error);
    return result;
  };
  // A stray word may be a password typed in the wrong place: never repeat it then.
  const bool hasPassword = std::any_of(
      args.begin(), args.end(), [](const std::string& a) { return StartsWith(a, "--pass"); });
  bool commandSeen = false;
  bool portSeen = false;
  std::vector<std::string> given;

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      o.command = Command::Help;
      result.ok = true;
      return result;
    }
    if (StartsWith(arg, "--")) {
      const std::size_t eq = arg.find('=');
      const std::string name = arg.substr(0, eq);
      const auto option = std::find_if(std::begin(kOptions), std::end(kOptions),
                                       [&name](const OptionInfo& s) { return s.name == name; });
      if (option == std::end(kOptions)) {
        return fail("unknown option " + Printable(name) + " (argument " + std::to_string(i + 1) +
                    ")");
      }
      if (std::find(given.begin(), given.end(), name) != given.end()) {
        return fail(name + " is given twice");
      }
      given.push_back(name);
      if (!option->takesValue) {
        if (eq != std::string::npos) return fail(name + " takes no value");
        if (name == "--show-passwords") o.showPasswords = true;
        if (name == "--json") o.json = true;
        continue;
      }
      std::string value;
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return fail(name + " needs a value" + (name == "--port" ? ": --port PORT" : ""));
      }
      if (name == "--port") {
        if (value.empty()) return fail("--port needs a port name, such as --port /dev/ttyUSB0");
        o.port = value;
        portSeen = true;
        continue;
      }
      // --ssidN or --passN, N = 1..3
      const std::size_t row = static_cast<std::size_t>(name.back() - '1');
      if (StartsWith(name, "--ssid")) {
        if (value.size() > kMaxSsid) {
          return fail(name + " is " + std::to_string(value.size()) +
                      " bytes long; an SSID takes at most " + std::to_string(kMaxSsid) + " bytes");
        }
        o.ssid[row] = value;
      } else {
        if (value.size() > kMaxPassword) {
          return fail(name + " is " + std::to_string(value.size()) +
                      " bytes long; a password takes at most " + std::to_string(kMaxPassword) +
                      " bytes");
        }
        o.password[row] = value;
      }
      continue;
    }
    const std::string shown =
        hasPassword ? "argument " + std::to_string(i + 1) : "'" + Printable(arg) + "'";
    if (commandSeen) return fail("unexpected " + shown + " after the command");
    if (arg == "ports") {
      o.command = Command::Ports;
    } else if (arg == "read") {
      o.command = Command::Read;
    } else if (arg == "write") {
      o.command = Command::Write;
    } else if (arg == "flash") {
      o.command = Command::Flash;
    } else {
      return fail("unknown command " + shown + ": use ports, read, write or flash");
    }
    commandSeen = true;
  }

  if (!commandSeen) return fail("no command given: use ports, read, write or flash");
  const bool rowOptions =
      std::any_of(o.ssid.begin(), o.ssid.end(), [](const auto& v) { return v.has_value(); }) ||
      std::any_of(o.password.begin(), o.password.end(),
                  [](const auto& v) { return v.has_value(); });
  const bool readOptions = o.showPasswords || o.json;
  switch (o.command) {
    case Command::Ports:
      if (portSeen || rowOptions || readOptions) return fail("ports takes no options");
      break;
    case Command::Read:
      if (rowOptions) return fail("--ssidN and --passN belong to write, not read");
      break;
    case Command::Write:
      if (readOptions) return fail("--show-passwords and --json belong to read, not write");
      break;
    case Command::Flash:
      if (rowOptions || readOptions) return fail("flash takes no options but --port");
      break;
    case Command::Help:
      break;
  }
  if (o.command != Command::Ports && !portSeen) {
    return fail("which port? Give it with --port PORT ('wuxctl ports' lists them)");
  }
  result.ok = true;
  return result;
}

int ListPortsCommand(std::FILE* out, std::FILE* err) {
  QStringList ports;
  try {
    ports = serial::ListPorts();
  } catch (const std::exception& e) {
    std::fprintf(err, "wuxctl: cannot list the ports: %s\n", e.what());
    return kExitFailed;
  }
  for (const QString& port : ports)
    std::fprintf(out, "%s\n", Printable(port.toStdString()).c_str());
  if (ports.isEmpty()) {
    std::fprintf(err,
                 "wuxctl: no serial ports found. Plug the device in, or start a simulator "
                 "(wuxsim --link /dev/ttyWUX0).\n");
  }
  std::fflush(out);
  return kExitOk;
}

Job::Job(Options options, std::FILE* out, std::FILE* err)
    : options_(std::move(options)), out_(out), err_(err) {
  identTimer_.setSingleShot(true);
  connect(&identTimer_, &QTimer::timeout, this, [this] {
    if (stage_ != Stage::Identifying || finished_) return;
    Error("no identification from the device on " + options_.port + " within " +
          std::to_string(identTimeoutMs_ / 1000) +
          " s. Check that the device is attached and switched on (or that wuxsim is running), "
          "and that this is its port ('wuxctl ports' lists them).");
    Finish(kExitFailed);
  });
}

Job::~Job() {
  identTimer_.stop();
  for (Clock clock : {Clock::Upload, Clock::Deferred, Clock::ReadBack}) SetClock(clock, false);
}

void Job::Start() {
  stage_ = Stage::Identifying;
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
    Error("cannot open the port " + options_.port + ": " + port().errorString().toStdString() +
          ". " + hint);
    Finish(kExitUsage);
    return;
  }
  if (stage_ == Stage::Identifying) identTimer_.start(identTimeoutMs_);
}

void Job::Interrupt() {
  if (finished_) return;
  Error("interrupted; closing the port " + options_.port);
  Finish(kExitFailed);
}

bool Job::PortSelect() {
  port().setPortName(QString::fromStdString(options_.port));
  return true;
}

void Job::Log(std::string_view line) {
  const bool redraw = progressShown_;
  ClearProgress();
  std::FILE* f = options_.json ? err_ : out_;
  const std::string text = Printable(line) + "\n";
  std::fputs(text.c_str(), f);
  std::fflush(f);
  if (finished_) return;
  if (redraw) DrawProgress();

  if (StartsWith(line, kIdentified) || line == kMalformed) {
    identTimer_.stop();
    if (stage_ == Stage::Identifying) stage_ = Stage::ReadingBack;
  }
  if (line == kSettingsAvailable && stage_ == Stage::ReadingBack) {
    stage_ = Stage::Working;
    Later([this] { AfterReadBack(); });
  } else if (line == kCompleted && stage_ == Stage::Working) {
    completed_ = true;
    // A settings upload is done here; a firmware upload when the device has let go.
    if (options_.command == Command::Write) Later([this] { Finish(kExitOk); });
  } else if (line == kNoFirmware) {
    Later([this] { Finish(kExitFailed); });
  } else if (line == kClosed) {
    Later([this] { AfterPortClosed(); });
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
  if (finished_) return;
  Error(std::string(caption) + ": " + std::string(text));
  Later([this] { Finish(kExitFailed); });
}

void Job::ClearEditor() {
  rows_ = {};
}

void Job::LoadEditor(const NetworkRows& rows) {
  rows_ = rows;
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
    Error("the port " + options_.port + " went away (" + reason.toStdString() +
          "): the device was unplugged or the program behind the port ended.");
  }
  QtPlatform::OnPortLost(reason);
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
  switch (options_.command) {
    case Command::Read:
      CloseByToggle();
      if (options_.json) {
        PrintJson();
      } else {
        PrintNetworks();
      }
      Finish(kExitOk);
      break;
    case Command::Write:
      for (std::size_t n = 0; n < rows_.size(); ++n) {
        if (options_.ssid[n]) rows_[n].ssid = *options_.ssid[n];
        if (options_.password[n]) rows_[n].password = *options_.password[n];
      }
      RunHandler([this] { engine().B_SetConfigClick(); });
      break;
    case Command::Flash:
      RunHandler([this] { engine().B_FwTxClick(); });
      break;
    default:
      Finish(kExitFailed);
      break;
  }
}

void Job::AfterPortClosed() {
  if (port().isOpen()) return;
  // Inside a handler's yield (a clock tick that has just found the port closed and is about to
  // say so): look again when it has returned, or its message would come after the end.
  if (handlersRunning_ > 0) {
    Later([this] { AfterPortClosed(); });
    return;
  }
  if (options_.command == Command::Flash && completed_) {
    Finish(kExitOk);
    return;
  }
  // A transfer that was running finds the port closed on its next tick and says so.
  if (ClockOn(Clock::Upload) || ClockOn(Clock::ReadBack)) return;
  if (stage_ == Stage::Identifying || stage_ == Stage::ReadingBack) {
    // The device was refused (the log says why) or the line went away.
    Finish(kExitFailed);
    return;
  }
  Error("the port " + options_.port + " closed before the job was done");
  Finish(kExitFailed);
}

void Job::CloseByToggle() {
  // A close asked for inside a receive handler is carried out when the handler returns; the
  // port counts as open until then, so remember that the toggle has been pressed.
  if (closeAsked_ || !port().isOpen()) return;
  closeAsked_ = true;
  RunHandler([this] { engine().ButtonVCPClick(); });
}

void Job::Finish(int code) {
  if (finished_) return;
  // From here on only the closing line is logged; boxes and steps that come late are dropped.
  ClearProgress();
  identTimer_.stop();
  stage_ = Stage::Done;
  finished_ = true;
  exitCode_ = code;
  if (ClockOn(Clock::Deferred)) {
    // A disconnect is pending (the line went away, or the device was refused): carry it out
    // now rather than leave before it, so the port ends closed as the window would show it.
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
  const DeviceInfo& device = engine().Device();
  QJsonObject json;
  json["port"] = QString::fromStdString(options_.port);
  json["version"] = QString("%1.%2.%3.%4")
                        .arg(device.Version[0])
                        .arg(device.Version[1])
                        .arg(device.Version[2])
                        .arg(device.Version[3]);
  json["label"] = Text8(device.DeviceLabel);
  QJsonArray words;
  for (std::uint32_t w : {device.IdWord1, device.IdWord2, device.IdWord3}) {
    words.append(QString("%1").arg(w, 8, 16, QChar('0')).toUpper());
  }
  json["identityWords"] = words;
  json["imei"] = QString::number(device.Imei);
  json["settingsBase"] = static_cast<qint64>(device.SettingsBase);
  QJsonArray networks;
  for (const NetworkRow& row : rows_) {
    QJsonObject net;
    net["ssid"] = Text8(row.ssid);
    net["password"] = Text8(Masked(row.password, options_.showPasswords));
    networks.append(net);
  }
  json["networks"] = networks;
  const QByteArray text = QJsonDocument(json).toJson(QJsonDocument::Indented);
  std::fwrite(text.constData(), 1, static_cast<std::size_t>(text.size()), out_);
  std::fflush(out_);
}

void Job::Error(const std::string& line) {
  const bool redraw = progressShown_;
  ClearProgress();
  const std::string text = (StartsWith(line, "ERROR #") ? "" : "wuxctl: ") + line + "\n";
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

int Run(const std::vector<std::string>& args, std::FILE* out, std::FILE* err, int interruptFd) {
  const ParseResult parsed = ParseArguments(args);
  if (!parsed.ok) {
    std::fprintf(err, "wuxctl: %s\nRun 'wuxctl --help' for the usage.\n", parsed.error.c_str());
    return kExitUsage;
  }
  switch (parsed.options.command) {
    case Command::Help:
      std::fputs(UsageText().c_str(), out);
      return kExitOk;
    case Command::Ports:
      return ListPortsCommand(out, err);
    default:
      break;
  }

  Job job(parsed.options, out, err);
  job.setProgressBar(::isatty(::fileno(err)) == 1);
  QEventLoop loop;
  job.onFinished = [&loop](int code) { loop.exit(code); };
  std::unique_ptr<QSocketNotifier> interrupt;
  if (interruptFd >= 0) {
    interrupt = std::make_unique<QSocketNotifier>(interruptFd, QSocketNotifier::Read);
    QObject::connect(interrupt.get(), &QSocketNotifier::activated, &job, [&job, interruptFd] {
      char drain[16];
      [[maybe_unused]] const auto n = ::read(interruptFd, drain, sizeof drain);
      job.Interrupt();
    });
  }
  job.Start();
  if (!job.finished()) loop.exec();
  return job.exitCode();
}

}  // namespace wux::cli
