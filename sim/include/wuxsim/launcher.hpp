// Starts the real wuxsim program for a test and stops it again (POSIX only).
//
//   wuxsim::SimProcess sim({"--seed", "7", "--drop", "0.1"});
//   QSerialPort port(QString::fromStdString(sim.port()));   // or open() it directly
//   ...
//   // the destructor stops the simulator (SIGTERM, then SIGKILL after the grace period)
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace wuxsim {

class SimProcess {
 public:
  struct Options {
    // Path of the wuxsim binary; empty = DefaultExecutable().
    std::string executable;
    // How long to wait for the "PORT ..." line.
    std::chrono::milliseconds startTimeout{10000};
    // How long stop() waits after SIGTERM before it sends SIGKILL.
    std::chrono::milliseconds stopGrace{3000};
    // Where the simulator's stderr goes (its --verbose log); empty = inherited.
    std::string stderrPath;
  };

  // Starts wuxsim with these arguments and waits for its "PORT <path>" line (and with
  // --link for the "LINK <path>" line after it).
  // Throws std::runtime_error when the program cannot be started, exits early, or prints
  // no PORT line within the start timeout (the message says which).
  explicit SimProcess(std::vector<std::string> args = {});
  SimProcess(std::vector<std::string> args, Options options);
  // Stops the simulator if it is still running.
  ~SimProcess();

  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // The slave path of the pseudo-terminal, e.g. "/dev/pts/3", from the latest PORT line.
  const std::string& port() const { return port_; }
  // With --link: the absolute path of the link, from the LINK line after the latest PORT
  // line, e.g. "/run/user/1000/wux/ComWuxSim"; empty without --link.
  const std::string& link() const { return link_; }
  pid_t pid() const { return pid_; }

  // After a hang-up the simulator comes back on a new pseudo-terminal and prints another
  // PORT line; this waits for it and returns the new path (also in port()), or nothing on
  // timeout or exit.
  std::optional<std::string> WaitForNextPort(std::chrono::milliseconds timeout);

  // True while the process has not exited.
  bool running();

  // SIGTERM, wait up to the grace period, then SIGKILL. Returns the exit code, or 128 +
  // signal number when a signal ended it. Calling it again returns the same value.
  int Stop();

  // The wuxsim built alongside this library; the WUXSIM_EXECUTABLE environment variable,
  // when set, takes precedence.
  static std::string DefaultExecutable();

 private:
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Reads the LINK line that follows a PORT line when a link was asked for.
  bool ReadLink(std::chrono::milliseconds timeout);
  void Reap(int status);

  Options options_;
  pid_t pid_ = -1;
  int stdoutFd_ = -1;
  std::string buffered_;
  std::string port_;
  std::string link_;
  bool linked_ = false;  // --link given: every PORT line is followed by a LINK line
  std::optional<int> exitCode_;
};

}  // namespace wuxsim
