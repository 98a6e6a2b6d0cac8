#include "wuxsim/sector.hpp"

#include <algorithm>
#include <cstring>

namespace wuxsim {

std::uint32_t SettingsBaseFor(std::uint8_t major) {
  return major == 3 ? kSettingsBaseMajor3 : kSettingsBaseMajor5;
}

Trailer XorSumTrailer(std::span<const std::uint8_t> bytes) {
  std::uint8_t x = 0;
  std::uint32_t sum = 0;
  for (std::uint8_t b : bytes) {
    x ^= b;
    sum += b;
  }
  return Trailer{x, static_cast<std::uint8_t>(sum >> 24), static_cast<std::uint8_t>(sum >> 16),
                 static_cast<std::uint8_t>(sum >> 8), static_cast<std::uint8_t>(sum)};
}

namespace {

std::string ReadText(const Sector& sector, std::size_t at, std::size_t width) {
  const std::uint8_t* begin = sector.data() + at;
  const std::uint8_t* end = std::find(begin, begin + width, std::uint8_t{0});
  return std::string(begin, end);
}

void WriteText(Sector& sector, std::size_t at, std::size_t width, const std::string& text) {
  const std::size_t n = std::min(text.size(), width);
  std::memcpy(sector.data() + at, text.data(), n);
  if (n < width) sector[at + n] = 0;
}

void PutText(Sector& sector, std::size_t at, const char* text) {
  const std::size_t n = std::strlen(text) + 1;  // with its terminator
  std::memcpy(sector.data() + at, text, n);
}

void PutBe16(Sector& sector, std::size_t at, std::uint16_t v) {
  sector[at] = static_cast<std::uint8_t>(v >> 8);
  sector[at + 1] = static_cast<std::uint8_t>(v);
}

}  // namespace

NetworkEntry ReadNetwork(const Sector& sector, std::size_t slot) {
  const std::size_t at = SlotOffset(slot);
  NetworkEntry e;
  e.flag = sector[at + kSlotFlagOffset];
  e.ssid = ReadText(sector, at + kSlotSsidOffset, kSlotSsidSize);
  e.password = ReadText(sector, at + kSlotPasswordOffset, kSlotPasswordSize);
  return e;
}

void WriteNetwork(Sector& sector, std::size_t slot, std::uint8_t flag, const std::string& ssid,
                  const std::string& password) {
  const std::size_t at = SlotOffset(slot);
  sector[at + kSlotFlagOffset] = flag;
  WriteText(sector, at + kSlotSsidOffset, kSlotSsidSize, ssid);
  WriteText(sector, at + kSlotPasswordOffset, kSlotPasswordSize, password);
}

Sector DefaultSector() {
  Sector s{};
  // Background: a fixed non-zero pattern (1..255), as flash full of calibration tables,
  // counters and reserved words would look to a tool that must not touch it.
  for (std::size_t k = 0; k < kSectorSize; ++k) {
    s[k] = static_cast<std::uint8_t>((k * 167 + 29) % 255 + 1);
  }

  // A configuration header in front of the network table.
  PutText(s, 0, "WUXCFG");
  s[7] = 0x02;                             // layout revision
  PutBe16(s, 8, 0x0105);                   // config serial
  PutText(s, 16, "internet.wux.example");  // APN
  PutText(s, 64, "track.wux.example");     // server host
  PutBe16(s, 96, 5050);                    // server port
  PutBe16(s, 98, 30);                      // report interval moving, s
  PutBe16(s, 100, 600);                    // report interval parked, s
  PutText(s, 112, "+15550100");            // SMS operator number
  PutText(s, 160, "Europe/Berlin");        // time zone

  // The network table.
  WriteNetwork(s, 0, 1, "Workshop-2G", "hunter22pass");
  WriteNetwork(s, 1, 1, "Depot WiFi", "d3p0t-2019!");
  WriteNetwork(s, 2, 0, "Old-Office", "retired-key");
  WriteNetwork(s, 3, 1, "Backup-AP", "backup-key-7");
  for (std::size_t slot = 4; slot < kNetworkSlotCount; ++slot) {
    // Free slots; slot 6 carries 0xFF as an erased flash cell would.
    s[SlotOffset(slot) + kSlotFlagOffset] = slot == 6 ? 0xFF : 0x00;
  }

  // A trailer block after the table.
  PutText(s, 2048, "GEOFENCE");
  PutBe16(s, 2058, 3);  // fence count
  PutText(s, 4080, "WUXEND");
  return s;
}

}  // namespace wuxsim
