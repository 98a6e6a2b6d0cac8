// The Wi-Fi editor's engine side: loading the three rows and "UPDATE SETTINGS".
#include "engine/engine.hpp"
#include "protocol/package.hpp"

namespace wux {

// Slots not in use leave their row empty, even if old text is still stored in them. Only the first
// three slots reach the editor.
void Engine::LoadNetworks() {
  NetworkRows rows;
  for (std::size_t n = 0; n < rows.size(); ++n) {
    NetworkSlot slot = ReadSlot(settings_, n);
    if (slot.inUse) rows[n] = {std::move(slot.ssid), std::move(slot.password)};
  }
  p_.LoadEditor(rows);
}

void Engine::B_SetConfigClick() {
  if (!MayStart(TransferKind::Settings)) return;
  const NetworkRows rows = p_.ReadEditor();
  // Networks must be filled from the first row down: no gap before a used row.
  const bool sequential = !rows[0].ssid.empty() && (!rows[1].ssid.empty() || rows[2].ssid.empty());
  // Rows "A", "", "C" are refused, and so are three empty rows, because the first row must have an
  // SSID. Nothing of the transfer record or `outgoing_` has been touched yet.
  if (!sequential) {
    p_.ShowMessage("ERROR #0x05",
                   "The settings must be sequential. When using only 1 or 2 nets, fill the lowest "
                   "fields first.",
                   BoxIcon::Warning);
    return;
  }
  TransferState& t = transfer_;
  const Trailer trailer = BuildOutgoingImage(settings_, rows, outgoing_);
  t.Mode = cmd::kSettingsBlock;
  // The record keeps a bare pointer, so it must point at the member `outgoing_`, which outlives
  // this call, and not at a local image.
  t.Data = outgoing_.data();
  t.DataSize = kSectorSize;
  t.TargetAddress = device_.SettingsBase;
  t.Trailer = trailer;
  StartUpload(kSettingsBlockSize);
}

void Engine::UploadSettingsImage(const SectorImage& image) {
  if (!MayStart(TransferKind::Settings)) return;
  TransferState& t = transfer_;
  // Copied first, so the upload does not depend on the caller keeping `image` alive. `settings_`
  // stays as it was last read.
  outgoing_ = image;
  t.Mode = cmd::kSettingsBlock;
  t.Data = outgoing_.data();
  t.DataSize = kSectorSize;
  t.TargetAddress = device_.SettingsBase;
  t.Trailer = ComputeTrailer(outgoing_.data(), outgoing_.size());
  StartUpload(kSettingsBlockSize);
}

}  // namespace wux
