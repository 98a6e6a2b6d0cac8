// The program entry: the command line, the application, its title, the one window and the
// message loop.
#include <QApplication>
#include <cstdio>
#include <exception>
#include <string_view>

#include "ui/Unit1.hpp"
#include "version/version.hpp"

namespace {

constexpr char kUsage[] =
    "Usage: wuxtool [--version | --help] [Qt options]\n"
    "Opens the Wux Tool window: connects to a GPS/GSM tracker on a USB serial port, reads and\n"
    "writes its Wi-Fi settings and updates its firmware.\n"
    "\n"
    "  --version  print the program's name and version, and exit\n"
    "  --help     print this help, and exit\n"
    "\n"
    "Qt's own options are accepted, for example -platform offscreen or -style fusion.\n";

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
  QApplication application(argc, argv);
  // QApplication has taken the options it knows; anything left is not the program's.
  if (argc > 1) {
    std::fprintf(stderr, "wuxtool: unknown argument \"%s\"\nTry \"wuxtool --help\".\n", argv[1]);
    return 2;
  }
  try {
    QApplication::setApplicationName(QString::fromUtf8(wux::ui::kApplicationTitle));
    TForm1 form;
    form.show();
    return QApplication::exec();
  } catch (const std::exception& e) {
    wux::ui::ShowException(QString::fromLocal8Bit(e.what()));
  } catch (...) {
    wux::ui::ShowException(QString());
  }
  return 1;
}
