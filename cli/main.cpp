// wuxctl: the command-line host of the engine.
#include <QCoreApplication>
#include <QGuiApplication>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "cli/cli.hpp"
#include "cli/report_command.hpp"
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
  std::vector<std::string> args(argv + 1, argv + argc);
  // report paints its PDF, which needs Qt Gui's fonts: a QGuiApplication, on the offscreen
  // platform unless QT_QPA_PLATFORM names another. It shows nothing, and a DISPLAY that names an
  // X server out of reach (a stale one, ssh without X) must not stop it. Only this process's
  // environment is changed.
  std::unique_ptr<QCoreApplication> app;
  if (wux::cli::IsReportCommand(args)) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    app = std::make_unique<QGuiApplication>(argc, argv);
  } else {
    app = std::make_unique<QCoreApplication>(argc, argv);
  }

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
