#include "service/session_recorder.hpp"

#include <QMetaObject>
#include <utility>

#include "devicedata/device_text.hpp"

namespace wux::service {

namespace {

const char* AskedOf(TransferKind kind) {
  switch (kind) {
    case TransferKind::Settings:
      return "write";
    case TransferKind::Firmware:
      return "flash";
    case TransferKind::ReadBack:
    case TransferKind::None:
      break;
  }
  return "read";
}

}  // namespace

SessionRecorder::SessionRecorder(const Engine& engine) : engine_(engine) {}

bool SessionRecorder::ClosingSent(TransferKind kind) const {
  return kind == TransferKind::Settings && SettingsClosingBlockSent(engine_);
}

std::string SessionRecorder::Consequence(TransferKind kind) const {
  return StoppedConsequence(kind, ClosingSent(kind));
}

SessionRecorder::~SessionRecorder() {
  Flush();
}

void SessionRecorder::Keep(std::unique_ptr<RecordKeeper> keeper, RecordContext context) {
  Flush();
  keeper_ = std::move(keeper);
  context_ = std::move(context);
}

bool SessionRecorder::recording() const {
  return keeper_ != nullptr && !keeper_->off();
}

void SessionRecorder::PortOpened(const std::string& port) {
  SettleRefusal();
  EndConnection();
  port_ = port;
  openedMs_ = NowMs();
}

void SessionRecorder::PortLost(const std::string& reason) {
  if (lostWhy_.empty()) lostWhy_ = reason.empty() ? std::string("lost") : reason;
}

void SessionRecorder::PortClosing(bool byOperator) {
  SettleRefusal();
  if (piece_ && byOperator) {
    End(RecordOutcome::Interrupted, "the port " + EscapeDeviceText(port_) +
                                        " was closed by the operator during " +
                                        TransferNamed(piece_->kind));
  } else if (piece_) {
    End(RecordOutcome::Failed, StoppedWhy(piece_->kind));
  }
  EndConnection();
}

std::string SessionRecorder::StoppedWhy(TransferKind kind) const {
  const std::string during = TransferNamed(kind);
  const std::string port = EscapeDeviceText(port_);
  if (!lostWhy_.empty()) {
    return "the port " + port + " went away during " + during + " (" + EscapeDeviceText(lostWhy_) +
           "): the device was unplugged or hung up" + Consequence(kind);
  }
  if (!refusedWhy_.empty()) {
    return "the device on " + port + " was refused during " + during + ": " + refusedWhy_ +
           Consequence(kind);
  }
  return "the port " + port + " was closed during " + during + Consequence(kind);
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
        refusal_ = std::string(event.reason);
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
      End(RecordOutcome::Failed, "the device stopped answering during " +
                                     std::string(TransferNamed(event.kind)) +
                                     Consequence(event.kind));
      break;
    case Outcome::PortClosed:
      // The port closed under the transfer: the line went away (the serial layer closes it
      // before the deferred disconnect), or the device was refused. A close by the toggle has
      // ended the piece already.
      if (!piece_ || piece_->kind != event.kind) break;
      End(RecordOutcome::Failed, StoppedWhy(event.kind));
      break;
    case Outcome::StartRefused:
    case Outcome::NoFirmware:
      // Nothing reached the device.
      break;
  }
}

void SessionRecorder::Closing() {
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
  const std::string why = std::move(*refusal_);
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
  r.reason = "the device on " + EscapeDeviceText(port_) + " was refused: " + why + ".";
  r.deviceMayHold = HoldsAfterStopped(TransferKind::ReadBack);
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
    r.deviceMayHold = HoldsAfterStopped(p.kind, ClosingSent(p.kind));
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
  known_.reset();
}

void SessionRecorder::Queue(Record record) {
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
