// The serial layer against the real wuxsim process with its noise fault: answers that follow
// line noise in the same write still arrive as whole, valid packages of their own.
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "serial/serial_port.hpp"
#include "tests/integration/spin.hpp"
#include "tests/support/test_packages.hpp"
#include "wuxsim/launcher.hpp"
#include "wuxsim/sector.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using wux::serial::SerialPort;

constexpr std::uint32_t kSettingsBase = 0x81000;  // the simulator's default major version 5

using wux::test::SpinUntil;

// A read request as the host sends it: address and count, built by hand.
Bytes ReadRequest(std::uint32_t address, std::uint16_t count) {
  return wux::test::DevicePackage(
      7,
      {static_cast<std::uint8_t>(address >> 16), static_cast<std::uint8_t>(address >> 8),
       static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(count >> 8),
       static_cast<std::uint8_t>(count)},
      0x21);
}

// The read answer the simulator's default sector gives for that request.
Bytes ReadAnswer(std::uint32_t address, std::uint16_t count) {
  const wuxsim::Sector sector = wuxsim::DefaultSector();
  const std::size_t from = address - kSettingsBase;
  const Bytes request = ReadRequest(address, count);
  Bytes payload(request.begin() + 5, request.begin() + 10);  // address and count, echoed
  payload.insert(payload.end(), sector.begin() + static_cast<std::ptrdiff_t>(from),
                 sector.begin() + static_cast<std::ptrdiff_t>(from + count));
  return wux::test::DevicePackage(7, payload);
}

// True when `b` is exactly one package with a correct checksum, checked independently of the
// code under test.
bool IsOnePackage(const Bytes& b) {
  if (b.size() < 8 || b[0] != 0xBC) return false;
  const std::size_t n = (std::size_t{b[3]} << 8) | b[4];
  if (b.size() != n + 8) return false;
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < n + 5; ++i) sum += b[i];
  const std::uint32_t stored =
      (std::uint32_t{b[n + 5]} << 16) | (std::uint32_t{b[n + 6]} << 8) | b[n + 7];
  return (sum & 0xFFFFFF) == stored;
}

// What the simulator's log says about the noise around its answers, in order.
struct Noise {
  bool instead = false;  // the noise replaced the answer
  std::size_t length = 0;
};

std::vector<Noise> NoiseInLog(const QString& path) {
  QFile f(path);
  std::vector<Noise> noise;
  if (!f.open(QIODevice::ReadOnly)) return noise;
  std::istringstream lines(f.readAll().toStdString());
  for (std::string line; std::getline(lines, line);) {
    unsigned length = 0;
    char where[16] = {};
    if (std::sscanf(line.c_str(), "wuxsim: fault: %u garbage bytes %15s", &length, where) == 2) {
      noise.push_back({std::string(where) == "instead", length});
    }
  }
  return noise;
}

int RequestsInLog(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return 0;
  return static_cast<int>(f.readAll().count("wuxsim: rx "));
}

struct NoiseCase {
  const char* name;
  std::vector<std::string> args;
  bool noise;
  // The seeds are chosen so that noise comes before some answers, and with seed 40 noise that
  // holds a 0xBC of its own, cut there as well.
  int answersAfterNoise;
  int answersAfterCutNoise;
};

void PrintTo(const NoiseCase& c, std::ostream* os) {
  *os << c.name;
}

class AnswersAfterNoise : public ::testing::TestWithParam<NoiseCase> {};

TEST_P(AnswersAfterNoise, ArriveAsValidPackages) {
  const NoiseCase& c = GetParam();
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString log = dir.filePath("wuxsim.log");
  wuxsim::SimProcess::Options options;
  options.stderrPath = log.toStdString();
  std::vector<std::string> args = c.args;
  args.push_back("--verbose");
  wuxsim::SimProcess sim(args, options);

  SerialPort port;
  port.setPortName(QString::fromStdString(sim.port()));
  ASSERT_TRUE(port.open()) << port.errorString().toStdString();
  std::vector<Bytes> deliveries;
  QObject::connect(&port, &SerialPort::rxChar, [&](int count) {
    Bytes b(static_cast<std::size_t>(count));
    b.resize(port.read(b));
    deliveries.push_back(b);
  });

  // The identification comes by itself, without noise.
  ASSERT_TRUE(SpinUntil([&] { return !deliveries.empty(); }, 30000));
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_TRUE(IsOnePackage(deliveries[0]));
  EXPECT_EQ(deliveries[0][2], 4);

  // A read-back's nine requests, one at a time, each after the last one's bytes are in.
  int answersAfterNoise = 0;
  int answersAfterCutNoise = 0;
  for (int block = 0; block < 9; ++block) {
    SCOPED_TRACE(block);
    const std::uint32_t address = kSettingsBase + 500u * static_cast<std::uint32_t>(block);
    const std::uint16_t count = block == 8 ? 96 : 500;
    const Bytes answer = ReadAnswer(address, count);
    const std::size_t first = deliveries.size();
    ASSERT_EQ(port.write(ReadRequest(address, count)).count, 13);

    // The log tells what the simulator sent before the bytes reach the port.
    std::optional<Noise> noise;
    if (c.noise) {
      ASSERT_TRUE(SpinUntil([&] { return NoiseInLog(log).size() > std::size_t(block); }, 30000));
      noise = NoiseInLog(log)[static_cast<std::size_t>(block)];
    } else {
      ASSERT_TRUE(SpinUntil([&] { return RequestsInLog(log) > block; }, 30000));
    }
    const std::size_t noiseBytes = noise ? noise->length : 0;
    const std::size_t expected = noiseBytes + (noise && noise->instead ? 0 : answer.size());
    auto got = [&] {
      std::size_t n = 0;
      for (std::size_t i = first; i < deliveries.size(); ++i) n += deliveries[i].size();
      return n;
    };
    ASSERT_TRUE(SpinUntil([&] { return got() >= expected; }, 30000)) << got() << " of " << expected;
    ASSERT_EQ(got(), expected);

    const std::vector<Bytes> mine(deliveries.begin() + static_cast<std::ptrdiff_t>(first),
                                  deliveries.end());
    if (noise && noise->instead) {
      for (const Bytes& d : mine) EXPECT_FALSE(IsOnePackage(d));
      continue;
    }
    // The answer is a delivery of its own, byte for byte; the noise went before it.
    EXPECT_EQ(mine.back(), answer);
    for (std::size_t i = 0; i + 1 < mine.size(); ++i) EXPECT_FALSE(IsOnePackage(mine[i]));
    if (noise) {
      EXPECT_GE(mine.size(), 2u);
      ++answersAfterNoise;
      if (mine.size() > 2) ++answersAfterCutNoise;
    } else {
      EXPECT_EQ(mine.size(), 1u);
    }
  }
  EXPECT_EQ(answersAfterNoise, c.answersAfterNoise);
  EXPECT_EQ(answersAfterCutNoise, c.answersAfterCutNoise);
  port.close();
}

INSTANTIATE_TEST_SUITE_P(
    Wuxsim, AnswersAfterNoise,
    ::testing::Values(NoiseCase{"Clean", {"--garbage", "0"}, false, 0, 0},
                      NoiseCase{"NoiseSeed11", {"--garbage", "1", "--seed", "11"}, true, 6, 0},
                      NoiseCase{"NoiseSeed40", {"--garbage", "1", "--seed", "40"}, true, 7, 1}),
    [](const ::testing::TestParamInfo<NoiseCase>& info) { return std::string(info.param.name); });

}  // namespace
