// The transfer clock: one tick algorithm run by the upload clock and by the read-back clock.
// It sends the next block when the current one is confirmed, resends it on the 3rd, 5th and 7th
// tick without a confirmation, and gives up on the 10th.
#include "engine/engine.hpp"

namespace wux {

struct Engine::ClockRole {
  Clock clock;
  TransferKind kind;  // the transfer this clock paces
  void (Engine::*send)();
  const char* closedCaption;
  const char* giveUpCaption;
};

namespace {
constexpr int kGiveUpTicks = 10;
bool IsResendTick(std::int32_t ticks) {
  return ticks == 3 || ticks == 5 || ticks == 7;
}
}  // namespace

void Engine::Timer1Timer() {
  static constexpr ClockRole kUpload{Clock::Upload, TransferKind::Upload, &Engine::SendPackage,
                                     "ERROR #0x01", "ERROR #0x02"};
  Tick(kUpload);
}

void Engine::Timer3Timer() {
  static constexpr ClockRole kReadBack{Clock::ReadBack, TransferKind::ReadBack,
                                       &Engine::RequestPackage, "ERROR #0x03", "ERROR #0x04"};
  Tick(kReadBack);
}

void Engine::Tick(const ClockRole& role) {
  TransferState& t = transfer_;
  if (!p_.PortConnected()) {
    p_.SetClock(role.clock, false);
    p_.Yield();
    p_.SetProgress(0);
    p_.ShowMessage(role.closedCaption, "No connection established!", BoxIcon::None);
    p_.Yield();
    return;
  }

  if (t.AckFlag || t.CurrentBlock == 0) {
    if ((t.CurrentBlock == 0 || t.AckedBlock == t.CurrentBlock) && t.CurrentBlock < t.TotalBlocks) {
      ++t.CurrentBlock;
    }
    (this->*role.send)();
    t.AckFlag = 0;
    t.RetryTicks = 0;
  } else {
    ++t.RetryTicks;
  }

  if (IsResendTick(t.RetryTicks)) (this->*role.send)();

  if (t.RetryTicks == kGiveUpTicks) {
    p_.SetClock(role.clock, false);
    p_.Yield();
    p_.ShowMessage(role.giveUpCaption, "Operation not completed!!", BoxIcon::Warning);
    p_.SetProgress(0);
    return;
  }

  // The send yields, and the other transfer may have been started in there: the record is then
  // no longer this clock's, and this clock stays off.
  if (t.CurrentBlock == 1 && lastStarted_ == role.kind && !p_.ClockOn(role.clock)) {
    p_.SetClock(role.clock, true);
  }
  p_.Yield();
}

}  // namespace wux
