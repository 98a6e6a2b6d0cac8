// wuxctl: the command-line host of the engine.
#include <QCoreApplication>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "cli/cli.hpp"
#include "serial/open_ports.hpp"

namespace {

int interruptPipe[2] = {-1, -1};

extern "C" void OnInterrupt(int signal) {
  // A second Ctrl-C ends the program at once, letting go of its ports.
  wux::serial::EndOnNextSignal(signal);
  const char byte = 1;
  [[maybe_unused]] const auto n = ::write(interruptPipe[1], &byte, 1);
}

}  // namespace

int main(int argc, char** argv) {
  // The plain Unix event loop: wuxctl hosts nothing that needs GLib's, and every block of an
  // upload passes through several event-loop passes, which GLib's makes markedly slower.
  if (!qEnvironmentVariableIsSet("QT_NO_GLIB")) qputenv("QT_NO_GLIB", "1");
  QCoreApplication app(argc, argv);
  std::vector<std::string> args(argv + 1, argv + argc);

  // Whatever signal ends the program, the ports it holds are free for the next one.
  wux::serial::ReleasePortsOnFatalSignals();
  // Output into a pipe whose reader has gone (wuxctl read | head -1) is lost, and the job goes
  // on to its end, the port closed and the job recorded.
  std::signal(SIGPIPE, SIG_IGN);
  if (::pipe2(interruptPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
    // A closed terminal ends the jobs as Ctrl-C does (unless started with nohup).
    struct sigaction hup {};
    if (sigaction(SIGHUP, nullptr, &hup) == 0 && hup.sa_handler != SIG_IGN) {
      std::signal(SIGHUP, OnInterrupt);
    }
  }
  return wux::cli::Run(args, stdout, stderr, interruptPipe[0]);
}
