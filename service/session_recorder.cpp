#include "service/session_recorder.hpp"

#include <QMetaObject>
#include <utility>

#include "devicedata/device_text.hpp"
#include "service/transfer_stop.hpp"

namespace wux::service {

namespace {

// What a piece of work asked, in the words of the command that does the same.
const char* AskedOf(TransferKind kind) {
  switch (kind) {
    case TransferKind::Settings:
      return PlanKindName(PlanKind::Write);
    case TransferKind::Firmware:
      return PlanKindName(PlanKind::Flash);
    case TransferKind::ReadBack:
    case TransferKind::None:
      break;
  }
  return PlanKindName(PlanKind::Read);
}

}  // namespace

SessionRecorder::SessionRecorder(const Engine& engine) : engine_(engine) {}

SessionRecorder::~SessionRecorder() {
  Flush();
}

void SessionRecorder::Keep(std::unique_ptr<RecordKeeper> keeper, RecordContext context) {
  // Records already waiting belong to the old keeper, so they are stored before it is replaced.
  Flush();
  keeper_ = std::move(keeper);
  context_ = std::move(context);
}

bool SessionRecorder::recording() const {
  return keeper_ != nullptr && !keeper_->off();
}

void SessionRecorder::PortOpened(const std::string& port) {
  // Comes before the new port and time are set: a pending refusal is recorded with the old port_
  // and openedMs_.
  SettleRefusal();
  EndConnection();
  port_ = port;
  openedMs_ = NowMs();
}

void SessionRecorder::PortLost(const std::string& reason) {
  // The first reason wins until EndConnection() clears it; an empty one becomes "lost", because
  // StoppedWhy() takes an empty lostWhy_ to mean the port did not go away.
  if (lostWhy_.empty()) lostWhy_ = reason.empty() ? std::string("lost") : reason;
}

void SessionRecorder::PortClosing(bool byOperator) {
  SettleRefusal();
  if (piece_ && byOperator) {
    End(RecordOutcome::Interrupted, "the port " + EscapeDeviceText(port_) +
                                        " was closed by the operator during " +
                                        TransferNamed(piece_->kind));
  } else if (piece_) {
    End(RecordOutcome::Failed, StoppedWhy(piece_->kind, Outcome::PortClosed));
  }
  EndConnection();
}

void SessionRecorder::Box(std::string_view caption, std::string_view text) {
  lastBox_ = TerminalLine(std::string(caption) + ": " + std::string(text));
}

std::string SessionRecorder::StoppedWhy(TransferKind kind, Outcome outcome) const {
  TransferStop stop;
  stop.kind = kind;
  stop.outcome = outcome;
  stop.port = port_;
  stop.lostWhy = lostWhy_;
  stop.refusedWhy = refusedWhy_;
  stop.box = lastBox_;
  stop.closingSent = kind == TransferKind::Settings && SettingsClosingBlockSent(engine_);
  return StoppedReason(stop);
}

void SessionRecorder::Report(const Event& event) {
  if (event.outcome != Outcome::Started) connectRead_ = false;
  switch (event.outcome) {
    case Outcome::Identified:
      // The engine marks the device identified after this report; the record says so now.
      identified_ = true;
      device_ = engine_.Device();
      device_.Identified = true;
      connectRead_ = true;
      break;
    case Outcome::Refused:
      if (identified_) {
        refusedWhy_ = std::string(event.reason);
      } else {
        refusal_ = RefusedReason(port_, event.reason, event.refusal);
        QMetaObject::invokeMethod(
            &flusher_, [this] { SettleRefusal(); }, Qt::QueuedConnection);
      }
      break;
    case Outcome::Started: {
      const bool connectRead = connectRead_ && event.kind == TransferKind::ReadBack;
      connectRead_ = false;
      if (!identified_) break;  // no device: no piece of work on it
      if (piece_ && piece_->kind == event.kind) {
        // Started again from its first block: the same piece, with what it sends now.
        if (event.kind == TransferKind::Settings) piece_->written = engine_.OutgoingImage();
        break;
      }
      // Only one transfer runs at a time: one still open here has ended unseen.
      if (piece_) End(RecordOutcome::Failed, TransferNamed(piece_->kind) + std::string(" ended"));
      Begin(event.kind);
      if (connectRead) {
        piece_->record.startMs = openedMs_;
        piece_->record.steps.push_back(StepName(Step::Identify));
      }
      break;
    }
    case Outcome::Completed:
      if (!piece_ || piece_->kind != event.kind) break;
      if (event.kind == TransferKind::ReadBack) {
        piece_->before = engine_.SettingsImage();
        known_ = piece_->before;
      } else if (event.kind == TransferKind::Settings) {
        known_ = piece_->written;
      }
      End(RecordOutcome::Ok, {});
      break;
    case Outcome::GaveUp:
      if (!piece_ || piece_->kind != event.kind) break;
      End(RecordOutcome::Failed, StoppedWhy(event.kind, Outcome::GaveUp));
      break;
    case Outcome::PortClosed:
      // The port closed under the transfer: the line went away (the serial layer closes it
      // before the deferred disconnect), or the device was refused. A close by the toggle has
      // ended the piece already.
      if (!piece_ || piece_->kind != event.kind) break;
      End(RecordOutcome::Failed, StoppedWhy(event.kind, Outcome::PortClosed));
      break;
    case Outcome::StartRefused:
    case Outcome::NoFirmware:
      // Nothing reached the device.
      break;
  }
}

void SessionRecorder::Closing() {
  // The order matters: both the refusal and the open piece need the connection's state, and
  // Flush() comes last to store what they queued.
  SettleRefusal();
  if (piece_) {
    End(RecordOutcome::Interrupted,
        "the window was closed during " + std::string(TransferNamed(piece_->kind)));
  }
  EndConnection();
  Flush();
}

void SessionRecorder::SettleRefusal() {
  if (!refusal_) return;
  const std::string reason = std::move(*refusal_);
  refusal_.reset();
  // Refused before it said who it is (a malformed identification): nothing identified.
  if (!engine_.Device().Identified) return;
  Record r = NewRecord(context_);
  r.startMs = openedMs_ != 0 ? openedMs_ : r.startMs;
  r.endMs = NowMs();
  r.port = port_;
  SetDevice(r, engine_.Device());
  r.asked = AskedOf(TransferKind::ReadBack);
  r.stepAtEnd = StepName(Step::Identify);
  r.outcome = RecordOutcome::Refused;
  r.reason = reason;
  r.deviceMayHold = DeviceHoldsText(HoldsAfterStopped(TransferKind::ReadBack));
  Queue(std::move(r));
}

void SessionRecorder::Begin(TransferKind kind) {
  Piece p;
  p.kind = kind;
  p.before = known_;
  p.record = NewRecord(context_);
  p.record.port = port_;
  SetDevice(p.record, device_);
  p.record.asked = AskedOf(kind);
  switch (kind) {
    case TransferKind::Settings:
      p.step = StepName(Step::Write);
      p.written = engine_.OutgoingImage();
      break;
    case TransferKind::Firmware: {
      p.step = StepName(Step::Flash);
      // The image as the engine sends it: the catalog's entry for the device's major version.
      const TransferState& t = engine_.Transfer();
      const FirmwareImage sent{device_.Version[0], t.Data, t.DataSize, t.Trailer};
      // Without image data the record simply carries no image.
      if (t.Data != nullptr) p.record.image = ImageRecordOf(sent);
      break;
    }
    case TransferKind::ReadBack:
    case TransferKind::None:
      p.step = StepName(Step::Read);
      break;
  }
  piece_ = std::move(p);
}

void SessionRecorder::End(RecordOutcome outcome, const std::string& reason) {
  Piece p = std::move(*piece_);
  piece_.reset();
  Record& r = p.record;
  r.endMs = NowMs();
  r.outcome = outcome;
  if (outcome == RecordOutcome::Ok) {
    r.steps.push_back(p.step);
  } else {
    r.stepAtEnd = p.step;
    r.reason = reason;
    r.deviceMayHold = DeviceHoldsText(HoldsAfterStopped(engine_, p.kind));
  }
  if (p.before) {
    SetSectors(r, *p.before, p.written ? &*p.written : nullptr);
  } else if (p.written) {
    r.networksAfter = NetworkTableOf(*p.written);
    r.sectorWrittenSha256 = SectorSha256WithoutPasswords(*p.written);
  }
  Queue(std::move(r));
}

void SessionRecorder::EndConnection() {
  identified_ = false;
  connectRead_ = false;
  device_ = DeviceInfo{};
  refusedWhy_.clear();
  lostWhy_.clear();
  lastBox_.clear();
  known_.reset();
}

void SessionRecorder::Queue(Record record) {
  if (onEnded) onEnded(record);
  if (!recording()) return;
  waiting_.push_back(std::move(record));
  if (flushQueued_) return;
  flushQueued_ = true;
  QMetaObject::invokeMethod(
      &flusher_,
      [this] {
        flushQueued_ = false;
        Flush();
      },
      Qt::QueuedConnection);
}

void SessionRecorder::Flush() {
  // Taken out before storing, so a record queued by a callback below goes into a fresh list and
  // does not disturb this loop. With records off, the taken ones are dropped.
  std::vector<Record> records = std::move(waiting_);
  waiting_.clear();
  if (!recording()) return;
  for (const Record& record : records) {
    const StoreResult result = keeper_->Store(record);
    if (result.where != StoreResult::Where::Stored && result.where != StoreResult::Where::Off &&
        onStoreFailed) {
      onStoreFailed(result.message);
    }
    if (onStored) onStored(record, result);
  }
}

}  // namespace wux::service
