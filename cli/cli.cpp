// wuxctl: the port list and the run of one command.
#include "cli/cli.hpp"

#include <QEventLoop>
#include <QSocketNotifier>
#include <cstdio>
#include <exception>
#include <memory>

#include <unistd.h>

#include "cli/station.hpp"
#include "devicedata/device_text.hpp"
#include "serial/serial_port.hpp"

namespace wux::cli {

int ListPortsCommand(std::FILE* out, std::FILE* err) {
  QStringList ports;
  try {
    ports = serial::ListPorts();
  } catch (const std::exception& e) {
    std::fprintf(err, "wuxctl: cannot list the ports: %s\n", EscapeDeviceText(e.what()).c_str());
    return kExitFailed;
  }
  for (const QString& port : ports) {
    const QByteArray name = port.toLocal8Bit();
    std::fprintf(
        out, "%s\n",
        EscapeDeviceText({name.constData(), static_cast<std::size_t>(name.size())}).c_str());
  }
  if (ports.isEmpty()) {
    std::fprintf(err,
                 "wuxctl: no serial ports found. Plug the device in, or start a simulator "
                 "(wuxsim --link /dev/ttyWUX0).\n");
  }
  std::fflush(out);
  return kExitOk;
}

int Run(const std::vector<std::string>& args, std::FILE* out, std::FILE* err, int interruptFd) {
  const ParseResult parsed = ParseArguments(args);
  if (!parsed.ok) {
    std::fprintf(err, "wuxctl: %s\nRun 'wuxctl --help' for the usage.\n", parsed.error.c_str());
    return kExitUsage;
  }
  switch (parsed.options.command) {
    case Command::Help:
      std::fputs(UsageText().c_str(), out);
      return kExitOk;
    case Command::Ports:
      return ListPortsCommand(out, err);
    case Command::Station:
      return RunStation(parsed.options, out, err, interruptFd);
    default:
      break;
  }

  Job job(parsed.options, out, err);
  job.setProgressBar(::isatty(::fileno(err)) == 1);
  QEventLoop loop;
  job.onFinished = [&loop](int code) { loop.exit(code); };
  std::unique_ptr<QSocketNotifier> interrupt;
  if (interruptFd >= 0) {
    interrupt = std::make_unique<QSocketNotifier>(interruptFd, QSocketNotifier::Read);
    QObject::connect(interrupt.get(), &QSocketNotifier::activated, &job, [&job, interruptFd] {
      char drain[16];
      [[maybe_unused]] const auto n = ::read(interruptFd, drain, sizeof drain);
      job.Interrupt();
    });
  }
  job.Start();
  if (!job.finished()) loop.exec();
  return job.exitCode();
}

}  // namespace wux::cli
