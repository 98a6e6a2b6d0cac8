// The simulated tracker: pure logic, no I/O. It is fed the bytes a host sent and returns
// the bytes to send back, with the pauses to keep between them; the program around it
// does the reading, writing and waiting.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "wuxsim/faults.hpp"
#include "wuxsim/frame.hpp"
#include "wuxsim/sector.hpp"

namespace wuxsim {

// What the device tells about itself when a host opens the port.
struct Identity {
  std::array<std::uint32_t, 3> words{0x00010005u, 0x4B3A2918u, 0x000007E8u};
  std::string nameA = "WUX";    // at most 12 bytes
  std::string nameB = "TRK-5";  // at most 12 bytes
  std::array<std::uint8_t, 4> version{5, 2, 0, 17};
  std::uint64_t imei = 356938035643809ull;
  // 48 for a well-formed identification; 47 or 49 produce the malformed ones (one byte
  // cut off the end, or one zero byte added).
  std::size_t payloadSize = 48;
};

// Identification package: command 4, three identity words, name A and name B (12 bytes
// each, zero-padded), four version bytes, the IMEI as a 64-bit big-endian number.
Bytes EncodeIdentification(const Identity& identity);

// Bytes to write after a pause of delayMs (counted from the previous chunk, or from the
// moment the output was produced for the first chunk).
struct Chunk {
  std::uint32_t delayMs = 0;
  Bytes bytes;
};

struct Output {
  std::vector<Chunk> chunks;
  bool hangUp = false;  // close the line once every chunk has gone out
  // All chunk bytes back to back (what the host receives when timing does not matter).
  Bytes Joined() const;
};

// A firmware image as received, with the trailer bytes the host sent for it.
struct FirmwareRecord {
  Bytes image;
  Trailer trailer{};
  std::uint16_t token = 0;
  std::uint16_t totalBlocks = 0;
};

struct Counters {
  std::uint64_t packagesReceived = 0;  // well-formed packages addressed to the device
  std::uint64_t foreignPackages = 0;   // well-formed packages not addressed to the device
  std::uint64_t ignoredWhileSilent = 0;
  std::uint64_t identifications = 0;
  std::uint64_t readAnswers = 0;
  std::uint64_t acks = 0;
  std::uint64_t repeatedAcks = 0;  // a block acknowledged again
  std::uint64_t rejects = 0;       // includes injected ones
  std::uint64_t droppedAnswers = 0;
  std::uint64_t corruptedAnswers = 0;
  std::uint64_t wrongSenderAnswers = 0;
  std::uint64_t garbageBursts = 0;
  std::uint64_t duplicatedAcks = 0;
  std::uint64_t injectedRejects = 0;
  std::uint64_t hangUps = 0;
};

class Device {
 public:
  explicit Device(Identity identity = {}, FaultConfig faults = {});

  const Identity& identity() const { return identity_; }
  const FaultConfig& faults() const { return faults_; }
  std::uint32_t settingsBase() const { return base_; }

  const Sector& sector() const { return sector_; }
  void SetSector(const Sector& sector) { sector_ = sector; }

  // When set, a firmware upload whose trailer differs is refused at its closing block.
  void SetExpectedFirmwareTrailer(std::optional<Trailer> trailer) { expectedFwTrailer_ = trailer; }

  // Called with the new sector before it is committed and acknowledged; returning false
  // (storage failed) refuses the closing block and leaves the sector as it was.
  void OnCommit(std::function<bool(const Sector&)> hook) { onCommit_ = std::move(hook); }
  // Called with a completed firmware image before its closing block is acknowledged.
  void OnFirmware(std::function<bool(const FirmwareRecord&)> hook) {
    onFirmware_ = std::move(hook);
  }
  // Receives one line per package and decision (for --verbose).
  void SetLogger(std::function<void(const std::string&)> log) { log_ = std::move(log); }

  // A host has opened the port: a fresh connection. Returns the identification, after the
  // announce delay.
  Output Connect();
  // The host has closed the port (or the line was hung up).
  void Disconnect();
  bool connected() const { return connected_; }

  // Bytes from the host, in whatever pieces they arrived. Returns the answers to every
  // package completed by them.
  Output Receive(std::span<const std::uint8_t> bytes);

  bool committed() const { return commitCount_ > 0; }
  std::size_t commitCount() const { return commitCount_; }
  const std::optional<FirmwareRecord>& firmware() const { return firmware_; }
  std::size_t firmwareCount() const { return firmwareCount_; }
  // Bytes of the line that were no part of any package (noise, another program's traffic).
  std::size_t skippedBytes() const { return reader_.skippedBytes(); }
  const Counters& counters() const { return counters_; }

 private:
  struct Answer {
    Bytes bytes;
    bool isAck = false;
    std::string note;  // what was received and decided, for the log
  };
  struct SettingsUpload {
    bool active = false;
    std::uint16_t token = 0;
    std::uint16_t total = 0;
    std::uint16_t lastAcked = 0;
    std::size_t received = 0;
    Sector data{};
  };
  struct FirmwareUpload {
    bool active = false;
    std::uint16_t token = 0;
    std::uint16_t total = 0;
    std::uint16_t lastAcked = 0;
    Bytes image;
  };

  Answer Handle(const HostPackage& pkg);
  Answer HandleRead(std::span<const std::uint8_t> p);
  Answer HandleSettingsBlock(std::span<const std::uint8_t> p);
  Answer HandleFirmwareBlock(std::span<const std::uint8_t> p);
  Answer Ack(std::string note, std::uint16_t block, bool repeat = false);
  Answer Reject(std::string note, std::uint8_t reason);
  // Shapes bytes into chunks: split size, gaps, and the given delay before the first.
  void AppendChunks(Output& out, Bytes bytes, std::uint32_t firstDelayMs) const;
  void Log(const std::string& line) const;

  Identity identity_;
  FaultConfig faults_;
  std::uint32_t base_;
  Sector sector_;
  std::optional<Trailer> expectedFwTrailer_;
  std::function<bool(const Sector&)> onCommit_;
  std::function<bool(const FirmwareRecord&)> onFirmware_;
  std::function<void(const std::string&)> log_;

  PackageReader reader_;
  bool connected_ = false;
  bool hungUp_ = false;
  std::uint64_t packagesThisConnection_ = 0;
  std::uint64_t faultIndex_ = 0;  // every package ever received, for the fault generator
  SettingsUpload settings_;
  FirmwareUpload fw_;
  std::size_t commitCount_ = 0;
  std::optional<FirmwareRecord> firmware_;
  std::size_t firmwareCount_ = 0;
  Counters counters_;
};

}  // namespace wuxsim
