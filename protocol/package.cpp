/*
 * Builds outgoing packages in a fixed buffer and validates received ones, with one checksum
 * routine serving both directions. A builder starts with the header, the Put calls append payload,
 * and Finish fills in the length and checksum, so it has to come last.
 */
#include "protocol/package.hpp"

#include <algorithm>

namespace wux {

namespace {
// Wrapping at 2^32 cannot spoil the result, since 2^24 divides it.
std::uint32_t Sum24(std::span<const std::uint8_t> bytes) {
  std::uint32_t sum = 0;
  for (std::uint8_t b : bytes) sum += b;
  return sum & 0xFFFFFF;
}
}  // namespace

PackageBuilder::PackageBuilder(std::uint8_t command) {
  buf_[0] = kStartByte;
  buf_[1] = kHostAddress;
  buf_[2] = command;
}

// The last three bytes stay free for the checksum: size_ stops at 67, so a payload holds at most
// 62 bytes and anything further is dropped.
void PackageBuilder::Put8(std::uint8_t v) {
  if (size_ + kChecksumSize < kBuildBuffer) buf_[size_++] = v;
}

void PackageBuilder::Put16(std::uint32_t v) {
  Put8(static_cast<std::uint8_t>(v >> 8));
  Put8(static_cast<std::uint8_t>(v));
}

void PackageBuilder::Put24(std::uint32_t v) {
  Put8(static_cast<std::uint8_t>(v >> 16));
  Put16(v);
}

void PackageBuilder::PutBytes(std::span<const std::uint8_t> bytes) {
  const std::size_t room = kBuildBuffer - kChecksumSize - size_;
  const std::size_t n = std::min(room, bytes.size());
  std::copy_n(bytes.begin(), n, buf_ + size_);
  size_ += n;
}

std::span<const std::uint8_t> PackageBuilder::Finish() {
  const std::size_t len = FinishPackage(buf_, PayloadSize());
  return {buf_, len};
}

// N goes in first because the sum covers it. Command 7 without payload gives BC 21 07 00 00, sum
// 0xE4, checksum 00 00 E4 and length 8.
std::size_t FinishPackage(std::span<std::uint8_t> buf, std::size_t n) {
  buf[3] = static_cast<std::uint8_t>(n >> 8);
  buf[4] = static_cast<std::uint8_t>(n);
  const std::size_t end = kHeaderSize + n;
  const std::uint32_t sum = Sum24(buf.first(end));
  buf[end] = static_cast<std::uint8_t>(sum >> 16);
  buf[end + 1] = static_cast<std::uint8_t>(sum >> 8);
  buf[end + 2] = static_cast<std::uint8_t>(sum);
  return end + kChecksumSize;
}

CheckedPackage CheckPackage(std::span<const std::uint8_t> d) {
  CheckedPackage r;
  if (d.size() < kMinPackage) return r;  // Short
  if (d[0] != kStartByte) {
    r.outcome = CheckOutcome::NoStart;
    return r;
  }
  const std::size_t n = Be16(&d[3]);
  if (n > kMaxReceivedN) {
    r.outcome = CheckOutcome::TooLong;
    return r;
  }
  const std::size_t end = kHeaderSize + n;
  // The size test comes first, so the checksum is read only when it lies inside the delivery.
  if (d.size() < end + kChecksumSize || Be24(&d[end]) != Sum24(d.first(end))) {
    r.outcome = CheckOutcome::BadChecksum;
    return r;
  }
  // The low four bits name the sender: a host package, address 0x21, ends in 1 and is refused if
  // echoed back.
  if ((d[1] & 0x0F) != 2) {
    r.outcome = CheckOutcome::WrongSender;
    return r;
  }
  r.outcome = CheckOutcome::Valid;
  r.command = d[2];
  r.n = n;
  r.payload = d.subspan(kHeaderSize, n);
  r.bytes = d;
  return r;
}

}  // namespace wux
