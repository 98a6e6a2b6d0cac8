// Package boundaries in a stream of received bytes, for a receive layer that hands over whole
// packages: whether the bytes held begin with a whole package, with one that is still
// arriving, or with bytes that cannot be one; and where the next candidate package begins.
// Header-only, so that a port layer can use it without linking the engine.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/package.hpp"

namespace wux {

enum class FrameState {
  Whole,    // a package complete by its length, with the right checksum
  Partial,  // the start of a package within the length limit that has not fully arrived
  Broken,   // no start byte, a length beyond the limit, or complete with a wrong checksum
};

struct FrameScan {
  FrameState state = FrameState::Partial;
  std::size_t size = 0;  // Whole: the package's length, N + 8; otherwise 0
};

// Looks at the package that `bytes` would begin. Nothing held yet counts as Partial. Reads
// nothing beyond `bytes`.
inline FrameScan ScanFrame(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {FrameState::Partial, 0};
  if (bytes[0] != kStartByte) return {FrameState::Broken, 0};
  if (bytes.size() < kHeaderSize) return {FrameState::Partial, 0};
  const std::size_t n = Be16(bytes.data() + 3);
  if (n > kMaxReceivedN) return {FrameState::Broken, 0};
  const std::size_t size = kHeaderSize + n + kChecksumSize;
  if (bytes.size() < size) return {FrameState::Partial, 0};
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < kHeaderSize + n; ++i) sum += bytes[i];
  if ((sum & 0xFFFFFFu) != Be24(bytes.data() + kHeaderSize + n)) return {FrameState::Broken, 0};
  return {FrameState::Whole, size};
}

// Where the next candidate package begins when the one at the front has failed: the index of
// the first start byte after the first byte, or bytes.size() when there is none. At least 1
// for bytes that are not empty, so that cutting there always makes progress.
inline std::size_t NextFrameStart(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return 0;
  const auto at = std::find(bytes.begin() + 1, bytes.end(), kStartByte);
  return static_cast<std::size_t>(at - bytes.begin());
}

}  // namespace wux
