// The service records of a window's work. The window runs no Job: it drives its engine itself,
// one piece of work at a time, and this turns what its platform sees into a record for each
// piece: the read-back after a device identified, each settings upload, each firmware upload and
// each read-again. A port where nothing identified leaves no record; a device refused for its
// version leaves a "refused" one.
//
// The host feeds it from its platform (the port opened, lost and closed; the engine's outcomes
// and boxes) and it reads the rest from the engine: the device, the sector read, the sector
// sent, the firmware image sent. Why a transfer stopped, what that left on the device and why a
// device was refused are read as a job reads them (service/transfer_stop.hpp). Records are
// stored from the event loop, never from inside an engine handler: each waits at most the
// keeper's store wait.
#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.hpp"
#include "records/record.hpp"
#include "records/records_keeper.hpp"
#include "service/job_record.hpp"

namespace wux::service {

class SessionRecorder {
 public:
  explicit SessionRecorder(const Engine& engine);
  // Stores what is still waiting (Flush()); a piece still running is not recorded: call
  // Closing() first for that.
  ~SessionRecorder();
  SessionRecorder(const SessionRecorder&) = delete;
  SessionRecorder& operator=(const SessionRecorder&) = delete;

  // Records go to `keeper` with the context's program, station and operator; nullptr, or a
  // keeper whose records are off, makes none.
  void Keep(std::unique_ptr<RecordKeeper> keeper, RecordContext context);
  RecordKeeper* keeper() const { return keeper_.get(); }

  // A record did not reach its store: the keeper's message, once for the record.
  std::function<void(const std::string& message)> onStoreFailed;
  // After each record is handed to the keeper: the record and where it went.
  std::function<void(const Record&, const StoreResult&)> onStored;
  // Each record as its piece of work ends, before it is stored (also while records are off).
  std::function<void(const Record&)> onEnded;

  // --- what the host's platform sees ---
  // The port `port` has opened: a new connection, with no device yet.
  void PortOpened(const std::string& port);
  // The port went away under the tool (unplugged, hung up); it closes next.
  void PortLost(const std::string& reason);
  // The port is being closed: by the operator's toggle, or by the deferred disconnect (the
  // port went away, the device was refused, the firmware upload completed).
  void PortClosing(bool byOperator);
  // An outcome of the engine, as its platform's Report receives it.
  void Report(const Event& event);
  // A box the engine raised, as its platform's ShowMessage receives it: a transfer that gives
  // up says its box in the reason, as a job's does.
  void Box(std::string_view caption, std::string_view text);
  // The window closes: a piece of work still running ends as interrupted, and every record is
  // stored before this returns.
  void Closing();

  // Stores the records of the pieces that have ended. Runs from the event loop after each end.
  void Flush();

 private:
  struct Piece {
    Record record;
    TransferKind kind = TransferKind::None;
    std::optional<SectorImage> before;   // what the device held as far as the window knows
    std::optional<SectorImage> written;  // a settings upload: the sector sent
    const char* step = "";               // the step it runs
  };

  bool recording() const;
  // A refusal waits until its handler has returned: only then does the engine say whether the
  // device identified itself before it was refused.
  void SettleRefusal();
  // Why a transfer of `kind` stopped (the engine's `outcome`, PortClosed when the port closed
  // under it), and what that left on the device: in the words a job uses (StoppedReason()).
  std::string StoppedWhy(TransferKind kind, Outcome outcome) const;
  void Begin(TransferKind kind);
  void End(RecordOutcome outcome, const std::string& reason);
  void EndConnection();
  void Queue(Record record);

  const Engine& engine_;
  std::unique_ptr<RecordKeeper> keeper_;
  RecordContext context_;
  QObject flusher_;  // runs Flush() and settles refusals from the event loop

  // The connection.
  std::string port_;
  std::int64_t openedMs_ = 0;
  bool identified_ = false;
  DeviceInfo device_;                   // as it identified itself
  bool connectRead_ = false;            // the read-back that follows the identification is next
  std::optional<std::string> refusal_;  // a refusal not yet settled: its reason
  std::string refusedWhy_;              // the identified device was refused later
  std::string lostWhy_;
  std::string lastBox_;               // the last box on this connection
  std::optional<SectorImage> known_;  // the sector read, or written since, on this connection

  std::optional<Piece> piece_;
  std::vector<Record> waiting_;  // ended, not yet stored
  bool flushQueued_ = false;
};

}  // namespace wux::service
