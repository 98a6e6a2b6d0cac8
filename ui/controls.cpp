#include "ui/controls.hpp"

#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QValidator>
#include <algorithm>
#include <cstdlib>

void PortComboBox::showPopup() {
  emit dropDown();
  QComboBox::showPopup();
}

void ToggleButton::setHeld(bool held) {
  held_ = held;
  setChecked(held);
}

void ToggleButton::nextCheckState() {
  if (held_ && isChecked()) return;  // held down: a press does not raise it
  QToolButton::nextCheckState();
}

void LinkLabel::mouseReleaseEvent(QMouseEvent* event) {
  QLabel::mouseReleaseEvent(event);
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
    emit clicked();
  }
}

void LinkLabel::enterEvent(QEnterEvent* event) {
  QLabel::enterEvent(event);
  emit entered();
}

void LinkLabel::leaveEvent(QEvent* event) {
  QLabel::leaveEvent(event);
  emit left();
}

// Refuses a change that makes the text longer than the limit, unless it makes the text shorter
// than it was (a longer text from the device can be shortened, never lengthened).
class ByteEdit::Limit : public QValidator {
 public:
  explicit Limit(ByteEdit* edit) : QValidator(edit), edit_(edit) {}
  State validate(QString& input, int&) const override {
    const int bytes = edit_->ByteSize(input);
    return bytes > edit_->limit_ && bytes > edit_->accepted_ ? Invalid : Acceptable;
  }

 private:
  ByteEdit* edit_;
};

namespace {
// The edit's text margins inside its frame, as QLineEdit lays out its own text.
constexpr int kHorizontalMargin = 2;
constexpr int kVerticalMargin = 1;
}  // namespace

ByteEdit::ByteEdit(QWidget* parent) : QLineEdit(parent) {
  setValidator(new Limit(this));
  connect(this, &QLineEdit::textChanged, this, [this](const QString& text) {
    accepted_ = ByteSize(text);
    update();
  });
  connect(this, &QLineEdit::cursorPositionChanged, this, [this] { update(); });
  connect(this, &QLineEdit::selectionChanged, this, [this] { update(); });
}

void ByteEdit::setByteMask(bool masked) {
  masked_ = masked;
  // Password mode keeps the text out of the clipboard and away from input-method history;
  // the mask itself is drawn here.
  setEchoMode(masked ? QLineEdit::Password : QLineEdit::Normal);
  update();
}

void ByteEdit::setBytes(const std::string& bytes) {
  loaded_ = bytes;
  loadedText_ = QString::fromLocal8Bit(bytes.data(), static_cast<qsizetype>(bytes.size()));
  accepted_ = static_cast<int>(loaded_.size());
  setText(loadedText_);
}

std::string ByteEdit::bytes() const {
  const QString current = text();
  if (current == loadedText_) return loaded_;
  return current.toLocal8Bit().toStdString();
}

int ByteEdit::ByteSize(const QString& text) const {
  if (text == loadedText_) return static_cast<int>(loaded_.size());
  return static_cast<int>(text.toLocal8Bit().size());
}

int ByteEdit::BytesBefore(int position) const {
  const QString current = text();
  if (position >= current.size()) return byteCount();
  return std::min(ByteSize(current.left(position)), byteCount());
}

QRect ByteEdit::TextRect() const {
  QStyleOptionFrame panel;
  initStyleOption(&panel);
  const QRect contents = style()->subElementRect(QStyle::SE_LineEditContents, &panel, this);
  return contents.marginsRemoved(textMargins())
      .adjusted(kHorizontalMargin, kVerticalMargin, -kHorizontalMargin, -kVerticalMargin);
}

// The classic asterisk: narrow enough that a typical password fits the field.
QChar ByteEdit::MaskChar() const {
  return QLatin1Char('*');
}

int ByteEdit::MaskAdvance() const {
  return std::max(1, fontMetrics().horizontalAdvance(MaskChar()));
}

int ByteEdit::PositionAt(int x) const {
  const int offset = x - (TextRect().x() - scroll_);
  const int advance = MaskAdvance();
  int best = 0;
  int bestDistance = 1 << 30;
  for (int i = 0; i <= text().size(); ++i) {
    const int distance = std::abs(BytesBefore(i) * advance - offset);
    if (distance < bestDistance) {
      best = i;
      bestDistance = distance;
    }
  }
  return best;
}

void ByteEdit::mousePressEvent(QMouseEvent* event) {
  QLineEdit::mousePressEvent(event);
  if (!masked_ || event->button() != Qt::LeftButton) return;
  // QLineEdit places the cursor by its own one-mask-per-character layout; place it by ours.
  anchor_ = PositionAt(event->position().toPoint().x());
  setCursorPosition(anchor_);
}

void ByteEdit::mouseMoveEvent(QMouseEvent* event) {
  if (!masked_ || !(event->buttons() & Qt::LeftButton)) {
    QLineEdit::mouseMoveEvent(event);
    return;
  }
  const int position = PositionAt(event->position().toPoint().x());
  setSelection(anchor_, position - anchor_);
}

void ByteEdit::paintEvent(QPaintEvent* event) {
  if (!masked_) {
    QLineEdit::paintEvent(event);
    return;
  }
  QPainter painter(this);
  QStyleOptionFrame panel;
  initStyleOption(&panel);
  style()->drawPrimitive(QStyle::PE_PanelLineEdit, &panel, &painter, this);

  const QRect area = TextRect();
  painter.setClipRect(area);
  const QFontMetrics metrics = fontMetrics();
  const int advance = MaskAdvance();
  const int bytes = byteCount();
  const int total = bytes * advance;
  const int cursorX = BytesBefore(cursorPosition()) * advance;

  // Scroll so that the cursor stays inside the visible part of the mask.
  if (total < area.width()) {
    scroll_ = 0;
  } else {
    if (cursorX - scroll_ >= area.width()) scroll_ = cursorX - area.width() + 1;
    if (cursorX < scroll_) scroll_ = cursorX;
    scroll_ = std::clamp(scroll_, 0, total - area.width() + 1);
  }

  const QPalette::ColorGroup group = !isEnabled()       ? QPalette::Disabled
                                     : isActiveWindow() ? QPalette::Active
                                                        : QPalette::Inactive;
  const QPalette& colours = palette();
  const int left = area.x() - scroll_;
  const int top = area.y() + (area.height() - metrics.height() + 1) / 2;
  const int baseline = top + metrics.ascent();
  const QChar mask = MaskChar();

  painter.setPen(colours.color(group, QPalette::Text));
  for (int i = 0; i < bytes; ++i) painter.drawText(left + i * advance, baseline, QString(mask));

  if (hasSelectedText()) {
    const int from = BytesBefore(selectionStart());
    const int to = BytesBefore(selectionEnd());
    const QRect selected(left + from * advance, top, (to - from) * advance, metrics.height());
    painter.fillRect(selected, colours.brush(group, QPalette::Highlight));
    painter.setPen(colours.color(group, QPalette::HighlightedText));
    for (int i = from; i < to; ++i) painter.drawText(left + i * advance, baseline, QString(mask));
  }

  if (hasFocus() && !isReadOnly()) {
    painter.setPen(colours.color(group, QPalette::Text));
    painter.drawLine(left + cursorX, top, left + cursorX, top + metrics.height() - 1);
  }
}
