// The device's 4096-byte settings sector, its Wi-Fi network table and the 5-byte trailer
// (XOR byte, then the 32-bit byte sum, big-endian) that closes an upload.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace wuxsim {

inline constexpr std::size_t kSectorSize = 4096;
using Sector = std::array<std::uint8_t, kSectorSize>;
using Trailer = std::array<std::uint8_t, 5>;

inline constexpr std::uint32_t kSettingsBaseMajor5 = 0x81000;
inline constexpr std::uint32_t kSettingsBaseMajor3 = 0xF1000;

// Where the device keeps its settings sector: 0xF1000 on major version 3, 0x81000 on
// major 5 and on anything else (a device of an unknown line still answers somewhere).
std::uint32_t SettingsBaseFor(std::uint8_t major);

// Upload geometry as the device expects it.
inline constexpr std::size_t kSettingsBlockData = 45;
inline constexpr std::size_t kFirmwareBlockData = 48;
// 4096 bytes in 45-byte blocks: 92 data blocks and the closing block.
inline constexpr std::uint16_t kSettingsTotalBlocks =
    static_cast<std::uint16_t>((kSectorSize + kSettingsBlockData - 1) / kSettingsBlockData + 1);

// Network table: ten 100-byte slots from offset 1027.
inline constexpr std::size_t kNetworkTableOffset = 1027;
inline constexpr std::size_t kNetworkSlotSize = 100;
inline constexpr std::size_t kNetworkSlotCount = 10;
inline constexpr std::size_t kSlotFlagOffset = 0;
inline constexpr std::size_t kSlotSsidOffset = 1;
inline constexpr std::size_t kSlotSsidSize = 32;
inline constexpr std::size_t kSlotPasswordOffset = 33;
inline constexpr std::size_t kSlotPasswordSize = 67;
constexpr std::size_t SlotOffset(std::size_t slot) {
  return kNetworkTableOffset + kNetworkSlotSize * slot;
}

// XOR of all bytes, then their unsigned 32-bit sum, most significant byte first.
Trailer XorSumTrailer(std::span<const std::uint8_t> bytes);

struct NetworkEntry {
  std::uint8_t flag = 0;  // 1 = in use, anything else = free
  std::string ssid;
  std::string password;
  bool inUse() const { return flag == 1; }
};

// A slot as the sector holds it: texts end at the first zero byte or at the field's end.
NetworkEntry ReadNetwork(const Sector& sector, std::size_t slot);

// Writes the flag and the two texts, each followed by a zero byte when it is shorter than
// its field. Bytes behind a terminator keep what they held. Texts longer than their field
// are cut to it.
void WriteNetwork(Sector& sector, std::size_t slot, std::uint8_t flag, const std::string& ssid,
                  const std::string& password);

// A realistic sector: networks in slots 0, 1 and 3, a free slot 2 that still holds an old
// network's texts, and deterministic non-zero configuration bytes everywhere else, so a
// host that rewrites anything it should have kept is caught.
Sector DefaultSector();

}  // namespace wuxsim
