// The device's 4096-byte settings sector as the tool holds it, and its Wi-Fi network table.
//
// Of the sector the tool interprets only the network table; every other byte goes back to the
// device exactly as it was read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace wux {

inline constexpr std::size_t kSectorSize = 4096;
using SectorImage = std::array<std::uint8_t, kSectorSize>;

// The 5-byte closing value of an upload: XOR of all bytes, then their 32-bit sum, big-endian.
using Trailer = std::array<std::uint8_t, 5>;

Trailer ComputeTrailer(const std::uint8_t* bytes, std::size_t count);

// One 100-byte network entry of the table.
struct NetworkSlot {
  static constexpr std::size_t kTableOffset = 1027;  // slot 0
  static constexpr std::size_t kSize = 100;
  static constexpr std::size_t kCount = 10;
  static constexpr std::size_t kFlag = 0;
  static constexpr std::size_t kSsid = 1;
  static constexpr std::size_t kSsidSize = 32;
  static constexpr std::size_t kPassword = 33;
  static constexpr std::size_t kPasswordSize = 67;
  static constexpr std::size_t kMaxTypedSsid = 31;      // bytes the editor accepts
  static constexpr std::size_t kMaxTypedPassword = 63;  // bytes the editor accepts

  static constexpr std::size_t Offset(std::size_t slot) { return kTableOffset + kSize * slot; }

  bool inUse = false;    // the in-use flag equals 1
  std::string ssid;      // up to the first zero byte, at most 32 bytes
  std::string password;  // up to the first zero byte, at most 67 bytes
};

NetworkSlot ReadSlot(const SectorImage& image, std::size_t slot);

// One editor row: SSID and password as 8-bit bytes, passed through without conversion.
struct NetworkRow {
  std::string ssid;
  std::string password;
  bool operator==(const NetworkRow&) const = default;
};
using NetworkRows = std::array<NetworkRow, 3>;

// Copies `settings` into `outgoing`, writes the three rows into slots 0-2, marks slots 3-9 free,
// and returns the trailer of the finished image.
Trailer BuildOutgoingImage(const SectorImage& settings, const NetworkRows& rows,
                           SectorImage& outgoing);

}  // namespace wux
