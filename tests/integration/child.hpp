// A piece of a test run in a child process of its own, for what must not touch the test process:
// a file size limit, a process killed in the middle of its work.
#pragma once

#include <csignal>
#include <ctime>
#include <functional>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace wux::test {

struct ChildEnd {
  bool finished = false;  // within the bound
  int status = 0;         // as waitpid gives it

  bool Exited(int code) const {
    return finished && WIFEXITED(status) && WEXITSTATUS(status) == code;
  }
  bool KilledBy(int signal) const {
    return finished && WIFSIGNALED(status) && WTERMSIG(status) == signal;
  }
  std::string Describe() const {
    if (!finished) return "the child did not end within its bound";
    if (WIFEXITED(status)) return "the child exited with " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
      return "the child was ended by signal " + std::to_string(WTERMSIG(status));
    return "the child ended with status " + std::to_string(status);
  }
};

// Runs `body` in a forked child that exits with its result; the child is killed when it has not
// ended within `boundMs`. The body must not use the test's assertions: it answers by its code.
inline ChildEnd RunInChild(const std::function<int()>& body, int boundMs = 30000) {
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) ::_exit(body());
  ChildEnd end;
  for (int waited = 0;; waited += 5) {
    const pid_t done = ::waitpid(pid, &end.status, WNOHANG);
    if (done == pid) {
      end.finished = true;
      return end;
    }
    if (done < 0 || waited >= boundMs) break;
    const timespec pause{0, 5'000'000};
    ::nanosleep(&pause, nullptr);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &end.status, 0);
  end.finished = false;
  return end;
}

}  // namespace wux::test
