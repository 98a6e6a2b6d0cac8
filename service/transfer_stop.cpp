// What the engine's outcomes say of a transfer that stopped, and of a refused device.
#include "service/transfer_stop.hpp"

#include <algorithm>
#include <vector>

#include "devicedata/device_text.hpp"
#include "devicedata/firmware.hpp"

namespace wux::service {

const char* TransferNamed(TransferKind kind) {
  switch (kind) {
    case TransferKind::Settings:
      return "the settings upload";
    case TransferKind::Firmware:
      return "the firmware upload";
    case TransferKind::ReadBack:
      return "the settings read-back";
    case TransferKind::None:
      break;
  }
  return "the transfer";
}

bool SettingsClosingBlockSent(const Engine& engine) {
  // Block number TotalBlocks is the closing block: once it has gone out, the device may have
  // saved the upload even if its acknowledgement never comes.
  const TransferState& t = engine.Transfer();
  return engine.LastStarted() == TransferKind::Settings && t.TotalBlocks > 0 &&
         t.CurrentBlock == t.TotalBlocks;
}

std::string StoppedConsequence(TransferKind kind, bool closingSent) {
  switch (kind) {
    case TransferKind::Firmware:
      return "; flash it again before use";
    case TransferKind::Settings:
      return closingSent ? "; its last block went out, so the device may hold the new settings or "
                           "its previous ones: read them to see"
                         : "; the device keeps its previous settings";
    case TransferKind::ReadBack:
    case TransferKind::None:
      break;
  }
  return {};
}

const char* DeviceHoldsText(DeviceHolds holds) {
  switch (holds) {
    case DeviceHolds::Unchanged:
      return "interrupted before any change: the device keeps what it held";
    case DeviceHolds::UnchangedBeforeFirmware:
      return "interrupted before the firmware upload: the device keeps what it held";
    case DeviceHolds::FirmwareInterrupted:
      return "the firmware upload was interrupted: flash it again before use";
    case DeviceHolds::NewFirmware:
      return "interrupted after the firmware upload: the device holds the new firmware";
    case DeviceHolds::NewFirmwareSettingsNot:
      return "interrupted after the firmware upload: the device holds the new firmware; its "
             "settings were not written";
    case DeviceHolds::SettingsPrevious:
      return "the settings upload was interrupted: the device keeps its previous settings";
    case DeviceHolds::SettingsNewOrPrevious:
      return "the settings upload was interrupted after its last block went out: the device may "
             "hold the new settings or its previous ones; read them to see";
    case DeviceHolds::SettingsOtherThanSent:
      return "the settings were written, but the device holds other settings than were sent";
    case DeviceHolds::SettingsNotVerified:
      return "the settings were written but not verified";
    case DeviceHolds::SettingsNotVerifiedStopped:
      return "interrupted while verifying: the settings were written but not verified";
  }
  return "";
}

DeviceHolds HoldsAfterStopped(TransferKind kind, bool closingSent) {
  switch (kind) {
    case TransferKind::Firmware:
      return DeviceHolds::FirmwareInterrupted;
    case TransferKind::Settings:
      return closingSent ? DeviceHolds::SettingsNewOrPrevious : DeviceHolds::SettingsPrevious;
    case TransferKind::ReadBack:
    case TransferKind::None:
      break;
  }
  return DeviceHolds::Unchanged;
}

DeviceHolds HoldsAfterStopped(const Engine& engine, TransferKind kind) {
  return HoldsAfterStopped(kind,
                           kind == TransferKind::Settings && SettingsClosingBlockSent(engine));
}

std::string StoppedReason(const TransferStop& stop) {
  const std::string during = TransferNamed(stop.kind);
  const std::string port = EscapeDeviceText(stop.port);
  std::string why;
  if (!stop.lostWhy.empty()) {
    why = "the port " + port + " went away during " + during + " (" + TerminalLine(stop.lostWhy) +
          "): the device was unplugged or hung up";
  } else if (!stop.refusedWhy.empty()) {
    why = "the device on " + port + " was refused during " + during + ": " +
          TerminalLine(stop.refusedWhy);
  } else if (stop.outcome == Outcome::PortClosed) {
    why = "the port " + port + " was closed during " + during;
  } else {
    why = "the device stopped answering during " + during;
    if (!stop.box.empty()) why += " (" + TerminalLine(stop.box) + ")";
  }
  return why + StoppedConsequence(stop.kind, stop.closingSent);
}

std::string ServedMajorVersions() {
  std::vector<int> majors;
  for (const FirmwareImage& image : BuiltInFirmware()) majors.push_back(image.major);
  std::sort(majors.begin(), majors.end());
  std::string text;
  for (std::size_t i = 0; i < majors.size(); ++i) {
    if (i > 0) text += i + 1 == majors.size() ? " and " : ", ";
    text += std::to_string(majors[i]);
  }
  return text;
}

std::string RefusedReason(const std::string& port, std::string_view why, Refusal refusal) {
  const std::string served =
      refusal == Refusal::Version
          ? "; this tool serves devices of major version " + ServedMajorVersions()
          : std::string();
  return "the device on " + EscapeDeviceText(port) + " was refused: " + std::string(why) + served +
         ".";
}

}  // namespace wux::service
