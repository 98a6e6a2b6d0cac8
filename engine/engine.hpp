// The engine: the tool's whole behaviour behind the platform seam.
//
// One Engine owns the state of one run against one port: the transfer record, the identified
// device, the two settings images and the transfer token's shift counter. Hosts call its
// handlers from their events (port, timers, buttons); it calls back through the Platform.
// Handlers may be re-entered from inside the engine's own yields and message boxes, exactly as
// a window's handlers are; state is touched only at the points the steps below name.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "devicedata/firmware.hpp"
#include "devicedata/settings_image.hpp"
#include "engine/platform.hpp"

namespace wux {

inline constexpr std::uint32_t kNoBlock = 0xFFFFFF;

// The one record of the running block transfer, shared by both clocks.
struct TransferState {
  std::int32_t Mode = 0;  // command code of upload packages: 1 firmware, 6 settings
  const std::uint8_t* Data = nullptr;
  std::uint32_t DataSize = 0;
  std::uint32_t TargetAddress = 0;
  std::uint32_t TotalBlocks = 0;
  std::uint32_t CurrentBlock = 0;
  std::uint32_t Token = 0;
  std::int32_t RetryTicks = 0;
  std::uint32_t AckedBlock = 0;
  std::uint8_t AckFlag = 0;
  std::uint32_t ReadBlockSize = 0;
  std::uint32_t ReadLastSize = 0;
  wux::Trailer Trailer{};
  // The current block has been sent again early for a confirmation of another block since the
  // last progress. Such stale confirmations make at most one early resend each block, so
  // duplicated or late confirmations cannot multiply the traffic.
  std::uint8_t StaleResent = 0;
};

// The identification of the attached device.
struct DeviceInfo {
  std::uint32_t IdWord1 = 0;
  std::uint32_t IdWord2 = 0;
  std::uint32_t IdWord3 = 0;
  std::string DeviceLabel;  // name A, " - ", name B; 8-bit text
  std::array<std::uint8_t, 4> Version{};
  std::int64_t Imei = 0;
  std::uint32_t SettingsBase = 0;
  bool Identified = false;
};

inline constexpr std::uint32_t kSettingsBlockSize = 45;
inline constexpr std::uint32_t kFirmwareBlockSize = 48;
inline constexpr std::uint32_t kReadBlockSize = 500;
// Blocks of a settings read-back: the sector in blocks of kReadBlockSize, the last one shorter.
inline constexpr std::uint32_t ReadBackBlockCount() {
  return static_cast<std::uint32_t>(kSectorSize / kReadBlockSize +
                                    (kSectorSize % kReadBlockSize != 0 ? 1 : 0));
}
// Ticks of a transfer clock without progress after which the transfer gives up.
inline constexpr int kGiveUpTicks = 10;

class Engine {
 public:
  // `firmware` is the catalog the firmware upload chooses from; it must outlive the engine.
  explicit Engine(Platform& platform, std::span<const FirmwareImage> firmware = BuiltInFirmware())
      : p_(platform), firmware_(firmware) {}
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // --- events from the port, the clocks and the operator ---
  void VCPRxChar(std::int32_t count);  // `count` bytes are waiting on the port
  void Timer1Timer();                  // upload clock tick
  void Timer2Timer();                  // deferred disconnect
  void Timer3Timer();                  // read-back clock tick
  void ClockTick(Clock clock);         // the handler of `clock`: one of the three above
  void ButtonVCPClick();               // the connect toggle
  void ButtonVCPState(bool on);
  void B_SetConfigClick();  // "UPDATE SETTINGS"
  void B_GetConfigClick();  // start a settings read-back
  void B_FwTxClick();       // start a firmware upload
  // Uploads `image` as the settings sector as it stands (a restore): no rows of the editor are
  // written into it, the trailer is computed over it as for any settings upload.
  void UploadSettingsImage(const SectorImage& image);

  // --- the steps the handlers are made of ---
  void TxInit();
  void SendPackage();
  void RequestPackage();
  std::uint32_t TransferToken(std::uint32_t mask);
  void LoadNetworks();

  // --- state, for hosts and tests ---
  const TransferState& Transfer() const { return transfer_; }
  const DeviceInfo& Device() const { return device_; }
  const SectorImage& SettingsImage() const { return settings_; }
  const SectorImage& OutgoingImage() const { return outgoing_; }
  // The transfer started last, whether or not it still runs.
  TransferKind LastStarted() const { return lastStarted_; }
  // The transfer that runs now: from its start until it completes, gives up or finds the port
  // closed. None when no transfer runs.
  TransferKind Running() const { return running_; }
  std::uint8_t TokenShift() const { return tokenShift_; }

 private:
  struct ClockRole;
  void Tick(const ClockRole& role);
  void StartUpload(std::uint32_t blockSize);
  void RequestDisconnect();
  // True when `kind` may start now: no transfer runs, or one of the same kind (which the start
  // begins again). Otherwise logs why and reports the refusal.
  bool MayStart(TransferKind kind);
  // The running transfer of `kind`, if it runs, has ended.
  void Ended(TransferKind kind);
  bool HandleIdentification(std::span<const std::uint8_t> payload);
  void HandleAck(std::span<const std::uint8_t> package);
  void HandleReject();
  bool HandleReadData(std::span<const std::uint8_t> payload);

  Platform& p_;
  std::span<const FirmwareImage> firmware_;
  TransferState transfer_;
  DeviceInfo device_;
  SectorImage settings_{};
  SectorImage outgoing_{};
  TransferKind lastStarted_ = TransferKind::None;
  TransferKind running_ = TransferKind::None;
  std::uint32_t starts_ = 0;  // transfer starts so far, to tell a start that came in a yield
  std::uint8_t tokenShift_ = 5;
};

}  // namespace wux
