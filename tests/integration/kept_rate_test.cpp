// A driver that takes 3686400 bit/s and keeps another rate: the port layer reads the rate back
// and fails the open, and wuxctl, the station and the window each say so as a failure of that
// port. A pseudo-terminal keeps whatever is set, so a reader stands in for the driver here; the
// real ftdi_sio case is proven in the USB guest.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include "cli/cli.hpp"
#include "serial/line_rate.hpp"
#include "serial/serial_port.hpp"
#include "service/station.hpp"
#include "tests/integration/capture.hpp"
#include "tests/integration/raw_pty.hpp"
#include "tests/integration/sim_device.hpp"

namespace {

using namespace std::chrono_literals;
using wux::serial::PortError;
using wux::serial::SerialPort;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Plays a driver that keeps `held` bit/s on the ports whose path holds `on` (every port when
// empty), for as long as it lives.
class KeptRate {
 public:
  explicit KeptRate(std::int64_t held, std::string on = {}) {
    previous_ = wux::serial::SetLineRateReader(
        [held, on](int fd, const std::string& path) -> std::optional<std::int64_t> {
          if (on.empty() || path.find(on) != std::string::npos) return held;
          return wux::serial::ReadLineRate(fd);
        });
  }
  ~KeptRate() { wux::serial::SetLineRateReader(previous_); }
  KeptRate(const KeptRate&) = delete;
  KeptRate& operator=(const KeptRate&) = delete;

 private:
  wux::serial::LineRateReader previous_;
};

using Pty = wux::test::RawPty;

// --- the port layer ----------------------------------------------------------------------------

// The read-back itself, on a real terminal: the pseudo-terminal's driver holds the rate set
// through termios2, 3686400 as well as a rate no table of standard rates has.
TEST(LineRate, APseudoTerminalHoldsTheRateSetAsANumber) {
  Pty pty;
  const int fd = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  const wux::serial::SavedLine saved = wux::serial::SaveLine(fd);
  ASSERT_TRUE(saved.valid);
  EXPECT_EQ(wux::serial::SetLineRate(fd, 3686400), 3686400);
  EXPECT_EQ(wux::serial::ReadLineRate(fd), 3686400);
  EXPECT_EQ(wux::serial::SetLineRate(fd, 123457), 123457);
  wux::serial::RestoreLine(fd, saved);
  EXPECT_NE(wux::serial::ReadLineRate(fd), 123457);
  ::close(fd);
  EXPECT_EQ(wux::serial::ReadLineRate(-1), std::nullopt);
}

TEST(LineRate, ARateWithinOnePercentIsKept) {
  struct Case {
    std::int64_t held;
    bool kept;
  };
  for (const Case& c :
       {Case{3686400, true}, Case{3692307, true}, Case{3650000, true}, Case{3723264, true},
        Case{3000000, false}, Case{9600, false}, Case{3723265, false}, Case{0, false}}) {
    EXPECT_EQ(wux::serial::RateKept(3686400, c.held), c.kept) << c.held;
  }
}

// The port opens at the device's rate, reads it back, and a driver that kept another one fails
// the open with its own kind and the rate kept, the port closed again and nothing sent.
TEST(SerialPortRate, ADriverThatKeptAnotherRateFailsTheOpenAndNothingIsSent) {
  QCoreApplication* app = QCoreApplication::instance();
  ASSERT_NE(app, nullptr);
  Pty pty;
  {
    SerialPort port;
    port.setPortPath(pty.path());
    ASSERT_TRUE(port.open()) << port.errorString().toStdString();
    port.close();
  }
  struct Case {
    std::int64_t held;
    bool opens;
  };
  for (const Case& c : {Case{9600, false}, Case{3000000, false}, Case{3692307, true}}) {
    SCOPED_TRACE(c.held);
    KeptRate driver(c.held);
    SerialPort port;
    port.setPortPath(pty.path());
    const wux::serial::PortResult result = port.open();
    if (c.opens) {
      EXPECT_TRUE(result.ok()) << result.reason.toStdString();
      port.close();
      continue;
    }
    EXPECT_EQ(result.error, PortError::RateNotKept);
    EXPECT_EQ(result.rate, c.held);
    EXPECT_FALSE(port.isOpen());
    const std::string reason = result.reason.toStdString();
    EXPECT_EQ(port.errorString().toStdString(), reason);
    for (const std::string& part : {std::to_string(c.held) + " bit/s", std::string("3686400 bit/s"),
                                    pty.path(), std::string("does not reach the device's rate"),
                                    std::string("FT232H"), std::string("CH343")}) {
      EXPECT_TRUE(Contains(reason, part)) << part << " in: " << reason;
    }
    // A pseudo-terminal has no driver in /sys to name.
    EXPECT_TRUE(reason.starts_with("the driver of " + pty.path() + " kept ")) << reason;
    EXPECT_TRUE(pty.SentSoFar().empty()) << "the port sent bytes before its open failed";
  }
}

// --- wuxctl --------------------------------------------------------------------------------------

using wux::test::RunInProcess;

// The port's bridge cannot run the device's rate: a failure (exit 1), said before "COM Port
// opened" would be, with the rate kept and what to do; the simulator behind it hears nothing.
TEST(WuxctlRate, AJobOnAPortWhoseDriverKeptAnotherRateFailsWithTheRateKept) {
  QTemporaryDir ports;
  const QString link = ports.filePath("ttyFT");
  wux::test::SimDevice device(link, "356938035643809", "5.2.0.17");
  KeptRate driver(9600);
  for (const char* command : {"read", "flash"}) {
    SCOPED_TRACE(command);
    std::string out, err;
    EXPECT_EQ(RunInProcess({"--port", link.toStdString(), command, "--records", "none"}, out, err),
              1);
    EXPECT_FALSE(Contains(out, "COM Port opened")) << out;
    EXPECT_FALSE(Contains(out, "took")) << out;
    EXPECT_TRUE(Contains(err, "wuxctl: cannot use the port " + link.toStdString() + ": ")) << err;
    EXPECT_TRUE(Contains(err, "kept 9600 bit/s when asked for 3686400 bit/s")) << err;
    EXPECT_TRUE(Contains(err, "wuxctl doctor")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
  const std::optional<std::string> log = device.LogSoFar();
  ASSERT_TRUE(log.has_value()) << device.log();
  EXPECT_FALSE(Contains(*log, "wuxsim: rx ")) << *log;
  EXPECT_FALSE(device.sector().has_value());
}

// --- the station ---------------------------------------------------------------------------------

class RateObserver : public wux::service::StationObserver {
 public:
  void JobEnded(const wux::service::JobView& job) override {
    ends.push_back({job.startPort(), job.end(), job.FullReason()});
  }
  struct End {
    std::string port;
    wux::service::JobEnd end;
    std::string reason;
  };
  std::vector<End> ends;
};

// Of two devices, the one behind a bridge that kept 9600 bit/s fails on its port with that
// reason; the other is serviced.
TEST(StationRate, TheJobOnAPortWhoseDriverKeptAnotherRateFailsAndTheOtherSucceeds) {
  QTemporaryDir ports;
  wux::test::SimDevice good(ports.filePath("ttyA"), "356938035643801", "5.2.0.17");
  wux::test::SimDevice slow(ports.filePath("ttyB"), "356938035643802", "5.2.0.17");
  // The reader sees the path the port opens: the link.
  KeptRate driver(9600, "ttyB");
  wux::service::StationSettings settings;
  settings.plan = wux::service::StationPlan("", false, {}, {});
  settings.portGlobs = {ports.filePath("tty*").toStdString()};
  settings.count = 2;
  wux::service::Station station(settings);
  RateObserver observer;
  station.addObserver(&observer);
  QEventLoop loop;
  station.onEnded = [&loop] { loop.exit(0); };
  QTimer::singleShot(60s, &loop, [&loop] { loop.exit(1); });
  station.Start();
  ASSERT_TRUE(station.ended() || loop.exec() == 0) << "the station did not end";
  ASSERT_EQ(observer.ends.size(), 2u);
  for (const RateObserver::End& e : observer.ends) {
    SCOPED_TRACE(e.port);
    if (Contains(e.port, "ttyB")) {
      EXPECT_EQ(e.end, wux::service::JobEnd::Failed);
      EXPECT_TRUE(Contains(e.reason, "kept 9600 bit/s")) << e.reason;
    } else {
      EXPECT_EQ(e.end, wux::service::JobEnd::Ok) << e.reason;
    }
  }
  EXPECT_EQ(station.counts().ok, 1);
  EXPECT_EQ(station.counts().failed, 1);
  const std::optional<std::string> log = slow.LogSoFar();
  ASSERT_TRUE(log.has_value()) << slow.log();
  EXPECT_FALSE(Contains(*log, "wuxsim: rx ")) << *log;
}

}  // namespace
