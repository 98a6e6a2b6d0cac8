// The program entry: the application, its title, the one window and the message loop.
#include <QApplication>
#include <exception>

#include "ui/Unit1.hpp"

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  try {
    QApplication::setApplicationName(QString::fromUtf8(wux::ui::kApplicationTitle));
    TForm1 form;
    form.show();
    return QApplication::exec();
  } catch (const std::exception& e) {
    wux::ui::ShowException(QString::fromLocal8Bit(e.what()));
  } catch (...) {
    wux::ui::ShowException(QString());
  }
  return 1;
}
