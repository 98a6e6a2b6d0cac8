// Packages made by the tests themselves, independently of the tool's own encoder, so that a
// fault in the encoder cannot hide on both sides of a test.
#pragma once

#include <cstdint>
#include <vector>

namespace wux::test {

// A package with a correct checksum: 0xBC, address, command, N, payload, then the 24-bit sum of
// everything before it. Device packages carry the address 0x12, host packages 0x21.
inline std::vector<std::uint8_t> DevicePackage(std::uint8_t command,
                                               const std::vector<std::uint8_t>& payload,
                                               std::uint8_t address = 0x12) {
  std::vector<std::uint8_t> b{0xBC, address, command,
                              static_cast<std::uint8_t>(payload.size() >> 8),
                              static_cast<std::uint8_t>(payload.size())};
  b.insert(b.end(), payload.begin(), payload.end());
  std::uint32_t sum = 0;
  for (std::uint8_t x : b) sum += x;
  b.push_back(static_cast<std::uint8_t>(sum >> 16));
  b.push_back(static_cast<std::uint8_t>(sum >> 8));
  b.push_back(static_cast<std::uint8_t>(sum));
  return b;
}

}  // namespace wux::test
