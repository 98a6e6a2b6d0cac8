// The program entry: the command line, the application, its title, the one window and the
// message loop.
#include <QApplication>
#include <QSettings>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "serial/open_ports.hpp"
#include "service/job_record.hpp"
#include "records/records.hpp"
#include "records/records_keeper.hpp"
#include "ui/Unit1.hpp"
#include "version/version.hpp"

namespace {

constexpr char kUsage[] =
    "Usage: wuxtool [--version | --help] [--records URL] [Qt options]\n"
    "Opens the Wux Tool window: connects to a GPS/GSM tracker on a USB serial port, reads and\n"
    "writes its Wi-Fi settings and updates its firmware.\n"
    "\n"
    "  --version        print the program's name and version, and exit\n"
    "  --help           print this help, and exit\n"
    "  --records URL    where the service records of the window's work go: sqlite:PATH,\n"
    "                   postgresql://USER@HOST[:PORT]/DBNAME or none. Else WUX_RECORDS, else\n"
    "                   the setting records/url, else ~/.local/share/wux/records.sqlite\n"
    "\n"
    "The settings file ~/.config/wux/wuxtool.conf may name the records' URL, the station and\n"
    "the operator ([records] url=, station=, operator=); the station defaults to the host\n"
    "name, the operator to the login name.\n"
    "\n"
    "Qt's own options are accepted, for example -platform offscreen or -style fusion.\n";

// The records' store: --records, else WUX_RECORDS, else the setting, else the default file.
std::string RecordsUrl(const std::string& given, const QSettings& settings) {
  // The setting is consulted only when both stronger sources are silent. With WUX_RECORDS set and
  // no --records, the empty `given` is passed on as it is, so the setting cannot override the
  // variable.
  if (!given.empty() || !qEnvironmentVariableIsEmpty("WUX_RECORDS")) {
    return wux::service::ChooseRecordsUrl(given);
  }
  const std::string setting =
      settings.value(QStringLiteral("records/url")).toString().toStdString();
  // An absent setting reads as an empty string, so the last choice is left to the same function in
  // either case.
  return wux::service::ChooseRecordsUrl(setting);
}

}  // namespace

int main(int argc, char* argv[]) {
  // These two answer without a display: nothing of the window is made.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--version") {
      const std::string_view version = wux::Version();
      std::printf("wuxtool %.*s\n", static_cast<int>(version.size()), version.data());
      return 0;
    }
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  // Whatever signal ends the program, the port it holds is free for the next one.
  wux::serial::ReleasePortsOnFatalSignals();
  QApplication application(argc, argv);
  // QApplication has taken the options it knows; anything left is the program's or no one's.
  std::string records;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--records" && i + 1 < argc && argv[i + 1][0] != 0) {
      records = argv[++i];
    } else if (arg.starts_with("--records=") && arg.size() > 10) {
      records = std::string(arg.substr(10));
    } else if (arg == "--records" || arg == "--records=") {
      std::fputs(
          "wuxtool: --records needs a URL: sqlite:PATH, postgresql://USER@HOST/DBNAME or "
          "none\nTry \"wuxtool --help\".\n",
          stderr);
      return 2;
    } else {
      std::fprintf(stderr, "wuxtool: unknown argument \"%s\"\nTry \"wuxtool --help\".\n", argv[i]);
      return 2;
    }
  }
  const QSettings settings(QStringLiteral("wux"), QStringLiteral("wuxtool"));
  std::string error;
  std::unique_ptr<wux::service::RecordKeeper> keeper =
      wux::service::RecordKeeper::Create(RecordsUrl(records, settings), &error);
  if (!keeper) {
    std::fprintf(stderr, "wuxtool: %s\nTry \"wuxtool --help\".\n", error.c_str());
    return 2;
  }
  wux::service::RecordContext context;
  context.program = "wuxtool";
  context.station = settings.value(QStringLiteral("records/station")).toString().toStdString();
  context.operatorName =
      settings.value(QStringLiteral("records/operator")).toString().toStdString();
  try {
    QApplication::setApplicationName(QString::fromUtf8(wux::ui::kApplicationTitle));
    TForm1 form;
    form.KeepRecords(std::move(keeper), context);
    form.show();
    return QApplication::exec();
  } catch (const std::exception& e) {
    wux::ui::ShowException(QString::fromLocal8Bit(e.what()));
  } catch (...) {
    wux::ui::ShowException(QString());
  }
  return 1;
}
