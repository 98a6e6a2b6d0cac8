// The platform seam: everything the engine asks of its host.
//
// The engine holds the tool's behaviour; a host (the window, wuxctl, the test fake) carries it
// on real or scripted parts. Every call happens on the host's one event-loop thread. Calls that
// may run other handlers before they return are marked "may re-enter": a host that dispatches
// events there (Yield, a message box) runs timer ticks, receive events and operator actions
// nested inside the engine's call, and the engine is written for that.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "devicedata/settings_image.hpp"

namespace wux {

// The three window timers of the tool.
enum class Clock {
  Upload,    // Timer1, 500 ms: paces and retries upload blocks
  Deferred,  // Timer2, 50 ms, one shot: the deferred disconnect
  ReadBack,  // Timer3, 100 ms: paces and retries read requests
};

inline constexpr int ClockPeriodMs(Clock c) {
  switch (c) {
    case Clock::Upload:
      return 500;
    case Clock::Deferred:
      return 50;
    case Clock::ReadBack:
      return 100;
  }
  return 0;
}

enum class BoxIcon { None, Warning };

// The kinds of block transfer. One runs at a time; the one TransferState serves it.
enum class TransferKind { None, Settings, Firmware, ReadBack };

// What the engine reports to its host as it happens, so that a host decides by outcomes and
// never by log text (the log is for the operator).
enum class Outcome {
  Identified,    // a supported device identified itself; its read-back starts
  Refused,       // the device was refused (malformed identification, unsupported version)
  Started,       // a transfer of `kind` started, or started again from its first block
  StartRefused,  // a start of `kind` was refused: another transfer is running
  Completed,     // `kind` completed: the device confirmed its last block
  GaveUp,        // `kind` gave up after ten ticks without progress
  PortClosed,    // `kind` found the port closed when its clock ticked
  NoFirmware,    // a firmware upload was asked for a device version the tool has no image for
};

// Why a device was refused.
enum class Refusal {
  None,
  Malformed,  // its identification is not 48 bytes: it has not said who it is
  Version,    // it identified, with a version the tool does not serve
};

struct Event {
  Event(Outcome o, TransferKind k = TransferKind::None, std::string_view r = {},
        Refusal f = Refusal::None)
      : outcome(o), kind(k), reason(r), refusal(f) {}
  Outcome outcome;
  TransferKind kind;
  std::string_view reason;  // why, for Refused and StartRefused: plain text, safe to print
  Refusal refusal;          // for Refused
};

// Picture shown on the connect toggle.
enum class TogglePicture { None, Open, Closed };

class Platform {
 public:
  virtual ~Platform() = default;

  // --- the serial port ---
  // True from a successful open to the next close.
  virtual bool PortConnected() = 0;
  // Sends the bytes in one write; returns when written or the write timeout has passed.
  virtual void PortWrite(std::span<const std::uint8_t> bytes) = 0;
  // Reads up to buffer.size() waiting bytes; returns how many were read.
  virtual std::size_t PortRead(std::span<std::uint8_t> buffer) = 0;
  // Takes the port name from the selected entry of the port list. False when none is selected.
  virtual bool PortSelect() = 0;
  // Opens the selected port with the tool's settings. False when it will not open.
  virtual bool PortOpen() = 0;
  // Closes the port. Asked for while a receive event is handled, the close is carried out after
  // the handler has returned. May throw: the failure goes to the host's exception display.
  virtual void PortClose() = 0;
  // Empties both driver buffers. May throw.
  virtual void PortPurge() = 0;

  // --- clocks and the event loop ---
  virtual void SetClock(Clock clock, bool on) = 0;
  virtual bool ClockOn(Clock clock) = 0;
  // Dispatches every pending event, then returns. May re-enter.
  virtual void Yield() = 0;

  // --- the window ---
  virtual void Log(std::string_view line) = 0;
  virtual void ClearLog() = 0;
  virtual void SetProgressMax(unsigned max) = 0;
  virtual void SetProgress(unsigned position) = 0;
  // Shows a box with an OK button and no owner window; returns when it is closed. May re-enter.
  virtual void ShowMessage(std::string_view caption, std::string_view text, BoxIcon icon) = 0;
  // Asks the operator before something that cannot be taken back: a box with the buttons
  // `proceed` and "Cancel", Cancel the default. True when the operator chose `proceed`.
  // May re-enter. A host where naming the job was the confirmation answers true at once.
  virtual bool Confirm(std::string_view caption, std::string_view text,
                       std::string_view proceed) = 0;
  // Empties the six counters, then clears the six edits (their counters then read 0).
  virtual void ClearEditor() = 0;
  // Sets the three rows, row by row, SSID before password; counters follow the texts.
  virtual void LoadEditor(const NetworkRows& rows) = 0;
  virtual NetworkRows ReadEditor() = 0;
  virtual void SetEditorEnabled(bool on) = 0;  // GB_WiFi
  virtual void SetUpdateEnabled(bool on) = 0;  // B_SetConfig
  virtual void SetPortListEnabled(bool on) = 0;
  // Held: down and not up-able. Not held: up-able and raised.
  virtual void SetToggleHeld(bool held) = 0;
  virtual void SetTogglePicture(TogglePicture picture) = 0;

  // --- the environment ---
  // The current date in the user's short date format directly followed by the current time in
  // the user's long time format.
  virtual std::string DateTimeText() = 0;
  // The platform's unseeded pseudo-random generator: a value from 0 to at least 32767.
  virtual std::uint32_t Random() = 0;

  // --- outcomes ---
  // Called as each outcome happens, from inside the handler that caused it. May not re-enter
  // the engine; a host that acts on an outcome does so from its event loop, later.
  virtual void Report(const Event& event) { (void)event; }
};

}  // namespace wux
