// What the fuzz targets share: the reader of the fuzz input, a small generator, the device's
// packages built from the wire format, and a model of the settings sector written apart from the
// engine's own code (so that it can check the engine rather than repeat it).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "devicedata/settings_image.hpp"
#include "engine/engine.hpp"

namespace wux::fuzz {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kSector = wux::kSectorSize;

// The first violation of an invariant ends the run with its message.
[[noreturn]] inline void Violation(std::string_view what) {
  std::fprintf(stderr, "INVARIANT VIOLATED: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

inline std::uint32_t Be16(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 8) | p[1];
}
inline std::uint32_t Be24(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 16) | Be16(p + 1);
}

// The fuzz input, read front to back; bytes past its end read as 0.
class Script {
 public:
  Script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool Done() const { return at_ >= size_; }
  std::uint8_t U8() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint32_t U16() { return (std::uint32_t{U8()} << 8) | U8(); }
  Bytes Take(std::size_t n) {
    n = std::min(n, size_ - std::min(at_, size_));
    Bytes out(data_ + at_, data_ + at_ + n);
    at_ += n;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// A small generator for the device's faults and filler, seeded from the script.
struct Rng {
  std::uint32_t s;
  std::uint32_t Next() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  }
};

// --- device packages, built here from the wire format ---------------------------------------

inline Bytes DevicePackage(std::uint8_t command, const Bytes& payload,
                           std::uint8_t address = 0x12) {
  Bytes p{0xBC, address, command, static_cast<std::uint8_t>(payload.size() >> 8),
          static_cast<std::uint8_t>(payload.size())};
  p.insert(p.end(), payload.begin(), payload.end());
  std::uint32_t sum = 0;
  for (std::uint8_t b : p) sum += b;
  p.push_back(static_cast<std::uint8_t>(sum >> 16));
  p.push_back(static_cast<std::uint8_t>(sum >> 8));
  p.push_back(static_cast<std::uint8_t>(sum));
  return p;
}

inline Bytes Ack(std::uint32_t block) {
  return DevicePackage(2,
                       {static_cast<std::uint8_t>(block >> 8), static_cast<std::uint8_t>(block)});
}

inline Bytes Reject(std::uint8_t reason) {
  return DevicePackage(3, {reason});
}

// Read data: the address and count fields, then `size` bytes from `data` (the count field may
// say otherwise).
inline Bytes ReadData(std::uint32_t address, std::uint32_t count, const std::uint8_t* data,
                      std::size_t size) {
  Bytes payload{static_cast<std::uint8_t>(address >> 16), static_cast<std::uint8_t>(address >> 8),
                static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(count >> 8),
                static_cast<std::uint8_t>(count)};
  payload.insert(payload.end(), data, data + size);
  return DevicePackage(7, payload);
}

// A received package as the wire format defines it (independent of the engine's validator).
struct Package {
  bool valid = false;
  std::uint8_t command = 0;
  std::span<const std::uint8_t> payload;
};

// Whether the three bytes after the first n + 5 of a package are their sum.
inline bool SumMatches(std::span<const std::uint8_t> p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < n + 5; ++i) sum += p[i];
  return Be24(&p[n + 5]) == (sum & 0xFFFFFF);
}

// --- the settings sector ----------------------------------------------------------------------

inline wux::Trailer XorSum(const std::uint8_t* p, std::size_t n) {
  std::uint8_t x = 0;
  std::uint32_t s = 0;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= p[i];
    s += p[i];
  }
  return {x, static_cast<std::uint8_t>(s >> 24), static_cast<std::uint8_t>(s >> 16),
          static_cast<std::uint8_t>(s >> 8), static_cast<std::uint8_t>(s)};
}

inline std::size_t SlotAt(std::size_t n) {
  return 1027 + 100 * n;
}

inline void PutText(wux::SectorImage& image, std::size_t at, std::size_t width,
                    const std::string& text) {
  const std::size_t n = std::min(text.size(), width);
  std::copy_n(text.begin(), n, image.begin() + static_cast<std::ptrdiff_t>(at));
  if (n < width) image[at + n] = 0;
}

inline std::string TextAt(const wux::SectorImage& image, std::size_t at, std::size_t width) {
  std::string s;
  for (std::size_t i = 0; i < width && image[at + i] != 0; ++i) {
    s += static_cast<char>(image[at + i]);
  }
  return s;
}

// The first three networks of a sector, as the editor shows them.
inline wux::NetworkRows RowsOf(const wux::SectorImage& image) {
  wux::NetworkRows rows;
  for (std::size_t n = 0; n < 3; ++n) {
    const std::size_t base = SlotAt(n);
    if (image[base] == 1) rows[n] = {TextAt(image, base + 1, 32), TextAt(image, base + 33, 67)};
  }
  return rows;
}

// The sector a settings upload sends: slots 0-2 from the rows, slots 3-9 free, all else as read.
inline wux::SectorImage Outgoing(const wux::SectorImage& read, const wux::NetworkRows& rows) {
  wux::SectorImage out = read;
  for (std::size_t n = 0; n < 3; ++n) {
    const std::size_t base = SlotAt(n);
    if (!rows[n].ssid.empty()) {
      out[base] = 1;
      PutText(out, base + 1, 32, rows[n].ssid);
      PutText(out, base + 33, 67, rows[n].password);
    } else {
      out[base] = 0;
      out[base + 1] = 0;
      out[base + 33] = 0;
    }
  }
  for (std::size_t n = 3; n < 10; ++n) out[SlotAt(n)] = 0;
  return out;
}

}  // namespace wux::fuzz
