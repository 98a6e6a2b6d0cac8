// The program entry: the application, its title, the one window and the message loop.
#include <QApplication>
#include <exception>

#include "ui/Unit1.hpp"

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  try {
    QApplication::setApplicationName(QString::fromUtf8(kApplicationTitle));
    TForm1 form;
    form.show();
    return QApplication::exec();
  } catch (const std::exception& e) {
    ShowException(QString::fromLocal8Bit(e.what()));
  } catch (...) {
    ShowException(QString());
  }
  return 1;
}
