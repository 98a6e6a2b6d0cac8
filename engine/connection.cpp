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

void Engine::Timer2Timer() {
  p_.SetClock(Clock::Deferred, false);
  p_.PortClose();
  ButtonVCPState(false);
  p_.SetPortListEnabled(true);
}

}  // namespace wux
