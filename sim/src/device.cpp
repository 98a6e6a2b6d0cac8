/*
 * Plays the device's side of the conversation: received bytes are gathered into packages, each is
 * checked and answered, and the answers come back as chunks with delays for the caller to send.
 * Configured faults are applied around the command handlers, except for the byte flipped at
 * commit. Blocks of an upload gather in settings_ or fw_ and replace sector_ or firmware_ only
 * once the closing block is accepted. Connect starts a session and clears those staging areas;
 * after a hang-up, Receive answers nothing until the next Connect.
 */
#include "wuxsim/device.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace wuxsim {

namespace {

// The trace shows a package's header and addressing fields only: settings blocks and read data
// carry the sector, Wi-Fi passwords included, which never go to a log in the clear.
std::string TraceDump(std::span<const std::uint8_t> bytes) {
  const std::uint8_t command = bytes.size() > 2 ? bytes[2] : 0;
  // Five header bytes plus token 2, block 2, total 2 and address 3 make 14, so the dump stops just
  // before the sector data; for a read, 5 + 3 + 2 make 10.
  if (command == 6) return HexDump(bytes, 14);  // header, token, block, total, device address
  if (command == 7) return HexDump(bytes, 10);  // header, device address, count
  return HexDump(bytes);
}

std::string Format(const char* fmt, auto... args) {
  char buf[256];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

void AppendName(Bytes& out, const std::string& name) {
  for (std::size_t i = 0; i < 12; ++i) {
    out.push_back(i < name.size() ? static_cast<std::uint8_t>(name[i]) : 0);
  }
}

}  // namespace

Bytes EncodeIdentification(const Identity& identity) {
  Bytes payload;
  payload.reserve(48);
  for (std::uint32_t w : identity.words) AppendBe32(payload, w);
  AppendName(payload, identity.nameA);
  AppendName(payload, identity.nameB);
  payload.insert(payload.end(), identity.version.begin(), identity.version.end());
  AppendBe64(payload, identity.imei);
  payload.resize(std::min(identity.payloadSize, kMaxDevicePayload), 0);
  return EncodePackage(kCmdIdentification, payload);
}

Bytes Output::Joined() const {
  Bytes all;
  for (const Chunk& c : chunks) all.insert(all.end(), c.bytes.begin(), c.bytes.end());
  return all;
}

// base_ is worked out from identity_ because the parameter has been moved from by then, so
// identity_ has to be declared before base_ in the class.
Device::Device(Identity identity, FaultConfig faults)
    : identity_(std::move(identity)),
      faults_(faults),
      base_(SettingsBaseFor(identity_.version[0])),
      sector_(DefaultSector()) {}

void Device::Log(const std::string& line) const {
  if (log_) log_(line);
}

// With splitBytes 4 a 10-byte answer leaves as chunks of 4, 4 and 2 bytes; the first waits
// firstDelayMs and the others splitGapMs. Zero turns splitting off.
void Device::AppendChunks(Output& out, Bytes bytes, std::uint32_t firstDelayMs) const {
  if (faults_.splitBytes == 0 || bytes.size() <= faults_.splitBytes) {
    out.chunks.push_back(Chunk{firstDelayMs, std::move(bytes)});
    return;
  }
  for (std::size_t at = 0; at < bytes.size(); at += faults_.splitBytes) {
    const std::size_t end = std::min(bytes.size(), at + faults_.splitBytes);
    out.chunks.push_back(Chunk{at == 0 ? firstDelayMs : faults_.splitGapMs,
                               Bytes(bytes.begin() + at, bytes.begin() + end)});
  }
}

// Forgets what belonged to the previous connection, so an upload cannot continue across a
// reconnect. The stored sector, the firmware, the counters and faultIndex_ stay, so packages sent
// after a reconnect get fresh fault decisions instead of replaying the first ones.
Output Device::Connect() {
  connected_ = true;
  hungUp_ = false;
  reader_.Clear();
  packagesThisConnection_ = 0;
  settings_ = SettingsUpload{};
  fw_ = FirmwareUpload{};

  Output out;
  Bytes ident = EncodeIdentification(identity_);
  Log(Format("announcing: identification v%u.%u.%u.%u, %zu-byte payload", identity_.version[0],
             identity_.version[1], identity_.version[2], identity_.version[3],
             identity_.payloadSize));
  Log("tx " + HexDump(ident, 64));
  AppendChunks(out, std::move(ident), faults_.announceDelayMs);
  ++counters_.identifications;
  if (faults_.hangupAfter == 0) {
    out.hangUp = true;
    hungUp_ = true;
    ++counters_.hangUps;
    Log("fault: hang up after the identification");
  }
  return out;
}

void Device::Disconnect() {
  connected_ = false;
  reader_.Clear();
}

Output Device::Receive(std::span<const std::uint8_t> bytes) {
  Output out;
  if (hungUp_) return out;
  reader_.Feed(bytes);
  while (auto pkg = reader_.Next()) {
    const std::string rx =
        "rx " + TraceDump(EncodePackage(pkg->command, pkg->payload, pkg->address));
    // Only the high half of the address byte selects the node, so 0x20 to 0x2F all pass. Skipped
    // packages count neither towards silentAfter and hangupAfter nor in faultIndex_.
    if ((pkg->address >> 4) != 2) {
      ++counters_.foreignPackages;
      Log(rx + " | not addressed to the device, ignored");
      continue;
    }
    ++counters_.packagesReceived;
    ++packagesThisConnection_;
    const std::uint64_t index = faultIndex_++;
    // With silentAfter 3, packages 1 to 3 are answered and the fourth is the first ignored; a
    // negative value turns this off. Leaving the round here also bypasses the hang-up test at its
    // end.
    if (faults_.silentAfter >= 0 &&
        packagesThisConnection_ > static_cast<std::uint64_t>(faults_.silentAfter)) {
      ++counters_.ignoredWhileSilent;
      Log(rx + " | silent, no answer");
      continue;
    }

    // Every draw is taken whether or not its fault is enabled, so that one seed gives the
    // same decisions for a package whatever the other settings are.
    Rng rng(MixSeed(faults_.seed, index));
    const bool injectReject = rng.Chance(faults_.reject);
    Answer answer;
    // An injected refusal takes the place of the handler, so upload progress stays as it was and
    // the host can send the same block again.
    if (injectReject) {
      ++counters_.injectedRejects;
      answer = Reject("package refused on purpose", kRejectInjected);
    } else {
      answer = Handle(*pkg);
    }
    // The order of these draws is part of what a seed means: adding one in the middle shifts the
    // ones after it. Answers are never empty, so Below always consumes its draw here.
    const bool drop = rng.Chance(faults_.drop);
    const bool corrupt = rng.Chance(faults_.corrupt);
    const std::uint32_t corruptPos = rng.Below(static_cast<std::uint32_t>(answer.bytes.size()));
    const std::uint8_t corruptXor = static_cast<std::uint8_t>(1 + rng.Below(255));
    const bool wrongSender = rng.Chance(faults_.wrongSender);
    const bool garbage = rng.Chance(faults_.garbage);
    const bool garbageInstead = rng.Chance(0.5);
    const std::uint32_t garbageLen = 1 + rng.Below(8);
    std::uint64_t garbageBits = rng.Next();
    const bool dup = rng.Chance(faults_.dupAck);

    Log(rx + " | " + answer.note);
    // The handler has already run, so the upload has moved on although the host hears nothing; a
    // block after the first that is sent again is then acknowledged as a repeat.
    if (drop) {
      ++counters_.droppedAnswers;
      Log("fault: answer dropped");
    } else {
      Bytes bytes = std::move(answer.bytes);
      if (wrongSender) {
        // A well-formed package from another node: the checksum is made anew over the new
        // address byte, so only the sender check can tell it apart.
        bytes[1] = 0x11;
        const std::size_t body = bytes.size() - kChecksumSize;
        const std::uint32_t sum = Checksum24(std::span<const std::uint8_t>(bytes.data(), body));
        bytes[body] = static_cast<std::uint8_t>(sum >> 16);
        bytes[body + 1] = static_cast<std::uint8_t>(sum >> 8);
        bytes[body + 2] = static_cast<std::uint8_t>(sum);
        ++counters_.wrongSenderAnswers;
        Log("fault: answer sent with address byte 0x11");
      }
      // Comes after the re-addressing, whose fresh checksum would otherwise cover the damaged
      // byte.
      if (corrupt) {
        bytes[corruptPos] ^= corruptXor;
        ++counters_.corruptedAnswers;
        Log(Format("fault: answer byte %u corrupted", corruptPos));
      }
      if (garbage) {
        Bytes noise;
        for (std::uint32_t i = 0; i < garbageLen; ++i, garbageBits >>= 8) {
          noise.push_back(static_cast<std::uint8_t>(garbageBits));
        }
        if (noise[0] == kStartByte) noise[0] ^= 0x01;
        ++counters_.garbageBursts;
        if (garbageInstead) {
          Log(Format("fault: %u garbage bytes instead of the answer", garbageLen));
          bytes = std::move(noise);
        } else {
          Log(Format("fault: %u garbage bytes before the answer", garbageLen));
          bytes.insert(bytes.begin(), noise.begin(), noise.end());
        }
      }
      Log("tx " + TraceDump(bytes));
      const Bytes copy = (dup && answer.isAck) ? bytes : Bytes{};
      AppendChunks(out, std::move(bytes), faults_.latencyMs);
      if (!copy.empty()) {
        ++counters_.duplicatedAcks;
        Log("fault: acknowledgement sent twice");
        AppendChunks(out, copy, faults_.splitBytes ? faults_.splitGapMs : 5);
      }
    }

    // The answer to this package, unless dropped, is already queued and still goes out; packages
    // buffered behind it are discarded. With hangupAfter 1 the first package is answered and then
    // the line closes.
    if (faults_.hangupAfter >= 0 &&
        packagesThisConnection_ >= static_cast<std::uint64_t>(faults_.hangupAfter)) {
      out.hangUp = true;
      hungUp_ = true;
      ++counters_.hangUps;
      reader_.Clear();
      Log(Format("fault: hang up after %llu packages",
                 static_cast<unsigned long long>(packagesThisConnection_)));
      break;
    }
  }
  return out;
}

Device::Answer Device::Ack(std::string note, std::uint16_t block, bool repeat) {
  ++counters_.acks;
  if (repeat) ++counters_.repeatedAcks;
  Answer a;
  a.bytes = EncodeAck(block);
  a.isAck = true;
  a.note = std::move(note) + Format(" -> %s %u", repeat ? "ack again" : "ack", block);
  return a;
}

Device::Answer Device::Reject(std::string note, std::uint8_t reason) {
  ++counters_.rejects;
  Answer a;
  a.bytes = EncodeReject(reason);
  a.note = std::move(note) + " -> reject (" + RejectReasonName(reason) + ")";
  return a;
}

Device::Answer Device::Handle(const HostPackage& pkg) {
  switch (pkg.command) {
    case kCmdRead:
      return HandleRead(pkg.payload);
    case kCmdSettingsBlock:
      return HandleSettingsBlock(pkg.payload);
    case kCmdFirmwareBlock:
      return HandleFirmwareBlock(pkg.payload);
    default:
      return Reject(Format("command %u", pkg.command), kRejectCommand);
  }
}

Device::Answer Device::HandleRead(std::span<const std::uint8_t> p) {
  if (p.size() != 5) return Reject(Format("read request, N=%zu", p.size()), kRejectLength);
  const std::uint32_t address = ReadBe24(p, 0);
  const std::uint32_t count = ReadBe16(p, 3);
  const std::string note = Format("read 0x%06X count %u", address, count);
  // Testing address against base_ first keeps the unsigned subtraction from wrapping. With base
  // 0x81000, address 0x81FFF and count 1 give 4095 + 1 = 4096 and pass, while count 2 is refused.
  if (count == 0 || address < base_ || address - base_ >= kSectorSize ||
      address - base_ + count > kSectorSize) {
    return Reject(note, kRejectRange);
  }
  if (count + 5 > kMaxDevicePayload) return Reject(note, kRejectLength);
  ++counters_.readAnswers;
  Answer a;
  a.bytes = EncodeReadData(address, std::span(sector_).subspan(address - base_, count));
  a.note = note + " -> read data";
  return a;
}

// Takes the blocks strictly in order, with the last accepted one allowed again and block 1 allowed
// at any time. No refusal alters settings_, so the host can go on with the block that was due.
Device::Answer Device::HandleSettingsBlock(std::span<const std::uint8_t> p) {
  if (p.size() < 9) return Reject(Format("settings block, N=%zu", p.size()), kRejectLength);
  const std::uint16_t token = ReadBe16(p, 0);
  const std::uint16_t block = ReadBe16(p, 2);
  const std::uint16_t total = ReadBe16(p, 4);
  const std::uint32_t address = ReadBe24(p, 6);
  const std::span<const std::uint8_t> data = p.subspan(9);
  const std::string note = Format("settings block %u/%u token 0x%04X address 0x%06X, %zu bytes",
                                  block, total, token, address, data.size());
  if (address != base_) return Reject(note, kRejectAddress);
  if (block == 0 || block > total) return Reject(note, kRejectOrder);
  // Only one total carries exactly 4096 bytes in 45-byte blocks.
  if (total != kSettingsTotalBlocks) return Reject(note, kRejectTotal);

  if (block != 1) {
    if (!settings_.active) return Reject(note, kRejectOrder);
    if (token != settings_.token) return Reject(note, kRejectToken);
    // A repeat means the host may have missed the answer. Its data are not stored or compared
    // again, and a repeated closing block is acknowledged without a second commit.
    if (block == settings_.lastAcked) return Ack(note, block, true);
    if (block != settings_.lastAcked + 1) return Reject(note, kRejectOrder);
  }

  const bool closing = block == total;
  const std::size_t offset = static_cast<std::size_t>(block - 1) * kSettingsBlockData;
  // Block 92 starts at 91 * 45 = 4095 and so carries a single byte; block 93 carries the trailer.
  // The closing case must be chosen first, since its offset of 4140 would make the subtraction
  // wrap.
  const std::size_t expected = closing ? 5 : std::min(kSettingsBlockData, kSectorSize - offset);
  if (data.size() != expected) return Reject(note, kRejectLength);

  if (block == 1) {
    // A new upload, or block 1 once more: start over with this token.
    settings_ = SettingsUpload{};
    settings_.active = true;
    settings_.token = token;
    settings_.total = total;
  }
  if (!closing) {
    std::copy(data.begin(), data.end(), settings_.data.begin() + offset);
    settings_.received = offset + expected;
    settings_.lastAcked = block;
    return Ack(note, block);
  }

  // The closing block carries the trailer of the 4096 bytes received.
  if (settings_.received != kSectorSize) return Reject(note, kRejectOrder);
  const Trailer computed = XorSumTrailer(settings_.data);
  if (!std::equal(data.begin(), data.end(), computed.begin())) {
    return Reject(note + ", trailer " + HexDump(data) + " but the data give " + HexDump(computed),
                  kRejectTrailer);
  }
  Sector kept = settings_.data;
  std::string keptNote = ", sector committed";
  // The flip comes after the trailer check, so the upload is acknowledged as good and the host can
  // notice only by reading the sector back.
  if (faults_.commitFlip >= 0 && static_cast<std::size_t>(faults_.commitFlip) < kSectorSize) {
    kept[static_cast<std::size_t>(faults_.commitFlip)] ^= 0xFF;
    keptNote +=
        Format(" with byte %lld inverted (fault)", static_cast<long long>(faults_.commitFlip));
  }
  // Asked before anything is replaced: if the callback fails, sector_ and lastAcked keep their
  // values and the closing block may be sent again for another try.
  if (onCommit_ && !onCommit_(kept)) return Reject(note, kRejectStorage);
  sector_ = kept;
  ++commitCount_;
  settings_.lastAcked = block;
  return Ack(note + keptNote, block);
}

// Follows the same order and repeat rules as the settings handler, but carries no address and
// takes its total from block 1, which the later blocks must match.
Device::Answer Device::HandleFirmwareBlock(std::span<const std::uint8_t> p) {
  if (p.size() < 6) return Reject(Format("firmware block, N=%zu", p.size()), kRejectLength);
  const std::uint16_t token = ReadBe16(p, 0);
  const std::uint16_t block = ReadBe16(p, 2);
  const std::uint16_t total = ReadBe16(p, 4);
  const std::span<const std::uint8_t> data = p.subspan(6);
  const std::string note =
      Format("firmware block %u/%u token 0x%04X, %zu bytes", block, total, token, data.size());
  if (block == 0 || block > total) return Reject(note, kRejectOrder);

  if (block != 1) {
    if (!fw_.active) return Reject(note, kRejectOrder);
    if (token != fw_.token) return Reject(note, kRejectToken);
    if (total != fw_.total) return Reject(note, kRejectTotal);
    if (block == fw_.lastAcked) return Ack(note, block, true);
    if (block != fw_.lastAcked + 1) return Reject(note, kRejectOrder);
  }

  const bool closing = block == total;
  // A 100-byte image has total 4: blocks of 48, 48 and 4 bytes, then the 5-byte trailer. Only the
  // last data block may be short, and it may not be empty.
  const bool lastData = block + 1 == total;
  const bool lengthOk = closing    ? data.size() == 5
                        : lastData ? !data.empty() && data.size() <= kFirmwareBlockData
                                   : data.size() == kFirmwareBlockData;
  if (!lengthOk) return Reject(note, kRejectLength);

  if (block == 1) {
    fw_ = FirmwareUpload{};
    fw_.active = true;
    fw_.token = token;
    fw_.total = total;
  }
  if (!closing) {
    fw_.image.insert(fw_.image.end(), data.begin(), data.end());
    fw_.lastAcked = block;
    return Ack(note, block);
  }

  // The closing block: its five bytes are the image's stored trailer, taken as sent.
  FirmwareRecord record;
  // Copied, not moved: when the trailer or the callback refuses the image, fw_ still holds it and
  // the closing block can be sent again.
  record.image = fw_.image;
  std::copy(data.begin(), data.end(), record.trailer.begin());
  record.token = fw_.token;
  record.totalBlocks = fw_.total;
  if (expectedFwTrailer_ && *expectedFwTrailer_ != record.trailer) {
    return Reject(
        note + ", trailer " + HexDump(record.trailer) + " expected " + HexDump(*expectedFwTrailer_),
        kRejectTrailer);
  }
  if (onFirmware_ && !onFirmware_(record)) return Reject(note, kRejectStorage);
  firmware_ = std::move(record);
  ++firmwareCount_;
  fw_.lastAcked = block;
  return Ack(note + Format(", image of %zu bytes recorded", firmware_->image.size()), block);
}

}  // namespace wuxsim
