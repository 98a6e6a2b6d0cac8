// The host's side of the wire, written for the tests straight from the documented package
// layout and independent of the simulator's own codec: builds what a host sends and
// splits what the device answers.
#pragma once

#include <gtest/gtest.h>

#include "printers.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace hostside {

using Bytes = std::vector<std::uint8_t>;

// High byte first, as in all numbers of a package: 500 becomes 01 F4. Bits above the low 16 are
// dropped silently.
inline void Put16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
  b.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

inline void Put24(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>((v >> 16) & 0xFF));
  Put16(b, v & 0xFFFF);
}

// BC 21 <command> <N hi> <N lo> <payload> <sum of everything before, 24 bits>.
inline Bytes HostPackage(std::uint8_t command, const Bytes& payload, std::uint8_t address = 0x21) {
  Bytes p{0xBC, address, command};
  // The length counts the payload alone, so the whole package is 8 bytes longer.
  Put16(p, static_cast<std::uint32_t>(payload.size()));
  p.insert(p.end(), payload.begin(), payload.end());
  // The sum must be complete before Put24 appends to the same vector. For a read of 500 bytes at
  // 0x81000 it is 0x1F6, stored as 00 01 F6.
  std::uint32_t sum = 0;
  for (std::uint8_t b : p) sum += b;
  Put24(p, sum & 0xFFFFFF);
  return p;
}

inline Bytes ReadRequest(std::uint32_t address, std::uint16_t count) {
  Bytes payload;
  Put24(payload, address);
  Put16(payload, count);
  return HostPackage(7, payload);
}

// One byte of XOR over the data, then the plain byte sum as 32 bits, high byte first. The bytes 1,
// 2, 3 give 00 00 00 00 06, since 1 ^ 2 ^ 3 is 0.
inline std::array<std::uint8_t, 5> Trailer(std::span<const std::uint8_t> data) {
  std::uint8_t x = 0;
  std::uint32_t s = 0;
  for (std::uint8_t b : data) {
    x = static_cast<std::uint8_t>(x ^ b);
    s += b;
  }
  return {x, static_cast<std::uint8_t>(s >> 24), static_cast<std::uint8_t>(s >> 16),
          static_cast<std::uint8_t>(s >> 8), static_cast<std::uint8_t>(s)};
}

// Every package of an upload: data blocks of `blockSize` bytes (the last one the rest),
// then the closing block with the trailer. Command 6 carries the device address.
inline std::vector<Bytes> UploadPackages(std::uint8_t command, std::span<const std::uint8_t> data,
                                         std::size_t blockSize, std::uint16_t token,
                                         std::uint32_t address,
                                         std::array<std::uint8_t, 5> trailer) {
  // Rounds up: 4096 bytes in blocks of 45 give 4140 / 45 = 92 data blocks, 93 with the closing
  // one. Empty data leaves only the closing block.
  const std::size_t dataBlocks = (data.size() + blockSize - 1) / blockSize;
  const std::uint32_t total = static_cast<std::uint32_t>(dataBlocks + 1);
  std::vector<Bytes> out;
  for (std::uint32_t block = 1; block <= total; ++block) {
    Bytes payload;
    Put16(payload, token);
    Put16(payload, block);
    Put16(payload, total);
    // Every block repeats the same start address, the closing one too; the block number alone
    // tells where the data belongs.
    if (command == 6) Put24(payload, address);
    if (block == total) {
      payload.insert(payload.end(), trailer.begin(), trailer.end());
    } else {
      const std::size_t from = (block - 1) * blockSize;
      // The last data block may be short: with 4096 bytes, block 92 starts at 91 * 45 = 4095 and
      // carries a single byte.
      const std::size_t to = std::min(data.size(), from + blockSize);
      payload.insert(payload.end(), data.begin() + from, data.begin() + to);
    }
    out.push_back(HostPackage(command, payload));
  }
  return out;
}

inline std::vector<Bytes> SettingsUpload(std::span<const std::uint8_t> image, std::uint16_t token,
                                         std::uint32_t address) {
  // The 9 header bytes and 45 data bytes make a payload of 54, the same as 6 and 48 for firmware.
  return UploadPackages(6, image, 45, token, address, Trailer(image));
}

// The trailer is sent as given and not computed from the image, so the caller can choose one that
// does not match. The address 0 is never sent, because only command 6 carries one.
inline std::vector<Bytes> FirmwareUpload(std::span<const std::uint8_t> image, std::uint16_t token,
                                         std::array<std::uint8_t, 5> trailer) {
  return UploadPackages(1, image, 48, token, 0, trailer);
}

struct DevicePackage {
  std::uint8_t address = 0;
  std::uint8_t command = 0;
  Bytes payload;
  // at() throws on a payload that is too short, so a bad index ends the test instead of reading
  // past the end.
  std::uint32_t U16(std::size_t at) const { return (payload.at(at) << 8) | payload.at(at + 1); }
  std::uint32_t U24(std::size_t at) const { return (payload.at(at) << 16) | U16(at + 1); }
};

inline void PrintTo(const DevicePackage& p, std::ostream* os) {
  // The text is 45 characters with both numbers filled in, so 48 bytes hold it and its terminator.
  char head[48];
  std::snprintf(head, sizeof head, "device package address %02X command %02X payload ", p.address,
                p.command);
  *os << head;
  wuxsim::testprint::PrintHex(p.payload, os);
}

// Splits back-to-back device packages; fails the test on anything else.
inline std::vector<DevicePackage> Split(const Bytes& stream) {
  std::vector<DevicePackage> out;
  std::size_t at = 0;
  while (at < stream.size()) {
    // A package without payload takes 8 bytes, five of header and three of checksum; testing the
    // length first keeps the reads below in range.
    if (stream.size() - at < 8 || stream[at] != 0xBC) {
      ADD_FAILURE() << "no package at offset " << at;
      // The failure is recorded but not fatal, and the packages found so far are returned. Callers
      // therefore assert the count before they index.
      break;
    }
    const std::size_t n = (stream[at + 3] << 8) | stream[at + 4];
    if (stream.size() - at < n + 8) {
      ADD_FAILURE() << "incomplete package at offset " << at;
      break;
    }
    std::uint32_t sum = 0;
    for (std::size_t i = at; i < at + 5 + n; ++i) sum += stream[i];
    const std::uint32_t stored =
        (stream[at + 5 + n] << 16) | (stream[at + 6 + n] << 8) | stream[at + 7 + n];
    // A wrong sum fails the test, yet the package is kept and the walk goes on, as its length
    // field still gives the next start.
    EXPECT_EQ(sum & 0xFFFFFF, stored) << "checksum of the package at offset " << at;
    DevicePackage p;
    p.address = stream[at + 1];
    p.command = stream[at + 2];
    p.payload.assign(stream.begin() + at + 5, stream.begin() + at + 5 + n);
    out.push_back(std::move(p));
    at += n + 8;
  }
  return out;
}

}  // namespace hostside
