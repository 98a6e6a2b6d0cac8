// An engine on a fake platform, and the few steps and byte readers most engine tests share.
// Written independently of the engine's own package code.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tests/support/fake_platform.hpp"

namespace wux::test {

struct Rig {
  FakePlatform fake;
  Engine engine;
  // `firmware`: the catalog the engine uploads from; it must outlive the rig.
  explicit Rig(std::span<const FirmwareImage> firmware = BuiltInFirmware())
      : engine(fake, firmware) {
    fake.Attach(&engine);
  }

  // The device announces itself; a supported one gets its first read request at once.
  void Identify(std::uint8_t major, std::uint8_t minor) {
    fake.DeliverNow(Identification(major, minor));
  }
  // Identifies the device and lets `device` answer the whole read-back.
  void IdentifyAndReadBack(std::uint8_t major, std::uint8_t minor, ScriptedDevice& device) {
    fake.responder = [&device](const Bytes& b) { return device(b); };
    Identify(major, minor);
    ASSERT_TRUE(fake.RunUntil([&] { return fake.loads > 0; }, 5000));
    fake.responder = nullptr;
  }
  void ClearRecords() {
    fake.writes.clear();
    fake.boxes.clear();
    fake.progressHistory.clear();
  }
  int CountLog(const std::string& line) const {
    int n = 0;
    for (const auto& l : fake.allLog) n += l == line;
    return n;
  }
  bool UploadClock() { return fake.ClockOn(Clock::Upload); }
  bool ReadClock() { return fake.ClockOn(Clock::ReadBack); }
};

inline std::uint32_t Get16(const Bytes& b, std::size_t at) {
  return (b[at] << 8) | b[at + 1];
}
inline std::uint32_t Get24(const Bytes& b, std::size_t at) {
  return (b[at] << 16) | (b[at + 1] << 8) | b[at + 2];
}

// Start byte, host address, N matching the length, and the checksum over all bytes before it.
inline ::testing::AssertionResult WellFormedHostPackage(const Bytes& b) {
  if (b.size() < 8) return ::testing::AssertionFailure() << "only " << b.size() << " bytes";
  if (b[0] != 0xBC || b[1] != 0x21) return ::testing::AssertionFailure() << "bad header";
  if (Get16(b, 3) + 8 != b.size()) return ::testing::AssertionFailure() << "N does not fit";
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 3 < b.size(); ++i) sum += b[i];
  if ((sum & 0xFFFFFF) != Get24(b, b.size() - 3)) {
    return ::testing::AssertionFailure() << "bad checksum";
  }
  return ::testing::AssertionSuccess();
}

// Whether the transfer record `now` is still `before`, field by field; a failure names every
// field that changed.
inline ::testing::AssertionResult TransferUnchanged(const TransferState& before,
                                                    const TransferState& now) {
  ::testing::AssertionResult result = ::testing::AssertionSuccess();
  bool same = true;
  auto field = [&](const char* name, auto was, auto is) {
    if (was == is) return;
    if (same) result = ::testing::AssertionFailure();
    same = false;
    result << name << " changed; ";
  };
  field("Mode", before.Mode, now.Mode);
  field("Data", before.Data, now.Data);
  field("DataSize", before.DataSize, now.DataSize);
  field("TargetAddress", before.TargetAddress, now.TargetAddress);
  field("TotalBlocks", before.TotalBlocks, now.TotalBlocks);
  field("CurrentBlock", before.CurrentBlock, now.CurrentBlock);
  field("Token", before.Token, now.Token);
  field("RetryTicks", before.RetryTicks, now.RetryTicks);
  field("AckedBlock", before.AckedBlock, now.AckedBlock);
  field("AckFlag", before.AckFlag, now.AckFlag);
  field("ReadBlockSize", before.ReadBlockSize, now.ReadBlockSize);
  field("ReadLastSize", before.ReadLastSize, now.ReadLastSize);
  field("Trailer", before.Trailer, now.Trailer);
  field("StaleResent", before.StaleResent, now.StaleResent);
  return result;
}

// The upload block number of a command 1 or 6 package.
inline std::uint32_t BlockOf(const Bytes& b) {
  return Get16(b, 7);
}

// Acknowledges each block from the top level as soon as it went out, so every block is sent
// exactly once (at most 5000 of them).
inline void AckEveryBlock(Rig& rig, std::size_t firstWrite = 0) {
  for (std::size_t i = firstWrite; i < rig.fake.writes.size() && i < 5000; ++i) {
    rig.fake.DeliverNow(Ack(BlockOf(rig.fake.writes[i].bytes)));
  }
}

// A read request as the device expects it, built here by hand.
inline Bytes ReadRequest(std::uint32_t address, std::uint32_t count) {
  return DevicePackage(7,
                       {static_cast<std::uint8_t>(address >> 16),
                        static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address),
                        static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)},
                       0x21);
}

// A sector with varied bytes everywhere, so that a byte moved or lost shows.
inline std::array<std::uint8_t, 4096> VariedSector(std::uint32_t seed = 1) {
  std::array<std::uint8_t, 4096> s{};
  std::uint32_t x = seed * 2654435761u + 12345;
  for (auto& b : s) {
    x = x * 1103515245u + 12345;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return s;
}

}  // namespace wux::test
