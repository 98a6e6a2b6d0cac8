// Small controls the window is made of where a stock Qt widget does not behave as the tool needs.
// The window's design data (Unit1.ui) names them as promoted widgets.
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>
#include <string>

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

// A single-line edit of 8-bit text, measured in bytes of the system's 8-bit encoding.
//
// - byteLimit: typed or pasted input that would make the text longer than this many bytes is
//   refused. Text set through setBytes() is shown whole even when longer; the operator can then
//   shorten it but not lengthen it.
// - byteMask: the text is masked with one mask character per byte (a two-byte character shows
//   two), unlike QLineEdit's password mode, which shows one per character. Copying out of a
//   masked edit is refused, as in password mode.
// - bytes() hands back exactly the bytes given to setBytes() while the edit still shows them, so
//   texts that the encoding cannot show faithfully go back to the device unchanged.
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

  // Shows 8-bit text as it came from the device.
  void setBytes(const std::string& bytes);
  // The current text as 8-bit bytes.
  std::string bytes() const;
  int byteCount() const { return ByteSize(text()); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;

 private:
  class Limit;
  int ByteSize(const QString& text) const;
  int BytesBefore(int position) const;
  int PositionAt(int x) const;
  QRect TextRect() const;
  int MaskAdvance() const;
  QChar MaskChar() const;

  int limit_ = 32767;
  bool masked_ = false;
  int accepted_ = 0;  // byte size of the text as it stands, for the limit check
  std::string loaded_;
  QString loadedText_;
  int scroll_ = 0;  // horizontal scroll of the masked text, in pixels
  int anchor_ = 0;  // where a mouse selection of the masked text started
};
