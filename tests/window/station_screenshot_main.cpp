// Saves a picture of the station window in the middle of a run against six simulators (used by
// tools/station-screenshot.sh under a virtual X server): two devices that answer at once are
// done, a third that keeps a byte of its settings wrong has failed and is selected, and three
// that answer slowly are still uploading their firmware.
//
// With a second path, it then saves the History tab as it opens once the run has stopped: the
// latest jobs, newest first.
//
//   station_screenshot OUTPUT.png [HISTORY.png]
#include <QApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ui/station_window.hpp"
#include "wuxsim/launcher.hpp"

namespace {

using wux::ui::RowResult;
using wux::ui::StationModel;

struct Counts {
  int ok = 0;
  int failed = 0;
  int uploading = 0;
};

// Runs the event loop until `done` holds (looked at every 10 ms) or `ms` have passed. (QTest's
// qWait sleeps between its passes, which would hold up every answer of the devices.)
template <typename Done>
bool RunUntil(Done done, int ms) {
  QDeadlineTimer deadline(ms);
  QEventLoop loop;
  QTimer look;
  QObject::connect(&look, &QTimer::timeout, &loop, [&] {
    if (done() || deadline.hasExpired()) loop.quit();
  });
  look.start(10);
  if (!done()) loop.exec();
  return done();
}

Counts Count(const StationModel& model) {
  Counts c;
  for (int r = 0; r < model.rowCount(); ++r) {
    const wux::ui::StationRow& row = model.row(r);
    if (row.result == RowResult::Ok) ++c.ok;
    if (row.result == RowResult::Failed) ++c.failed;
    // Far enough into the firmware for the bars to show it, far from its end.
    if (row.uploading && row.progressMax > 0 && row.progress * 5 > row.progressMax &&
        row.progress * 5 < row.progressMax * 4) {
      ++c.uploading;
    }
  }
  return c;
}

}  // namespace

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s OUTPUT.png [HISTORY.png]\n", argv[0]);
    return 2;
  }
  try {
    QApplication::setApplicationName(QStringLiteral("wuxstation"));
    QTemporaryDir ports;
    QTemporaryDir files;
    if (!ports.isValid() || !files.isValid()) throw std::runtime_error("no temporary folder");
    struct Sim {
      const char* imei;
      std::vector<std::string> extra;
    };
    const std::vector<Sim> sims = {
        {"356938035643801", {}},
        {"356938035643802", {"--name-b", "TRK-5L"}},
        {"356938035643803", {"--commit-flip", "2048"}},
        {"356938035643804", {"--latency", "3"}},
        {"356938035643805", {"--latency", "4"}},
        {"356938035643806", {"--latency", "5", "--name-b", "TRK-5L"}},
    };
    std::vector<std::unique_ptr<wuxsim::SimProcess>> devices;
    for (std::size_t i = 0; i < sims.size(); ++i) {
      std::vector<std::string> args = {
          "--link", ports.filePath(QStringLiteral("ttyUSB%1").arg(i)).toStdString(), "--imei",
          sims[i].imei};
      args.insert(args.end(), sims[i].extra.begin(), sims[i].extra.end());
      devices.push_back(std::make_unique<wuxsim::SimProcess>(args));
    }

    wux::ui::StationSetup setup;
    setup.profile.portGlobs = {ports.filePath(QStringLiteral("ttyUSB*")).toStdString()};
    setup.profile.firmware = wux::service::FirmwareChoice::Always;
    setup.profile.ssid[0] = "Shop-WiFi";
    setup.profile.password[0] = "workshop-pass-2024";
    setup.recordsUrl = "sqlite:" + files.filePath(QStringLiteral("records.sqlite")).toStdString();
    setup.context.station = "bench-1";
    setup.context.operatorName = "anna";
    wux::ui::StationWindow window(setup);
    window.confirmClose = [] { return true; };
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) throw std::runtime_error("the window never showed");
    if (!window.Start()) throw std::runtime_error("the station did not start");

    const StationModel& model = *window.jobs().model();
    const bool there = RunUntil(
        [&model] {
          const Counts c = Count(model);
          return c.ok >= 2 && c.failed >= 1 && c.uploading >= 3;
        },
        60000);
    if (!there) throw std::runtime_error("the run never came to the picture");
    // The failed row selected: its details show beside the table.
    for (int r = 0; r < model.rowCount(); ++r) {
      if (model.row(r).result == RowResult::Failed) {
        window.jobs().SelectRow(r);
        break;
      }
    }
    RunUntil([] { return false; }, 150);  // the table's next frame
    if (!window.grab().save(QString::fromLocal8Bit(argv[1]))) {
      throw std::runtime_error("cannot write the picture");
    }
    bool ended = false;
    window.StopThen([&ended] { ended = true; });
    RunUntil([&ended] { return ended; }, 30000);
    if (argc == 3) {
      window.tabs()->setCurrentWidget(&window.history());
      QLabel* status = window.history().widgets().status;
      if (!RunUntil([status] { return !status->text().startsWith(QStringLiteral("Asking")); },
                    30000)) {
        throw std::runtime_error("the records did not answer");
      }
      RunUntil([] { return false; }, 150);
      if (!window.grab().save(QString::fromLocal8Bit(argv[2]))) {
        throw std::runtime_error("cannot write the picture of the history");
      }
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "station_screenshot: %s\n", e.what());
    return 1;
  }
}
