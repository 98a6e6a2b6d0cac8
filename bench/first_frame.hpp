// The first frame of a window, as the benchmark times it: the window's first paint has been done
// and the event loop is back, so the frame has gone to the platform. Both the tool's window and
// the bare window report it the same way.
#pragma once

#include <time.h>

#include <QEvent>
#include <QObject>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <cstdlib>

namespace wux::bench {

// Seconds of the real-time clock; the script passes its own reading taken just before it started
// the program, in WUX_BENCH_T0 (seconds, as bash's EPOCHREALTIME gives them).
inline double RealNow() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Prints "first_frame_s <seconds since WUX_BENCH_T0>" at the first frame of `window` and quits
// the application.
class FirstFrame : public QObject {
 public:
  explicit FirstFrame(QWidget& window) : window_(window) { window_.installEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == &window_ && event->type() == QEvent::Paint && !seen_) {
      seen_ = true;
      // The paint runs inside the frame; a zero timer fires once the frame is flushed.
      QTimer::singleShot(0, this, [] {
        const char* t0 = std::getenv("WUX_BENCH_T0");
        const double start = t0 != nullptr ? std::strtod(t0, nullptr) : 0.0;
        std::printf("first_frame_s %.6f\n", RealNow() - start);
        std::fflush(stdout);
        QCoreApplication::exit(0);
      });
    }
    return false;
  }

 private:
  QWidget& window_;
  bool seen_ = false;
};

}  // namespace wux::bench
