#include "records/records_thread.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace wux::service {

struct RecordsThread::Shared {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable exitedCv;
  std::deque<std::function<void(RecordStore*)>> calls;
  bool stop = false;
  bool exited = false;
  std::thread thread;

  // Used on the thread only.
  RecordsLocation location;
  RecordStoreMaker make;
  std::unique_ptr<RecordStore> store;
  bool made = false;

  void Run() {
    for (;;) {
      std::function<void(RecordStore*)> call;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [this] { return stop || !calls.empty(); });
        if (stop) break;
        call = std::move(calls.front());
        calls.pop_front();
      }
      if (!made) {
        store = make ? make(location) : MakeRecordStore(location);
        made = true;
      }
      call(store.get());
    }
    store.reset();
    std::lock_guard lock(mutex);
    exited = true;
    exitedCv.notify_all();
  }
};

RecordsThread::RecordsThread(RecordsLocation location, RecordStoreMaker make)
    : shared_(std::make_shared<Shared>()) {
  shared_->location = std::move(location);
  shared_->make = std::move(make);
  std::shared_ptr<Shared> shared = shared_;
  shared_->thread = std::thread([shared] { shared->Run(); });
}

RecordsThread::~RecordsThread() {
  std::unique_lock lock(shared_->mutex);
  shared_->stop = true;
  shared_->calls.clear();
  shared_->wake.notify_one();
  const bool exited = shared_->exitedCv.wait_for(lock, std::chrono::milliseconds(exitWaitMs_),
                                                 [this] { return shared_->exited; });
  lock.unlock();
  if (exited) {
    shared_->thread.join();
  } else {
    shared_->thread.detach();
  }
}

void RecordsThread::Post(std::function<void(RecordStore*)> call) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->calls.push_back(std::move(call));
  }
  shared_->wake.notify_one();
}

void RecordsThread::setExitWait(int ms) {
  exitWaitMs_ = ms;
}

struct ReplyBox::Sender::State {
  std::mutex mutex;
  QObject* target = nullptr;  // null once the box is gone
};

ReplyBox::ReplyBox() : target_(std::make_unique<QObject>()) {
  sender_.state_ = std::make_shared<Sender::State>();
  sender_.state_->target = target_.get();
}

ReplyBox::~ReplyBox() {
  {
    std::lock_guard lock(sender_.state_->mutex);
    sender_.state_->target = nullptr;
  }
  target_.reset();  // replies still queued for it are dropped with it
}

bool ReplyBox::Sender::Send(std::function<void()> reply) const {
  std::lock_guard lock(state_->mutex);
  if (state_->target == nullptr) return false;
  QMetaObject::invokeMethod(state_->target, std::move(reply), Qt::QueuedConnection);
  return true;
}

}  // namespace wux::service
