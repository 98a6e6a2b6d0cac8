/*
 * Turns packages into bytes and a stream of bytes back into packages. A package is a start byte,
 * an address, a command, a 16-bit length, the payload and a 24-bit byte sum, with numbers most
 * significant byte first. The encoders all go through EncodePackage; PackageReader keeps unread
 * bytes between calls, so Feed may be given pieces of any size and Next is then called until it
 * returns nothing.
 */
#include "wuxsim/frame.hpp"

#include <algorithm>
#include <cstdio>

namespace wuxsim {

const char* RejectReasonName(std::uint8_t reason) {
  switch (reason) {
    case kRejectLength:
      return "bad length";
    case kRejectAddress:
      return "wrong device address";
    case kRejectOrder:
      return "out of order";
    case kRejectToken:
      return "wrong token";
    case kRejectTotal:
      return "wrong total";
    case kRejectTrailer:
      return "trailer mismatch";
    case kRejectRange:
      return "outside the sector";
    case kRejectCommand:
      return "unknown command";
    case kRejectStorage:
      return "storage failed";
    case kRejectInjected:
      return "injected reject";
    default:
      return "unknown";
  }
}

// Does no bounds check: at and at + 1 must lie within the span, which callers ensure by testing
// the length first.
std::uint16_t ReadBe16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

std::uint32_t ReadBe24(std::span<const std::uint8_t> b, std::size_t at) {
  return (static_cast<std::uint32_t>(b[at]) << 16) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         b[at + 2];
}

void AppendBe16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void AppendBe24(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void AppendBe32(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  AppendBe24(out, v & 0xFFFFFFu);
}

void AppendBe64(Bytes& out, std::uint64_t v) {
  AppendBe32(out, static_cast<std::uint32_t>(v >> 32));
  AppendBe32(out, static_cast<std::uint32_t>(v));
}

std::uint32_t Checksum24(std::span<const std::uint8_t> bytes) {
  std::uint32_t sum = 0;
  for (std::uint8_t b : bytes) sum += b;
  return sum & 0xFFFFFFu;
}

Bytes EncodePackage(std::uint8_t command, std::span<const std::uint8_t> payload,
                    std::uint8_t address) {
  Bytes out;
  out.reserve(payload.size() + kFrameOverhead);
  out.push_back(kStartByte);
  out.push_back(address);
  out.push_back(command);
  AppendBe16(out, static_cast<std::uint16_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  // The sum is taken before it is appended and covers everything from the start byte to the end of
  // the payload. An acknowledgement with its 2 payload bytes thus sums 7 bytes and ends up 10
  // long.
  AppendBe24(out, Checksum24(out));
  return out;
}

Bytes EncodeAck(std::uint16_t block) {
  Bytes payload;
  AppendBe16(payload, block);
  return EncodePackage(kCmdAck, payload);
}

Bytes EncodeReject(std::uint8_t reason) {
  const std::uint8_t payload[1] = {reason};
  return EncodePackage(kCmdReject, payload);
}

Bytes EncodeReadData(std::uint32_t address, std::span<const std::uint8_t> data) {
  Bytes payload;
  payload.reserve(5 + data.size());
  AppendBe24(payload, address);
  AppendBe16(payload, static_cast<std::uint16_t>(data.size()));
  payload.insert(payload.end(), data.begin(), data.end());
  return EncodePackage(kCmdRead, payload);
}

void PackageReader::Feed(std::span<const std::uint8_t> bytes) {
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::optional<HostPackage> PackageReader::Next() {
  for (;;) {
    auto start = std::find(buffer_.begin(), buffer_.end(), kStartByte);
    skipped_ += static_cast<std::size_t>(start - buffer_.begin());
    buffer_.erase(buffer_.begin(), start);
    if (buffer_.size() < kHeaderSize) return std::nullopt;

    const std::size_t n = ReadBe16(buffer_, 3);
    // Refusing an oversized length at once keeps a stray start byte from making the reader wait
    // for up to 65535 bytes that may never come.
    if (n > kMaxHostPayload) {
      // Not a host package header: a stray start byte.
      ++skipped_;
      buffer_.erase(buffer_.begin());
      continue;
    }
    const std::size_t total = n + kFrameOverhead;
    // The package is incomplete; its bytes stay buffered and are examined again after the next
    // Feed.
    if (buffer_.size() < total) return std::nullopt;

    const std::uint32_t stored = ReadBe24(buffer_, kHeaderSize + n);
    const std::uint32_t computed = Checksum24(std::span(buffer_).first(kHeaderSize + n));
    // Only the start byte is dropped, not the whole stretch, because a real package may begin
    // inside what was misread as this one.
    if (stored != computed) {
      ++badFrames_;
      ++skipped_;
      buffer_.erase(buffer_.begin());
      continue;
    }
    HostPackage pkg;
    pkg.address = buffer_[1];
    pkg.command = buffer_[2];
    pkg.payload.assign(buffer_.begin() + kHeaderSize, buffer_.begin() + kHeaderSize + n);
    buffer_.erase(buffer_.begin(), buffer_.begin() + total);
    return pkg;
  }
}

std::string HexDump(std::span<const std::uint8_t> bytes, std::size_t maxBytes) {
  std::string out;
  // The limit counts bytes, not characters; input beyond it is replaced by the dots below.
  const std::size_t shown = std::min(bytes.size(), maxBytes);
  out.reserve(shown * 3 + 8);
  char buf[4];
  for (std::size_t i = 0; i < shown; ++i) {
    std::snprintf(buf, sizeof buf, "%02X", bytes[i]);
    if (i) out += ' ';
    out += buf;
  }
  if (shown < bytes.size()) out += " ...";
  return out;
}

}  // namespace wuxsim
