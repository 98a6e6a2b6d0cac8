/*
 * Runs the simulator as a child process and follows it through its standard output. The
 * constructor forks, waits for the exec to succeed or fail, then reads the PORT line and, when a
 * link was asked for, the LINK line; it throws if any of this goes wrong. ReadLine and
 * WaitForNextPort later draw on the same buffered output. Once the child has been reaped, its exit
 * code is kept in exitCode_, which running and Stop rely on.
 */
#include "wuxsim/launcher.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#ifndef WUXSIM_DEFAULT_EXECUTABLE
#define WUXSIM_DEFAULT_EXECUTABLE "wuxsim"
#endif

namespace wuxsim {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string Errno(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// The environment variable wins over the built-in name. execv does no PATH search, so a bare name
// is taken relative to the working directory.
std::string SimProcess::DefaultExecutable() {
  if (const char* env = std::getenv("WUXSIM_EXECUTABLE"); env && *env) return env;
  return WUXSIM_DEFAULT_EXECUTABLE;
}

SimProcess::SimProcess(std::vector<std::string> args) : SimProcess(std::move(args), Options{}) {}

SimProcess::SimProcess(std::vector<std::string> args, Options options)
    : options_(std::move(options)) {
  const std::string exe = options_.executable.empty() ? DefaultExecutable() : options_.executable;
  for (const std::string& a : args) {
    if (a == "--link" || a.rfind("--link=", 0) == 0) linked_ = true;
  }

  // Everything the child needs is prepared before fork(): after it, only
  // async-signal-safe calls.
  std::vector<std::string> argvText;
  argvText.push_back(exe);
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into argvText, so that vector must not change from here until the exec.
  for (std::string& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  int outPipe[2];
  int errPipe[2];  // reports a failed exec to the parent
  if (::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error(Errno("pipe"));
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    throw std::runtime_error(Errno("pipe"));
  }
  int errFd = -1;
  if (!options_.stderrPath.empty()) {
    errFd = ::open(options_.stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (errFd < 0) {
      for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) ::close(fd);
      throw std::runtime_error(Errno("open " + options_.stderrPath));
    }
  }
  const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const long openMax = ::sysconf(_SC_OPEN_MAX);
  const int maxFd = openMax > 0 && openMax < 65536 ? static_cast<int>(openMax) : 65536;

  pid_ = ::fork();
  if (pid_ == 0) {
    // Child. Standard input from /dev/null, standard output into the pipe, and nothing
    // else inherited: a stray descriptor of a pseudo-terminal slave held open here would
    // hide a host's close from another simulator.
    if (nullFd >= 0) ::dup2(nullFd, 0);
    ::dup2(outPipe[1], 1);
    if (errFd >= 0) ::dup2(errFd, 2);
    // The exec-failure pipe moves to descriptor 3 (closed by a successful exec), and
    // everything above it is closed.
    int report = errPipe[1];
    // Descriptors 0 to 2 are in place by now, so whatever sat at 3 may be overwritten. dup2 clears
    // close-on-exec on the copy, so it is set again; otherwise a successful exec would leave the
    // parent's read waiting.
    if (report != 3) {
      ::dup2(report, 3);
      ::fcntl(3, F_SETFD, FD_CLOEXEC);
      report = 3;
    }
#if defined(__linux__) && defined(SYS_close_range)
    if (::syscall(SYS_close_range, 4u, ~0u, 0u) != 0)
#endif
    {
      for (int fd = 4; fd < maxFd; ++fd) ::close(fd);
    }
    ::execv(exe.c_str(), argv.data());
    const int e = errno;
    [[maybe_unused]] ssize_t ignored = ::write(report, &e, sizeof e);
    ::_exit(127);
  }
  const int forkErrno = errno;
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (errFd >= 0) ::close(errFd);
  if (nullFd >= 0) ::close(nullFd);
  if (pid_ < 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    errno = forkErrno;
    throw std::runtime_error(Errno("fork"));
  }
  stdoutFd_ = outPipe[0];

  int execErrno = 0;
  ssize_t n;
  // A successful exec closes the pipe and the read gives 0 bytes; a failed one delivers its errno.
  // The parent's own write end has to be closed by now, or the end of the pipe would never be
  // seen.
  do {
    n = ::read(errPipe[0], &execErrno, sizeof execErrno);
  } while (n < 0 && errno == EINTR);
  ::close(errPipe[0]);
  if (n == static_cast<ssize_t>(sizeof execErrno)) {
    // No destructor runs when a constructor throws, so the child is reaped and the pipe closed by
    // hand here and in the failures below.
    Stop();
    CloseFd(stdoutFd_);
    throw std::runtime_error("cannot run " + exe + ": " + std::strerror(execErrno));
  }

  auto line = ReadLine(options_.startTimeout);
  if (!line || line->rfind("PORT ", 0) != 0) {
    // Its output closed: the program is ending by itself; let it finish before asking.
    const bool exited = stdoutFd_ < 0;
    const auto deadline = Clock::now() + options_.stopGrace;
    while (exited && running() && Clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    const int code = Stop();
    CloseFd(stdoutFd_);
    std::string why = !line ? (exited ? "exited with status " + std::to_string(code)
                                      : "printed no PORT line in time")
                            : "printed '" + *line + "' instead of a PORT line";
    throw std::runtime_error(exe + " " + why);
  }
  port_ = line->substr(5);
  if (!ReadLink(options_.startTimeout)) {
    Stop();
    CloseFd(stdoutFd_);
    throw std::runtime_error(exe + " printed no LINK line after its PORT line");
  }
}

bool SimProcess::ReadLink(milliseconds timeout) {
  if (!linked_) return true;
  const auto line = ReadLine(timeout);
  if (!line || line->rfind("LINK ", 0) != 0) return false;
  link_ = line->substr(5);
  return true;
}

SimProcess::~SimProcess() {
  Stop();
  CloseFd(stdoutFd_);
}

// The timeout covers the whole call, however many reads it takes. Complete lines already buffered
// are returned even after the output has closed or the time is up; an unfinished last line is not.
std::optional<std::string> SimProcess::ReadLine(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (const std::size_t nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    if (stdoutFd_ < 0) return std::nullopt;
    // Rounded up, so a remainder below one millisecond does not become zero and end the wait
    // early.
    const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{stdoutFd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[512];
    const ssize_t n = ::read(stdoutFd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      CloseFd(stdoutFd_);  // the program closed its output: it has ended
      return std::nullopt;
    }
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

// Skips other lines until a PORT line comes. port_ changes before the LINK line is read, so a
// missing LINK gives nothing back although port_ is already new.
std::optional<std::string> SimProcess::WaitForNextPort(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = ReadLine(left);
    if (!line) return std::nullopt;
    if (line->rfind("PORT ", 0) == 0) {
      port_ = line->substr(5);
      const auto rest = std::chrono::ceil<milliseconds>(deadline - Clock::now());
      if (!ReadLink(std::max(rest, milliseconds(0)))) return std::nullopt;
      return port_;
    }
  }
}

void SimProcess::Reap(int status) {
  if (WIFEXITED(status)) {
    exitCode_ = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // Follows the shell's convention: an end by SIGTERM, signal 15, gives 143.
    exitCode_ = 128 + WTERMSIG(status);
  } else {
    return;
  }
}

// Not a mere query: it also collects the child when it has ended, which can be done once only, and
// so must save the exit code.
bool SimProcess::running() {
  if (pid_ <= 0 || exitCode_) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    Reap(status);
    return !exitCode_;
  }
  return r == 0;
}

// May be called again: a known exit code is returned at once, and -1 stands for no child or no
// known status. Signals are sent only after running has found the child unreaped, since a freed
// pid may belong to another process.
int SimProcess::Stop() {
  if (exitCode_) return *exitCode_;
  if (pid_ <= 0) return -1;
  if (running()) {
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + options_.stopGrace;
    while (running() && Clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    if (running()) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      Reap(status);
    }
  }
  return exitCode_ ? *exitCode_ : -1;
}

}  // namespace wuxsim
