// A job on a thread of its own.
#include "service/job_thread.hpp"

#include <QDeadlineTimer>
#include <QMetaObject>

namespace wux::service {

namespace {

// How long the station waits for a job's thread to stop when it is deleted while the job runs:
// the job ends at once (its port closed); this bounds a port that will not close.
constexpr int kStopWaitMs = 10000;

}  // namespace

// On the job's thread: hears the job and hands what it tells to the station's thread.
class JobThread::Relay : public JobObserver {
 public:
  explicit Relay(JobThread& owner) : owner_(owner) {}

  void JobStarted(const JobView& job) override {
    Tell(job, [](JobObserver& o, const JobView& v) { o.JobStarted(v); });
  }
  void StepStarted(const JobView& job, Step step) override {
    Tell(job, [step](JobObserver& o, const JobView& v) { o.StepStarted(v, step); });
  }
  void StepDone(const JobView& job, Step step, const std::string& line) override {
    Tell(job, [step, line](JobObserver& o, const JobView& v) { o.StepDone(v, step, line); });
  }
  void LogLine(const JobView& job, std::string_view line) override {
    Tell(job, [line = std::string(line)](JobObserver& o, const JobView& v) { o.LogLine(v, line); });
  }
  void Box(const JobView& job, std::string_view caption, std::string_view text) override {
    Tell(job, [caption = std::string(caption), text = std::string(text)](
                  JobObserver& o, const JobView& v) { o.Box(v, caption, text); });
  }
  void Notice(const JobView& job, const std::string& text) override {
    Tell(job, [text](JobObserver& o, const JobView& v) { o.Notice(v, text); });
  }
  void JobEnded(const JobView& job) override {
    Tell(job, [](JobObserver& o, const JobView& v) { o.JobEnded(v); });
  }
  void Progress(const JobView& job, unsigned position, unsigned max) override {
    auto view = std::make_shared<const JobView>(job);
    if (open_) {
      const std::lock_guard<std::mutex> lock(open_->mutex);
      if (!open_->taken) {
        open_->view = std::move(view);
        open_->position = position;
        open_->max = max;
        return;
      }
    }
    open_ = std::make_shared<Fold>();
    open_->view = view;
    open_->position = position;
    open_->max = max;
    // The relay may be gone when the station's thread gets to it: only the owner is used there.
    owner_.Told(std::move(view), [owner = &owner_, fold = open_](const JobView&) {
      std::shared_ptr<const JobView> latest;
      unsigned at = 0;
      unsigned of = 0;
      {
        const std::lock_guard<std::mutex> lock(fold->mutex);
        fold->taken = true;
        latest = fold->view;
        at = fold->position;
        of = fold->max;
      }
      owner->view_ = latest;
      for (JobObserver* o : owner->setup_.observers) o->Progress(*latest, at, of);
    });
  }

 private:
  // Progress not yet taken by the station's thread: later blocks replace it.
  struct Fold {
    std::mutex mutex;
    std::shared_ptr<const JobView> view;
    unsigned position = 0;
    unsigned max = 0;
    bool taken = false;
  };

  void Tell(const JobView& job, std::function<void(JobObserver&, const JobView&)> call) {
    // Whatever comes after a progress comes after it: a later block does not join it.
    open_.reset();
    owner_.Told(std::make_shared<const JobView>(job), [owner = &owner_, call](const JobView& view) {
      for (JobObserver* o : owner->setup_.observers) call(*o, view);
    });
  }

  JobThread& owner_;
  std::shared_ptr<Fold> open_;
};

JobThread::JobThread(Setup setup) : setup_(std::move(setup)), id_(setup_.id) {
  view_ = std::make_shared<const JobView>(setup_.plan, setup_.port, id_);
  thread_.setObjectName(QStringLiteral("job %1").arg(id_));
  connect(&thread_, &QThread::finished, this, [this] {
    stopped_ = true;
    if (setup_.hooks.stopped) setup_.hooks.stopped();
  });
}

JobThread::~JobThread() {
  {
    const std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->closing = true;
  }
  shared_->answered.notify_all();
  if (thread_.isRunning()) {
    OnThread([this] {
      if (job_) job_->Interrupt();
      Reap();
    });
    if (!thread_.wait(QDeadlineTimer(kStopWaitMs))) {
      // A port that will not close holds the thread: leave it to the end of the process
      // rather than wait on.
      thread_.terminate();
      thread_.wait(QDeadlineTimer(kStopWaitMs));
    }
  }
  // A job the thread never got to delete (its loop ended first) goes here.
  delete context_;
  job_.reset();
}

void JobThread::OnThread(std::function<void()> call) {
  if (context_ == nullptr) return;
  QMetaObject::invokeMethod(context_, std::move(call), Qt::QueuedConnection);
}

void JobThread::Told(std::shared_ptr<const JobView> view,
                     std::function<void(const JobView&)> call) {
  // Queued to the station's thread; dropped with this object if it goes first.
  QMetaObject::invokeMethod(
      this,
      [this, view = std::move(view), call = std::move(call)] {
        if (view) view_ = view;
        call(*view_);
      },
      Qt::QueuedConnection);
}

Admission JobThread::Ask(const JobView& job) {
  struct Answer {
    bool given = false;
    Admission end = Admission::Stop;
  };
  auto answer = std::make_shared<Answer>();
  auto shared = shared_;
  Told(std::make_shared<const JobView>(job), [this, answer, shared](const JobView& view) {
    const Admission end = setup_.hooks.identified ? setup_.hooks.identified(view) : Admission::GoOn;
    {
      const std::lock_guard<std::mutex> lock(shared->mutex);
      answer->end = end;
      answer->given = true;
    }
    shared->answered.notify_all();
  });
  std::unique_lock<std::mutex> lock(shared->mutex);
  shared->answered.wait(lock, [&] { return answer->given || shared->closing; });
  return answer->given ? answer->end : Admission::Stop;
}

void JobThread::Start() {
  context_ = new QObject;
  context_->moveToThread(&thread_);
  thread_.start();
  OnThread([this] {
    job_ = setup_.make ? setup_.make(setup_.plan, setup_.port, id_)
                       : std::make_unique<Job>(setup_.plan, setup_.port, id_);
    Job& job = *job_;
    job.setTiming(setup_.timing);
    relay_ = std::make_unique<Relay>(*this);
    job.addObserver(relay_.get());
    job.skipFlash = setup_.skipFlash;
    job.onIdentified = [this](Job& j) { return Ask(j); };
    job.onAwaitingReturn = [this](Job& j) {
      Told(std::make_shared<const JobView>(j), [this](const JobView& v) {
        if (setup_.hooks.awaitingReturn) setup_.hooks.awaitingReturn(v);
      });
    };
    job.onLetGo = [this](Job& j, const std::string& port, bool nobodys) {
      Told(std::make_shared<const JobView>(j), [this, port, nobodys](const JobView& v) {
        if (setup_.hooks.letGo) setup_.hooks.letGo(v, port, nobodys);
      });
    };
    job.onFoundAgain = [this](Job& j, const std::string& port) {
      Told(std::make_shared<const JobView>(j), [this, port](const JobView& v) {
        if (setup_.hooks.foundAgain) setup_.hooks.foundAgain(v, port);
      });
    };
    job.onFinished = [this](Job& j) {
      // The station hears of the end once the job is gone and its port closed (Reap): a port
      // it hands on must be free for the next job to open.
      ended_ = std::make_shared<const JobView>(j);
      OnThread([this] { Reap(); });
    };
    job.Start();
  });
}

void JobThread::Reap() {
  // Deleted once none of its handlers is on the stack (an engine's yield runs this thread's
  // events): until then, asked again after the next yield.
  if (job_ && job_->InHandler()) {
    OnThread([this] { Reap(); });
    return;
  }
  job_.reset();
  relay_.reset();
  if (ended_) {
    Told(std::move(ended_), [this](const JobView& v) {
      if (setup_.hooks.finished) setup_.hooks.finished(v);
    });
  }
  thread_.quit();
}

void JobThread::Interrupt() {
  OnThread([this] {
    if (job_) job_->Interrupt();
  });
}

void JobThread::Offer(const std::string& port) {
  OnThread([this, port] {
    if (job_ && job_->Offer(port)) return;
    auto view = job_ ? std::make_shared<const JobView>(*job_) : nullptr;
    Told(std::move(view), [this, port](const JobView& v) {
      if (setup_.hooks.letGo) setup_.hooks.letGo(v, port, true);
    });
  });
}

}  // namespace wux::service
