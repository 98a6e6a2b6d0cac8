// The transfer clock: one tick algorithm run by the upload clock and by the read-back clock.
// It sends the next block when the current one is confirmed, resends it on the 3rd, 5th and 7th
// tick without a confirmation, and gives up on the 10th.
//
// Only progress (a confirmation of the current block) restarts the count. A confirmation of any
// other block (a duplicate, or a late answer to a resend) sends the current block again at once,
// but only once until the next progress, and never postpones the give-up: otherwise each stale
// confirmation would draw another request, whose answer would be stale in turn, and the transfer
// would neither end nor give up.
#include "engine/engine.hpp"

namespace wux {

struct Engine::ClockRole {
  Clock clock;
  bool upload;  // this clock paces uploads (settings and firmware), not the read-back
  void (Engine::*send)();
  const char* closedCaption;
  const char* giveUpCaption;
};

namespace {
bool IsResendTick(std::int32_t ticks) {
  return ticks == 3 || ticks == 5 || ticks == 7;
}
bool IsUpload(TransferKind kind) {
  return kind == TransferKind::Settings || kind == TransferKind::Firmware;
}
}  // namespace

void Engine::Timer1Timer() {
  static constexpr ClockRole kUpload{Clock::Upload, true, &Engine::SendPackage, "ERROR #0x01",
                                     "ERROR #0x02"};
  Tick(kUpload);
}

void Engine::Timer3Timer() {
  static constexpr ClockRole kReadBack{Clock::ReadBack, false, &Engine::RequestPackage,
                                       "ERROR #0x03", "ERROR #0x04"};
  Tick(kReadBack);
}

void Engine::Ended(TransferKind kind) {
  if (running_ == kind) running_ = TransferKind::None;
}

void Engine::Tick(const ClockRole& role) {
  TransferState& t = transfer_;
  // The transfer this clock serves, if it is the one that runs.
  const bool mine = role.upload ? IsUpload(running_) : running_ == TransferKind::ReadBack;
  const TransferKind kind = mine ? running_ : TransferKind::None;

  if (!p_.PortConnected()) {
    p_.SetClock(role.clock, false);
    if (mine) Ended(kind);
    p_.Yield();
    p_.SetProgress(0);
    p_.ShowMessage(role.closedCaption, "No connection established!", BoxIcon::None);
    if (mine) p_.Report({Outcome::PortClosed, kind});
    p_.Yield();
    return;
  }

  if (t.CurrentBlock == 0 || (t.AckFlag && t.AckedBlock == t.CurrentBlock)) {
    // The first block, or progress: the next block goes out and the count starts again.
    if (t.CurrentBlock < t.TotalBlocks) ++t.CurrentBlock;
    // The new block's count and its one early resend start before the send, and the
    // confirmation that brought it is used up, so that what happens inside the send's yield
    // counts against this block: a reject or a stale confirmation there neither draws on the
    // last block's wait steps nor is forgotten, and ticks that pass there (a box shown
    // meanwhile) bring the give-up no later. A confirmation handled there without a tick of its
    // own is cleared again.
    t.AckFlag = 0;
    t.StaleResent = 0;
    t.RetryTicks = 0;
    (this->*role.send)();
    t.AckFlag = 0;
  } else if (t.AckFlag) {
    // A confirmation of another block: the current block once more, at most once until progress.
    if (!t.StaleResent) {
      t.StaleResent = 1;
      (this->*role.send)();
    }
    t.AckFlag = 0;
  } else {
    ++t.RetryTicks;
    if (IsResendTick(t.RetryTicks)) (this->*role.send)();
    if (t.RetryTicks >= kGiveUpTicks) {
      p_.SetClock(role.clock, false);
      if (mine) Ended(kind);
      p_.Yield();
      p_.ShowMessage(role.giveUpCaption, "Operation not completed!!", BoxIcon::Warning);
      p_.SetProgress(0);
      if (mine) p_.Report({Outcome::GaveUp, kind});
      return;
    }
  }

  // The send yields: the transfer may have completed, given up or been taken over in there, and
  // then this clock stays off.
  const bool stillMine = role.upload ? IsUpload(running_) : running_ == TransferKind::ReadBack;
  if (t.CurrentBlock == 1 && stillMine && !p_.ClockOn(role.clock)) {
    p_.SetClock(role.clock, true);
  }
  p_.Yield();
}

}  // namespace wux
