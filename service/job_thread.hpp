// A job on a thread of its own.
//
// The job, its engine, its port and its timers live on the thread, under its own event loop, so
// that the engine's yields run only this job's handlers: a station's jobs never sit under each
// other's frames. The object itself lives on the thread that made it (the station's), and
// everything the job tells reaches that thread queued, in the order it happened: the observers
// get a copy of the job's view as it stood at each event (progress is folded: a burst of
// blocks reaches them as its latest), and the hooks hear the job's turns. Only the question
// what a device that identified is (Hooks::identified) is asked and waited for: the job goes on
// when the station has answered.
#pragma once

#include <QObject>
#include <QThread>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/job.hpp"

namespace wux::service {

class JobThread : public QObject {
  Q_OBJECT
 public:
  // What the job tells its station, each on the station's thread.
  struct Hooks {
    // Its device identified: the station's answer decides whether the job goes on.
    std::function<Admission(const JobView&)> identified;
    std::function<void(const JobView&)> awaitingReturn;
    std::function<void(const JobView&, const std::string& port, bool nobodys)> letGo;
    std::function<void(const JobView&, const std::string& port)> foundAgain;
    // After the observers heard JobEnded, once the job is gone and its port closed.
    std::function<void(const JobView&)> finished;
    // The thread has stopped: the object may be deleted.
    std::function<void()> stopped;
  };
  struct Setup {
    Plan plan;
    std::string port;
    int id = 0;
    JobTiming timing;
    std::function<FlashAdvice(const JobView&)> skipFlash;  // called on the job's thread
    std::vector<JobObserver*> observers;                   // called on the station's thread
    Hooks hooks;
    // Makes the job (on its thread); a plain Job when empty. For tests.
    std::function<std::unique_ptr<Job>(Plan, std::string, int)> make;
  };

  explicit JobThread(Setup setup);
  // Ends the job if it still runs (as an interruption) and waits a bounded time for the thread.
  ~JobThread() override;

  void Start();
  // Interrupts the job (queued): it ends, saying what the device may hold.
  void Interrupt();
  // Offers `port` to the job while it waits for its flashed device (queued). A job that no
  // longer waits lets go of it at once (letGo, nobody's).
  void Offer(const std::string& port);

  int id() const { return id_; }
  // The job as it stood at the last event heard.
  const JobView& view() const { return *view_; }
  bool stopped() const { return stopped_; }

 private:
  class Relay;
  struct Shared {
    std::mutex mutex;
    std::condition_variable answered;
    bool closing = false;  // the station is going: a question waits no longer
  };

  void OnThread(std::function<void()> call);
  void Told(std::shared_ptr<const JobView> view, std::function<void(const JobView&)> call);
  Admission Ask(const JobView& job);
  void Reap();

  Setup setup_;
  const int id_;
  QThread thread_;
  QObject* context_ = nullptr;  // lives on the thread: calls into the job go through it
  std::unique_ptr<Job> job_;    // made, used and deleted on the thread
  std::unique_ptr<Relay> relay_;
  std::shared_ptr<const JobView> ended_;  // the job as it ended, told once its port is closed
  std::shared_ptr<const JobView> view_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  bool stopped_ = false;
};

}  // namespace wux::service
