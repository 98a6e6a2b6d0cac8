/*
 * Turns the raw settings sector into network texts and back, and computes the trailer that closes
 * an upload. Reading takes one slot at a time and cuts each text at its first zero byte. Writing
 * starts from a full copy of the sector that was read, changes only bytes of the network table,
 * and computes the trailer last so that it covers those changes. No state is kept between calls;
 * the caller owns both images.
 */
#include "devicedata/settings_image.hpp"

#include <algorithm>
#include <cstring>

namespace wux {

Trailer ComputeTrailer(const std::uint8_t* bytes, std::size_t count) {
  std::uint8_t x = 0;
  std::uint32_t s = 0;
  for (std::size_t i = 0; i < count; ++i) {
    x ^= bytes[i];
    s += bytes[i];
  }
  // The bytes 1, 2, 255 give XOR 252 and sum 258, so the trailer is 252, 0, 0, 1, 2. A full sector
  // sums to at most 1,044,480, far from overflowing 32 bits.
  return {x, static_cast<std::uint8_t>(s >> 24), static_cast<std::uint8_t>(s >> 16),
          static_cast<std::uint8_t>(s >> 8), static_cast<std::uint8_t>(s)};
}

namespace {

// The text of a field: its bytes up to the first zero, or the whole field.
std::string FieldText(const SectorImage& image, std::size_t at, std::size_t width) {
  const auto* begin = image.data() + at;
  const auto* end = std::find(begin, begin + width, std::uint8_t{0});
  return std::string(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin));
}

// Writes the text and its terminating zero at the start of the field, never past the field.
// Bytes behind the zero keep their values.
void WriteText(SectorImage& image, std::size_t at, std::size_t width, const std::string& text) {
  const std::size_t n = std::min(text.size(), width);
  std::memcpy(image.data() + at, text.data(), n);
  // A text that fills the field gets no terminator; FieldText copes by stopping at the field's
  // width.
  if (n < width) image[at + n] = 0;
}

}  // namespace

NetworkSlot ReadSlot(const SectorImage& image, std::size_t slot) {
  const std::size_t base = NetworkSlot::Offset(slot);
  NetworkSlot s;
  // Any flag value other than 1 reads as not in use, yet the texts are still returned, so callers
  // must check `inUse`.
  s.inUse = image[base + NetworkSlot::kFlag] == 1;
  s.ssid = FieldText(image, base + NetworkSlot::kSsid, NetworkSlot::kSsidSize);
  s.password = FieldText(image, base + NetworkSlot::kPassword, NetworkSlot::kPasswordSize);
  return s;
}

Trailer BuildOutgoingImage(const SectorImage& settings, const NetworkRows& rows,
                           SectorImage& outgoing) {
  outgoing = settings;
  for (std::size_t n = 0; n < 3; ++n) {
    const std::size_t base = NetworkSlot::Offset(n);
    const NetworkRow& row = rows[n];
    if (!row.ssid.empty()) {
      outgoing[base + NetworkSlot::kFlag] = 1;
      WriteText(outgoing, base + NetworkSlot::kSsid, NetworkSlot::kSsidSize, row.ssid);
      WriteText(outgoing, base + NetworkSlot::kPassword, NetworkSlot::kPasswordSize, row.password);
    } else {
      // Zeroing the first byte of each text is enough to make it read back empty; the bytes behind
      // it stay.
      outgoing[base + NetworkSlot::kFlag] = 0;
      outgoing[base + NetworkSlot::kSsid] = 0;
      outgoing[base + NetworkSlot::kPassword] = 0;
    }
  }
  // Only the flag is cleared here, so old SSIDs and passwords in these slots remain in the image
  // sent.
  for (std::size_t n = 3; n < NetworkSlot::kCount; ++n) {
    outgoing[NetworkSlot::Offset(n) + NetworkSlot::kFlag] = 0;
  }
  return ComputeTrailer(outgoing.data(), outgoing.size());
}

}  // namespace wux
