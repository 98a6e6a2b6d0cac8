// The one reading of the engine's outcomes for a transfer that did not complete: why it stopped
// and what it left on the device, and why a device was refused. A job and the window's recorder
// (which runs no job) both say these in these words, from what each saw of the port.
#pragma once

#include <string>
#include <string_view>

#include "engine/engine.hpp"

namespace wux::service {

// "the settings upload", "the firmware upload", "the settings read-back": for messages.
const char* TransferNamed(TransferKind kind);

// The settings upload the engine started last has sent its closing block (its acknowledgement
// may not have come): the device may hold the new settings.
bool SettingsClosingBlockSent(const Engine& engine);

// What a device may hold after a job that did not end as planned: the one set of cases the job,
// the window's recorder and every record say, each in one text (DeviceHoldsText).
enum class DeviceHolds {
  Unchanged,                   // stopped before any change: it keeps what it held
  UnchangedBeforeFirmware,     // stopped before the firmware upload of its plan
  FirmwareInterrupted,         // flash it again before use
  NewFirmware,                 // the firmware upload completed
  NewFirmwareSettingsNot,      // the firmware upload completed; the settings the plan writes not
  SettingsPrevious,            // the settings upload stopped: it keeps its previous settings
  SettingsNewOrPrevious,       // stopped after the closing block went out: either may be saved
  SettingsOtherThanSent,       // written, and read back other than sent
  SettingsNotVerified,         // written, the verification did not run to its end
  SettingsNotVerifiedStopped,  // written, interrupted while verifying
};
// The words every front end's records say for `holds`.
const char* DeviceHoldsText(DeviceHolds holds);

// What the device holds when a transfer of `kind` stopped before it completed and nothing had
// changed the device before it: for the record of a job that ended there.
// `closingSent`: a settings upload's closing block had gone out (its acknowledgement did not
// come), so the device may have saved it.
DeviceHolds HoldsAfterStopped(TransferKind kind, bool closingSent = false);
// The same, with `closingSent` read from the engine the transfer ran on.
DeviceHolds HoldsAfterStopped(const Engine& engine, TransferKind kind);
// What a transfer of `kind` that stopped left on the device, said after the reason ("; flash
// it again before use").
std::string StoppedConsequence(TransferKind kind, bool closingSent);

// What was seen of a transfer that stopped: the engine's outcome (GaveUp, or PortClosed when its
// clock found the port closed) and what the host knew of the port then.
struct TransferStop {
  TransferKind kind = TransferKind::None;
  Outcome outcome = Outcome::GaveUp;
  std::string port;          // the port it ran on
  std::string lostWhy;       // the port went away under it, and why; empty: it did not
  std::string refusedWhy;    // the device was refused while it ran (the engine's reason)
  std::string box;           // the box the engine raised as it gave up ("ERROR #0x04: ...")
  bool closingSent = false;  // SettingsClosingBlockSent()
};
// Why it stopped, with what that left on the device: "the port P went away during T (why): the
// device was unplugged or hung up", "the device on P was refused during T: why", "the port P was
// closed during T", or "the device stopped answering during T (box)"; then its consequence.
std::string StoppedReason(const TransferStop& stop);

// Why the device on `port` was refused, from the engine's reason: "the device on P was refused:
// why." A refused version names the major versions the tool serves.
std::string RefusedReason(const std::string& port, std::string_view why, Refusal refusal);

// "3 and 5": the major versions of the firmware images the tool carries.
std::string ServedMajorVersions();

}  // namespace wux::service
