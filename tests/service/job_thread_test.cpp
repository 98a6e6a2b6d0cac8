// A job on a thread of its own tells its station of its end only once it is gone, its port
// closed: the station hands that port on at once, and the next job must be able to open it.
#include "service/job_thread.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

using wux::service::Job;
using wux::service::JobThread;
using wux::service::JobView;

std::atomic<bool> gone{false};

// A job's platform whose going takes a while (a port that is slow to close).
class SlowToGo : public wux::service::JobPlatform {
 public:
  ~SlowToGo() override {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    gone = true;
  }
};

TEST(JobThread, TheEndIsToldOnceTheJobIsGoneAndItsPortClosed) {
  gone = false;
  JobThread::Setup setup;
  setup.plan = wux::service::ReadPlan();
  setup.port = "/nonexistent/ttyWUX-job-thread-test";  // will not open: the job ends at once
  setup.id = 1;
  setup.make = [](wux::service::Plan plan, std::string port, int id) -> std::unique_ptr<Job> {
    return std::make_unique<Job>(std::move(plan), std::move(port), id,
                                 std::make_unique<SlowToGo>());
  };
  QEventLoop loop;
  bool goneWhenTold = false;
  wux::service::JobEnd end = wux::service::JobEnd::Ok;
  setup.hooks.finished = [&](const JobView& job) {
    goneWhenTold = gone;
    end = job.end();
    loop.exit(0);
  };
  JobThread thread(std::move(setup));
  QTimer::singleShot(30000, &loop, [&loop] { loop.exit(1); });  // a bound, not a measure
  thread.Start();
  ASSERT_EQ(loop.exec(), 0) << "the end was never told";
  EXPECT_EQ(end, wux::service::JobEnd::PortUnavailable);
  EXPECT_TRUE(goneWhenTold) << "the station heard of the end while the job still held its port";
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
