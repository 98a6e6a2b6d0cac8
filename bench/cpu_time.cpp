// Runs a command and prints the processor time it used, user and system, from wait4():
//
//   wux_cpu_time COMMAND [ARGS...]
//
// The command's output passes through; after it exits, "cpu_s <seconds> status <exit status>"
// follows on standard output. A command still running after ten minutes is killed.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace {
volatile pid_t running = 0;
void KillRunning(int) {
  if (running > 0) kill(running, SIGKILL);
}
}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s COMMAND [ARGS...]\n", argv[0]);
    return 2;
  }
  std::fflush(stdout);
  const pid_t child = fork();
  if (child < 0) return 2;
  if (child == 0) {
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  running = child;
  signal(SIGALRM, KillRunning);
  alarm(600);
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child) return 2;
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  };
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("cpu_s %.6f status %d\n", seconds(usage.ru_utime) + seconds(usage.ru_stime), code);
  return code;
}
