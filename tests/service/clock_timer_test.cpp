// The Qt host's clocks keep the device's periods: a tick never comes before its time. (Qt's
// default coarse timers fire up to 5 % early: the upload clock's third tick at 1.425 s.) And an
// answer that reached the port before a tick was due is handed over before the tick.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/headless_platform.hpp"
#include "tests/integration/raw_pty.hpp"
#include "tests/support/test_packages.hpp"

namespace {

// A host without a window: the engine's window parts do nothing.
class QuietHost : public wux::HeadlessPlatform {
 public:
  bool PortSelect() override { return false; }
  void Log(std::string_view) override {}
  void SetProgressMax(unsigned) override {}
  void SetProgress(unsigned) override {}
  void ShowMessage(std::string_view, std::string_view, wux::BoxIcon) override {}
};

class ClockHost : public QuietHost {
 public:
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

// A host on a pseudo-terminal that notes the order of what reaches the engine: "rx" for an
// answer, "tick" for a tick, "loop" for a later pass of the event loop asked for by a handler.
class OrderHost : public QuietHost {
 public:
  std::vector<std::string> events;
  std::function<void()> onAnswer;

 protected:
  void OnClockTick(wux::Clock) override { events.push_back("tick"); }
  void OnRxChar(int count) override {
    // As the engine's receive handler: it yields before it reads.
    Yield();
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count));
    PortRead(bytes);
    events.push_back("rx");
    if (onAnswer) onAnswer();
  }
};

// Runs the event loop until the host has noted `count` events (a bound, not a measure).
void RunUntil(OrderHost& host, std::size_t count) {
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (host.events.size() >= count) loop.quit();
  });
  poll.start(1);
  QTimer::singleShot(20000, &loop, &QEventLoop::quit);
  loop.exec();
}

TEST(QtHostClocks, AnAnswerThatCameBeforeATickIsHandedOverFirst) {
  for (wux::Clock clock : {wux::Clock::Upload, wux::Clock::ReadBack})
    for (bool early : {false, true})
      for (bool restarts : {false, true}) {
        SCOPED_TRACE(std::string(clock == wux::Clock::Upload ? "upload" : "read-back") +
                     (early ? " clock, the answer there when the loop looks at the port"
                            : " clock, the answer there just before the tick") +
                     (restarts ? ", the clock started anew by the answer" : ""));
        wux::test::RawPty pty(wux::test::RawPty::Watch::kYes);
        OrderHost host;
        host.port().setPortName(pty.name());
        ASSERT_TRUE(host.PortOpen()) << host.port().errorString().toStdString();
        if (restarts) {
          // As the engine does on an answer: the clock off, the next request out, the clock on
          // again with a period of its own. The tick that was due is not due any more.
          host.onAnswer = [&host, clock] {
            host.SetClock(clock, false);
            host.SetClock(clock, true);
            QTimer::singleShot(0, [&host] { host.events.push_back("loop"); });
          };
        }
        const int period = wux::ClockPeriodMs(clock);
        host.SetClock(clock, true);
        // The thread is kept from running past the tick's time, as on a loaded machine, and the
        // answer came before it: when the thread runs again, both are due. Either the event loop
        // finds the answer first, and the tick falls due while the answer's handler yields
        // before it reads, or the answer reaches the port within the pass that runs the tick.
        const auto answer = wux::test::DevicePackage(0x07, {1, 2, 3});
        bool written = false;
        if (early) {
          written = pty.WriteToTheDoor(answer);
        } else {
          QTimer::singleShot(period - 20, Qt::PreciseTimer,
                             [&] { written = pty.WriteToTheDoor(answer); });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(period + 50));
        RunUntil(host, restarts ? 3 : 2);
        host.SetClock(clock, false);
        ASSERT_TRUE(written);
        const std::vector<std::string> want = restarts
                                                  ? std::vector<std::string>{"rx", "loop", "tick"}
                                                  : std::vector<std::string>{"rx", "tick"};
        ASSERT_GE(host.events.size(), want.size());
        EXPECT_EQ(std::vector<std::string>(
                      host.events.begin(),
                      host.events.begin() + static_cast<std::ptrdiff_t>(want.size())),
                  want);
      }
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
