// The tool's window for the benchmark, on whatever platform QT_QPA_PLATFORM names (offscreen,
// or xcb under Xvfb):
//
//   WUX_BENCH_T0=$EPOCHREALTIME wux_window_bench first-frame
//       starts as wuxtool does and prints "first_frame_s <seconds>" at its first frame;
//   wux_window_bench read PORT
//       connects to PORT and waits for the read-back of the settings, as the plug does;
//   wux_window_bench flash PORT
//       the same, then uploads the firmware through "FwUpload", answering its question with
//       "Upload", and prints the upload's processor time and duration and the progress bar's
//       paints.
//
// Exits 0 when the run went through, 1 when it did not (a warning box, no read-back or no
// completion within its bound), 2 on a usage error.
#include <time.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <functional>

#include "bench/first_frame.hpp"
#include "ui/Unit1.hpp"
#include "ui/message_boxes.hpp"

namespace {

double CpuNow() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double MonotonicNow() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Boxes answered at once: notices are noted, the firmware question gets "Upload".
class AnsweringBoxes : public wux::ui::MessageBoxes {
 public:
  void Show(const QString& caption, const QString& text, QMessageBox::Icon icon) override {
    if (icon != QMessageBox::NoIcon) failed = true;
    std::fprintf(stderr, "box: %s: %s\n", qPrintable(caption), qPrintable(text));
  }
  bool Ask(const QString&, const QString&, const QString&) override { return true; }
  bool failed = false;
};

// Counts the paints a widget gets.
class PaintCounter : public QObject {
 public:
  explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
  int paints = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }
};

// Runs the event loop until `done` holds or `ms` have passed; true if it holds. The condition is
// looked at every 20 ms and whenever the loop has dispatched events.
bool RunUntil(const std::function<bool()>& done, int ms) {
  const QDeadlineTimer deadline(ms);
  QEventLoop loop;
  QTimer check;
  QObject::connect(&check, &QTimer::timeout, &loop, [&] {
    if (done() || deadline.hasExpired()) loop.quit();
  });
  check.start(20);
  if (!done()) loop.exec();
  return done();
}

int Connect(TForm1& form, const QString& port) {
  form.ComboBox1()->insertItem(0, port);
  form.ComboBox1()->setCurrentIndex(0);
  form.ButtonVCP()->click();
  // The read-back is over when "UPDATE SETTINGS" comes on with no transfer running.
  const bool read = RunUntil(
      [&] {
        return form.B_SetConfig()->isEnabled() &&
               form.engine().Running() == wux::TransferKind::None;
      },
      10000);
  if (!read) std::fprintf(stderr, "no read-back\n");
  return read ? 0 : 1;
}

int Flash(TForm1& form, AnsweringBoxes& boxes) {
  PaintCounter counter(form.ProgressBar1());
  const double cpu0 = CpuNow();
  const double wall0 = MonotonicNow();
  form.B_FwTx()->click();
  const bool started = form.engine().Running() == wux::TransferKind::Firmware;
  const bool ended =
      started &&
      RunUntil([&] { return form.engine().Running() == wux::TransferKind::None; }, 60000);
  const double cpu = CpuNow() - cpu0;
  const double wall = MonotonicNow() - wall0;
  if (!ended || boxes.failed) {
    std::fprintf(stderr, "the upload did not go through\n");
    return 1;
  }
  std::printf("window_upload_cpu_s %.6f\nwindow_upload_s %.6f\nprogress_paints %d\n", cpu, wall,
              counter.paints);
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(QString::fromUtf8(wux::ui::kApplicationTitle));
  const bool firstFrame = argc == 2 && std::strcmp(argv[1], "first-frame") == 0;
  const bool read = argc == 3 && std::strcmp(argv[1], "read") == 0;
  const bool flash = argc == 3 && std::strcmp(argv[1], "flash") == 0;
  if (!firstFrame && !read && !flash) {
    std::fprintf(stderr, "usage: %s first-frame | read PORT | flash PORT\n", argv[0]);
    return 2;
  }
  AnsweringBoxes boxes;
  TForm1 form(boxes);
  if (firstFrame) {
    wux::bench::FirstFrame frame(form);
    form.show();
    QTimer::singleShot(30000, [] { QCoreApplication::exit(1); });  // no frame within 30 s
    return QApplication::exec();
  }
  form.show();
  const int connected = Connect(form, QString::fromLocal8Bit(argv[2]));
  if (connected != 0 || read) return connected;
  return Flash(form, boxes);
}
