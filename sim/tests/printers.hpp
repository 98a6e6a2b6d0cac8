// How the simulator tests show bytes and packages when an assertion fails: bytes in hex, long
// runs in rows of 32 with their offset, packages field by field. Included by every simulator
// test file, right after gtest, so that each one prints bytes the same way.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <span>
#include <vector>

#include "wuxsim/frame.hpp"

namespace wuxsim::testprint {

// "{ BC 12 02 00 02 00 07 00 D1 } (9 bytes)"; beyond 32 bytes one row of 32 a line, each row
// behind the offset of its first byte, so a difference can be found by eye.
inline void PrintHex(std::span<const std::uint8_t> bytes, std::ostream* os) {
  constexpr std::size_t kRow = 32;
  char digits[4];
  const bool rows = bytes.size() > kRow;
  *os << "{";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (rows && i % kRow == 0) {
      char offset[32];
      std::snprintf(offset, sizeof offset, "\n  %04zX:", i);
      *os << offset;
    }
    std::snprintf(digits, sizeof digits, " %02X", bytes[i]);
    *os << digits;
  }
  *os << (rows ? "\n}" : " }") << " (" << bytes.size() << " bytes)";
}

}  // namespace wuxsim::testprint

namespace wuxsim {

inline void PrintTo(const HostPackage& p, std::ostream* os) {
  char head[48];
  std::snprintf(head, sizeof head, "host package address %02X command %02X payload ", p.address,
                p.command);
  *os << head;
  testprint::PrintHex(p.payload, os);
}

}  // namespace wuxsim

// Byte vectors and byte arrays are standard types, which gtest only lets a test print its own
// way through its printer template (a PrintTo overload for them would have to live in std).
namespace testing::internal {

template <>
class UniversalPrinter<std::vector<std::uint8_t>> {
 public:
  static void Print(const std::vector<std::uint8_t>& bytes, std::ostream* os) {
    wuxsim::testprint::PrintHex(bytes, os);
  }
};

template <std::size_t N>
class UniversalPrinter<std::array<std::uint8_t, N>> {
 public:
  static void Print(const std::array<std::uint8_t, N>& bytes, std::ostream* os) {
    wuxsim::testprint::PrintHex(bytes, os);
  }
};

}  // namespace testing::internal
