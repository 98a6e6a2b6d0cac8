// Device-side package codec of the simulator.
//
// Written from the device's point of view: it builds the packages a tracker sends
// (address byte 0x12: to host node 1, from device node 2) and reassembles the packages a
// host sends (address byte 0x21) from a byte stream that may arrive in pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace wuxsim {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kStartByte = 0xBC;
inline constexpr std::uint8_t kFromHost = 0x21;    // receiver node 2 (device), sender node 1 (host)
inline constexpr std::uint8_t kFromDevice = 0x12;  // receiver node 1 (host), sender node 2 (device)
inline constexpr std::size_t kHeaderSize = 5;
inline constexpr std::size_t kChecksumSize = 3;
inline constexpr std::size_t kFrameOverhead = kHeaderSize + kChecksumSize;
// The largest payload a receiver on the host side accepts (N + 5 <= 1024).
inline constexpr std::size_t kMaxDevicePayload = 1019;

// Command codes.
enum Command : std::uint8_t {
  kCmdFirmwareBlock = 1,   // host -> device
  kCmdAck = 2,             // device -> host
  kCmdReject = 3,          // device -> host
  kCmdIdentification = 4,  // device -> host
  kCmdSettingsBlock = 6,   // host -> device
  kCmdRead = 7,            // host -> device (request), device -> host (data)
};

// Reason byte carried in the payload of our rejects. The host does not read it; it makes
// the simulator's own logs and tests say why a package was refused.
enum RejectReason : std::uint8_t {
  kRejectLength = 1,
  kRejectAddress = 2,
  kRejectOrder = 3,
  kRejectToken = 4,
  kRejectTotal = 5,
  kRejectTrailer = 6,
  kRejectRange = 7,
  kRejectCommand = 8,
  kRejectStorage = 9,
  kRejectInjected = 10,  // fault injection: refused on purpose
};
const char* RejectReasonName(std::uint8_t reason);

// Big-endian field helpers. Callers guarantee the span holds the bytes read.
std::uint16_t ReadBe16(std::span<const std::uint8_t> b, std::size_t at);
std::uint32_t ReadBe24(std::span<const std::uint8_t> b, std::size_t at);
void AppendBe16(Bytes& out, std::uint16_t v);
void AppendBe24(Bytes& out, std::uint32_t v);
void AppendBe32(Bytes& out, std::uint32_t v);
void AppendBe64(Bytes& out, std::uint64_t v);

// Sum of the bytes, each unsigned, modulo 2^24.
std::uint32_t Checksum24(std::span<const std::uint8_t> bytes);

// A whole package: start byte, address, command, big-endian N, payload, 24-bit checksum.
Bytes EncodePackage(std::uint8_t command, std::span<const std::uint8_t> payload,
                    std::uint8_t address = kFromDevice);

// Block acknowledgement: command 2 with the 16-bit block number.
Bytes EncodeAck(std::uint16_t block);
// Reject: command 3 with one reason byte.
Bytes EncodeReject(std::uint8_t reason);
// Read data: command 7 with the 24-bit address, the 16-bit count and the data.
Bytes EncodeReadData(std::uint32_t address, std::span<const std::uint8_t> data);

// One package as the device received it from the host.
struct HostPackage {
  std::uint8_t address = 0;
  std::uint8_t command = 0;
  Bytes payload;
};

// Reassembles host packages from a byte stream. Bytes before a start byte are skipped; a
// start byte whose header announces an impossible length, or whose package fails the
// checksum, is treated as noise: only that byte is dropped and the search resumes right
// after it, so a real package hidden behind garbage is still found.
class PackageReader {
 public:
  // No host package is longer than 62 bytes (N = 54); a little margin lets an oversized
  // but well-formed package be framed and refused rather than swallowed.
  static constexpr std::size_t kMaxHostPayload = 64;

  void Feed(std::span<const std::uint8_t> bytes);
  // The next complete package with a correct checksum, if one has arrived.
  std::optional<HostPackage> Next();
  // Forget everything buffered (a new connection).
  void Clear() { buffer_.clear(); }

  std::size_t pending() const { return buffer_.size(); }
  std::size_t skippedBytes() const { return skipped_; }
  std::size_t badFrames() const { return badFrames_; }

 private:
  Bytes buffer_;
  std::size_t skipped_ = 0;
  std::size_t badFrames_ = 0;
};

// "BC 21 07 ..." for logs; at most maxBytes bytes, then " ...".
std::string HexDump(std::span<const std::uint8_t> bytes, std::size_t maxBytes = 24);

}  // namespace wuxsim
