// Sector differences by field.
#include "devicedata/sector_diff.hpp"

#include <cstdio>

namespace wux {

namespace {

// The field segment a sector offset belongs to: one per field of each network slot, one for
// the bytes before the table and one for those after it.
struct Segment {
  // Compared only while a run is open: slot * 3 plus 0, 1 or 2 inside the table, negative outside
  // it, so the two outside segments stay distinct although they share a name.
  int id;
  std::string name;
};

Segment SegmentOf(std::size_t offset) {
  const std::size_t begin = NetworkSlot::kTableOffset;
  const std::size_t end = NetworkSlot::Offset(NetworkSlot::kCount);
  if (offset < begin) return {-1, "outside the network table"};
  if (offset >= end) return {-2, "outside the network table"};
  // Offset 1160 is 133 bytes into the table: slot 1, byte 33 of it, so id 5 and "network 2
  // password".
  const std::size_t slot = (offset - begin) / NetworkSlot::kSize;
  const std::size_t at = (offset - begin) % NetworkSlot::kSize;
  const std::string network = "network " + std::to_string(slot + 1) + " ";
  const int base = static_cast<int>(slot) * 3;
  if (at < NetworkSlot::kSsid) return {base, network + "in-use flag"};
  if (at < NetworkSlot::kPassword) return {base + 1, network + "SSID"};
  return {base + 2, network + "password"};
}

}  // namespace

std::vector<Difference> Differences(const SectorImage& a, const SectorImage& b) {
  std::vector<Difference> out;
  // Meaningful only while `open` is true; an equal byte closes the run, so two differences in one
  // field with a match between them give two entries.
  int openSegment = 0;
  bool open = false;
  for (std::size_t i = 0; i < kSectorSize; ++i) {
    if (a[i] == b[i]) {
      open = false;
      continue;
    }
    Segment segment = SegmentOf(i);
    if (open && segment.id == openSegment) {
      ++out.back().length;
      continue;
    }
    out.push_back({i, 1, std::move(segment.name)});
    openSegment = segment.id;
    open = true;
  }
  return out;
}

std::string DescribeDifference(const Difference& d) {
  char text[96];
  if (d.length == 1) {
    std::snprintf(text, sizeof text, "byte %zu (0x%zX)", d.offset, d.offset);
  } else {
    // Inclusive end: offset 1160 with length 67 gives 1226. The length must be at least 1, as it
    // is for each run Differences builds; 0 at offset 0 would wrap around.
    const std::size_t last = d.offset + d.length - 1;
    std::snprintf(text, sizeof text, "bytes %zu-%zu (0x%zX-0x%zX)", d.offset, last, d.offset, last);
  }
  return std::string(text) + ": " + d.field;
}

}  // namespace wux
