// Opening and closing the port with the connect toggle, and the deferred disconnect.
#include "engine/engine.hpp"

namespace wux {

void Engine::ButtonVCPClick() {
  if (!p_.PortSelect()) {
    p_.SetToggleHeld(false);
    return;
  }
  p_.Yield();
  if (p_.PortConnected()) {
    p_.PortClose();
    ButtonVCPState(false);
    p_.SetPortListEnabled(true);
    return;
  }
  if (!p_.PortOpen()) {
    p_.SetToggleHeld(false);
    return;
  }
  p_.PortPurge();
  ButtonVCPState(true);
  p_.SetPortListEnabled(false);
}

void Engine::ButtonVCPState(bool on) {
  if (on && running_ != TransferKind::None) {
    // The port was closed and opened again before the running transfer's clock could find it
    // closed. That transfer belonged to the last connection, perhaps to another device: it ends
    // here instead of going on with the new one and standing in the way of its read-back.
    const TransferKind kind = running_;
    p_.SetClock(kind == TransferKind::ReadBack ? Clock::ReadBack : Clock::Upload, false);
    running_ = TransferKind::None;
    p_.Report({Outcome::PortClosed, kind});
  }
  p_.SetTogglePicture(TogglePicture::None);
  p_.Yield();
  if (on) {
    p_.SetToggleHeld(true);
    device_.Identified = false;
    p_.ClearLog();
    p_.ClearEditor();
    p_.SetUpdateEnabled(false);
    p_.Log("COM Port opened");
    p_.SetTogglePicture(TogglePicture::Open);
  } else {
    p_.SetToggleHeld(false);
    p_.Log("COM Port closed");
    p_.SetTogglePicture(TogglePicture::Closed);
    p_.SetEditorEnabled(false);
    p_.SetUpdateEnabled(false);
  }
  p_.Yield();
}

void Engine::ClockTick(Clock clock) {
  switch (clock) {
    case Clock::Upload:
      Timer1Timer();
      break;
    case Clock::Deferred:
      Timer2Timer();
      break;
    case Clock::ReadBack:
      Timer3Timer();
      break;
  }
}

void Engine::Timer2Timer() {
  p_.SetClock(Clock::Deferred, false);
  p_.PortClose();
  ButtonVCPState(false);
  p_.SetPortListEnabled(true);
}

}  // namespace wux
