// Settings read-back: the 4096-byte sector comes in nine read requests of 500 bytes (the last
// of 96), each answered by read data; the editor opens when the whole sector has arrived.
#include <algorithm>

#include "engine/engine.hpp"
#include "protocol/package.hpp"

namespace wux {

void Engine::B_GetConfigClick() {
  if (!MayStart(TransferKind::ReadBack)) return;
  TransferState& t = transfer_;
  lastStarted_ = TransferKind::ReadBack;
  running_ = TransferKind::ReadBack;
  ++starts_;
  p_.SetClock(Clock::Upload, false);
  p_.Report({Outcome::Started, TransferKind::ReadBack});

  t.ReadBlockSize = kReadBlockSize;
  t.TotalBlocks = kSectorSize / t.ReadBlockSize;
  t.ReadLastSize = kSectorSize % t.ReadBlockSize;
  if (t.ReadLastSize != 0) ++t.TotalBlocks;
  p_.SetProgressMax(t.TotalBlocks);
  t.AckedBlock = kNoBlock;
  t.CurrentBlock = 0;
  p_.Log("Checking current settings...");
  Timer3Timer();
}

void Engine::RequestPackage() {
  const TransferState& t = transfer_;
  const std::uint32_t k = t.CurrentBlock;
  PackageBuilder pkg(cmd::kRead);
  pkg.Put24((k - 1) * t.ReadBlockSize + device_.SettingsBase);
  pkg.Put16(k >= t.TotalBlocks && t.ReadLastSize > 0 ? t.ReadLastSize : t.ReadBlockSize);
  const auto bytes = pkg.Finish();
  if (p_.PortConnected()) p_.PortWrite(bytes);
}

bool Engine::HandleReadData(std::span<const std::uint8_t> payload) {
  if (payload.size() < 7) return false;
  TransferState& t = transfer_;
  // Read data count only while a read-back runs: after it completed or gave up, a late or
  // unasked answer would overwrite the image the next write-back sends, or the operator's edits.
  if (running_ != TransferKind::ReadBack || t.ReadBlockSize == 0) return true;

  const std::uint32_t offset = Be24(payload.data()) - device_.SettingsBase;
  const std::uint32_t count = Be16(payload.data() + 3);
  // Only answers that start a block of this read-back are taken.
  if (offset % t.ReadBlockSize != 0 || offset / t.ReadBlockSize >= t.TotalBlocks) return true;
  const std::uint32_t k = offset / t.ReadBlockSize + 1;

  const std::span<const std::uint8_t> data = payload.subspan(5);
  const std::size_t delivered = std::min<std::size_t>(count, data.size());
  const std::size_t copied = std::min<std::size_t>(delivered, kSectorSize - offset);
  std::copy_n(data.begin(), copied, settings_.begin() + offset);

  // A block counts as read only when all of it arrived; otherwise the clock asks again.
  const std::uint32_t blockSize =
      k == t.TotalBlocks && t.ReadLastSize > 0 ? t.ReadLastSize : t.ReadBlockSize;
  if (copied < blockSize) return true;

  t.AckedBlock = k;
  const bool complete = k >= t.TotalBlocks && t.CurrentBlock == t.TotalBlocks;
  if (!complete) {
    if (k < t.TotalBlocks) p_.SetProgress(k + 1);
    t.AckFlag = 1;
    if (p_.ClockOn(Clock::ReadBack)) Timer3Timer();
    return true;
  }
  p_.SetClock(Clock::ReadBack, false);
  Ended(TransferKind::ReadBack);
  p_.Yield();
  p_.SetProgress(0);
  LoadNetworks();
  p_.Log("Current settings available");
  p_.SetEditorEnabled(true);
  p_.SetUpdateEnabled(true);
  p_.Report({Outcome::Completed, TransferKind::ReadBack});
  return true;
}

}  // namespace wux
