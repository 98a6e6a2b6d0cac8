// The Qt host's clocks keep the device's periods: a tick never comes before its time. (Qt's
// default coarse timers fire up to 5 % early: the upload clock's third tick at 1.425 s.)
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <string>
#include <vector>

#include "host/headless_platform.hpp"

namespace {

class ClockHost : public wux::HeadlessPlatform {
 public:
  bool PortSelect() override { return false; }
  void Log(std::string_view) override {}
  void SetProgressMax(unsigned) override {}
  void SetProgress(unsigned) override {}
  void ShowMessage(std::string_view, std::string_view, wux::BoxIcon) override {}
  std::vector<qint64> ticks;  // ms since the clock was switched on
  QElapsedTimer since;

 protected:
  void OnClockTick(wux::Clock) override { ticks.push_back(since.elapsed()); }
};

// Ticks of one clock switched on at `phaseMs` into a second: a coarse timer's early tick
// depends on where in the second it starts, so each clock is tried at a few.
std::vector<qint64> Ticks(wux::Clock clock, int phaseMs, std::size_t count) {
  QEventLoop loop;
  ClockHost host;
  QTimer::singleShot(phaseMs, Qt::PreciseTimer, &loop, [&] {
    host.since.start();
    host.SetClock(clock, true);
  });
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (host.ticks.size() >= count) loop.quit();
  });
  poll.start(5);
  QTimer::singleShot(60000, &loop, &QEventLoop::quit);  // a bound, not a measure
  loop.exec();
  host.SetClock(clock, false);
  return host.ticks;
}

TEST(QtHostClocks, NoTickComesEarly) {
  for (wux::Clock clock : {wux::Clock::Upload, wux::Clock::ReadBack}) {
    const qint64 period = wux::ClockPeriodMs(clock);
    for (int phase : {0, 37, 71, 113}) {
      SCOPED_TRACE("period " + std::to_string(period) + " ms, started at " + std::to_string(phase) +
                   " ms");
      const std::vector<qint64> ticks = Ticks(clock, phase, 3);
      ASSERT_GE(ticks.size(), 3u);
      for (std::size_t k = 0; k < 3; ++k) {
        // A late tick (a loaded machine) is no fault of the timer; an early one is.
        EXPECT_GE(ticks[k], period * static_cast<qint64>(k + 1)) << "tick " << k + 1;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
