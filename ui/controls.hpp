// Small controls the window is made of where a stock Qt widget does not behave as the tool needs.
// The window's design data (Unit1.ui) names them as promoted widgets.
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QToolButton>
#include <QWidget>
#include <optional>
#include <string>
#include <string_view>

namespace wux::ui {

// The port list: tells when it is about to drop down, so the names can be listed afresh first.
class PortComboBox : public QComboBox {
  Q_OBJECT
 public:
  using QComboBox::QComboBox;
  void showPopup() override;

 signals:
  void dropDown();
};

// The connect toggle: a checkable picture button that can be held down. While held, a press
// leaves it down (and still reports the click).
class ToggleButton : public QToolButton {
  Q_OBJECT
 public:
  using QToolButton::QToolButton;
  // Held: down and not up-able. Not held: up-able and raised.
  void setHeld(bool held);
  bool isHeld() const { return held_; }

 protected:
  void nextCheckState() override;

 private:
  bool held_ = false;
};

// The progress bar, whose design hides its text. QProgressBar formats its text (a locale-aware
// percentage) inside every setValue to decide whether to repaint, which during an upload is one
// formatting a block for a text nobody sees. While the text is hidden and no assistive
// technology is listening, the text is empty; what the bar draws is the same.
class ProgressBar : public QProgressBar {
  Q_OBJECT
 public:
  using QProgressBar::QProgressBar;
  QString text() const override;
};

// The mark on the control that holds the keyboard focus, whatever the style draws: a frame of
// two pixels in the highlight colour along the inside of the control's edge, over everything
// else. A control that lies outside the visible part of the window (the service buttons) is
// marked by a bar on the window's edge beside it, so the focus never goes out of sight. The mark
// takes no focus and no pointer events, and follows the focus as it moves.
class FocusMark : public QWidget {
  Q_OBJECT
 public:
  explicit FocusMark(QWidget* window);

  // Where the mark goes for `control`, in the window's coordinates; empty for no mark.
  static QRect MarkRect(const QWidget* window, const QWidget* control);
  static constexpr int kWidth = 2;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void Follow(QWidget* focused);

  QWidget* window_;
  bool edgeBar_ = false;  // the control lies outside the window: a bar, not a frame
};

// A label that reports clicks and the pointer entering and leaving it.
class LinkLabel : public QLabel {
  Q_OBJECT
 public:
  using QLabel::QLabel;

 signals:
  void clicked();
  void entered();
  void left();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
};

// A byte counter's accessible name: what it counts and how many ("SSID 1: 5 bytes").
QString ByteCountName(const QString& what, int bytes);

// A single-line edit of 8-bit text that keeps its bytes exactly.
//
// The edit holds bytes, not characters. Well-formed UTF-8 is shown as the characters it
// encodes. Every other byte, and each byte of a control character (C0, DEL, C1, the line and
// paragraph separators, the bidirectional controls), is shown as a marker: the braille pattern
// U+2800 + byte, whose dots are the byte's bits, with the tool tip "byte 0xE9". A marker counts
// one byte and can be deleted, selected and typed around like any character.
//
// - Bytes the operator does not touch go back exactly as they came. Typed or pasted text is
//   stored as UTF-8, whatever it holds: a typed braille pattern is its three UTF-8 bytes (shown
//   as three markers), never the byte it looks like. Undo and redo bring back earlier bytes.
// - A text ends at its first zero byte, as in the device's settings sector: setBytes() keeps
//   what comes before it, and input that would hold a zero byte is refused.
// - byteLimit: typed or pasted input that would make the text longer than this many bytes is
//   refused. Text set through setBytes() is shown whole even when longer; the operator can then
//   shorten it but not lengthen it.
// - byteMask: the text is masked with one mask character per byte (a two-byte character shows
//   two), unlike QLineEdit's password mode, which shows one per character. Copying out of a
//   masked edit is refused, as in password mode, and its markers have no tool tip.
class ByteEdit : public QLineEdit {
  Q_OBJECT
  Q_PROPERTY(int byteLimit READ byteLimit WRITE setByteLimit)
  Q_PROPERTY(bool byteMask READ byteMask WRITE setByteMask)
 public:
  explicit ByteEdit(QWidget* parent = nullptr);

  int byteLimit() const { return limit_; }
  void setByteLimit(int bytes) { limit_ = bytes; }
  bool byteMask() const { return masked_; }
  void setByteMask(bool masked);

  // Shows 8-bit text as it came from the device, up to its first zero byte.
  void setBytes(const std::string& bytes);
  // The current text as bytes.
  const std::string& bytes() const { return bytes_; }
  int byteCount() const { return static_cast<int>(bytes_.size()); }

  // How bytes are shown, and the bytes a shown text stands for (markers as their bytes, every
  // other character as UTF-8).
  static QString Shown(std::string_view bytes);
  static std::string Stored(const QString& shown);
  static bool IsMarker(char32_t c) { return c >= kMarkerBase && c <= kMarkerBase + 0xFF; }
  static constexpr char32_t kMarkerBase = 0x2800;

  // The tool tip at a point of the edit: "byte 0xE9" over a marker, otherwise empty.
  QString ToolTipAt(QPoint point) const;

 protected:
  bool event(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;

 private:
  class Limit;
  struct Change {
    QString shown;      // the new text as it is shown: markers wherever the bytes need them
    std::string bytes;  // the bytes it stands for
    int cursor = 0;     // the cursor position in `shown`
  };
  // The bytes of `after`, an edit of the current text: what it kept of the current text keeps
  // its bytes, what it brought in is UTF-8. While undo or redo runs, `after` is an earlier
  // text of this edit and stands for its own bytes.
  Change Edited(const QString& after, int cursor) const;
  void Committed(const QString& text);
  void Restore(void (QLineEdit::*step)());
  int BytesBefore(int position) const;
  int PositionAt(int x) const;
  int CharacterX(int position) const;
  QRect TextRect() const;
  int MaskAdvance() const;
  QChar MaskChar() const;

  int limit_ = 32767;
  bool masked_ = false;
  std::string bytes_;  // the text as bytes
  QString shown_;      // the text as shown, the display of bytes_
  // The change the validator last accepted, until the edit's text becomes it.
  mutable std::optional<Change> pending_;
  bool restoring_ = false;  // undo or redo is running
  int scroll_ = 0;          // horizontal scroll of the masked text, in pixels
  int anchor_ = 0;          // where a mouse selection of the masked text started
};

}  // namespace wux::ui
