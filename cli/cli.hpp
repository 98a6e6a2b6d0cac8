// wuxctl, the command-line host of the engine: its arguments, its output and the jobs it runs.
//
// A job opens the port through the connect toggle's handler, waits for the identification and
// the settings read-back, then reads, writes or flashes with the same handlers as the window.
// It decides its next step and its exit status from the outcomes the engine reports, never from
// the log, which is for the operator. Log lines go to standard output in the window's texts, a
// message box becomes one line on standard error ("ERROR #0x04: Operation not completed!!").
#pragma once

#include <QSocketNotifier>
#include <QTimer>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "devicedata/sector_diff.hpp"
#include "records/records_keeper.hpp"
#include "serial/port_watch.hpp"
#include "service/backup.hpp"
#include "service/job.hpp"
#include "service/job_end.hpp"
#include "service/job_record.hpp"

namespace wux::cli {

using wux::HeadlessPlatform;
using wux::serial::ListWatchedPorts;
using wux::serial::WatchedPort;

// wuxctl's exit statuses; a job's own is service::ExitStatusOf() of its end.
enum ExitCode : int {
  // the job completed
  kExitOk = static_cast<int>(service::ExitStatus::Ok),
  // the device refused, or the operation failed
  kExitFailed = static_cast<int>(service::ExitStatus::Failed),
  // a usage error, a bad backup file, or a port that will not open
  kExitUsage = static_cast<int>(service::ExitStatus::Usage),
  // Ctrl-C, as a shell reports a program ended by SIGINT
  kExitInterrupted = static_cast<int>(service::ExitStatus::Interrupted),
};

// History, Records and Report are parsed apart (they open no port); here they name help topics.
enum class Command {
  Help,
  Version,
  Ports,
  Read,
  Write,
  Flash,
  Backup,
  Restore,
  Verify,
  Station,
  History,
  Records,
  Report,
  Doctor,
  Order
};

// How much a single-device job prints: -q only errors and the result, -v also every step and
// every package sent and received.
enum class Verbosity { Quiet, Normal, Verbose };

struct Options {
  Command command = Command::Help;
  std::optional<Command> helpFor;  // help: the command to describe (none: the overview)
  Verbosity verbosity = Verbosity::Normal;
  std::string port;
  // Where the port's name came from when --port did not give it: "WUX_PORT", or "scan" for the
  // only port found. Said with an error about the port.
  std::string portFrom;
  bool showPasswords = false;  // read: print passwords in the clear
  bool json = false;           // read, ports, doctor: JSON on standard output
  std::string file;            // backup, restore, verify: the backup file
  bool networksOnly = false;   // restore: only the first three networks of the backup
  bool verify = true;          // write, restore: read the sector back and compare it
  // write: a row's fields as given (--ssidN / --passN, or their exact bytes from --ssidN-hex /
  // --passN-hex); nullopt keeps what the device holds.
  std::array<std::optional<std::string>, 3> ssid;
  std::array<std::optional<std::string>, 3> password;
  // write: --passN-file FILE, read by ReadPasswordFiles() ("-" is standard input).
  std::array<std::optional<std::string>, 3> passwordFile;
  // station: the port globs to watch (empty: the default set), the firmware upload, the backup
  // folder, the journal, the number of jobs after which to end (0: no end) and the most jobs at
  // a time (0: no limit).
  std::vector<std::string> portGlobs;
  bool flash = false;
  std::string backupDir;
  std::string journal;
  int count = 0;
  int jobs = 0;
  // station: flash only a device whose records do not show it got this image already.
  bool flashIfNeeded = false;
  // station: the plan saved in a station profile (wuxstation's), the options given beside it
  // over it; `locked` keeps the profile's plan as it is.
  std::string profile;
  bool locked = false;
  // station: each device's rows from a values list (and its passwords file); a device the list
  // does not name gets the row options' rows rather than being refused; the run ends once every
  // device of the list is done ok.
  std::string values;
  std::string valuesPasswords;
  bool unlistedGetsPlanRows = false;
  bool untilDone = false;
  // Service records: the store's URL (empty: WUX_RECORDS or the default), and the station and
  // operator names a record carries (empty: the host and login names).
  std::string records;
  std::string station;
  std::string operatorName;

  bool HasRows() const;
};

struct ParseResult {
  bool ok = false;
  Options options;
  std::string error;  // what is wrong and where, when !ok
};

// Parses the arguments after the program name.
ParseResult ParseArguments(const std::vector<std::string>& args);
// The overview that --help prints, and one command's usage, options and example.
std::string UsageText();
std::string CommandHelpText(Command command);

// Fills the passwords of the --passN-file options from the first line of each file (without its
// line end). "-" reads the file descriptor `stdinFd`; when it is a terminal, a prompt goes to
// `prompt` and the typing is not echoed. Waits at most `waitMs` for a line.
struct PasswordFilesResult {
  std::string error;         // what is wrong (never the password itself); empty when done
  bool interrupted = false;  // Ctrl-C came while waiting for standard input
};
PasswordFilesResult ReadPasswordFiles(Options& options, int stdinFd, std::FILE* prompt,
                                      int waitMs = 120000);

// The plan of a single-device command; `backup` is the checked file of restore and verify.
service::Plan PlanFor(const Options& options, std::optional<service::Backup> backup = std::nullopt);

// The service records of a command that opens a device: the keeper of the store that --records,
// WUX_RECORDS or the default chooses. When that URL is not one: nothing, with what is wrong
// printed to `err` as "wuxctl: <option>: <why>".
std::unique_ptr<service::RecordKeeper> OpenRecordKeeper(const Options& options, std::FILE* err);
// Who works where, for the records: --station and --operator, else the host and login names.
service::RecordContext RecordContextFor(const Options& options);

// The exit status for the way a job ended (service::ExitStatusOf()).
int ExitCodeFor(service::JobEnd end);

// What wuxctl shows of a single job: the engine's log lines on standard output (standard error
// with --json), boxes and errors on standard error, a progress bar on a terminal, and at the
// end the result, or what failed, where and what to try.
class JobPrinter : public service::JobObserver {
 public:
  JobPrinter(const Options& options, std::FILE* out, std::FILE* err);

  // Draws a progress bar on `err` (only sensible when it is a terminal).
  void setProgressBar(bool on) { progressBar_ = on; }

  void LogLine(const service::JobView& job, std::string_view line) override;
  void Box(const service::JobView& job, std::string_view caption, std::string_view text) override;
  void Notice(const service::JobView& job, const std::string& text) override;
  void StepStarted(const service::JobView& job, service::Step step) override;
  void StepDone(const service::JobView& job, service::Step step, const std::string& line) override;
  void Progress(const service::JobView& job, unsigned position, unsigned max) override;
  void Traffic(const service::JobView& job, bool sent,
               std::span<const std::uint8_t> bytes) override;
  void JobEnded(const service::JobView& job) override;

 private:
  void Error(const std::string& line);
  // A line of the log's stream: standard output, or standard error with --json.
  void Say(const std::string& line);
  void ClearProgress();
  void DrawProgress();
  void PrintNetworks(const service::JobView& job);
  void PrintJson(const service::JobView& job);

  const Options& options_;
  std::FILE* out_;
  std::FILE* err_;
  bool progressBar_ = false;
  bool ended_ = false;
  unsigned progressMax_ = 0;
  unsigned progress_ = 0;
  int drawnPercent_ = -1;
  bool progressShown_ = false;
  // The transfer under way: what it moves, its size in bytes (0: unknown), where and when its
  // progress started (for the rate), and the last tenth said in a plain progress line.
  std::string moving_;
  std::size_t transferBytes_ = 0;
  unsigned startPosition_ = 0;
  std::chrono::steady_clock::time_point startTime_{};
  bool timing_ = false;
  bool uploading_ = false;
  int tenthSaid_ = 0;
  std::string lastStepLine_;  // what the last step came to: the result of a quiet job
};

// The progress bar's text: "[#####-----] 50% (47/93) 1.2 kB/s, 3 s left". The rate and the time
// left come from the blocks moved since `startPosition` in `seconds`; `bytes` is the transfer's
// size (0: the rate in blocks). Without enough to go on (no time, no block yet), they are left out.
std::string ProgressBarText(unsigned position, unsigned max, unsigned startPosition, double seconds,
                            std::size_t bytes);
// The plain progress line for a log: "uploading the settings: 30% (28/93 blocks)".
std::string ProgressLineText(const std::string& moving, unsigned position, unsigned max);

// One read, write, flash, backup, restore or verify against one port, shown by a JobPrinter.
// Needs a QCoreApplication; Start() runs the job on its event loop and onExit is called once
// with the exit status, after the port is closed. It is the service's job with its printer
// attached and its end told as an exit status; it changes nothing of how the job runs.
// `platform`: as for service::Job (a host that stands in for the port or the clocks).
class Job : public service::Job {
 public:
  Job(Options options, std::FILE* out, std::FILE* err,
      std::optional<service::Backup> backup = std::nullopt,
      std::unique_ptr<service::JobPlatform> platform = nullptr);

  void setProgressBar(bool on) { printer_.setProgressBar(on); }
  int exitCode() const { return finished() ? ExitCodeFor(end()) : kExitFailed; }
  std::function<void(int)> onExit;

 private:
  Options options_;
  JobPrinter printer_;
};

// Runs `wuxctl` with these arguments on the current QCoreApplication; returns the exit code.
// `interrupt`, when given, is a file descriptor whose readability means Ctrl-C.
int Run(const std::vector<std::string>& args, std::FILE* out, std::FILE* err, int interruptFd = -1);

}  // namespace wux::cli
