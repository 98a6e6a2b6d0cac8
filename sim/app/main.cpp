// wuxsim: a Wux tracker on a pseudo-terminal, or with --tty on an existing serial device.
//
// Prints "PORT <slave path>" as the first line on stdout, and with --link a second line,
// "LINK <absolute path of the link>", then waits for a host to open the slave side. The master
// reports a hang-up while nobody holds the slave open; when the hang-up clears, a host has just
// opened the port: after the announce delay (the host empties its buffers right after opening) the
// device sends its identification and then answers whatever the host sends, until the host closes
// the port again. On a serial device (--tty) nothing reports the host: --watch-open names the
// host's node of the line on this machine, whose opens and closes inotify reports instead.

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "pty_line.hpp"
#include "version/version.hpp"
#include "wuxsim/device.hpp"
#include "wuxsim/options.hpp"
#include "wuxsim/storage.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

volatile std::sig_atomic_t stopRequested = 0;

void OnStopSignal(int) {
  stopRequested = 1;
}

// How long to sleep while no host holds the port (the master reports POLLHUP at once then),
// and the longest single wait otherwise, so a stop signal is seen promptly.
constexpr milliseconds kIdlePoll{20};
// A closed master discards what the host has not read yet: give it a moment first.
constexpr milliseconds kHangUpGrace{50};
// After a hang-up the device comes back on a fresh line, like a re-plugged USB device.
constexpr milliseconds kReplugDelay{500};
// The longest a --restart-command may take before it is killed, and the longest wait for the
// closing acknowledgement to leave a serial device before the device restarts.
constexpr milliseconds kRestartCommandLimit{30000};
constexpr milliseconds kDrainLimit{1000};

// Bytes as text for the log: printable ASCII as it is, anything else as \xNN.
std::string Escaped(const std::uint8_t* bytes, std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t b = bytes[i];
    if (b >= 0x20 && b < 0x7F && b != '\\') {
      text += static_cast<char>(b);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      text += hex;
    }
  }
  return text;
}

struct Pending {
  Clock::time_point due;
  wuxsim::Bytes bytes;
  bool hangUp = false;
};

class Simulator {
 public:
  explicit Simulator(wuxsim::SimOptions options)
      : opts_(std::move(options)), device_(opts_.identity, opts_.faults) {}

  int Run();

 private:
  void Log(const std::string& line) const {
    if (opts_.verbose) std::fprintf(stderr, "wuxsim: %s\n", line.c_str());
  }
  static void Error(const std::string& line) { std::fprintf(stderr, "wuxsim: %s\n", line.c_str()); }

  bool Setup(int* exitCode);
  bool OpenLine();
  bool StartWatch();
  bool ttyMode() const { return !opts_.tty.empty(); }
  // Closes a serial device's line after a hang-up or for a restart; false if stopped meanwhile.
  void CloseTtyLine(bool restart);
  void RunRestartCommand();
  void WaitForDrain();
  void Schedule(const wuxsim::Output& out);
  // Writes what is due; returns false when the line was hung up.
  bool WriteDue();
  void ReadInput();
  void HostOpened();
  void HostClosed();
  bool MasterHungUp() const;
  milliseconds NextTimeout() const;

  wuxsim::SimOptions opts_;
  wuxsim::Device device_;
  wuxsim::PtyLine line_;
  wuxsim::HostWatch watch_;
  std::string linkPath_;         // where the link is now: --link, or --restart-link after a restart
  std::string firstLinkPath_;    // --link, resolved once
  std::string restartLinkPath_;  // --restart-link, resolved once
  bool restartPending_ = false;  // the hang-up queued is a restart after a firmware
  std::string linkedTarget_;
  bool connected_ = false;
  std::deque<Pending> queue_;
  Clock::time_point queueTail_{};
  wuxsim::Bytes writing_;  // bytes of the current chunk not yet taken by the master
  Clock::time_point reopenAt_{};
  bool ttyFailing_ = false;  // the serial device would not open at the last try
  bool everOpened_ = false;
  std::string watchPath_;  // with --tty: the host node watched now (--watch-open, --restart-watch)
};

bool Simulator::Setup(int* exitCode) {
  if (!opts_.sectorIn.empty()) {
    std::string error;
    auto bytes = wuxsim::ReadWholeFile(opts_.sectorIn, &error);
    if (!bytes) {
      Error("--sector-in: " + error);
      *exitCode = 2;
      return false;
    }
    if (bytes->size() != wuxsim::kSectorSize) {
      Error("--sector-in: " + opts_.sectorIn + " holds " + std::to_string(bytes->size()) +
            " bytes, a sector is 4096");
      *exitCode = 2;
      return false;
    }
    wuxsim::Sector sector{};
    std::copy(bytes->begin(), bytes->end(), sector.begin());
    device_.SetSector(sector);
  }
  device_.SetExpectedFirmwareTrailer(opts_.firmwareTrailer);
  if (opts_.verbose)
    device_.SetLogger(
        [](const std::string& line) { std::fprintf(stderr, "wuxsim: %s\n", line.c_str()); });
  if (!opts_.sectorOut.empty()) {
    device_.OnCommit([this](const wuxsim::Sector& sector) {
      std::string error;
      if (wuxsim::WriteFileAtomically(opts_.sectorOut, sector, &error)) return true;
      Error("cannot save the sector: " + error);
      return false;
    });
  }
  if (!opts_.firmwareOut.empty()) {
    device_.OnFirmware([this](const wuxsim::FirmwareRecord& fw) {
      std::string error;
      if (wuxsim::WriteFileAtomically(opts_.firmwareOut + ".trailer", fw.trailer, &error) &&
          wuxsim::WriteFileAtomically(opts_.firmwareOut, fw.image, &error)) {
        return true;
      }
      Error("cannot save the firmware image: " + error);
      return false;
    });
  }
  if (!OpenLine()) {
    *exitCode = 1;
    return false;
  }
  return true;
}

bool Simulator::StartWatch() {
  if (watchPath_.empty()) watchPath_ = opts_.watchOpen;
  if (watch_.StartNamed(watchPath_)) {
    Log("watching the host's opens of " + watchPath_);
    return true;
  }
  Error("--watch-open: cannot watch " + watchPath_ + " for opens: " + std::strerror(errno));
  return false;
}

bool Simulator::OpenLine() {
  std::string error;
  if (ttyMode()) {
    if (!line_.OpenExisting(opts_.tty, &error)) {
      if (!ttyFailing_) {
        Error("--tty: cannot open the serial device: " + error +
              (everOpened_ ? "; trying again every 500 ms" : ""));
      }
      ttyFailing_ = true;
      return false;
    }
    ttyFailing_ = false;
    everOpened_ = true;
    if (!opts_.watchOpen.empty() && !watch_.active() && !StartWatch()) return false;
    std::printf("PORT %s\n", line_.slavePath().c_str());
    std::fflush(stdout);
    Log("line ready on " + line_.slavePath());
    // Nothing tells when the host opens its end: announce as a device that was powered on.
    if (opts_.watchOpen.empty()) HostOpened();
    return true;
  }
  if (!line_.Open(&error)) {
    Error("cannot open a pseudo-terminal: " + error);
    return false;
  }
  // Watch for opens before anyone can know the path.
  if (opts_.hupOnly) {
    watch_.Stop();
  } else if (!watch_.Start(line_.slavePath())) {
    Log("cannot follow opens of the slave; going by the hang-up flag alone");
  }
  // The link first: the PORT line tells a waiting launcher that everything is ready.
  if (!opts_.link.empty()) {
    if (linkPath_.empty()) {
      if (!wuxsim::ResolveLinkPath(opts_.link, &linkPath_, &error)) {
        Error("--link: " + error);
        return false;
      }
      firstLinkPath_ = linkPath_;
      if (!opts_.restartLink.empty() &&
          !wuxsim::ResolveLinkPath(opts_.restartLink, &restartLinkPath_, &error)) {
        Error("--restart-link: " + error);
        return false;
      }
    }
    if (!wuxsim::PointLink(linkPath_, line_.slavePath(), &error)) {
      Error("--link: " + error);
      return false;
    }
    linkedTarget_ = line_.slavePath();
    Log("link " + linkPath_ + " -> " + linkedTarget_);
  }
  std::printf("PORT %s\n", line_.slavePath().c_str());
  // Where the link is, whatever folder a bare name went to: the operator need not work out
  // the per-user folder.
  if (!linkedTarget_.empty()) std::printf("LINK %s\n", wuxsim::AbsolutePath(linkPath_).c_str());
  std::fflush(stdout);
  Log("line ready on " + line_.slavePath());
  return true;
}

void Simulator::Schedule(const wuxsim::Output& out) {
  auto t = std::max(Clock::now(), queue_.empty() ? Clock::time_point{} : queueTail_);
  for (const wuxsim::Chunk& c : out.chunks) {
    t += milliseconds(c.delayMs);
    queue_.push_back(Pending{t, c.bytes, false});
  }
  if (out.hangUp) {
    t += kHangUpGrace;
    queue_.push_back(Pending{t, {}, true});
  }
  queueTail_ = t;
}

milliseconds Simulator::NextTimeout() const {
  if (!writing_.empty() || queue_.empty()) return kIdlePoll;
  const auto left = queue_.front().due - Clock::now();
  if (left <= Clock::duration::zero()) return milliseconds(0);
  const auto ms = std::chrono::ceil<milliseconds>(left);
  return std::min(ms, kIdlePoll);
}

bool Simulator::WriteDue() {
  for (;;) {
    if (!writing_.empty()) {
      const ssize_t n = ::write(line_.fd(), writing_.data(), writing_.size());
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return true;
        Log(std::string("write failed: ") + std::strerror(errno));
        writing_.clear();
        return true;
      }
      writing_.erase(writing_.begin(), writing_.begin() + n);
      if (!writing_.empty()) return true;
    }
    if (queue_.empty() || queue_.front().due > Clock::now()) return true;
    Pending next = std::move(queue_.front());
    queue_.pop_front();
    if (next.hangUp) {
      const bool restart = restartPending_;
      restartPending_ = false;
      if (ttyMode()) {
        CloseTtyLine(restart);
        return false;
      }
      Log(restart ? "restarting after the firmware: hanging up the line" : "hanging up the line");
      watch_.Stop();
      line_.Close();
      HostClosed();
      if (restart) {
        // The device leaves its port and comes back under the other link name.
        if (!linkedTarget_.empty()) wuxsim::RemoveLink(linkPath_, linkedTarget_);
        linkedTarget_.clear();
        linkPath_ = linkPath_ == firstLinkPath_ ? restartLinkPath_ : firstLinkPath_;
      }
      reopenAt_ = Clock::now() + kReplugDelay;
      return false;
    }
    writing_ = std::move(next.bytes);
  }
}

void Simulator::WaitForDrain() {
  const auto until = Clock::now() + kDrainLimit;
  int queued = 0;
  while (Clock::now() < until && ::ioctl(line_.fd(), TIOCOUTQ, &queued) == 0 && queued > 0)
    ::poll(nullptr, 0, 10);
}

void Simulator::CloseTtyLine(bool restart) {
  if (restart) WaitForDrain();
  line_.Close();
  HostClosed();
  if (!restart) {
    // The line went away under the device (a USB link that was cut): open it again soon.
    reopenAt_ = Clock::now() + kReplugDelay;
    return;
  }
  if (!opts_.restartWatch.empty()) {
    // Watch the node it comes back under before it comes back, so no open goes unseen.
    watchPath_ = watchPath_ == opts_.watchOpen ? opts_.restartWatch : opts_.watchOpen;
    StartWatch();
  }
  RunRestartCommand();
  reopenAt_ = Clock::now();
}

void Simulator::RunRestartCommand() {
  Log("restarting after the firmware: running the restart command");
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    Error(std::string("cannot run the restart command: fork: ") + std::strerror(errno));
    return;
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    // Its output goes to the log: stdout carries only the PORT lines.
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    ::execl("/bin/sh", "sh", "-c", opts_.restartCommand.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto until = Clock::now() + kRestartCommandLimit;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return;
    if (Clock::now() >= until || stopRequested) {
      Error(stopRequested ? "stopped during the restart command; killing it"
                          : "the restart command took longer than 30 s; killing it");
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return;
    }
    ::poll(nullptr, 0, 20);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    Log("the restart command is done; the device is back");
  } else {
    Error("the restart command failed (" +
          (WIFEXITED(status) ? "status " + std::to_string(WEXITSTATUS(status))
                             : "signal " + std::to_string(WTERMSIG(status))) +
          "); going on");
  }
}

void Simulator::ReadInput() {
  std::uint8_t buf[4096];
  for (;;) {
    const ssize_t n = ::read(line_.fd(), buf, sizeof buf);
    if (n <= 0) return;  // EAGAIN, or EIO while nobody holds the slave
    const auto size = static_cast<std::size_t>(n);
    if (!connected_ && ttyMode()) {
      Log("line: " + std::to_string(size) +
          " bytes while no host holds the port: " + Escaped(buf, std::min<std::size_t>(size, 64)));
    }
    if (connected_) {
      const std::size_t firmwareBefore = device_.firmwareCount();
      const std::size_t noiseBefore = device_.skippedBytes();
      wuxsim::Output out = device_.Receive(std::span<const std::uint8_t>(buf, size));
      if (device_.skippedBytes() > noiseBefore) {
        // Someone else on the line (a modem manager's AT probe) shows here.
        Log("line noise: " + std::to_string(device_.skippedBytes() - noiseBefore) +
            " bytes outside any package, in: " + Escaped(buf, std::min<std::size_t>(size, 64)));
      }
      const bool restarts = !opts_.restartLink.empty() || !opts_.restartCommand.empty();
      if (restarts && device_.firmwareCount() > firmwareBefore) {
        restartPending_ = true;
        out.hangUp = true;
      }
      Schedule(out);
    }
  }
}

void Simulator::HostOpened() {
  if (connected_) return;
  connected_ = true;
  Log("host opened the port");
  Schedule(device_.Connect());
}

void Simulator::HostClosed() {
  if (connected_) {
    Log("host closed the port");
    device_.Disconnect();
  }
  connected_ = false;
  queue_.clear();
  writing_.clear();
  // A host that lets go before the restart's hang-up is due does not hold the restart back.
  if (restartPending_) queue_.push_back(Pending{Clock::now(), {}, true});
}

bool Simulator::MasterHungUp() const {
  pollfd p{line_.fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLHUP);
}

int Simulator::Run() {
  int exitCode = 0;
  if (!Setup(&exitCode)) {
    if (!linkedTarget_.empty()) wuxsim::RemoveLink(linkPath_, linkedTarget_);
    return exitCode;
  }

  while (!stopRequested) {
    if (!line_.isOpen()) {
      if (Clock::now() < reopenAt_) {
        ::poll(nullptr, 0, static_cast<int>(kIdlePoll.count()));
        continue;
      }
      if (!OpenLine()) {
        // A serial device that went away with its adapter may come back: try again.
        if (ttyMode()) {
          reopenAt_ = Clock::now() + kReplugDelay;
          continue;
        }
        exitCode = 1;
        break;
      }
      continue;
    }
    if (!WriteDue()) continue;

    // While no host holds the slave the master reports a hang-up at once; with the host
    // watch running there is no need to poll it then.
    const bool watching = watch_.active();
    const bool pollMaster = ttyMode() || !watching || connected_;
    pollfd fds[2];
    nfds_t count = 0;
    if (pollMaster) {
      fds[count++] = {line_.fd(), static_cast<short>(POLLIN | (writing_.empty() ? 0 : POLLOUT)), 0};
    }
    if (watching) fds[count++] = {watch_.fd(), POLLIN, 0};
    const int r = ::poll(fds, count, static_cast<int>(NextTimeout().count()));
    if (r < 0) {
      if (errno == EINTR) continue;
      Error(std::string("poll: ") + std::strerror(errno));
      exitCode = 1;
      break;
    }

    if (pollMaster) {
      const short revents = fds[0].revents;
      if (revents & POLLIN) ReadInput();
      if (ttyMode() && (revents & (POLLHUP | POLLERR | POLLNVAL))) {
        Log("the line hung up (its link went away); opening it again in 500 ms");
        CloseTtyLine(false);
        continue;
      }
      if (!watching && !ttyMode()) {
        if (revents & POLLHUP) {
          HostClosed();
          // The hang-up stays reported until a host opens the port: sleep, don't spin.
          ::poll(nullptr, 0, static_cast<int>(kIdlePoll.count()));
          continue;
        }
        HostOpened();  // no hang-up: a host holds the slave
      }
    }
    if (watching && (fds[count - 1].revents & POLLIN)) {
      for (wuxsim::HostWatch::Event e : watch_.Read()) {
        switch (e) {
          case wuxsim::HostWatch::Event::kOpened:
            HostOpened();
            break;
          case wuxsim::HostWatch::Event::kClosed:
            HostClosed();
            break;
          case wuxsim::HostWatch::Event::kLost: {
            // A serial device cannot tell: a host that went on holding the port keeps it.
            const bool present = ttyMode() ? connected_ : !MasterHungUp();
            watch_.Resync(present);
            if (present) {
              HostOpened();
            } else {
              HostClosed();
            }
            break;
          }
        }
      }
    }
  }

  line_.Close();
  if (!linkedTarget_.empty()) wuxsim::RemoveLink(linkPath_, linkedTarget_);
  Log("stopped");
  std::fflush(stdout);
  std::fflush(stderr);
  return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = argc > 0 ? argv[0] : "wuxsim";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  wuxsim::ParseResult parsed = wuxsim::ParseOptions(args);
  if (!parsed.ok) {
    std::fprintf(stderr, "wuxsim: %s\n\n%s", parsed.error.c_str(),
                 wuxsim::UsageText(program).c_str());
    return 2;
  }
  if (parsed.options.help) {
    std::fputs(wuxsim::UsageText(program).c_str(), stdout);
    return 0;
  }
  if (parsed.options.version) {
    const std::string_view version = wux::Version();
    std::printf("wuxsim %.*s\n", static_cast<int>(version.size()), version.data());
    return 0;
  }

  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: let poll return at once
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Simulator sim(std::move(parsed.options));
  return sim.Run();
}
