// Where two settings sectors differ, named by the field of the network table each run of bytes
// belongs to. The bytes themselves are never part of the answer, so it may be shown whatever
// the sectors hold (passwords among them).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "devicedata/settings_image.hpp"

namespace wux {

// One run of differing bytes, never crossing a field of the network table.
struct Difference {
  std::size_t offset = 0;
  std::size_t length = 0;
  std::string field;  // "network 2 password", or "outside the network table"
  bool operator==(const Difference&) const = default;
};

// Where `a` and `b` differ, in offset order. Bytes are never part of the answer, so it may be
// shown whatever the sectors hold.
std::vector<Difference> Differences(const SectorImage& a, const SectorImage& b);

// "bytes 1160-1226 (0x488-0x4CA): network 2 password", "byte 5 (0x5): outside the network table".
std::string DescribeDifference(const Difference& difference);

}  // namespace wux
