// Helpers shared by the window tests: a recorder for message boxes, a watch on the log, a
// pseudo-terminal that plays the device's end of the line, and 8-bit texts as devices hold them.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QTextBlock>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/test_packages.hpp"
#include "ui/Unit1.hpp"
#include "ui/message_boxes.hpp"

namespace wux::test {

struct SeenBox {
  QString caption;
  QString text;
  QMessageBox::Icon icon;
  QStringList buttons;  // button texts, in the order the box shows them
  QString defaultButton;
  QString escapeButton;
};

// The window's own boxes, shown as on the screen, recorded as each comes up. By default each box
// is closed at once: with its OK button, or, for a question, with its Escape button. A test can
// set `whileUp` to act while the box is up (inside its event loop); the box is closed that way
// afterwards if still open. Give it to the window: TForm1 form(boxes).
class BoxRecorder : public wux::ui::ScreenBoxes {
 public:
  BoxRecorder() = default;
  BoxRecorder(const BoxRecorder&) = delete;
  BoxRecorder& operator=(const BoxRecorder&) = delete;

  QStringList captions() const {
    QStringList out;
    for (const SeenBox& b : boxes) out << b.caption;
    return out;
  }

  std::vector<SeenBox> boxes;
  std::function<void(QMessageBox&)> whileUp;

 protected:
  void Shown(QMessageBox& box) override {
    boxes.push_back(Seen(box));
    if (whileUp) {
      auto action = whileUp;
      QMetaObject::invokeMethod(
          &box,
          [&box, action] {
            action(box);
            if (box.isVisible()) Close(box);
          },
          Qt::QueuedConnection);
      return;
    }
    Close(box);
  }

 private:
  static QString TextOf(const QAbstractButton* button) {
    return button != nullptr ? button->text() : QString();
  }
  static SeenBox Seen(const QMessageBox& box) {
    SeenBox seen{box.windowTitle(), box.text(), box.icon(), {}, {}, {}};
    // The button box lays the buttons out by role; read them in the order they are shown.
    QList<QPushButton*> shown = box.findChildren<QPushButton*>();
    std::sort(shown.begin(), shown.end(), [](const QPushButton* a, const QPushButton* b) {
      return a->mapToGlobal(QPoint()).x() < b->mapToGlobal(QPoint()).x();
    });
    for (const QPushButton* b : shown) seen.buttons << b->text();
    seen.defaultButton = TextOf(box.defaultButton());
    seen.escapeButton = TextOf(box.escapeButton());
    return seen;
  }
  static void Close(QMessageBox& box) {
    if (QAbstractButton* ok = box.button(QMessageBox::Ok)) {
      ok->click();
    } else if (QAbstractButton* escape = box.escapeButton()) {
      escape->click();
    } else {
      box.close();
    }
  }
};

// What the operator could do at one moment: the buttons that start transfers and where the
// keyboard focus is.
struct Controls {
  bool update;     // B_SetConfig enabled
  bool firmware;   // B_FwTx enabled
  bool getConfig;  // B_GetConfig enabled
  QWidget* focus;  // the window's focus widget
  bool operator==(const Controls&) const = default;
};

inline Controls ControlsOf(const TForm1& form) {
  return {form.B_SetConfig()->isEnabled(), form.B_FwTx()->isEnabled(),
          form.B_GetConfig()->isEnabled(), form.focusWidget()};
}

inline QString Describe(const Controls& c) {
  const auto on = [](bool b) { return b ? QStringLiteral("on") : QStringLiteral("off"); };
  const QString focus = c.focus != nullptr ? c.focus->objectName() : QStringLiteral("none");
  return QStringLiteral("SetConfig %1, FwTx %2, GetConfig %3, focus %4")
      .arg(on(c.update), on(c.firmware), on(c.getConfig), focus);
}

// Watches the log and notes, as each line is appended, the line and the window's controls at
// that moment: the engine logs from inside its handlers, so this sees the window exactly as it
// stood at that step. `onLine` may act at that moment as the operator would.
class LogWatch {
 public:
  struct Entry {
    QString line;
    Controls controls;
  };

  explicit LogWatch(TForm1& form) : form_(form) {
    QObject::connect(form.Log(), &QPlainTextEdit::textChanged, &context_, [this] {
      const int count = form_.Log()->blockCount();
      const QString last = form_.Log()->document()->lastBlock().text();
      if (last.isEmpty() || (count == count_ && last == last_)) return;
      count_ = count;
      last_ = last;
      entries.push_back({last, ControlsOf(form_)});
      if (onLine) onLine(last);
    });
  }

  // The controls when `line` was logged for the first time.
  std::optional<Controls> At(const QString& line) const {
    for (const Entry& e : entries) {
      if (e.line == line) return e.controls;
    }
    return std::nullopt;
  }

  std::vector<Entry> entries;
  std::function<void(const QString&)> onLine;

 private:
  TForm1& form_;
  QObject context_;
  int count_ = 0;
  QString last_;
};

// The master side of a pseudo-terminal; its slave path goes into the port list. The test also
// holds a descriptor of the slave of its own, which never reads: through it, it marks the end of
// what the tool has written.
class Pty {
 public:
  Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
      throw std::runtime_error("cannot make a pseudo-terminal");
    }
    slave_ = QString::fromLocal8Bit(ptsname(master_));
    marker_ = open(ptsname(master_), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (marker_ < 0) throw std::runtime_error("cannot open the pseudo-terminal's slave");
  }
  ~Pty() {
    if (marker_ >= 0) close(marker_);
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

  // Everything the tool has written so far and not yet taken. The system hands a
  // pseudo-terminal's bytes on to the other side a little later, not at once: the test writes a
  // marker on the tool's side of the line after them, and reads up to it.
  std::vector<std::uint8_t> Take() const {
    static const std::vector<std::uint8_t> kMark = {0xFF, 'W', 'U', 'X', '-', 'E', 'N', 'D', 0xFF};
    if (write(marker_, kMark.data(), kMark.size()) != static_cast<ssize_t>(kMark.size())) {
      throw std::runtime_error("cannot mark the end of the tool's bytes");
    }
    std::vector<std::uint8_t> out;
    const auto marked = [&out] {
      return out.size() >= kMark.size() && std::equal(kMark.rbegin(), kMark.rend(), out.rbegin());
    };
    for (int waited = 0; !marked(); ++waited) {
      if (waited > 10000) throw std::runtime_error("the end mark did not come through in 10 s");
      std::uint8_t buffer[4096];
      const ssize_t n = read(master_, buffer, sizeof buffer);
      if (n > 0) {
        out.insert(out.end(), buffer, buffer + n);
        continue;
      }
      pollfd p{master_, POLLIN, 0};
      poll(&p, 1, 1);
    }
    out.resize(out.size() - kMark.size());
    return out;
  }

 private:
  int master_ = -1;
  int marker_ = -1;
  QString slave_;
};

inline QStringList LogLines(const TForm1& form) {
  const QString text = form.Log()->toPlainText();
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

// The commands of the host packages in `bytes`, in order (the tool writes whole packages).
inline std::vector<std::uint8_t> Commands(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint8_t> out;
  for (std::size_t at = 0; at + 8 <= bytes.size();) {
    if (bytes[at] != 0xBC) {
      ++at;
      continue;
    }
    out.push_back(bytes[at + 2]);
    at += 8 + ((std::size_t{bytes[at + 3]} << 8) | bytes[at + 4]);
  }
  return out;
}

// A 48-byte identification payload: the version major.minor.0.0 and the two name fields of 12
// bytes each (cut to 12).
inline std::vector<std::uint8_t> Identification(std::uint8_t major, std::uint8_t minor,
                                                const std::string& nameA = "A",
                                                const std::string& nameB = "B") {
  std::vector<std::uint8_t> payload(48, 0);
  std::copy_n(nameA.begin(), std::min<std::size_t>(nameA.size(), 12), payload.begin() + 12);
  std::copy_n(nameB.begin(), std::min<std::size_t>(nameB.size(), 12), payload.begin() + 24);
  payload[36] = major;
  payload[37] = minor;
  payload[47] = 15;
  return payload;
}

// 8-bit texts as devices hold them, for the round trip through the editor: what the sector
// field holds, and the text after typing "x" at its end and after one Backspace at its end.
struct FieldCase {
  std::string field;     // the field's bytes in the sector; a zero byte ends the text
  std::string appended;  // the same as the text when the edit refuses the "x"
  std::string deleted;
  std::string text() const { return field.substr(0, field.find('\0')); }
};
struct TextCase {
  const char* name;
  FieldCase ssid;      // network 1's SSID (32-byte field, 31 bytes typed at most)
  FieldCase password;  // network 1's password (67-byte field, 63 bytes typed at most)
};

inline std::vector<TextCase> TextCases() {
  using std::string;
  const string e9 = "\xE9";
  return {
      {"ascii", {"Garage", "Garagex", "Garag"}, {"hunter22", "hunter22x", "hunter2"}},
      {"utf-8",
       {"B\xC3\xBCro S\xC3\xBC", "B\xC3\xBCro S\xC3\xBCx", "B\xC3\xBCro S"},
       {"gr\xC3\xBCn\xE2\x82\xAC", "gr\xC3\xBCn\xE2\x82\xACx", "gr\xC3\xBCn"}},
      {"latin-1 bytes",
       {"Caf" + e9, "Caf" + e9 + "x", "Caf"},
       {"\xC4rger M\xFCller\xC4", "\xC4rger M\xFCller\xC4x", "\xC4rger M\xFCller"}},
      {"lone 0xFF", {"a\xFF", "a\xFFx", "a"}, {"\xFF", "\xFFx", ""}},
      {"zero byte inside", {string("ab\0cd", 5), "abx", "a"}, {string("p\0q", 3), "px", ""}},
      {"typed full width with 0xE9",
       {string(30, 'a') + e9, string(30, 'a') + e9, string(30, 'a')},
       {e9 + string(62, 'p'), e9 + string(62, 'p'), e9 + string(61, 'p')}},
      {"whole field with 0xE9",
       {e9 + string(31, 's'), e9 + string(31, 's'), e9 + string(30, 's')},
       {string(66, 'q') + e9, string(66, 'q') + e9, string(66, 'q')}},
      {"control characters",
       {"a\r\nb", "a\r\nbx", "a\r\n"},
       {"\xE2\x80\xAEx", "\xE2\x80\xAExx", "\xE2\x80\xAE"}},
      {"broken utf-8", {"ab\xC3", "ab\xC3x", "ab"}, {"\xED\xA0\x80", "\xED\xA0\x80x", "\xED\xA0"}},
  };
}

// Makes `port` the selected entry of the port list.
inline void SelectPort(TForm1& form, const QString& port) {
  form.ComboBox1()->insertItem(0, port);
  form.ComboBox1()->setCurrentIndex(0);
}

}  // namespace wux::test
