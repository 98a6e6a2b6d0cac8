// The floor for the window's start-up: a bare Qt Widgets window of the tool window's size and
// title, timed to its first frame the same way.
//
//   WUX_BENCH_T0=$EPOCHREALTIME wux_bare_window
#include <QApplication>
#include <QTimer>
#include <QWidget>

#include "bench/first_frame.hpp"

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  QWidget window;
  window.setWindowTitle(QStringLiteral("Wux Tool"));
  window.setFixedSize(504, 236);
  wux::bench::FirstFrame frame(window);
  window.show();
  QTimer::singleShot(30000, [] { QCoreApplication::exit(1); });  // no frame within 30 s
  return QApplication::exec();
}
