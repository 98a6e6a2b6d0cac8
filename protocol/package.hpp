// The package format shared by both directions of the line:
//   0xBC, address byte, command, length N (2 bytes), N payload bytes, checksum (3 bytes),
// every number big-endian, the checksum being the sum of all bytes before it modulo 2^24.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace wux {

inline constexpr std::uint8_t kStartByte = 0xBC;
inline constexpr std::uint8_t kHostAddress = 0x21;  // to node 2 (device), from node 1 (host)
inline constexpr std::size_t kHeaderSize = 5;
inline constexpr std::size_t kChecksumSize = 3;
inline constexpr std::size_t kMinPackage = kHeaderSize + kChecksumSize;
inline constexpr std::size_t kMaxReceivedN = 1019;  // N + 5 <= 1024
inline constexpr std::size_t kBuildBuffer = 70;     // every host package is built in this

namespace cmd {
inline constexpr std::uint8_t kFirmwareBlock = 1;
inline constexpr std::uint8_t kAck = 2;
inline constexpr std::uint8_t kReject = 3;
inline constexpr std::uint8_t kIdentification = 4;
inline constexpr std::uint8_t kSettingsBlock = 6;
inline constexpr std::uint8_t kRead = 7;
}  // namespace cmd

// A host package under construction in its zero-filled 70-byte buffer.
class PackageBuilder {
 public:
  explicit PackageBuilder(std::uint8_t command);
  void Put8(std::uint8_t v);
  void Put16(std::uint32_t v);  // low 16 bits, big-endian
  void Put24(std::uint32_t v);  // low 24 bits, big-endian
  // Appends bytes; never beyond the room left for the checksum.
  void PutBytes(std::span<const std::uint8_t> bytes);
  std::size_t PayloadSize() const { return size_ - kHeaderSize; }
  // FinishPackage: writes N and the checksum; returns the whole package (N + 8 bytes).
  std::span<const std::uint8_t> Finish();

 private:
  std::uint8_t buf_[kBuildBuffer] = {};
  std::size_t size_ = kHeaderSize;
};

// Writes N into bytes 3-4 and the 24-bit sum of bytes 0..4+N after them. `buf` holds the header
// and N payload bytes and has room for three more. Returns the package length, N + 8.
std::size_t FinishPackage(std::span<std::uint8_t> buf, std::size_t n);

enum class CheckOutcome { Short, NoStart, TooLong, BadChecksum, WrongSender, Valid };

struct CheckedPackage {
  CheckOutcome outcome = CheckOutcome::Short;
  std::uint8_t command = 0;
  std::size_t n = 0;
  std::span<const std::uint8_t> payload;  // N bytes, inside the delivery
  std::span<const std::uint8_t> bytes;    // the whole delivery (at least 8 bytes when valid)
};

// Validates one delivery as one package; bytes after the first package are not looked at.
CheckedPackage CheckPackage(std::span<const std::uint8_t> delivery);

inline std::uint32_t Be16(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 8) | p[1];
}
inline std::uint32_t Be24(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
}
inline std::uint32_t Be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

}  // namespace wux
