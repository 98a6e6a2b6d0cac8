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
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devicedata/sector_diff.hpp"
#include "host/headless_platform.hpp"
#include "serial/port_watch.hpp"
#include "service/backup.hpp"

namespace wux::cli {

using namespace wux::service;
using wux::HeadlessPlatform;
using wux::serial::ListWatchedPorts;
using wux::serial::WatchedPort;

enum ExitCode : int {
  kExitOk = 0,             // the job completed
  kExitFailed = 1,         // the device refused, or the operation failed
  kExitUsage = 2,          // a usage error, a bad backup file, or a port that will not open
  kExitInterrupted = 130,  // Ctrl-C, as a shell reports a program ended by SIGINT
};

enum class Command { Help, Version, Ports, Read, Write, Flash, Backup, Restore, Verify, Station };

struct Options {
  Command command = Command::Help;
  std::string port;
  bool showPasswords = false;  // read: print passwords in the clear
  bool json = false;           // read, ports: JSON on standard output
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

  bool HasRows() const;
};

struct ParseResult {
  bool ok = false;
  Options options;
  std::string error;  // what is wrong and where, when !ok
};

// Parses the arguments after the program name.
ParseResult ParseArguments(const std::vector<std::string>& args);
std::string UsageText();

// Fills the passwords of the --passN-file options from the first line of each file (without its
// line end). "-" reads the file descriptor `stdinFd`; when it is a terminal, a prompt goes to
// `prompt` and the typing is not echoed. Waits at most `waitMs` for a line.
struct PasswordFilesResult {
  std::string error;         // what is wrong (never the password itself); empty when done
  bool interrupted = false;  // Ctrl-C came while waiting for standard input
};
PasswordFilesResult ReadPasswordFiles(Options& options, int stdinFd, std::FILE* prompt,
                                      int waitMs = 120000);

// The longest a job may take, from the open of the port to its end: the identification wait,
// then the give-up time of every block the job's transfers may send, one after the other (the
// read-back after an upload when `verify`), and a margin. It is the last guard behind the
// transfer clock's own give-up.
int JobDeadlineMs(Command command, int identificationTimeoutMs, bool verify = true);

// The port to use when --port is left out: WUX_PORT, else the one candidate.
struct PortChoice {
  bool ok = false;
  std::string port;
  std::string note;   // the line that says how the port was chosen, when it was by the rule
  std::string error;  // why none could be chosen, with the candidates
};
// `envPort` is WUX_PORT (empty: not set); `candidates` are from PortCandidates().
PortChoice ChoosePort(std::string_view envPort, const std::vector<std::string>& candidates);
// The paths in `devDir` that may be a device's port: USB serial ports (ttyACM*, ttyUSB*) and
// links to a live pseudo-terminal (/dev/pts/N). Sorted. Throws std::runtime_error when the
// folder cannot be read.
std::vector<std::string> PortCandidates(const std::string& devDir);

// `wuxctl ports`: prints the port list, one per line, or with `json` one JSON array with an
// object per port.
int ListPortsCommand(std::FILE* out, std::FILE* err, bool json = false);

// "the settings upload", "the firmware upload", "the settings read-back": for messages.
const char* TransferNamed(TransferKind kind);

// One read, write or flash against one port. Needs a QCoreApplication; Start() runs the job on
// its event loop and onFinished is called once with the exit code, after the port is closed.
class Job : public HeadlessPlatform {
 public:
  Job(Options options, std::FILE* out, std::FILE* err);
  ~Job() override;

  // Draws a progress bar on `err` (only sensible when it is a terminal).
  void setProgressBar(bool on) { progressBar_ = on; }
  // The line that says how the port was chosen; printed first.
  void setPortNote(std::string note) { portNote_ = std::move(note); }
  // restore, verify: the checked backup file.
  void setBackup(Backup backup) { backup_ = std::move(backup); }
  // How long to wait for the identification after the port opened.
  void setIdentificationTimeout(int ms) { identTimeoutMs_ = ms; }
  // The job's overall deadline; JobDeadlineMs() unless set before Start().
  void setDeadline(int ms) { deadlineMs_ = ms; }
  int deadline() const;

  void Start();
  // Ctrl-C: closes the port and ends the job with kExitInterrupted, saying what an interrupted
  // upload leaves on the device.
  void Interrupt();

  std::function<void(int)> onFinished;
  bool finished() const { return finished_; }
  int exitCode() const { return exitCode_; }

  // Platform: the window parts.
  bool PortSelect() override;
  void Log(std::string_view line) override;
  void SetProgressMax(unsigned max) override;
  void SetProgress(unsigned position) override;
  void ShowMessage(std::string_view caption, std::string_view text, BoxIcon icon) override;
  // Notes the outcome; what follows from it runs later, from the event loop.
  void Report(const Event& event) override;

 protected:
  void RunHandler(const std::function<void()>& handler) override;
  void OnPortLost(const QString& reason) override;
  void OnWriteFailed(const QString& reason) override;
  // Notices the deferred disconnect: the port may have closed under the job.
  void OnClockTick(Clock clock) override;

  // --- The steps a job is made of. Each runs from the event loop, never inside one of the
  // engine's handlers; a job that chains them differently (identify, read, back up, upload,
  // verify) overrides AfterReadBack() or AfterVerifyRead(). ---
  const Options& options() const { return options_; }
  // After the first read-back: the command's own steps.
  virtual void AfterReadBack();
  // Writes the backup of the sector just read to `path` (in it, under BackupFileName(), when
  // it is a folder) with the port left as it is. Returns the path written; on failure the job
  // has failed, saying why, and nothing is returned.
  std::optional<std::string> SaveBackup(const std::string& path);
  // Starts the upload of `image` exactly as it is (a restore), or of the sector read with
  // `rows` written into its network table (a write). A start that did not happen fails the job.
  void UploadImage(const SectorImage& image);
  void UploadRows(const NetworkRows& rows);
  // Reads the sector back after an upload; AfterVerifyRead() compares it with the image sent
  // and ends the job.
  void StartVerify();
  virtual void AfterVerifyRead();
  void Fail(const std::string& why);
  void Finish(int code);
  // Presses the connect toggle to close the port; yields, so the job may have ended after it.
  void CloseByToggle();

 private:
  enum class Stage { Idle, Identifying, ReadingBack, Working, Verifying, Done };

  void Later(std::function<void()> step);
  // Runs a start handler of the job's transfer; a start that did not happen fails the job.
  void StartTransfer(TransferKind kind, const std::function<void()>& start);
  void WriteBackup();
  void CompareWithBackup();
  void Restore();
  void PrintDifferences(const std::vector<Difference>& differences);
  bool Uploads() const;
  void AfterPortClosed();
  void PrintNetworks();
  void PrintJson();
  void Error(const std::string& line);
  void ClearProgress();
  void DrawProgress();

  Options options_;
  std::string portNote_;
  std::optional<Backup> backup_;
  std::FILE* out_;
  std::FILE* err_;
  bool progressBar_ = false;
  int identTimeoutMs_ = 5000;
  int deadlineMs_ = 0;  // 0: JobDeadlineMs()
  QTimer identTimer_;
  QTimer deadlineTimer_;
  Stage stage_ = Stage::Idle;
  TransferKind started_ = TransferKind::None;  // the job's own transfer has started
  bool completed_ = false;                     // the job's own transfer has completed
  bool refused_ = false;                       // the device was refused
  bool closeAsked_ = false;                    // the job has pressed the toggle to close the port
  bool finished_ = false;
  int exitCode_ = kExitFailed;
  unsigned progressMax_ = 100;
  unsigned progress_ = 0;
  int drawnPercent_ = -1;
  bool progressShown_ = false;
  int handlersRunning_ = 0;  // event handlers under way (nested through the engine's yields)
};

// Runs `wuxctl` with these arguments on the current QCoreApplication; returns the exit code.
// `interrupt`, when given, is a file descriptor whose readability means Ctrl-C.
int Run(const std::vector<std::string>& args, std::FILE* out, std::FILE* err, int interruptFd = -1);

}  // namespace wux::cli
