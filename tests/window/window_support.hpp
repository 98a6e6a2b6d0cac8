// Helpers shared by the window tests: a recorder for message boxes and a pseudo-terminal that
// plays the device's end of the line.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <QMessageBox>
#include <QPlainTextEdit>
#include <QString>
#include <QStringList>
#include <QTest>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/test_packages.hpp"
#include "ui/Unit1.hpp"

namespace wux::test {

struct SeenBox {
  QString caption;
  QString text;
  QMessageBox::Icon icon;
};

// Records every box the window shows. By default each box is closed at once with its OK button;
// a test can set `whileUp` to act while the box is up (inside its event loop) and close it then.
class BoxRecorder {
 public:
  BoxRecorder() {
    TForm1::SetMessageBoxHook([this](QMessageBox& box) {
      boxes.push_back({box.windowTitle(), box.text(), box.icon()});
      if (whileUp) {
        auto action = whileUp;
        QMetaObject::invokeMethod(
            &box,
            [&box, action] {
              action(box);
              if (box.isVisible()) box.button(QMessageBox::Ok)->click();
            },
            Qt::QueuedConnection);
        return;
      }
      box.button(QMessageBox::Ok)->click();
    });
  }
  ~BoxRecorder() { TForm1::SetMessageBoxHook({}); }
  BoxRecorder(const BoxRecorder&) = delete;
  BoxRecorder& operator=(const BoxRecorder&) = delete;

  QStringList captions() const {
    QStringList out;
    for (const SeenBox& b : boxes) out << b.caption;
    return out;
  }

  std::vector<SeenBox> boxes;
  std::function<void(QMessageBox&)> whileUp;
};

// The master side of a pseudo-terminal; its slave path goes into the port list.
class Pty {
 public:
  Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
      throw std::runtime_error("cannot make a pseudo-terminal");
    }
    slave_ = QString::fromLocal8Bit(ptsname(master_));
  }
  ~Pty() {
    if (master_ >= 0) close(master_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  const QString& slave() const { return slave_; }

  void Send(const std::vector<std::uint8_t>& bytes) const {
    if (write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      throw std::runtime_error("short write to the pseudo-terminal");
    }
  }

 private:
  int master_ = -1;
  QString slave_;
};

inline QStringList LogLines(const TForm1& form) {
  const QString text = form.Log->toPlainText();
  return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

// Types text into the widget key by key, as a keyboard would, characters beyond ASCII included.
inline void Type(QWidget* widget, const QString& text) {
  for (const QChar c : text) {
    const Qt::Key key =
        c.unicode() < 0x80 ? QTest::asciiToKey(static_cast<char>(c.unicode())) : Qt::Key_unknown;
    QTest::sendKeyEvent(QTest::Click, widget, key, QString(c), Qt::NoModifier);
  }
}

// Makes `port` the selected entry of the port list.
inline void SelectPort(TForm1& form, const QString& port) {
  form.ComboBox1->insertItem(0, port);
  form.ComboBox1->setCurrentIndex(0);
}

}  // namespace wux::test
