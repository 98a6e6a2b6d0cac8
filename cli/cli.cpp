// wuxctl: the port list, the choice of a port, password files and the run of one command.
#include "cli/cli.hpp"

#include <QEventLoop>
#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "cli/doctor_command.hpp"
#include "cli/ports_command.hpp"
#include "cli/records_command.hpp"
#include "cli/report_command.hpp"
#include "cli/station.hpp"
#include "devicedata/device_text.hpp"
#include "files/durable_file.hpp"
#include "service/port_choice.hpp"
#include "version/version.hpp"

namespace wux::cli {

namespace {

// Run tries the arguments as a records query first, then parses them as a command and fills in
// passwords from files or standard input. Commands that drive no single job return from its
// switch. The rest pass a chain of checks, on the backup file or folder, the records store and the
// port name, and the first failure prints one message and returns an exit status. What passes
// becomes a Job, which runs on a local event loop until it reports its end or an interrupt
// descriptor becomes readable. The helpers above Run report failures as values or text, so the
// exit status is chosen in Run.
enum class LineRead { Ok, Failed, TimedOut, Interrupted };

// The first line of `fd`, without its line end, read a byte at a time so that nothing after it
// is taken. Stops one byte over the password limit, so that a longer line is told apart. Waits
// at most `waitMs` in all (a pipe that never delivers, nobody at the terminal).
LineRead ReadFirstLine(int fd, int waitMs, std::string& line, bool& tooLong) {
  line.clear();
  tooLong = false;
  // One deadline covers the whole line: each pass polls only for what is left of it, so a sender
  // that trickles bytes cannot extend the wait. The steady clock keeps a change of the system time
  // out of it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return LineRead::TimedOut;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    // poll() is not restarted after a signal, so EINTR here is how Ctrl-C gets out of the wait.
    if (ready < 0 && errno == EINTR) return LineRead::Interrupted;
    if (ready < 0) return LineRead::Failed;
    if (ready == 0) return LineRead::TimedOut;
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    // The descriptor may be non-blocking, and then a read can find nothing despite poll(); going
    // round again still counts against the deadline.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0 && errno == EINTR) return LineRead::Interrupted;
    if (n < 0) return LineRead::Failed;
    // End of input ends the line too, so a file without a final newline works and an empty file
    // gives an empty password, not an error.
    if (n == 0 || c == '\n') break;
    // Tested before the append, so the line can grow to one byte over the limit. With a limit of
    // 10, ten characters and a '\r' fit in as 11 bytes, and a twelfth byte that is not '\n' ends
    // the read as too long.
    if (line.size() > NetworkSlot::kMaxTypedPassword) {
      tooLong = true;
      return LineRead::Ok;
    }
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // Counted after the '\r' is gone: with a limit of 10, 11 bytes ending in '\r' pass as 10, while
  // 11 bytes of text are too long.
  tooLong = line.size() > NetworkSlot::kMaxTypedPassword;
  return LineRead::Ok;
}

// Turns the terminal's echo off while a password is typed, and back on.
class NoEcho {
 public:
  explicit NoEcho(int fd) : fd_(fd) {
    // When the settings cannot be read, on_ stays false and the destructor leaves the terminal
    // alone; saved_ then holds nothing worth restoring.
    if (::tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also drops input typed but not yet read, so what was typed before echo went off is
    // not taken as the password.
    on_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~NoEcho() {
    // Flushing here discards the unread rest of an overlong line, which would otherwise go to
    // whatever reads the terminal next.
    if (on_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool on_ = false;
};

// Why a backup cannot be written where FILE says, known before the port opens: its folder
// does not exist, is not a folder, or may not be written. Empty when it may be written.
std::string BackupFolderError(const std::string& file) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path path(file);
  const bool intoFolder = fs::is_directory(path, ec);
  fs::path folder = intoFolder ? path : path.parent_path();
  if (folder.empty()) folder = ".";
  const std::string shown = EscapeDeviceText(folder.string());
  const std::string head = "backup " + EscapeDeviceText(file) + ": ";
  switch (files::CheckFolder(folder.string())) {
    case files::FolderState::Usable:
      return {};
    case files::FolderState::Missing:
      return head + "the folder " + shown + " does not exist. Nothing was sent to the device; " +
             "create it first (mkdir -p " + shown + ") or give another FILE.";
    case files::FolderState::NotAFolder:
      return head + shown + " is not a folder. Nothing was sent to the device; give a FILE in a " +
             "folder.";
    case files::FolderState::NotWritable:
      return head + "you may not write into the folder " + shown +
             ". Nothing was sent to the device; give a FILE in a folder of your own.";
  }
  return {};
}

}  // namespace

PasswordFilesResult ReadPasswordFiles(Options& options, int stdinFd, std::FILE* prompt,
                                      int waitMs) {
  PasswordFilesResult result;
  // Goes through the rows in order and stops at the first failure; rows before it already have
  // their passwords in options. Index 0 is --pass1-file.
  for (std::size_t n = 0; n < options.passwordFile.size(); ++n) {
    if (!options.passwordFile[n]) continue;
    const std::string& path = *options.passwordFile[n];
    const std::string option = "--pass" + std::to_string(n + 1) + "-file";
    const bool fromStdin = path == "-";
    const std::string shown = fromStdin ? "standard input" : EscapeDeviceText(path);
    // Non-blocking, so that a FIFO without a writer does not hold the open.
    const int fd = fromStdin ? stdinFd : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      result.error = option + ": cannot open " + shown + ": " + std::strerror(errno) +
                     ". Give a file that holds the password on its first line.";
      return result;
    }
    std::string password;
    bool tooLong = false;
    LineRead read = LineRead::Failed;
    if (fromStdin && ::isatty(fd) == 1) {
      std::fprintf(prompt, "Password for network %zu (not shown): ", n + 1);
      std::fflush(prompt);
      {
        NoEcho quiet(fd);
        read = ReadFirstLine(fd, waitMs, password, tooLong);
      }
      // The Enter that ended the password was not echoed, so the cursor is still on the prompt's
      // line.
      std::fputs("\n", prompt);
      std::fflush(prompt);
    } else {
      read = ReadFirstLine(fd, waitMs, password, tooLong);
    }
    const int readErrno = errno;
    // Standard input belongs to the caller and stays open, so a second "-" can read the following
    // line of the same pipe.
    if (!fromStdin) ::close(fd);
    switch (read) {
      case LineRead::Ok:
        break;
      case LineRead::Interrupted:
        result.interrupted = true;
        result.error = option + ": interrupted while reading " + shown;
        return result;
      case LineRead::TimedOut:
        // Rounded up to whole seconds: 120000 ms gives 120 s, and 1500 ms gives 2 s rather than 1.
        result.error = option + ": no line came from " + shown + " within " +
                       std::to_string((waitMs + 999) / 1000) + " s";
        return result;
      case LineRead::Failed:
        result.error = option + ": cannot read " + shown + ": " + std::strerror(readErrno);
        return result;
    }
    if (tooLong) {
      result.error = option + ": the first line of " + shown + " is longer than " +
                     std::to_string(NetworkSlot::kMaxTypedPassword) +
                     " bytes, the most a password takes";
      return result;
    }
    if (const std::size_t zero = password.find('\0'); zero != std::string::npos) {
      result.error = option + ": the first line of " + shown + " holds a zero byte (byte " +
                     std::to_string(zero + 1) + "); a text ends at its first zero byte";
      return result;
    }
    options.password[n] = std::move(password);
  }
  return result;
}

std::unique_ptr<service::RecordKeeper> OpenRecordKeeper(const Options& options, std::FILE* err) {
  const std::string url = service::ChooseRecordsUrl(options.records);
  std::string why;
  std::unique_ptr<service::RecordKeeper> keeper = service::RecordKeeper::Create(url, &why);
  if (!keeper) {
    // An empty --records means the URL did not come from the command line, so the message names
    // the environment variable instead. The caller only has to test for null, as the reason is
    // already printed.
    std::fprintf(err, "wuxctl: %s%s\n",
                 options.records.empty() ? "WUX_RECORDS: " : "--records: ", why.c_str());
  }
  return keeper;
}

service::RecordContext RecordContextFor(const Options& options) {
  return {"wuxctl", options.station, options.operatorName};
}

int Run(const std::vector<std::string>& args, std::FILE* out, std::FILE* err, int interruptFd) {
  // history and records ask the service records; they open no port.
  if (const RecordsParse records = ParseRecordsArguments(args, service::NowMs());
      records.isRecords) {
    if (!records.ok) {
      std::fprintf(err, "wuxctl: %s\nRun 'wuxctl --help' for the usage.\n", records.error.c_str());
      return kExitUsage;
    }
    return RunRecordsCommand(records.options, out, err, ::isatty(::fileno(out)) == 1, interruptFd);
  }
  // report writes a PDF of the records; it opens no port either.
  if (const ReportParse report = ParseReportArguments(args, service::NowMs()); report.isReport) {
    if (!report.ok) {
      std::fprintf(err, "wuxctl: %s\nRun 'wuxctl --help' for the usage.\n", report.error.c_str());
      return kExitUsage;
    }
    return RunReportCommand(report.options, out, err, service::NowMs());
  }
  ParseResult parsed = ParseArguments(args);
  if (parsed.ok) {
    PasswordFilesResult passwords = ReadPasswordFiles(parsed.options, STDIN_FILENO, err);
    if (passwords.interrupted) {
      std::fprintf(err, "wuxctl: %s\n", passwords.error.c_str());
      return kExitInterrupted;
    }
    if (!passwords.error.empty()) {
      parsed.ok = false;
      parsed.error = std::move(passwords.error);
    }
  }
  if (!parsed.ok) {
    std::fprintf(err, "wuxctl: %s\nRun 'wuxctl --help' for the usage.\n", parsed.error.c_str());
    return kExitUsage;
  }
  Options& options = parsed.options;
  switch (options.command) {
    case Command::Help:
      std::fputs((options.helpFor ? CommandHelpText(*options.helpFor) : UsageText()).c_str(), out);
      return kExitOk;
    case Command::Version:
      std::fprintf(out, "wuxctl %.*s\n", static_cast<int>(Version().size()), Version().data());
      return kExitOk;
    case Command::Ports:
      return ListPortsCommand(out, err, options.json);
    case Command::Doctor:
      return DoctorCommand(options, out, err);
    case Command::Station:
      return RunStation(options, out, err, interruptFd);
    default:
      break;
  }

  // A bad backup file is refused before the port is opened: nothing reaches the device.
  std::optional<service::Backup> backup;
  if (options.command == Command::Restore || options.command == Command::Verify) {
    service::BackupParse read = service::ReadBackupFile(options.file);
    if (!read.ok) {
      std::fprintf(err,
                   "wuxctl: %s cannot be used as a settings backup: %s. Nothing was sent to the "
                   "device; give a file that 'wuxctl backup' wrote.\n",
                   EscapeDeviceText(options.file).c_str(), EscapeDeviceText(read.error).c_str());
      return kExitUsage;
    }
    backup = std::move(read.backup);
  }

  if (options.command == Command::Backup) {
    if (const std::string error = BackupFolderError(options.file); !error.empty()) {
      std::fprintf(err, "wuxctl: %s\n", error.c_str());
      return kExitUsage;
    }
  }

  const std::unique_ptr<service::RecordKeeper> keeper = OpenRecordKeeper(options, err);
  if (!keeper) return kExitUsage;

  std::string portNote;
  if (options.port.empty()) {
    const auto choice = service::ChooseDefaultPort();
    if (!choice.ok) {
      std::fprintf(err, "wuxctl: %s\n", choice.error.c_str());
      return kExitUsage;
    }
    options.port = choice.port;
    portNote = choice.note;
    // Without a note the name is WUX_PORT's, as the user set it.
    options.portFrom = portNote.empty() ? "WUX_PORT" : "scan";
  }
  if (const std::string kind = service::NotASerialPort(options.port); !kind.empty()) {
    const std::string named = options.portFrom == "WUX_PORT" ? "WUX_PORT (the environment variable)"
                              : options.portFrom.empty()     ? std::string("--port")
                                                             : std::string("the port scan");
    std::fprintf(err,
                 "wuxctl: %s names %s, which is not a serial port: it is %s. Nothing was "
                 "opened; give a port that 'wuxctl ports' lists.\n",
                 named.c_str(), EscapeDeviceText(options.port).c_str(), kind.c_str());
    return kExitUsage;
  }

  if (!portNote.empty() && options.verbosity != Verbosity::Quiet) {
    std::FILE* f = options.json ? err : out;
    std::fprintf(f, "%s\n", TerminalLine(portNote).c_str());
    std::fflush(f);
  }
  Job job(options, out, err, std::move(backup));
  job.setProgressBar(::isatty(::fileno(err)) == 1);
  service::JobRecorder recorder(*keeper, RecordContextFor(options));
  recorder.onStored = [err](const service::JobView&, const service::Record&,
                            const service::StoreResult& stored) {
    if (stored.message.empty()) return;
    std::fprintf(err, "wuxctl: %s\n", TerminalLine(stored.message).c_str());
    std::fflush(err);
  };
  job.addObserver(&recorder);
  QEventLoop loop;
  job.onExit = [&loop](int code) { loop.exit(code); };
  std::unique_ptr<QSocketNotifier> interrupt;
  if (interruptFd >= 0) {
    interrupt = std::make_unique<QSocketNotifier>(interruptFd, QSocketNotifier::Read);
    QObject::connect(interrupt.get(), &QSocketNotifier::activated, &job.platform(),
                     [&job, interruptFd] {
                       char drain[16];
                       [[maybe_unused]] const auto n = ::read(interruptFd, drain, sizeof drain);
                       job.Interrupt();
                     });
  }
  job.Start();
  if (!job.finished()) loop.exec();
  // The record's answer, or the spool, before the program ends (a bounded wait).
  recorder.Finish();
  return job.exitCode();
}

}  // namespace wux::cli
