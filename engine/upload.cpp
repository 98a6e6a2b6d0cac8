// Block upload: settings and firmware go to the device in numbered blocks, each acknowledged
// before the next, closed by one block that carries the data's 5-byte trailer.
#include <cstdio>
#include <string>

#include "engine/engine.hpp"
#include "protocol/blocks.hpp"
#include "protocol/package.hpp"

namespace wux {

namespace {

const char* Named(TransferKind kind) {
  switch (kind) {
    case TransferKind::Settings:
      return "a settings upload";
    case TransferKind::Firmware:
      return "a firmware upload";
    case TransferKind::ReadBack:
      return "a settings read-back";
    case TransferKind::None:
      break;
  }
  return "a transfer";
}

}  // namespace

bool Engine::MayStart(TransferKind kind) {
  if (running_ == TransferKind::None || running_ == kind) return true;
  // Starting it would take the one transfer record away from the running transfer and leave
  // the device with half of it: the running one goes on, and the operator is told why not.
  std::string what = Named(kind);
  what[2] = static_cast<char>(what[2] - 'a' + 'A');  // "a settings upload" -> "Settings upload"
  const std::string reason = std::string(Named(running_)) + " is running";
  p_.Log(what.substr(2) + " not started: " + reason + ".");
  p_.Report({Outcome::StartRefused, kind, reason});
  return false;
}

void Engine::StartUpload(std::uint32_t blockSize) {
  TransferState& t = transfer_;
  const TransferKind kind =
      t.Mode == cmd::kFirmwareBlock ? TransferKind::Firmware : TransferKind::Settings;
  lastStarted_ = kind;
  running_ = kind;
  ++starts_;
  p_.SetClock(Clock::ReadBack, false);
  p_.Report({Outcome::Started, kind});

  t.TotalBlocks = UploadBlockCount(t.DataSize, blockSize);
  p_.SetProgressMax(t.TotalBlocks);
  t.AckedBlock = kNoBlock;
  t.CurrentBlock = 0;
  t.Token = TransferToken(0xFFFF);
  if (p_.PortConnected()) p_.Log("Starting update...");
  Timer1Timer();
}

void Engine::TxInit() {
  StartUpload(kFirmwareBlockSize);
}

void Engine::SendPackage() {
  const TransferState& t = transfer_;
  const std::uint32_t k = t.CurrentBlock;
  const std::uint32_t size =
      t.Mode == cmd::kSettingsBlock ? kSettingsBlockSize : kFirmwareBlockSize;

  PackageBuilder pkg(static_cast<std::uint8_t>(t.Mode));
  pkg.Put16(t.Token);
  pkg.Put16(k);
  pkg.Put16(t.TotalBlocks);
  if (t.Mode == cmd::kSettingsBlock) pkg.Put24(t.TargetAddress);
  if (k == t.TotalBlocks) {
    pkg.PutBytes(t.Trailer);
  } else if (t.Data != nullptr) {
    pkg.PutBytes(UploadBlockData({t.Data, t.DataSize}, k, size));
  }
  p_.PortWrite(pkg.Finish());
  p_.SetProgress(k);
  p_.Yield();
}

std::uint32_t Engine::TransferToken(std::uint32_t mask) {
  // The text is read through a zero-filled buffer: characters it lacks count as zero.
  const std::string text = p_.DateTimeText();
  auto at = [&text](std::size_t i) -> std::int32_t {
    return i < text.size() ? static_cast<std::int8_t>(text[i]) : 0;
  };
  std::uint32_t v = static_cast<std::uint32_t>(at(13));
  for (std::size_t i = 0; i <= 12; ++i) v *= static_cast<std::uint32_t>(at(i));  // wraps
  v = (v >> tokenShift_) & mask;
  tokenShift_ = tokenShift_ < 11 ? tokenShift_ + 1 : 5;
  if (v != 0) return v;
  return mask == 0 ? 0 : p_.Random() % mask;
}

void Engine::RequestDisconnect() {
  // A request while one is pending does not restart the timer.
  if (!p_.ClockOn(Clock::Deferred)) p_.SetClock(Clock::Deferred, true);
}

void Engine::HandleAck(std::span<const std::uint8_t> package) {
  TransferState& t = transfer_;
  // The block number sits in bytes 5 and 6 whatever N says (an 8-byte package has them in its
  // checksum). Acknowledgements belong to uploads: they never steer a read-back.
  if (lastStarted_ != TransferKind::Settings && lastStarted_ != TransferKind::Firmware) return;
  const std::uint32_t b = Be16(&package[5]);

  if (b < t.TotalBlocks) {
    t.AckedBlock = b;
    if (b == 1) {
      if (t.Mode == cmd::kFirmwareBlock) p_.Log("Updating firmware...");
      if (t.Mode == cmd::kSettingsBlock) p_.Log("Updating settings...");
    }
    t.AckFlag = 1;
    if (p_.ClockOn(Clock::Upload)) Timer1Timer();
    return;
  }
  // Only the closing block's acknowledgement completes, and only once that block went out.
  if (t.CurrentBlock != t.TotalBlocks) return;
  t.AckedBlock = b;
  p_.SetClock(Clock::Upload, false);
  Ended(lastStarted_);
  p_.SetProgress(0);
  const std::uint32_t start = starts_;
  p_.Yield();
  // A transfer started inside the yield has taken the record over: this completion is not its.
  if (starts_ != start) return;
  p_.Log("Update completed successfully!");
  if (t.Mode == cmd::kFirmwareBlock) {
    RequestDisconnect();
  } else {
    p_.SetUpdateEnabled(true);
  }
  p_.Report({Outcome::Completed,
             t.Mode == cmd::kFirmwareBlock ? TransferKind::Firmware : TransferKind::Settings});
}

void Engine::HandleReject() {
  // A reject confirms nothing: the tick it runs counts towards the resends and the give-up.
  if (p_.ClockOn(Clock::Upload)) Timer1Timer();
}

void Engine::B_FwTxClick() {
  const FirmwareImage* image = FindFirmware(firmware_, device_.Version[0]);
  if (image == nullptr) {
    p_.Log("No firmware for this device version!");
    p_.Report({Outcome::NoFirmware, TransferKind::Firmware});
    return;
  }
  if (!MayStart(TransferKind::Firmware)) return;
  if (p_.PortConnected()) {
    // The upload replaces the device's firmware and closes the port: one stray key must not do
    // that, so the operator confirms what goes to which device.
    const auto& v = device_.Version;
    char text[200];
    std::snprintf(text, sizeof text,
                  "Upload the firmware for version %u (%zu bytes) to the attached device, "
                  "version %u.%u.%u.%u?\n\nThe port closes when the device has taken it.",
                  image->major, image->size, v[0], v[1], v[2], v[3]);
    if (!p_.Confirm("Firmware upload", text, "Upload")) return;
    // The box let other events run: the device or the running transfer may have changed.
    if (FindFirmware(firmware_, device_.Version[0]) != image) {
      p_.Log("Firmware upload not started: the device changed while the question was shown.");
      p_.Report({Outcome::StartRefused, TransferKind::Firmware, "the device changed"});
      return;
    }
    if (!MayStart(TransferKind::Firmware)) return;
  }
  TransferState& t = transfer_;
  t.Mode = cmd::kFirmwareBlock;
  t.Data = image->data;
  t.DataSize = static_cast<std::uint32_t>(image->size);
  t.Trailer = image->trailer;
  TxInit();
}

}  // namespace wux
