// wuxstation: the station in a window. The command line, the display check, the signals that end
// it, and the window's memory of its size and last profile.
#include <QApplication>
#include <QSettings>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cmdline/option_table.hpp"
#include "cmdline/option_value.hpp"
#include "devicedata/device_text.hpp"
#include "records/records.hpp"
#include "serial/open_ports.hpp"
#include "service/plan_values.hpp"
#include "service/station_profile.hpp"
#include "ui/station_window.hpp"
#include "version/version.hpp"

namespace {

// Also the status when no display is found or when the profile named on the command line cannot be
// read.
constexpr int kExitUsage = 2;

constexpr wux::cmdline::Takers kStation = wux::cmdline::Bit(wux::cmdline::Taker::Wuxstation);

std::string UsageText() {
  return "Usage: wuxstation [--profile FILE [--locked]] [--ports GLOB]... [--flash | "
         "--flash-if-needed]\n"
         "                  [row options] [--backup-dir DIR] [--count N] [--jobs N]\n"
         "                  [--records URL] [--station NAME] [--operator NAME] [--start] [Qt "
         "options]\n"
         "       wuxstation --help | --version\n"
         "\n"
         "Opens the Wux Station window: services a fleet of Wux trackers at once, hands off, "
         "with\n"
         "the plan of 'wuxctl station' shown in a table of jobs, and the service records' "
         "history.\n"
         "\n" +
         wux::cmdline::HelpOptionsText(wux::cmdline::HelpSection::Wuxstation) +
         "\n"
         "Start is F5, Stop is Shift+F5. SIGTERM, SIGINT and SIGHUP stop the running jobs as "
         "Stop\n"
         "does, record them, and end the program with status 0.\n";
}

// The signal handler writes to end 1 and the event loop watches end 0. main installs the handler
// only after pipe2() has filled both, so the handler does not meet the -1 values.
int interruptPipe[2] = {-1, -1};

extern "C" void OnSignal(int signal) {
  // A second signal ends the program at once, letting go of its ports.
  wux::serial::EndOnNextSignal(signal);
  const char byte = 1;
  [[maybe_unused]] const auto n = ::write(interruptPipe[1], &byte, 1);
}

struct Arguments {
  bool help = false;
  bool version = false;
  std::string profilePath;
  bool locked = false;
  bool start = false;
  std::string records;
  std::string station;
  std::string operatorName;
  // Plan options, applied over the profile.
  std::vector<std::string> portGlobs;
  std::optional<wux::service::FirmwareChoice> firmware;
  std::optional<std::string> backupDir;
  std::optional<int> count;
  std::optional<int> jobs;
  std::array<std::optional<std::string>, 3> ssid;
  std::array<std::optional<std::string>, 3> password;
  bool planGiven = false;
  bool passwordGiven = false;
  // The run's values list, its passwords file, and its end once the list is done.
  std::string values;
  std::string valuesPasswords;
  bool untilDone = false;
  std::vector<std::string> qtArgs;  // left for QApplication
  std::string error;
};

bool StartsWith(std::string_view s, std::string_view prefix) {
  // substr clamps the length, so a text shorter than the prefix compares unequal instead of
  // reading past its end.
  return s.substr(0, prefix.size()) == prefix;
}

// The first line of a password file, without its line end.
std::string ReadPasswordFile(const std::string& name, const std::string& path, std::string& out) {
  if (path == "-") return name + " reads a file; wuxstation does not read standard input";
  struct stat st {};
  // stat() follows symbolic links, so a link to a regular file is accepted. Directories and FIFOs
  // are refused before the open, which for a FIFO could block until a writer came.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return name + ": " + wux::EscapeDeviceText(path) + " is not a file that can be read";
  }
  std::ifstream in(path, std::ios::binary);
  std::string line;
  // getline fails on a file of no bytes, but a file that starts with a line end yields an empty
  // line and passes this test. The value check in Parse then decides about it.
  if (!in || !std::getline(in, line)) {
    return name + ": " + wux::EscapeDeviceText(path) + " holds no line";
  }
  // getline has removed the '\n'. In a file with CRLF line ends the '\r' is still there and would
  // become part of the password.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  out = line;
  return {};
}

Arguments Parse(const std::vector<std::string>& args) {
  Arguments a;
  std::vector<std::string> seen;
  auto fail = [&a](std::string error) {
    a.error = std::move(error);
    return a;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      a.help = true;
      return a;
    }
    if (arg == "--version") {
      a.version = true;
      return a;
    }
    if (!StartsWith(arg, "--")) {
      a.qtArgs.push_back(arg);  // Qt's own options, and what follows them
      continue;
    }
    const std::size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    const wux::cmdline::Option* option = wux::cmdline::FindOption(name, kStation);
    if (option == nullptr) return fail("unknown option " + wux::EscapeDeviceText(name));
    if (!option->repeatable && std::find(seen.begin(), seen.end(), name) != seen.end()) {
      return fail(name + " is given twice");
    }
    for (const std::string& earlier : seen) {
      if (auto conflict = wux::cmdline::ConflictBetween(earlier, name, kStation)) {
        return fail(std::move(*conflict));
      }
    }
    seen.push_back(name);
    if (option->value == wux::cmdline::ValueKind::None) {
      if (eq != std::string::npos) return fail(name + " takes no value");
      if (name == "--locked") a.locked = true;
      if (name == "--start") a.start = true;
      if (name == "--until-done") a.untilDone = true;
      if (name == "--flash" || name == "--flash-if-needed") {
        a.firmware = name == "--flash" ? wux::service::FirmwareChoice::Always
                                       : wux::service::FirmwareChoice::IfNeeded;
        a.planGiven = true;
      }
      continue;
    }
    std::string value;
    if (std::string error = wux::cmdline::TakeOptionValue(args, i, value); !error.empty()) {
      return fail(error);
    }
    if (name == "--values" || name == "--values-passwords") {
      if (value.empty()) return fail(name + " needs a file");
      (name == "--values" ? a.values : a.valuesPasswords) = value;
      continue;
    }
    if (name == "--profile" || name == "--records" || name == "--station" || name == "--operator" ||
        name == "--backup-dir" || name == "--ports") {
      if (value.empty()) return fail(name + " needs a value");
      if (name == "--profile") a.profilePath = value;
      if (name == "--records") {
        const wux::service::LocationParse url = wux::service::ParseRecordsUrl(value);
        if (!url.ok) return fail("--records: " + url.error);
        a.records = value;
      }
      if (name == "--station") a.station = value;
      if (name == "--operator") a.operatorName = value;
      if (name == "--backup-dir") a.backupDir = value;
      if (name == "--ports") a.portGlobs.push_back(value);
      a.planGiven = a.planGiven || name == "--backup-dir" || name == "--ports";
      continue;
    }
    if (name == "--count" || name == "--jobs") {
      const std::optional<int> n = wux::service::PositiveCount(value);
      if (!n) {
        return fail(name + " takes a whole number from 1 to 999999, not '" +
                    wux::EscapeDeviceText(value) + "'");
      }
      (name == "--count" ? a.count : a.jobs) = *n;
      a.planGiven = true;
      continue;
    }
    // --ssidN, --passN and their -hex and -file forms: the options left.
    const bool hex = name.size() > 4 && name.substr(name.size() - 4) == "-hex";
    const bool file = name.size() > 5 && name.substr(name.size() - 5) == "-file";
    const std::string plain = name.substr(0, name.size() - (hex ? 4 : file ? 5 : 0));
    for (const std::string& twin : {plain, plain + "-hex", plain + "-file"}) {
      if (twin != name && std::find(seen.begin(), seen.end(), twin) != seen.end()) {
        return fail(twin + " and " + name + " both give the same field; use one of them");
      }
    }
    const std::size_t n = static_cast<std::size_t>(plain.back() - '1');
    const bool isSsid = StartsWith(plain, "--ssid");
    std::string bytes;
    std::string error = file ? ReadPasswordFile(name, value, bytes)
                             : wux::service::RowValueError(name, value, hex, bytes);
    if (error.empty() && file) error = wux::service::RowValueError(name, bytes, false, bytes);
    if (!error.empty()) return fail(error);
    (isSsid ? a.ssid : a.password)[n] = std::move(bytes);
    if (isSsid) a.planGiven = true;
    if (!isSsid) a.passwordGiven = true;
  }
  if (a.values.empty() && (!a.valuesPasswords.empty() || a.untilDone)) {
    return fail(std::string(a.untilDone ? "--until-done" : "--values-passwords") +
                " belongs with --values FILE");
  }
  if (a.locked && a.profilePath.empty()) return fail("--locked needs --profile FILE");
  if (a.locked && a.planGiven) {
    return fail("--locked keeps the profile's plan as it is: give no plan options with it");
  }
  return a;
}

// Asked before QApplication is built, because Qt aborts the process when its platform plugin
// cannot reach a display. A platform chosen through QT_QPA_PLATFORM or -platform, such as
// offscreen, may need none, so either one passes.
bool HasDisplay(const std::vector<std::string>& qtArgs) {
  if (qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) return true;
  if (!qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
    return true;
  }
  return std::find(qtArgs.begin(), qtArgs.end(), "-platform") != qtArgs.end();
}

QString Q(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// WUX_LOOP_LATENESS_FILE, for bench/station-window.sh: a 10-ms timer runs beside the window,
// and at exit the file gets the largest delay of its ticks past their period, in milliseconds:
// over the whole event loop, and while an upload ran, once as measured and once less the time
// the thread waited for a processor (run_delay of /proc/thread-self/schedstat), which is the
// machine's load and not the window's work.
class LoopLateness {
 public:
  // "thread-self" resolves to the thread that opens it, so the object must be constructed on the
  // thread whose event loop is measured. The descriptor stays open for all the ticks. If the open
  // fails, the waits read as zero and the own-time figure equals the plain one.
  explicit LoopLateness(const wux::ui::StationWindow& window)
      : window_(window), schedstat_(::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC)) {
    // Qt's default coarse timer may shift its ticks by some percent of the interval, which would
    // be counted here as lateness.
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(kPeriod);
    QObject::connect(&timer_, &QTimer::timeout, [this] { Tick(); });
  }
  ~LoopLateness() {
    if (schedstat_ >= 0) ::close(schedstat_);
  }
  // The object owns a descriptor, and the timer's lambda holds its address; a copy would close the
  // descriptor twice.
  LoopLateness(const LoopLateness&) = delete;
  LoopLateness& operator=(const LoopLateness&) = delete;

  // Takes both baselines just before the timer starts, so that the first tick is measured from
  // here and not from the zero time point.
  void Start() {
    last_ = Clock::now();
    lastWait_ = RunQueueWait();
    timer_.start();
  }
  bool Write(const std::string& path) const {
    std::ofstream out(path, std::ios::trunc);
    out << "largest_ms " << Ms(worst_) << "\nlargest_uploading_ms " << Ms(worstUploading_)
        << "\nlargest_uploading_own_ms " << Ms(worstUploadingOwn_) << "\nticks " << ticks_
        << "\nticks_uploading " << ticksUploading_ << "\n";
    return static_cast<bool>(out);
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kPeriod{10};
  static double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
  }
  // How long this thread has waited, runnable, for a processor; zero where it cannot be read.
  Clock::duration RunQueueWait() const {
    char text[128];
    // pread at offset 0 gets fresh figures each time without reopening or seeking. One byte of the
    // buffer is held back for the terminator that sscanf needs.
    const ssize_t n = schedstat_ < 0 ? -1 : ::pread(schedstat_, text, sizeof text - 1, 0);
    if (n <= 0) return {};
    text[n] = '\0';
    unsigned long long running = 0, waiting = 0;
    // The first number is time spent running and the second time spent waiting, both in
    // nanoseconds and both running totals. Tick therefore works with the difference between two
    // readings.
    if (std::sscanf(text, "%llu %llu", &running, &waiting) != 2) return {};
    return std::chrono::nanoseconds(waiting);
  }
  bool Uploading() const {
    // This test comes first because the model is dereferenced below, which is done only while a
    // run is on.
    if (!window_.running()) return false;
    const wux::ui::StationModel& model = *window_.model();
    for (int r = 0; r < model.rowCount(); ++r) {
      if (model.row(r).uploading) return true;
    }
    return false;
  }
  void Tick() {
    const Clock::time_point now = Clock::now();
    const Clock::duration wait = RunQueueWait();
    // An early tick counts as zero, not as negative lateness. With 25 ms since the last tick,
    // `late` is 15 ms; if the thread waited 4 ms of that for a processor, `own` is 11 ms.
    const Clock::duration late = std::max(Clock::duration::zero(), now - last_ - kPeriod);
    const Clock::duration own = std::max(Clock::duration::zero(), late - (wait - lastWait_));
    // The next tick is measured from this one, not from an ideal schedule, so one long delay is
    // not charged again to the ticks after it.
    last_ = now;
    lastWait_ = wait;
    ++ticks_;
    worst_ = std::max(worst_, late);
    // The upload state is sampled at the tick, after the delay it is applied to. Both baselines
    // are already updated by then, so the early return loses nothing.
    if (!Uploading()) return;
    ++ticksUploading_;
    worstUploading_ = std::max(worstUploading_, late);
    worstUploadingOwn_ = std::max(worstUploadingOwn_, own);
  }

  // Held by reference, so the window must outlive this object. main declares it after the window,
  // and it is destroyed first.
  const wux::ui::StationWindow& window_;
  const int schedstat_;
  QTimer timer_;
  Clock::time_point last_{};
  Clock::duration lastWait_{};
  Clock::duration worst_{}, worstUploading_{}, worstUploadingOwn_{};
  long ticks_ = 0, ticksUploading_ = 0;
};

}  // namespace

int main(int argc, char* argv[]) {
  const Arguments args = Parse(std::vector<std::string>(argv + 1, argv + argc));
  if (args.version) {
    const std::string_view version = wux::Version();
    std::printf("wuxstation %.*s\n", static_cast<int>(version.size()), version.data());
    return 0;
  }
  if (args.help) {
    std::fputs(UsageText().c_str(), stdout);
    return 0;
  }
  if (!args.error.empty()) {
    std::fprintf(stderr, "wuxstation: %s\nTry \"wuxstation --help\".\n", args.error.c_str());
    return kExitUsage;
  }
  if (!HasDisplay(args.qtArgs)) {
    std::fputs(
        "wuxstation: no display: neither DISPLAY nor WAYLAND_DISPLAY is set. Start it in a "
        "desktop session, or use 'wuxctl station' on a terminal.\n",
        stderr);
    return kExitUsage;
  }

  std::vector<std::string> qtArgs = {argv[0]};
  qtArgs.insert(qtArgs.end(), args.qtArgs.begin(), args.qtArgs.end());
  std::vector<char*> qtArgv;
  for (std::string& a : qtArgs) qtArgv.push_back(a.data());
  qtArgv.push_back(nullptr);
  int qtArgc = static_cast<int>(qtArgs.size());
  // Qt's own event loop rather than GLib's: with eight uploads the loop runs thousands of times a
  // second, and GLib's costs about a seventh of the window's processor time. The window's file
  // dialogs are Qt's own for this (a GTK dialog needs GLib's loop).
  if (!qEnvironmentVariableIsSet("QT_NO_GLIB")) qputenv("QT_NO_GLIB", "1");
  QApplication application(qtArgc, qtArgv.data());
  if (qtArgc > 1) {
    std::fprintf(stderr, "wuxstation: unknown argument \"%s\"\nTry \"wuxstation --help\".\n",
                 qtArgv[1]);
    return kExitUsage;
  }
  QApplication::setApplicationName(QStringLiteral("wuxstation"));
  QApplication::setOrganizationName(QStringLiteral("wux"));
  QApplication::setDesktopFileName(QStringLiteral("wuxstation"));
  QSettings settings;

  wux::ui::StationSetup setup;
  // The plan: the profile given, else the last one opened, then the options over it.
  std::string profilePath = args.profilePath;
  if (profilePath.empty()) {
    profilePath = settings.value(QStringLiteral("lastProfile")).toString().toStdString();
  }
  if (!profilePath.empty()) {
    const wux::service::ProfileParse parse = wux::service::ReadProfileFile(profilePath);
    if (parse.ok) {
      setup.profile = parse.profile;
      setup.profilePath = profilePath;
    } else if (!args.profilePath.empty()) {
      std::fprintf(stderr, "wuxstation: %s\n", parse.error.c_str());
      return kExitUsage;
    }
  }
  const wux::service::ProfileOverrides given{args.portGlobs, args.firmware, args.backupDir,
                                             args.count,     args.jobs,     args.ssid,
                                             args.password};
  if (const std::string refusal = wux::service::ApplyOverrides(setup.profile, given, args.locked);
      !refusal.empty()) {
    std::fprintf(stderr, "wuxstation: %s\n", refusal.c_str());
    return kExitUsage;
  }
  setup.locked = args.locked;
  setup.valuesPath = args.values;
  setup.valuesPasswordsPath = args.valuesPasswords;
  setup.untilDone = args.untilDone;
  std::string records = args.records;
  if (records.empty() && !qEnvironmentVariableIsSet("WUX_RECORDS")) {
    records = settings.value(QStringLiteral("records")).toString().toStdString();
  }
  setup.recordsUrl = wux::service::ChooseRecordsUrl(records);
  setup.context.program = "wuxstation";
  setup.context.station = args.station;
  setup.context.operatorName = args.operatorName;

  // The signals' pipe is made first: a wait for the records' answer about a device watches it.
  if (::pipe2(interruptPipe, O_CLOEXEC | O_NONBLOCK) != 0) interruptPipe[0] = interruptPipe[1] = -1;
  setup.interruptFd = interruptPipe[0];

  wux::ui::StationWindow window(setup);
  window.restoreGeometry(settings.value(QStringLiteral("geometry")).toByteArray());
  QObject::connect(
      &window, &wux::ui::StationWindow::profileChanged, &window,
      [&settings](const QString& path) { settings.setValue(QStringLiteral("lastProfile"), path); });
  if (!args.profilePath.empty())
    settings.setValue(QStringLiteral("lastProfile"), Q(args.profilePath));

  // SIGTERM, SIGINT and SIGHUP (a logout, a service manager, a dropped session) stop the jobs as
  // Stop does, record them, and end the program with 0.
  std::unique_ptr<QSocketNotifier> interrupt;
  wux::serial::ReleasePortsOnFatalSignals();
  if (interruptPipe[0] >= 0) {
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    // A closed session (SSH dropped, a logout) likewise, unless started with nohup.
    struct sigaction hup {};
    if (sigaction(SIGHUP, nullptr, &hup) == 0 && hup.sa_handler != SIG_IGN) {
      std::signal(SIGHUP, OnSignal);
    }
    interrupt = std::make_unique<QSocketNotifier>(interruptPipe[0], QSocketNotifier::Read);
    QObject::connect(interrupt.get(), &QSocketNotifier::activated, &window, [&window] {
      char drain[16];
      [[maybe_unused]] const auto n = ::read(interruptPipe[0], drain, sizeof drain);
      window.StopThen([] { QApplication::exit(0); });
    });
  }
  // Started with a count (or to stop when its values list is done), the program ends with that
  // run: 0 when no job failed, else 1. A run the operator stopped leaves the window open.
  if (args.start && (setup.profile.count > 0 || args.untilDone)) {
    QObject::connect(
        &window, &wux::ui::StationWindow::ended, &window,
        [&window] {
          const wux::service::Station* station = window.station();
          if (station == nullptr || station->stopped()) return;
          QApplication::exit(station->counts().failed > 0 ? 1 : 0);
        },
        Qt::SingleShotConnection);
  }
  std::unique_ptr<LoopLateness> lateness;
  const QString latenessFile = qEnvironmentVariable("WUX_LOOP_LATENESS_FILE");
  if (!latenessFile.isEmpty()) {
    lateness = std::make_unique<LoopLateness>(window);
    lateness->Start();
  }
  window.show();
  if (args.start) QTimer::singleShot(0, &window, [&window] { window.Start(); });
  const int status = QApplication::exec();
  if (lateness && !lateness->Write(latenessFile.toStdString())) {
    std::fprintf(stderr, "wuxstation: cannot write %s\n", latenessFile.toLocal8Bit().constData());
  }
  settings.setValue(QStringLiteral("geometry"), window.saveGeometry());
  return status;
}
