// Saves a picture of the window after a read-back from the simulator (used by
// tools/screenshot.sh under a virtual X server).
//
//   window_screenshot OUTPUT.png
#include <QApplication>
#include <QDeadlineTimer>
#include <QTest>
#include <cstdio>
#include <exception>

#include "tests/window/window_support.hpp"
#include "wuxsim/launcher.hpp"

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.png\n", argv[0]);
    return 2;
  }
  try {
    QApplication::setApplicationName(QString::fromUtf8(wux::ui::kApplicationTitle));
    wuxsim::SimProcess sim;
    wux::test::BoxRecorder boxes;
    TForm1 form(boxes);
    form.show();
    if (!QTest::qWaitForWindowExposed(&form)) throw std::runtime_error("the window never showed");
    wux::test::SelectPort(form, QString::fromStdString(sim.port()));
    form.ButtonVCP()->click();

    QDeadlineTimer deadline(30000);
    while (!wux::test::LogLines(form).contains(QStringLiteral("Current settings available"))) {
      if (deadline.hasExpired()) throw std::runtime_error("no read-back within 30 s");
      QTest::qWait(20);
    }
    QTest::qWait(200);  // let the last paint settle
    if (!form.grab().save(QString::fromLocal8Bit(argv[1]))) {
      throw std::runtime_error("cannot write the picture");
    }
    form.ButtonVCP()->click();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "window_screenshot: %s\n", e.what());
    return 1;
  }
}
