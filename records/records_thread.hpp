// A records store on a thread of its own, and answers handed back to the thread that asked.
//
// A Qt SQL connection belongs to the thread that made it, and a store that stalls (a server
// stopped, a network cable pulled) holds that thread in a call for as long as it likes: so a
// program's event loop never calls a store itself. It posts the call to a RecordsThread, which
// makes its store (one connection) on first use and runs the calls one after the other, and
// hears the answer through a ReplyBox, queued, or waits for it for a bounded time only.
#pragma once

#include <QObject>
#include <functional>
#include <memory>

#include "records/records.hpp"

namespace wux::service {

// Makes the store of a location; MakeRecordStore() unless a test gives its own.
using RecordStoreMaker = std::function<std::unique_ptr<RecordStore>(const RecordsLocation&)>;

class RecordsThread {
 public:
  explicit RecordsThread(RecordsLocation location, RecordStoreMaker make = {});
  // Stops the thread once the call under way returns. It waits for that at most `exitWaitMs`
  // (setExitWait()); a call that does not return by then is left to end on its own, with the
  // thread, which keeps nothing of the caller's.
  ~RecordsThread();
  RecordsThread(const RecordsThread&) = delete;
  RecordsThread& operator=(const RecordsThread&) = delete;

  // Runs `call` on the thread after the calls posted before it, with the store (nullptr for
  // records that are off). A call that finds the store failing may Close() it: the next call
  // connects again.
  void Post(std::function<void(RecordStore*)> call);
  void setExitWait(int ms);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  int exitWaitMs_ = 250;
};

// Hands functions from any thread to the thread that made the box, where they run from its
// event loop (queued), in the order sent, for as long as the box lives: afterwards they are
// dropped. A Sender may outlive the box.
class ReplyBox {
 public:
  ReplyBox();
  ~ReplyBox();
  ReplyBox(const ReplyBox&) = delete;
  ReplyBox& operator=(const ReplyBox&) = delete;

  class Sender {
   public:
    // Queues `reply` for the box's thread; false (and dropped) when the box is gone.
    bool Send(std::function<void()> reply) const;

   private:
    friend class ReplyBox;
    struct State;
    std::shared_ptr<State> state_;
  };
  Sender sender() const { return sender_; }

 private:
  Sender sender_;
  std::unique_ptr<QObject> target_;
};

}  // namespace wux::service
