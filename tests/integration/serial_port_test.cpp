// The serial layer in-process, on raw pseudo-terminals: the test plays the device on the master
// side and watches what the port hands over.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include "serial/port_facts.hpp"
#include "serial/port_monitor.hpp"
#include "serial/port_scan.hpp"
#include "serial/port_watch.hpp"
#include "serial/serial_port.hpp"
#include "tests/integration/raw_pty.hpp"
#include "tests/integration/runtime_dir.hpp"
#include "tests/integration/spin.hpp"
#include "tests/support/test_packages.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using wux::serial::SerialPort;

// A package with N varied payload bytes and a correct checksum.
Bytes Package(std::uint8_t command, std::size_t n, std::uint8_t address = 0x12) {
  Bytes payload;
  for (std::size_t i = 0; i < n; ++i) payload.push_back(static_cast<std::uint8_t>(i * 7 + 1));
  return wux::test::DevicePackage(command, payload, address);
}

Bytes Slice(const Bytes& b, std::size_t from, std::size_t to) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
               b.begin() + static_cast<std::ptrdiff_t>(std::min(to, b.size())));
}

Bytes Concat(const std::vector<Bytes>& parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

using wux::test::SpinUntil;

using Pty = wux::test::RawPty;

// Records every delivery and how deeply receive events were nested.
struct Recorder {
  explicit Recorder(SerialPort& port) : port(port) {
    QObject::connect(&port, &SerialPort::rxChar, [this](int count) {
      ++depth;
      maxDepth = std::max(maxDepth, depth);
      counts.push_back(count);
      Bytes b(static_cast<std::size_t>(count));
      b.resize(this->port.read(b));
      deliveries.push_back(b);
      if (inside) inside(deliveries.size());
      --depth;
    });
    QObject::connect(&port, &SerialPort::lost, [this](const QString&) { ++lost; });
  }
  SerialPort& port;
  std::vector<Bytes> deliveries;
  std::vector<int> counts;
  std::function<void(std::size_t)> inside;  // runs inside the handler, given the delivery number
  int depth = 0;
  int maxDepth = 0;
  int lost = 0;
};

class SerialPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port.setPortName(pty.name());
    ASSERT_TRUE(port.open()) << port.errorString().toStdString();
  }
  // Writes a whole package after everything before it and waits until it has been handed over:
  // any delivery of the bytes before it has come by then, for the layer hands bytes over in the
  // order they arrived and a whole package goes at once. False when it did not come in time.
  bool MarkTheEnd(const Bytes& marker) {
    pty.Write(marker);
    return SpinUntil(
        [&] {
          const Bytes all = Concat(rec.deliveries);
          return all.size() >= marker.size() &&
                 std::equal(marker.rbegin(), marker.rend(), all.rbegin());
        },
        10000);
  }
  Pty pty{Pty::Watch::kYes};
  SerialPort port;
  Recorder rec{port};
};

// Comes after the bytes of a test, as a package none of them holds.
const Bytes kMarker = Package(0x0E, 3, 0x5A);

TEST_F(SerialPortTest, OpensAPseudoTerminalAndWritesWholePackages) {
  EXPECT_TRUE(port.isOpen());
  EXPECT_EQ(port.portName(), pty.name());
  const Bytes request = Package(7, 5, 0x21);
  EXPECT_EQ(port.write(request).count, static_cast<qint64>(request.size()));
  EXPECT_EQ(pty.Read(10000), request);
  port.close();
  EXPECT_FALSE(port.isOpen());
  EXPECT_EQ(port.write(request).error, wux::serial::PortError::NotOpen);
  port.close();  // closing a closed port does nothing
  EXPECT_FALSE(port.isOpen());
}

TEST_F(SerialPortTest, HeldPortWillNotOpenTwice) {
  SerialPort second;
  second.setPortName(pty.name());
  EXPECT_FALSE(second.open());
  EXPECT_FALSE(second.isOpen());
  EXPECT_FALSE(second.errorString().isEmpty());
  // The first one still works.
  pty.Write(Package(2, 2));
  EXPECT_TRUE(SpinUntil([&] { return rec.deliveries.size() == 1; }, 10000));
}

TEST(SerialPortOpen, FailsWithTheSystemsReason) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString file = dir.filePath("plain-file");
  {
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("not a port");
  }
  for (const QString& name : {dir.filePath("no-such-port"), file, dir.path()}) {
    SCOPED_TRACE(name.toStdString());
    SerialPort port;
    port.setPortName(name);
    EXPECT_FALSE(port.open());
    EXPECT_FALSE(port.isOpen());
    EXPECT_FALSE(port.errorString().isEmpty());
  }
}

// A port name is bytes: a link whose name is not UTF-8 (Latin-1 here) opens the port behind it.
TEST(SerialPortOpen, ANameThatIsNotUtf8OpensThePortBehindIt) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  Pty pty;
  const std::string folder = QFile::encodeName(dir.path()).toStdString();
  const std::string link = folder + "/port-caf\xE9-\xFF";
  ASSERT_EQ(::symlink(pty.path().c_str(), link.c_str()), 0);
  // Relative to the working folder, too.
  const std::string relative = "./" + link.substr(1);
  const std::string savedDir = QDir::currentPath().toStdString();
  ASSERT_EQ(::chdir("/"), 0);
  for (const std::string& name : {link, relative}) {
    SCOPED_TRACE(name);
    SerialPort port;
    port.setPortPath(name);
    EXPECT_EQ(port.portPath(), name);
    ASSERT_TRUE(port.open()) << port.errorString().toStdString();
    Recorder rec(port);
    const Bytes request = Package(7, 5, 0x21);
    EXPECT_EQ(port.write(request).count, static_cast<qint64>(request.size()));
    EXPECT_EQ(pty.Read(10000), request);
    pty.Write(Package(2, 2));
    EXPECT_TRUE(SpinUntil([&] { return rec.deliveries.size() == 1; }, 10000));
    port.close();
  }
  // A name that leads nowhere fails with the system's reason, not with a wrong name.
  SerialPort port;
  port.setPortPath(folder + "/gone-\xE9");
  EXPECT_FALSE(port.open());
  EXPECT_TRUE(port.errorString().contains("No such file")) << port.errorString().toStdString();
  ASSERT_EQ(::chdir(savedDir.c_str()), 0);
}

struct DeliveryCase {
  const char* name;
  std::vector<Bytes> chunks;  // written by the device, one after the other
  int gapMs;                  // between two chunks
  std::vector<Bytes> expected;
};

std::vector<DeliveryCase> DeliveryCases() {
  const Bytes readAnswer = Package(7, 499);  // 507 bytes: eight USB packets
  std::vector<Bytes> usbPackets;
  for (std::size_t at = 0; at < readAnswer.size(); at += 64) {
    usbPackets.push_back(Slice(readAnswer, at, at + 64));
  }
  const Bytes ack = Package(2, 2);
  const Bytes ack2 = Package(2, 3);
  const Bytes firmwareAck = Package(2, 54);
  Bytes oversized = {0xBC, 0x12, 0x07, 0x03, 0xFC, 1, 2, 3};  // N = 1020: no package
  const Bytes garbage = {0x00, 0x55, 0xBC, 0x12, 0x02};
  const Bytes atLimit = Package(7, 1019);  // the longest package, with 0xBC bytes inside
  std::vector<Bytes> atLimitPieces;
  for (std::size_t at = 0; at < atLimit.size(); at += 64) {
    atLimitPieces.push_back(Slice(atLimit, at, at + 64));
  }
  const Bytes lone = {0xBC};
  const Bytes noise = {0x00, 0x55, 0x13, 0x7E};
  const Bytes noiseWithStarts = {0x11, 0xBC, 0x03, 0xBC, 0xBC};
  // Read answers whose payload holds a 0xBC at offset 11, one byte before it corrupted on the
  // line. After that 0xBC the length field says 0x0FFF (no package) or 48 (a package that never
  // comes).
  Bytes innerTooLong = Package(7, 20);
  Bytes innerWaits = Package(7, 20);
  for (Bytes* b : {&innerTooLong, &innerWaits}) {
    const Bytes inner = b == &innerTooLong ? Bytes{0xBC, 0x12, 0x07, 0x0F, 0xFF}
                                           : Bytes{0xBC, 0x12, 0x07, 0x00, 0x30};
    *b = wux::test::DevicePackage(7, Concat({Slice(*b, 5, 11), inner, Slice(*b, 16, 25)}));
    (*b)[8] ^= 0x40;
  }
  // A fragment of a longer package whose payload holds a 0xBC that would start another one.
  Bytes fragment = Slice(Package(7, 40), 0, 11);
  fragment.insert(fragment.end(), {0xBC, 0x12, 0x07, 0x00, 0x30, 9, 9, 9, 9});
  std::vector<Bytes> startBytes(900, lone);
  startBytes.push_back(ack);
  return {
      {"a read answer in 64-byte pieces is one delivery", usbPackets, 30, {readAnswer}},
      {"a header split before its length is waited for",
       {Slice(ack, 0, 2), Slice(ack, 2, 4), Slice(ack, 4, 99)},
       40,
       {ack}},
      {"complete packages go at once, each on its own", {ack, ack2}, 120, {ack, ack2}},
      {"bytes that do not start a package go at once, up to the next start byte",
       {garbage, ack},
       120,
       {Slice(garbage, 0, 2), Slice(garbage, 2, 5), ack}},
      {"a length beyond the limit is not waited for",
       {oversized, oversized},
       120,
       {oversized, oversized}},
      // Pauses well inside the 200 ms wait, and more than twice as long as a wait cut to 60 ms.
      {"a pause of 130 ms inside the payload does not cut the package",
       {Slice(readAnswer, 0, 200), Slice(readAnswer, 200, 999)},
       130,
       {readAnswer}},
      {"a pause of 130 ms inside the header does not cut the package",
       {Slice(ack, 0, 3), Slice(ack, 3, 99)},
       130,
       {ack}},
      {"a fragment is handed over after 200 ms of silence",
       {Slice(firmwareAck, 0, 20), ack},
       450,
       {Slice(firmwareAck, 0, 20), ack}},
      {"a package at the length limit arrives in pieces", atLimitPieces, 10, {atLimit}},
      {"a lone start byte does not swallow the acknowledgement after it",
       {lone, ack},
       50,
       {lone, ack}},
      {"a lone start byte in the same write as an acknowledgement",
       {Concat({lone, ack})},
       0,
       {lone, ack}},
      {"noise before a package in the same write",
       {Concat({noise, readAnswer})},
       0,
       {noise, readAnswer}},
      {"noise holding start bytes before a package",
       {Concat({noiseWithStarts, ack})},
       0,
       {{0x11}, {0xBC, 0x03}, {0xBC}, {0xBC}, ack}},
      {"a corrupted package is cut at the start byte inside it",
       {Concat({innerTooLong, ack})},
       0,
       {Slice(innerTooLong, 0, 11), Slice(innerTooLong, 11, 99), ack}},
      {"a start byte inside a corrupted package waits in vain",
       {innerWaits, ack},
       50,
       {Slice(innerWaits, 0, 11), Slice(innerWaits, 11, 99), ack}},
      {"a fragment that has waited is cut at the start byte inside it",
       {fragment, ack2},
       450,
       {Slice(fragment, 0, 11), Slice(fragment, 11, 99), ack2}},
      {"a stream of start bytes goes one byte at a time",
       {Bytes(600, 0xBC), Concat({Bytes(300, 0xBC), ack})},
       100,
       startBytes},
  };
}

void PrintTo(const DeliveryCase& c, std::ostream* os) {
  *os << c.name;
}

class Deliveries : public SerialPortTest, public ::testing::WithParamInterface<DeliveryCase> {};

TEST_P(Deliveries, AreWholePackages) {
  const DeliveryCase& c = GetParam();
  pty.Feed(c.chunks, c.gapMs);
  const int last = static_cast<int>(c.chunks.size() - 1) * c.gapMs;
  SpinUntil([&] { return rec.deliveries.size() >= c.expected.size(); }, last + 10000);
  // Nothing more may come: not before the marker, nor with it.
  ASSERT_TRUE(MarkTheEnd(kMarker)) << "the marker was not handed over";
  std::vector<Bytes> expected = c.expected;
  expected.push_back(kMarker);
  EXPECT_EQ(rec.deliveries, expected);
  for (std::size_t i = 0; i < rec.deliveries.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(rec.counts[i]), rec.deliveries[i].size());
  }
  EXPECT_EQ(rec.maxDepth, 1);
}

INSTANTIATE_TEST_SUITE_P(Split, Deliveries, ::testing::ValuesIn(DeliveryCases()),
                         [](const ::testing::TestParamInfo<DeliveryCase>& info) {
                           std::string name;
                           bool upper = true;
                           for (const char* c = info.param.name; *c; ++c) {
                             if (std::isalnum(static_cast<unsigned char>(*c))) {
                               name += upper ? static_cast<char>(std::toupper(*c)) : *c;
                               upper = false;
                             } else {
                               upper = true;
                             }
                           }
                           return name;
                         });

TEST_F(SerialPortTest, DeliveriesNeverExceedTheQueueAndLoseNothing) {
  Bytes flood(10000);
  for (std::size_t i = 0; i < flood.size(); ++i) flood[i] = static_cast<std::uint8_t>(i % 251);
  flood[0] = 0x42;  // not a package
  pty.Write(flood);
  Bytes all;
  SpinUntil(
      [&] {
        all.clear();
        for (const Bytes& d : rec.deliveries) all.insert(all.end(), d.begin(), d.end());
        return all.size() >= flood.size();
      },
      5000);
  EXPECT_EQ(all, flood);
  for (const Bytes& d : rec.deliveries) {
    EXPECT_GE(d.size(), 1u);
    EXPECT_LE(d.size(), static_cast<std::size_t>(wux::serial::kQueueSize));
  }
}

TEST_F(SerialPortTest, NoiseFullOfStartBytesLosesNoPackage) {
  // Each write is noise, one in four bytes of it 0xBC, then a package; the writes are far
  // enough apart that no package shares the layer's bytes with the next write.
  std::mt19937 rng(20240607);
  std::vector<Bytes> chunks;
  std::vector<Bytes> packages;
  Bytes written;
  for (std::size_t round = 0; round < 4; ++round) {
    Bytes noise(100 + 100 * round);
    for (std::uint8_t& b : noise) {
      b = rng() % 4 == 0 ? std::uint8_t{0xBC} : static_cast<std::uint8_t>(rng());
    }
    packages.push_back(Package(round % 2 ? 7 : 2, 5 + 40 * round));
    chunks.push_back(Concat({noise, packages.back()}));
    written.insert(written.end(), chunks.back().begin(), chunks.back().end());
  }
  pty.Feed(chunks, 600);
  auto delivered = [&] {
    Bytes all;
    for (const Bytes& d : rec.deliveries) all.insert(all.end(), d.begin(), d.end());
    return all;
  };
  SpinUntil([&] { return delivered().size() >= written.size(); }, 600 * 4 + 10000);
  ASSERT_TRUE(MarkTheEnd(kMarker)) << "the marker was not handed over";
  ASSERT_EQ(rec.deliveries.back(), kMarker);
  rec.deliveries.pop_back();
  EXPECT_EQ(delivered(), written);
  for (const Bytes& p : packages) {
    EXPECT_NE(std::find(rec.deliveries.begin(), rec.deliveries.end(), p), rec.deliveries.end())
        << "a package of " << p.size() << " bytes was not delivered on its own";
  }
  for (const Bytes& d : rec.deliveries) EXPECT_FALSE(d.empty());
  EXPECT_EQ(rec.maxDepth, 1);
}

TEST(ReceiveEvents, NeverNest) {
  // The first delivery comes straight from the port, or from the wait for the rest of a
  // package; either way the device answers again while its handler yields.
  const Bytes second = Package(7, 20);
  for (const Bytes& first : {Package(2, 2), Slice(Package(1, 54), 0, 10)}) {
    SCOPED_TRACE(first.size());
    Pty pty(Pty::Watch::kYes);
    SerialPort port;
    port.setPortName(pty.name());
    ASSERT_TRUE(port.open()) << port.errorString().toStdString();
    Recorder rec(port);
    std::size_t seenInside = 0;
    bool takenInside = false;
    rec.inside = [&](std::size_t n) {
      if (n != 1) return;
      // The handler yields until the port has taken the second package off the line: a layer
      // that nested would have handed it over by then.
      if (!pty.WriteToTheDoor(second)) return;
      takenInside = SpinUntil([&] { return pty.Waiting() == 0; }, 10000);
      seenInside = rec.deliveries.size();
    };
    pty.Write(first);
    SpinUntil([&] { return rec.deliveries.size() == 2; }, 10000);
    EXPECT_TRUE(takenInside) << "the port did not take the second package while the handler ran";
    EXPECT_EQ(seenInside, 1u);
    EXPECT_EQ(rec.maxDepth, 1);
    EXPECT_EQ(rec.deliveries, (std::vector<Bytes>{first, second}));
  }
}

TEST_F(SerialPortTest, CloseInsideAHandlerWaitsUntilItReturns) {
  bool openInside = false;
  bool takenInside = false;
  rec.inside = [&](std::size_t n) {
    if (n != 1) return;
    port.close();
    // Comes while the close waits, and the port takes it off the line meanwhile.
    if (!pty.WriteToTheDoor(Package(2, 4))) return;
    takenInside = SpinUntil([&] { return pty.Waiting() == 0; }, 10000);
    openInside = port.isOpen();
  };
  pty.Write(Package(2, 2));
  SpinUntil([&] { return !port.isOpen(); }, 10000);
  EXPECT_TRUE(takenInside) << "the port did not take the package that came during the close";
  EXPECT_TRUE(openInside);
  EXPECT_FALSE(port.isOpen());
  EXPECT_EQ(rec.deliveries.size(), 1u);
  EXPECT_EQ(rec.maxDepth, 1);
  // The port opens again afterwards, and hands over only what comes now: the package that
  // came during the close is not handed over late, before the marker or with it.
  ASSERT_TRUE(port.open()) << port.errorString().toStdString();
  ASSERT_TRUE(MarkTheEnd(kMarker)) << "the marker was not handed over";
  EXPECT_EQ(rec.deliveries, (std::vector<Bytes>{Package(2, 2), kMarker}));
}

TEST_F(SerialPortTest, HangUpClosesThePortAndSaysSo) {
  pty.Hangup();
  EXPECT_TRUE(SpinUntil([&] { return rec.lost > 0; }, 10000));
  // Once: a second report could only come from work the port had queued by the time of the
  // first, and an event posted now runs after all of that.
  bool after = false;
  QMetaObject::invokeMethod(
      &port, [&after] { after = true; }, Qt::QueuedConnection);
  EXPECT_TRUE(SpinUntil([&] { return after; }, 10000));
  EXPECT_EQ(rec.lost, 1);
  EXPECT_FALSE(port.isOpen());
  EXPECT_EQ(port.write(Package(7, 5, 0x21)).error, wux::serial::PortError::NotOpen);
}

// A line that takes nothing for a while (its buffers full: EAGAIN) has not gone away: the write
// runs out of time and says so, the port stays open, and once the line takes bytes again they
// go out.
TEST_F(SerialPortTest, AFullLineIsNoLostLine) {
  const Bytes block = Package(1, 57, 0x21);
  int timeouts = 0;
  for (int i = 0; i < 4000 && timeouts < 3; ++i) {
    const wux::serial::PortResult r = port.write(block);
    if (r.error == wux::serial::PortError::Timeout) ++timeouts;
    ASSERT_NE(r.error, wux::serial::PortError::NotOpen) << "write " << i;
    ASSERT_NE(r.error, wux::serial::PortError::System) << r.reason.toStdString();
  }
  ASSERT_EQ(timeouts, 3) << "the line never filled up";
  QCoreApplication::processEvents();
  Bytes drained = pty.Read(200);
  EXPECT_FALSE(drained.empty());
  EXPECT_TRUE(port.isOpen());
  EXPECT_EQ(rec.lost, 0);
  // The line takes bytes again: whatever waited goes out, then the next block.
  while (!pty.Read(100).empty()) {
  }
  EXPECT_EQ(port.write(block).error, wux::serial::PortError::None);
  EXPECT_TRUE(port.isOpen());
  EXPECT_EQ(rec.lost, 0);
}

TEST_F(SerialPortTest, HangUpDuringAHandlerIsReportedAfterItReturns) {
  int lostInside = -1;
  bool openInside = false;
  bool heardInside = false;
  rec.inside = [&](std::size_t) {
    pty.Hangup();
    // The handler yields until the port has heard the hang-up: from then on it refuses to
    // write, as a port that went away and is closing (an empty write sends nothing).
    heardInside =
        SpinUntil([&] { return port.write({}).error == wux::serial::PortError::NotOpen; }, 10000);
    lostInside = rec.lost;
    openInside = port.isOpen();
  };
  pty.Write(Package(2, 2));
  EXPECT_TRUE(SpinUntil([&] { return rec.lost > 0; }, 10000));
  EXPECT_TRUE(heardInside) << "the port did not hear the hang-up while the handler ran";
  EXPECT_EQ(lostInside, 0);
  EXPECT_TRUE(openInside);
  EXPECT_EQ(rec.lost, 1);
  EXPECT_FALSE(port.isOpen());
  EXPECT_EQ(rec.maxDepth, 1);
}

TEST_F(SerialPortTest, PurgeDiscardsWhatWaits) {
  // The bytes reach the port's end of the line; no event loop runs, so none is handed over.
  ASSERT_TRUE(pty.WriteToTheDoor(Package(2, 2)));
  ASSERT_TRUE(port.purge()) << port.errorString().toStdString();
  EXPECT_EQ(pty.Waiting(), 0);
  // What comes next is all that is handed over: the purged bytes neither before it nor with it.
  ASSERT_TRUE(MarkTheEnd(Package(2, 3))) << "the package after the purge was not handed over";
  EXPECT_EQ(rec.deliveries, std::vector<Bytes>{Package(2, 3)});
}

TEST_F(SerialPortTest, WhatWaitsIsHandedOverOnRequestWithoutTheEventLoop) {
  // Two packages at the port's end of the line, and no event loop run: they are handed over
  // before the call returns, as one delivery of both.
  const Bytes both = Concat({Package(2, 2), Package(2, 5)});
  ASSERT_TRUE(pty.WriteToTheDoor(both));
  port.deliverWaiting();
  EXPECT_EQ(rec.deliveries, std::vector<Bytes>{both});
  EXPECT_EQ(pty.Waiting(), 0);
  // Nothing waits: nothing is handed over, and the port goes on as before.
  port.deliverWaiting();
  EXPECT_EQ(rec.deliveries.size(), 1u);
  ASSERT_TRUE(MarkTheEnd(kMarker));
  EXPECT_EQ(rec.deliveries, (std::vector<Bytes>{both, kMarker}));
  EXPECT_EQ(rec.maxDepth, 1);
}

TEST_F(SerialPortTest, WhatWaitsIsNotHandedOverInsideAHandler) {
  // Asked for inside a receive handler, it waits: deliveries never nest.
  rec.inside = [this](std::size_t n) {
    if (n == 1) {
      ASSERT_TRUE(pty.WriteToTheDoor(Package(2, 4)));
      port.deliverWaiting();
    }
  };
  pty.Write(Package(2, 1));
  ASSERT_TRUE(SpinUntil([&] { return rec.deliveries.size() >= 2; }, 10000))
      << "the package that came during the handler was not handed over after it";
  ASSERT_TRUE(MarkTheEnd(kMarker));
  EXPECT_EQ(rec.maxDepth, 1);
  EXPECT_EQ(Concat(rec.deliveries), Concat({Package(2, 1), Package(2, 4), kMarker}));
}

TEST(ListPorts, ShowsLinksToPseudoTerminalsSortedWithoutRegardToCase) {
  Pty a, b, c;
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString d = dir.path();
  auto link = [&](const QString& name, const std::string& target) {
    ASSERT_EQ(::symlink(target.c_str(), (d + "/" + name).toStdString().c_str()), 0);
  };
  link("COM2", a.path());
  link("COM10", b.path());
  link("com1", c.path());
  // Relative to the link's own directory.
  link("rel", QDir(d).relativeFilePath(QString::fromStdString(a.path())).toStdString());
  link("gone", "/dev/pts/999999");
  link("null", "/dev/null");
  {
    QFile f(d + "/plain");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  }

  const QStringList ports = wux::serial::ListPorts(d);
  QStringList ours;
  for (const QString& p : ports) {
    if (p.startsWith(d + "/")) ours << p.mid(d.size() + 1);
  }
  EXPECT_EQ(ours, (QStringList{"com1", "COM10", "COM2", "rel"}));
  EXPECT_TRUE(std::is_sorted(ports.begin(), ports.end(), [](const QString& x, const QString& y) {
    return QString::compare(x, y, Qt::CaseInsensitive) < 0;
  }));

  // The listed name opens the port behind the link.
  SerialPort port;
  port.setPortName(d + "/COM10");
  ASSERT_TRUE(port.open()) << port.errorString().toStdString();
  Recorder rec(port);
  b.Write(Package(2, 2));
  EXPECT_TRUE(SpinUntil([&] { return rec.deliveries.size() == 1; }, 10000));
}

using wux::test::RuntimeDir;

TEST(ListPorts, ShowsLiveLinksInThePrivateUserFolderAndNothingElse) {
  Pty live, other;
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  const QFile::Permissions privateMode = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
  auto makeFolder = [&](const QString& name, QFile::Permissions mode) {
    const QString path = root.path() + "/" + name;
    EXPECT_TRUE(QDir().mkpath(path));
    EXPECT_TRUE(QFile::setPermissions(path, mode));
    return path;
  };
  auto link = [](const QString& folder, const QString& name, const std::string& target) {
    ASSERT_EQ(::symlink(target.c_str(), (folder + "/" + name).toStdString().c_str()), 0);
  };
  // The folder wuxsim uses when XDG_RUNTIME_DIR is root/rt.
  const QString mine = makeFolder("rt/wux", privateMode);
  link(mine, "ComWuxSim", live.path());
  link(mine, "tty", live.path());  // /dev/tty exists: this one goes by its full path
  link(mine, "gone", "/dev/pts/999999");
  link(mine, "null", "/dev/null");
  link(mine, "loop", (mine + "/loop").toStdString());
  // A folder others may write to, and a link to a private folder: links there could come from
  // anyone, so neither is read.
  const QString open = makeFolder("open", privateMode | QFile::ReadOther | QFile::WriteOther |
                                              QFile::ExeOther | QFile::ReadGroup | QFile::ExeGroup);
  link(open, "ComWuxOpen", other.path());
  const QString target = makeFolder("target", privateMode);
  link(target, "ComWuxBehindLink", other.path());
  const QString viaLink = root.path() + "/via-link";
  ASSERT_EQ(::symlink(target.toStdString().c_str(), viaLink.toStdString().c_str()), 0);
  QTemporaryDir emptyDev;
  ASSERT_TRUE(emptyDev.isValid());

  struct Case {
    QString userDir;
    QStringList expected;  // in list order
  };
  const Case cases[] = {
      {mine, {mine + "/tty", "ComWuxSim"}},
      {open, {}},
      {viaLink, {}},
      {root.path() + "/missing", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.userDir.toStdString());
    const QStringList ports = wux::serial::ListPorts(emptyDev.path(), c.userDir);
    QStringList links;
    for (const QString& p : ports) {
      if (p.startsWith(root.path()) || p.startsWith("ComWux")) links << p;
    }
    EXPECT_EQ(links, c.expected);
  }
  // Before the usual system port names.
  for (const QString& p : wux::serial::ListPorts(emptyDev.path(), mine)) {
    if (p.startsWith("tty") || p.startsWith("rfcomm")) {
      EXPECT_LT(QString::compare("ComWuxSim", p, Qt::CaseInsensitive), 0) << p.toStdString();
    }
  }

  // A listed short name leads to the link in the user's folder, and nothing else does.
  const RuntimeDir runtime(root.path() + "/rt");
  const std::pair<QString, QString> locations[] = {
      {"ComWuxSim", mine + "/ComWuxSim"},
      {"tty", "tty"},
      {"gone", "gone"},
      {"null", "null"},
      {"ttyWUXNONE", "ttyWUXNONE"},
      {mine + "/tty", mine + "/tty"},
  };
  for (const auto& [name, location] : locations) {
    EXPECT_EQ(wux::serial::PortLocation(name), location) << name.toStdString();
  }
  SerialPort port;
  port.setPortName("ComWuxSim");
  ASSERT_TRUE(port.open()) << port.errorString().toStdString();
  Recorder rec(port);
  live.Write(Package(2, 2));
  EXPECT_TRUE(SpinUntil([&] { return rec.deliveries.size() == 1; }, 10000));
  port.close();
  // Once others may change the folder, its links lead nowhere.
  ASSERT_TRUE(QFile::setPermissions(mine, privateMode | QFile::WriteOther | QFile::ExeOther));
  EXPECT_EQ(wux::serial::PortLocation("ComWuxSim"), "ComWuxSim");
}

TEST(ListPorts, TheUserFolderFollowsXdgRuntimeDir) {
  const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
  const bool wasSet = qEnvironmentVariableIsSet("XDG_RUNTIME_DIR");
  const QString fallback = QStringLiteral("/tmp/wux-%1").arg(::geteuid());
  struct Case {
    const char* value;  // nullptr: unset
    QString expected;
  };
  const Case cases[] = {
      {"/run/user/4242", "/run/user/4242/wux"},
      {nullptr, fallback},
      {"", fallback},
      {"relative/dir", fallback},  // not absolute: not a usable runtime folder
  };
  for (const Case& c : cases) {
    if (c.value) {
      qputenv("XDG_RUNTIME_DIR", c.value);
    } else {
      qunsetenv("XDG_RUNTIME_DIR");
    }
    EXPECT_EQ(wux::serial::UserLinkFolder(), c.expected) << (c.value ? c.value : "(unset)");
  }
  if (wasSet) {
    qputenv("XDG_RUNTIME_DIR", saved);
  } else {
    qunsetenv("XDG_RUNTIME_DIR");
  }
}

// One scan for every list: the USB serial ports of the device folder and the links to live
// pseudo-terminals there and in the user's private folder, each with the path that opens it.
TEST(ScanPorts, FindsUsbPortsAndLiveLinksInBothFoldersEachWithThePathThatOpensIt) {
  using wux::serial::FoundPort;
  using wux::serial::PortKind;
  Pty a, b, c, own;
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  const std::string dev = root.filePath("dev").toStdString();
  const std::string user = root.filePath("rt/wux").toStdString();
  const std::string open = root.filePath("open").toStdString();  // others may write here
  ASSERT_TRUE(wux::test::MakeFolder(QString::fromStdString(dev)));
  ASSERT_TRUE(wux::test::MakeFolder(QString::fromStdString(user)));
  ASSERT_TRUE(wux::test::MakeFolder(QString::fromStdString(open),
                                    wux::test::kPrivateFolder | QFile::WriteGroup |
                                        QFile::ExeGroup | QFile::WriteOther | QFile::ExeOther));
  // A descriptor of c, reached through /proc as /dev/stdin reaches a terminal.
  const int viaProc = ::open(c.path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(viaProc, 0);
  const auto link = [](const std::string& folder, const char* name, const std::string& target) {
    ASSERT_EQ(::symlink(target.c_str(), (folder + "/" + name).c_str()), 0) << name;
  };
  link(dev, "ttyUSB0", "/dev/null");  // a character device by a USB port's name
  link(dev, "ttyACM3", "/dev/zero");
  link(dev, "ttyS0", "/dev/null");      // not a USB port's name
  link(dev, "ttyUSB7", dev + "/none");  // leads nowhere
  link(dev, "wux0", a.path());
  link(dev, "ttyUSBsim", b.path());      // a link to a pseudo-terminal, whatever its name
  link(dev, "gone", "/dev/pts/999999");  // a simulator that has ended
  link(dev, "stdin", "/proc/self/fd/" + std::to_string(viaProc));
  link(dev, "own", own.path());  // this process's own terminal, below
  link(user, "ComWuxSim", c.path());
  link(user, "tty", c.path());         // /dev/tty exists: listed by its full path
  link(user, "ttyUSB5", "/dev/null");  // the user's folder holds links to simulators only
  link(open, "ComWuxOpen", a.path());
  {
    QFile plain(QString::fromStdString(dev + "/ttyACM9"));  // a file, not a device
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
  }
  const auto at = [](const std::string& folder, const char* name) { return folder + "/" + name; };
  const auto named = [](const std::string& name) { return QString::fromStdString(name); };
  const std::vector<FoundPort> devPorts = {
      {named(at(dev, "ttyACM3")), at(dev, "ttyACM3"), "/dev/zero", PortKind::kUsb},
      {named(at(dev, "ttyUSB0")), at(dev, "ttyUSB0"), "/dev/null", PortKind::kUsb},
      {named(at(dev, "ttyUSBsim")), at(dev, "ttyUSBsim"), b.path(), PortKind::kLink},
      {named(at(dev, "wux0")), at(dev, "wux0"), a.path(), PortKind::kLink},
  };
  std::vector<FoundPort> withUser = devPorts;
  withUser.push_back({"ComWuxSim", at(user, "ComWuxSim"), c.path(), PortKind::kUserLink});
  withUser.push_back({named(at(user, "tty")), at(user, "tty"), c.path(), PortKind::kUserLink});
  struct Case {
    std::string userDir;
    std::vector<FoundPort> expected;
  };
  const Case cases[] = {
      {user, withUser},
      {open, devPorts},
      {root.filePath("missing").toStdString(), devPorts},
      {"", devPorts},
  };

  // This process's standard input is `own` for the time of the scans.
  const int ownFd = ::open(own.path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(ownFd, 0);
  const int savedStdin = ::dup(0);
  ::dup2(ownFd, 0);
  std::vector<std::vector<FoundPort>> scanned, listed;
  for (const Case& each : cases) {
    scanned.push_back(wux::serial::ScanPorts({dev, each.userDir}));
    listed.push_back(wux::serial::ListFoundPorts({dev, each.userDir}));
  }
  ::dup2(savedStdin, 0);
  ::close(savedStdin);
  ::close(ownFd);
  ::close(viaProc);

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].userDir);
    ASSERT_EQ(scanned[i].size(), cases[i].expected.size());
    for (std::size_t k = 0; k < scanned[i].size(); ++k) {
      const FoundPort& got = scanned[i][k];
      const FoundPort& want = cases[i].expected[k];
      EXPECT_EQ(got.name, want.name) << want.path;
      EXPECT_EQ(got.path, want.path);
      EXPECT_EQ(got.target, want.target) << want.path;
      EXPECT_EQ(got.kind, want.kind) << want.path;
      EXPECT_EQ(got.link(), want.kind != PortKind::kUsb) << want.path;
      // The port list holds the same entry.
      EXPECT_EQ(std::count(listed[i].begin(), listed[i].end(), want), 1) << want.path;
    }
  }
  // Every link's path opens the pseudo-terminal behind it.
  const std::pair<std::string, const Pty*> opens[] = {
      {at(dev, "wux0"), &a},
      {at(dev, "ttyUSBsim"), &b},
      {at(user, "ComWuxSim"), &c},
  };
  for (const auto& [path, pty] : opens) {
    SCOPED_TRACE(path);
    SerialPort port;
    port.setPortName(QString::fromStdString(path));
    ASSERT_TRUE(port.open()) << port.errorString().toStdString();
    Recorder rec(port);
    pty->Write(Package(2, 2));
    EXPECT_TRUE(SpinUntil([&] { return rec.deliveries.size() == 1; }, 10000));
  }
  EXPECT_THROW(wux::serial::ScanPorts({root.filePath("missing").toStdString(), user}),
               std::runtime_error);
}

TEST(ListPorts, ThrowsWhenTheDirectoryCannotBeRead) {
  EXPECT_THROW(wux::serial::ListPorts("/nonexistent/dev-dir"), std::runtime_error);
}

// --- what identifies a port physically ----------------------------------------------------------

// A device folder with what udev makes for two USB ports: the device files (links to /dev/zero
// and /dev/null stand for ttyACM0 and ttyUSB0), the links in serial/by-id and serial/by-path, and
// a simulator's link, which is no USB port whatever the lookup says.
class PhysicalPorts : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.isValid());
    for (const char* folder : {"dev/serial/by-id", "dev/serial/by-path"}) {
      ASSERT_TRUE(QDir().mkpath(root_.filePath(folder)));
    }
    Link("ttyACM0", "/dev/zero");
    Link("ttyUSB0", "/dev/null");
    Link("wux0", sim_.path());
    Link("serial/by-id/usb-Example_Maker_Wux_Tracker_0123456789-if00", "../../ttyACM0");
    Link("serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0", "../../ttyUSB0");
    Link("serial/by-id/usb-Gone_Device_42-if00", "../../ttyACM7");  // leads nowhere
    Link("serial/by-path/pci-0000:00:14.0-usb-0:1:1.0", "../../ttyACM0");
    Link("serial/by-path/pci-0000:00:14.0-usbv2-0:1:1.0", "../../ttyACM0");
    Link("serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0", dev() + "/ttyUSB0");
    Link("serial/by-id/usb-Simulated_sim-if00", sim_.path());
    QFile plain(root_.filePath("dev/serial/by-id/notes"));  // no link: no name of a port
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
  }
  void Link(const std::string& name, const std::string& target) {
    ASSERT_EQ(::symlink(target.c_str(), (dev() + "/" + name).c_str()), 0) << name;
  }
  std::string dev() const { return root_.filePath("dev").toStdString(); }
  std::string at(const std::string& name) const { return dev() + "/" + name; }
  // The entry of ListFoundPorts() for the path that opens it.
  static const wux::serial::FoundPort* Entry(const std::vector<wux::serial::FoundPort>& list,
                                             const std::string& path) {
    const auto it = std::find_if(list.begin(), list.end(),
                                 [&path](const auto& port) { return port.path == path; });
    return it == list.end() ? nullptr : &*it;
  }

  QTemporaryDir root_;
  Pty sim_;
};

wux::serial::UsbFacts TrackerFacts() {
  return {"1209", "0001", "0123456789", "Example Maker", "Wux Tracker", "00", "cdc_acm"};
}

TEST_F(PhysicalPorts, TheListJoinsEachPortsUsbFactsAndItsSerialLinksByTheDeviceTheyLeadTo) {
  std::vector<std::string> asked;
  wux::serial::PortPlaces places{dev(), ""};
  places.usbFacts = [&asked](const std::string& device) -> std::optional<wux::serial::UsbFacts> {
    asked.push_back(device);
    // Facts for the pseudo-terminal too: a simulator's link must not take them.
    if (device == "/dev/zero" || device.rfind("/dev/pts/", 0) == 0) return TrackerFacts();
    return std::nullopt;
  };
  const std::vector<wux::serial::FoundPort> list = wux::serial::ListFoundPorts(places);

  const wux::serial::FoundPort* acm = Entry(list, at("ttyACM0"));
  ASSERT_NE(acm, nullptr);
  ASSERT_TRUE(acm->usb.has_value());
  EXPECT_EQ(*acm->usb, TrackerFacts());
  EXPECT_EQ(acm->byId, std::vector<std::string>{
                           at("serial/by-id/usb-Example_Maker_Wux_Tracker_0123456789-if00")});
  EXPECT_EQ(acm->byPath,
            (std::vector<std::string>{at("serial/by-path/pci-0000:00:14.0-usb-0:1:1.0"),
                                      at("serial/by-path/pci-0000:00:14.0-usbv2-0:1:1.0")}));

  // Links without facts (the lookup knows nothing of it), by a relative or an absolute target.
  const wux::serial::FoundPort* usb = Entry(list, at("ttyUSB0"));
  ASSERT_NE(usb, nullptr);
  EXPECT_FALSE(usb->usb.has_value());
  EXPECT_EQ(usb->byId, std::vector<std::string>{
                           at("serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0")});
  EXPECT_EQ(usb->byPath,
            std::vector<std::string>{at("serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0")});

  // A link to a pseudo-terminal is listed as before: nothing physical about it, nothing asked.
  const wux::serial::FoundPort* sim = Entry(list, at("wux0"));
  ASSERT_NE(sim, nullptr);
  EXPECT_FALSE(sim->usb.has_value());
  EXPECT_TRUE(sim->byId.empty());
  EXPECT_TRUE(sim->byPath.empty());
  EXPECT_EQ(std::count(asked.begin(), asked.end(), sim_.path()), 0);
  // The by-id links are names, not ports of their own.
  for (const wux::serial::FoundPort& port : list) {
    EXPECT_EQ(port.path.find("/serial/"), std::string::npos) << port.path;
  }
  // The scan that the station and the port choice use asks nothing and carries nothing.
  for (const wux::serial::FoundPort& port : wux::serial::ScanPorts(places)) {
    EXPECT_FALSE(port.usb.has_value()) << port.path;
    EXPECT_TRUE(port.byId.empty() && port.byPath.empty()) << port.path;
  }
}

TEST_F(PhysicalPorts, WithoutUdevOrItsLinksTheListIsAsBefore) {
  wux::serial::PortPlaces bare{dev(), ""};
  bare.usbFacts = nullptr;
  QTemporaryDir plainRoot;
  ASSERT_TRUE(plainRoot.isValid());
  const std::string plainDev = plainRoot.filePath("dev").toStdString();
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(plainDev)));
  ASSERT_EQ(::symlink("/dev/zero", (plainDev + "/ttyACM0").c_str()), 0);
  ASSERT_EQ(::symlink(sim_.path().c_str(), (plainDev + "/wux0").c_str()), 0);
  // /dev/serial a file, not a folder: read as no links.
  QFile notAFolder(QString::fromStdString(plainDev + "/serial"));
  ASSERT_TRUE(notAFolder.open(QIODevice::WriteOnly));
  notAFolder.close();

  struct Case {
    const char* what;
    wux::serial::PortPlaces places;
    bool links;
  };
  const Case cases[] = {
      {"no lookup", bare, true},
      {"no /dev/serial folder", {plainDev, "", nullptr}, false},
      {"the system's lookup, no /dev/serial", {plainDev, ""}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<wux::serial::FoundPort> list = wux::serial::ListFoundPorts(c.places);
    const std::string folder = c.places.devDir;
    const wux::serial::FoundPort* acm = Entry(list, folder + "/ttyACM0");
    ASSERT_NE(acm, nullptr);
    EXPECT_FALSE(acm->usb.has_value()) << "/dev/zero is no USB device";
    EXPECT_EQ(acm->byId.size(), c.links ? 1u : 0u);
    ASSERT_NE(Entry(list, folder + "/wux0"), nullptr);
  }
}

TEST(UsbFacts, AreCheckedBeforeTheyAreBelieved) {
  using wux::serial::UsbFacts;
  const std::string longText(300, 'x');
  struct Case {
    UsbFacts raw;
    std::optional<UsbFacts> expected;
  };
  const Case cases[] = {
      {TrackerFacts(), TrackerFacts()},
      // Upper case is lowered; the rest as it is.
      {{"0A5C", "21E8", "S", "", "", "0A", ""}, UsbFacts{"0a5c", "21e8", "S", "", "", "0a", ""}},
      // Ids that are not four hex digits: no facts at all.
      {{"12", "0001", "S", "", "", "00", ""}, std::nullopt},
      {{"1209", "00g1", "S", "", "", "00", ""}, std::nullopt},
      {{"", "", "", "", "", "", ""}, std::nullopt},
      {{"1209", "00011", "", "", "", "", ""}, std::nullopt},
      // An interface number that is no interface number is left out.
      {{"1209", "0001", "", "", "", "1", ""}, UsbFacts{"1209", "0001", "", "", "", "", ""}},
      // Texts are cut after 256 bytes, and kept as bytes otherwise.
      {{"1209", "0001", longText, "\x1b[2J", longText, "00", "cdc_acm"},
       UsbFacts{"1209", "0001", std::string(256, 'x'), "\x1b[2J", std::string(256, 'x'), "00",
                "cdc_acm"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw.vendorId + ":" + c.raw.productId);
    EXPECT_EQ(wux::serial::CheckedUsbFacts(c.raw), c.expected);
  }
  EXPECT_EQ(TrackerFacts().UsbId(), "1209:0001");

  // The system's lookup knows no USB device behind what is none, and does not fail on it.
  Pty pty;
  QTemporaryDir dir;
  const QString plain = dir.filePath("plain");
  {
    QFile f(plain);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  }
  for (const std::string& device : {std::string("/dev/null"), pty.path(), plain.toStdString(),
                                    std::string("/nonexistent/ttyACM0"), std::string()}) {
    EXPECT_FALSE(wux::serial::SystemUsbFacts(device).has_value()) << device;
  }
}

// A by-id or by-path name (or any other link to a serial device) opens the device it leads to,
// so that the port is locked as that device whichever name is given; links to pseudo-terminals
// (wuxsim's) open as they are.
TEST(PortDevice, ALinkToASerialDeviceOpensThatDeviceAndALinkToAPseudoTerminalStays) {
  Pty pty;
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const auto path = [&dir](const char* name) { return dir.filePath(name).toStdString(); };
  ASSERT_EQ(::symlink("/dev/null", path("usb-Example_Maker_Wux_Tracker_0123456789-if00").c_str()),
            0);
  ASSERT_EQ(::symlink("usb-Example_Maker_Wux_Tracker_0123456789-if00", path("chain").c_str()), 0);
  ASSERT_EQ(::symlink(pty.path().c_str(), path("wux0").c_str()), 0);
  ASSERT_EQ(::symlink(path("missing").c_str(), path("dangling").c_str()), 0);
  {
    QFile f(dir.filePath("plain"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  }
  ASSERT_EQ(::symlink(path("plain").c_str(), path("to-plain").c_str()), 0);
  const std::pair<std::string, std::string> cases[] = {
      {path("usb-Example_Maker_Wux_Tracker_0123456789-if00"), "/dev/null"},
      {path("chain"), "/dev/null"},
      {path("wux0"), path("wux0")},
      {path("dangling"), path("dangling")},
      {path("to-plain"), path("to-plain")},  // no device: opening it says what it is
      {"/dev/null", "/dev/null"},
      {"ttyWUXNONE", "ttyWUXNONE"},
      {pty.path(), pty.path()},
  };
  for (const auto& [name, device] : cases) {
    EXPECT_EQ(wux::serial::PortDeviceOf(name), device) << name;
  }

  // A by-id name that leads to a pseudo-terminal opens, and is the port.
  ASSERT_TRUE(QDir().mkpath(dir.filePath("serial/by-id")));
  const std::string byId = path("serial/by-id/usb-Simulated_sim-if00");
  ASSERT_EQ(::symlink(pty.path().c_str(), byId.c_str()), 0);
  SerialPort port;
  port.setPortPath(byId);
  ASSERT_TRUE(port.open()) << port.errorString().toStdString();
  EXPECT_EQ(port.portPath(), byId);
  Recorder rec(port);
  pty.Write(Package(2, 2));
  EXPECT_TRUE(SpinUntil([&] { return rec.deliveries.size() == 1; }, 10000));
}

// The station's watched set takes globs on by-id and by-path names: each link is watched as
// itself and leads to its device; a link that comes to lead elsewhere is another port; and a
// device matched under several names is watched once.
TEST(WatchedPorts, GlobsOnSerialLinksFollowTheLinksAndWatchEachDeviceOnce) {
  Pty a, b;
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const auto path = [&dir](const std::string& name) {
    return dir.filePath(QString::fromStdString(name)).toStdString();
  };
  ASSERT_TRUE(QDir().mkpath(dir.filePath("by-id")));
  ASSERT_TRUE(QDir().mkpath(dir.filePath("by-path")));
  const std::string idA = path("by-id/usb-Wux_Tracker_A-if00");
  const std::string idB = path("by-id/usb-Wux_Tracker_B-if00");
  const std::string pathA = path("by-path/pci-0000:00:14.0-usb-0:1:1.0");
  ASSERT_EQ(::symlink(a.path().c_str(), idA.c_str()), 0);
  ASSERT_EQ(::symlink(b.path().c_str(), idB.c_str()), 0);
  ASSERT_EQ(::symlink(("../by-id/" + std::string("usb-Wux_Tracker_A-if00")).c_str(), pathA.c_str()),
            0);
  using wux::serial::WatchedPort;
  const std::string byId = path("by-id/*");
  const std::string byPath = path("by-path/*");
  struct Case {
    std::vector<std::string> globs;
    std::vector<WatchedPort> expected;
  };
  const Case cases[] = {
      {{byId}, {{idA, a.path()}, {idB, b.path()}}},
      {{byPath}, {{pathA, a.path()}}},
      // Two names of device a: the first glob's.
      {{byId, byPath}, {{idA, a.path()}, {idB, b.path()}}},
      {{byPath, byId}, {{idB, b.path()}, {pathA, a.path()}}},
      // The device file itself wins over its links, whichever glob comes first.
      {{byId, a.path()}, {{a.path(), a.path()}, {idB, b.path()}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.globs.front() + (c.globs.size() > 1 ? " + " + c.globs[1] : ""));
    const std::vector<WatchedPort> watched = wux::serial::ListWatchedPorts(c.globs);
    ASSERT_EQ(watched.size(), c.expected.size());
    for (const WatchedPort& port : c.expected) {
      EXPECT_EQ(std::count(watched.begin(), watched.end(), port), 1) << port.path;
    }
  }
  // Device a comes back on b's line: the by-id name stays, its target follows the link.
  ASSERT_EQ(::unlink(idA.c_str()), 0);
  ASSERT_EQ(::symlink(b.path().c_str(), idA.c_str()), 0);
  const std::vector<WatchedPort> after = wux::serial::ListWatchedPorts({path("by-id/*A*")});
  EXPECT_EQ(after, (std::vector<WatchedPort>{{idA, b.path()}}));
}

// A port that udev is still setting up is left out of the watched set until it has finished
// (its permissions may not be this user's yet); a pseudo-terminal is never asked about.
TEST(WatchedPorts, APortThatUdevIsStillSettingUpWaitsForIt) {
  Pty sim;
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const auto path = [&dir](const char* name) { return dir.filePath(name).toStdString(); };
  ASSERT_EQ(::symlink("/dev/zero", path("ttyACM0").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/null", path("ttyACM1").c_str()), 0);
  ASSERT_EQ(::symlink(sim.path().c_str(), path("ttyWUX0").c_str()), 0);
  std::vector<std::string> asked;
  bool zeroReady = false;
  const auto settingUp = [&](const std::string& device) {
    asked.push_back(device);
    return device == "/dev/zero" ? !zeroReady : device.rfind("/dev/pts/", 0) == 0;
  };
  const auto paths = [](const std::vector<wux::serial::WatchedPort>& ports) {
    std::vector<std::string> out;
    for (const auto& port : ports) out.push_back(port.path);
    return out;
  };
  const std::vector<std::string> globs = {path("tty*")};
  EXPECT_EQ(paths(wux::serial::ListWatchedPorts(globs, settingUp)),
            (std::vector<std::string>{path("ttyACM1"), path("ttyWUX0")}));
  EXPECT_EQ(std::count(asked.begin(), asked.end(), sim.path()), 0);
  zeroReady = true;  // udev has finished: its event comes, the next look takes the port
  EXPECT_EQ(paths(wux::serial::ListWatchedPorts(globs, settingUp)),
            (std::vector<std::string>{path("ttyACM0"), path("ttyACM1"), path("ttyWUX0")}));
  // Where udev does not run (as here, or in a container) nothing is held back.
  if (!wux::serial::UdevRuns()) {
    EXPECT_FALSE(wux::serial::UdevSettingUp("/dev/null"));
    EXPECT_EQ(wux::serial::ListWatchedPorts(globs).size(), 3u);
  }
}

// The monitor on a descriptor: what waits is drained at each wake-up, and said when the drain
// found news of a port ('p' here; other bytes stand for events of other devices).
TEST(PortMonitor, SaysPortsChangedWhenItsDescriptorHasNewsAndDrainsIt) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  int drained = 0;
  wux::serial::DescriptorPortMonitor monitor(fds[0], [&] {
    char buf[64];
    bool news = false;
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
      ++drained;
      news = news || std::memchr(buf, 'p', static_cast<std::size_t>(n)) != nullptr;
    }
    return news;
  });
  EXPECT_TRUE(monitor.listening());
  int said = 0;
  QObject::connect(&monitor, &wux::serial::PortMonitor::portsChanged, [&said] { ++said; });
  ASSERT_EQ(::write(fds[1], "pp", 2), 2);
  EXPECT_TRUE(SpinUntil([&] { return said == 1; }, 10000));
  EXPECT_EQ(drained, 1);
  // No news of a port: drained, nothing said; the next news is said once.
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  EXPECT_TRUE(SpinUntil([&] { return drained == 2; }, 10000));
  ASSERT_EQ(::write(fds[1], "p", 1), 1);
  EXPECT_TRUE(SpinUntil([&] { return drained == 3; }, 10000));
  EXPECT_EQ(said, 2);
  ::close(fds[1]);
  ::close(fds[0]);

  wux::serial::DescriptorPortMonitor none(-1, nullptr);
  EXPECT_FALSE(none.listening());
}

// The system's monitor hears the kernel (or udev, where it runs) tell of a tty: here a "change"
// event that root asks the kernel for on an unused virtual console, which changes nothing.
TEST(PortMonitor, TheSystemsMonitorHearsAnEventOfTheTtySubsystem) {
  const std::unique_ptr<wux::serial::PortMonitor> monitor = wux::serial::MakeSystemPortMonitor();
  ASSERT_NE(monitor, nullptr);
  if (!wux::serial::HaveUdev()) GTEST_SKIP() << "built without libudev";
  if (!monitor->listening()) GTEST_SKIP() << "no uevent socket here (a container?)";
  const char* uevent = "/sys/class/tty/tty63/uevent";
  if (::geteuid() != 0 || ::access(uevent, W_OK) != 0) {
    GTEST_SKIP() << "asking the kernel for an event needs root and a writable /sys";
  }
  int said = 0;
  QObject::connect(monitor.get(), &wux::serial::PortMonitor::portsChanged, [&said] { ++said; });
  QFile file(uevent);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
  ASSERT_EQ(file.write("change"), 6);
  file.close();
  EXPECT_TRUE(SpinUntil([&] { return said > 0; }, 10000)) << "no event within 10 s";
}

}  // namespace
