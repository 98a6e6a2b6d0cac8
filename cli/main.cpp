// wuxctl: the command-line host of the engine.
#include <QCoreApplication>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "cli/cli.hpp"

namespace {

int interruptPipe[2] = {-1, -1};

extern "C" void OnInterrupt(int signal) {
  // A second Ctrl-C ends the program at once.
  std::signal(signal, SIG_DFL);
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

  if (::pipe2(interruptPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
  }
  return wux::cli::Run(args, stdout, stderr, interruptPipe[0]);
}
