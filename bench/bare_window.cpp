// The floors for the window's start-up, timed to their first frame the same way as the tool's
// window: an empty Qt Widgets window of the tool window's size and title, and (with the argument
// "controls") the same window holding the same kinds of controls at the same places (a log, a
// port list, a toggle, a progress bar, a group of six edits with their labels, the buttons),
// built with Qt's defaults: no classic face names to fall back from, no port scan, no pictures.
//
//   WUX_BENCH_T0=$EPOCHREALTIME wux_bare_window [controls]
#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QWidget>
#include <cstring>

#include "bench/first_frame.hpp"

namespace {

void AddControls(QWidget& window) {
  auto* log = new QPlainTextEdit(&window);
  log->setGeometry(5, 5, 410, 106);
  log->setReadOnly(true);
  auto* ports = new QComboBox(&window);
  ports->setGeometry(420, 5, 80, 19);
  ports->addItem(QStringLiteral("ttyS0"));
  auto* toggle = new QToolButton(&window);
  toggle->setGeometry(420, 28, 80, 80);
  toggle->setCheckable(true);
  auto* progress = new QProgressBar(&window);
  progress->setGeometry(5, 115, 495, 7);
  auto* group = new QGroupBox(QStringLiteral(" Wi-Fi Settings "), &window);
  group->setGeometry(5, 122, 303, 111);
  group->setEnabled(false);
  new QLabel(QStringLiteral("SSID"), group);
  new QLabel(QStringLiteral("PASSWORD"), group);
  for (int row = 0; row < 3; ++row) {
    (new QLabel(QString::number(row + 1) + QLatin1Char('-'), group))->move(4, 36 + 24 * row);
    (new QLineEdit(group))->setGeometry(18, 32 + 24 * row, 121, 21);
    (new QLabel(QStringLiteral("0"), group))->move(140, 36 + 24 * row);
    auto* password = new QLineEdit(group);
    password->setGeometry(159, 32 + 24 * row, 121, 21);
    password->setEchoMode(QLineEdit::Password);
    (new QLabel(QStringLiteral("0"), group))->move(282, 36 + 24 * row);
  }
  auto* update = new QPushButton(QStringLiteral("UPDATE SETTINGS"), &window);
  update->setGeometry(310, 126, 190, 48);
  update->setEnabled(false);
  (new QToolButton(&window))->setGeometry(310, 177, 190, 55);
  (new QPushButton(QStringLiteral("FwUpload"), &window))->setGeometry(512, 40, 60, 25);
  (new QPushButton(QStringLiteral("GetConfig"), &window))->setGeometry(512, 72, 60, 25);
}

}  // namespace

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  QWidget window;
  window.setWindowTitle(QStringLiteral("Wux Tool"));
  window.setFixedSize(504, 236);
  if (argc == 2 && std::strcmp(argv[1], "controls") == 0) AddControls(window);

  wux::bench::FirstFrame frame(window);
  window.show();
  QTimer::singleShot(30000, [] { QCoreApplication::exit(1); });  // no frame within 30 s
  return QApplication::exec();
}
