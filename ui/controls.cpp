#include "ui/controls.hpp"

#include <QAccessible>
#include <QApplication>
#include <QContextMenuEvent>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QToolTip>
#include <QValidator>
#include <algorithm>
#include <cstdlib>

#include "devicedata/device_text.hpp"

namespace wux::ui {

QString ByteCountName(const QString& what, int bytes) {
  return QStringLiteral("%1: %2 %3").arg(what).arg(bytes).arg(bytes == 1 ? "byte" : "bytes");
}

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

QString ProgressBar::text() const {
  if (!isTextVisible() && !QAccessible::isActive()) return {};
  return QProgressBar::text();
}

FocusMark::FocusMark(QWidget* window) : QWidget(window), window_(window) {
  setObjectName(QStringLiteral("FocusMark"));
  setAccessibleName(QStringLiteral("Keyboard focus"));
  setAccessibleDescription(QStringLiteral("Marks the control that holds the keyboard focus"));
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFocusPolicy(Qt::NoFocus);
  hide();
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { Follow(now); });
}

QRect FocusMark::MarkRect(const QWidget* window, const QWidget* control) {
  if (control == nullptr || control == window || !window->isAncestorOf(control)) return {};
  const QRect area = window->rect();
  const QRect at(control->mapTo(window, QPoint(0, 0)), control->size());
  if (area.intersects(at)) return at & area;
  // Outside the window: a bar on the nearest edge, beside the control.
  QRect bar = at;
  if (at.left() >= area.right()) {
    bar = QRect(area.right() + 1 - kWidth, at.top(), kWidth, at.height());
  } else if (at.right() <= area.left()) {
    bar = QRect(area.left(), at.top(), kWidth, at.height());
  } else if (at.top() >= area.bottom()) {
    bar = QRect(at.left(), area.bottom() + 1 - kWidth, at.width(), kWidth);
  } else {
    bar = QRect(at.left(), area.top(), at.width(), kWidth);
  }
  bar &= area;
  // A control far off to a corner still gets a visible mark on the edge.
  if (bar.isEmpty()) {
    const QPoint nearest(std::clamp(at.center().x(), area.left(), area.right() + 1 - kWidth),
                         std::clamp(at.center().y(), area.top(), area.bottom() + 1 - kWidth));
    bar = QRect(nearest, QSize(kWidth, kWidth));
  }
  return bar;
}

void FocusMark::Follow(QWidget* focused) {
  const QRect mark = MarkRect(window_, focused);
  if (mark.isEmpty()) {
    hide();
    return;
  }
  const QRect area = window_->rect();
  const QRect at(focused->mapTo(window_, QPoint(0, 0)), focused->size());
  edgeBar_ = !area.intersects(at);
  setGeometry(mark);
  raise();
  show();
  update();
}

void FocusMark::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QColor colour = palette().color(QPalette::Active, QPalette::Highlight);
  if (edgeBar_) {
    painter.fillRect(rect(), colour);
    return;
  }
  const QRect r = rect();
  painter.fillRect(QRect(r.left(), r.top(), r.width(), kWidth), colour);
  painter.fillRect(QRect(r.left(), r.bottom() + 1 - kWidth, r.width(), kWidth), colour);
  painter.fillRect(QRect(r.left(), r.top(), kWidth, r.height()), colour);
  painter.fillRect(QRect(r.right() + 1 - kWidth, r.top(), kWidth, r.height()), colour);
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

namespace {

// The edit's text margins inside its frame, as QLineEdit lays out its own text.
constexpr int kHorizontalMargin = 2;
constexpr int kVerticalMargin = 1;
// QLineEdit's cursor rectangle starts this many pixels left of the cursor itself.
constexpr int kCursorRectLead = 5;

// The code point that starts at text[at], and how many UTF-16 units it takes. A lone surrogate
// stands for U+FFFD: it has no UTF-8 form.
struct CodePoint {
  char32_t value;
  int units;
};
CodePoint At(const QString& text, int at) {
  const QChar c = text[at];
  if (c.isHighSurrogate() && at + 1 < text.size() && text[at + 1].isLowSurrogate()) {
    return {QChar::surrogateToUcs4(c, text[at + 1]), 2};
  }
  if (c.isSurrogate()) return {0xFFFD, 1};
  return {c.unicode(), 1};
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Text the operator brought in: UTF-8, markers and all, so that no typed character can pose as
// a byte from the device.
std::string Typed(const QString& text) {
  std::string out;
  for (int i = 0; i < text.size();) {
    const CodePoint c = At(text, i);
    AppendUtf8(out, c.value);
    i += c.units;
  }
  return out;
}

// The position in `shown` (a text as ByteEdit shows it) that comes first at or after `offset`
// bytes of its text.
int PositionOfByte(const QString& shown, std::size_t offset) {
  std::size_t bytes = 0;
  int i = 0;
  while (i < shown.size() && bytes < offset) {
    const CodePoint c = At(shown, i);
    bytes += ByteEdit::Stored(shown.mid(i, c.units)).size();
    i += c.units;
  }
  return i;
}

}  // namespace

// Turns every change of the text into bytes (see Edited) and refuses a change that puts a zero
// byte into the text or makes it longer than the limit, unless it makes the text shorter than it
// was (a longer text from the device can be shortened, never lengthened). A change whose text
// does not show its bytes the way the edit shows them (a typed marker character, a typed control
// character, two bytes that a deletion joined into one character) is shown as its bytes are.
class ByteEdit::Limit : public QValidator {
 public:
  explicit Limit(ByteEdit* edit) : QValidator(edit), edit_(edit) {}
  State validate(QString& input, int& pos) const override {
    ByteEdit& e = *edit_;
    if (input == e.shown_) return Acceptable;
    if (e.pending_ && input == e.pending_->shown) return Acceptable;
    Change change = e.Edited(input, pos);
    if (change.bytes.find('\0') != std::string::npos) return Invalid;
    const std::size_t size = change.bytes.size();
    if (size > static_cast<std::size_t>(std::max(e.limit_, 0)) && size > e.bytes_.size()) {
      return Invalid;
    }
    input = change.shown;
    pos = change.cursor;
    e.pending_ = std::move(change);
    return Acceptable;
  }

 private:
  ByteEdit* edit_;
};

ByteEdit::ByteEdit(QWidget* parent) : QLineEdit(parent) {
  setValidator(new Limit(this));
  connect(this, &QLineEdit::textChanged, this, &ByteEdit::Committed);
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

QString ByteEdit::Shown(std::string_view bytes) {
  QString out;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = wux::Utf8SequenceLength(bytes, i);
    if (n > 0) {
      const char32_t c = wux::Utf8CodePoint(bytes, i, n);
      // Characters that would act on the edit (line breaks, reordering) and characters that
      // look like markers are shown byte by byte.
      if (!wux::IsControlCodePoint(c) && !IsMarker(c)) {
        out += QString::fromUcs4(&c, 1);
        i += n;
        continue;
      }
    }
    for (const std::size_t end = i + std::max<std::size_t>(n, 1); i < end; ++i) {
      out += QChar(static_cast<char16_t>(kMarkerBase + static_cast<unsigned char>(bytes[i])));
    }
  }
  return out;
}

std::string ByteEdit::Stored(const QString& shown) {
  std::string out;
  for (int i = 0; i < shown.size();) {
    const CodePoint c = At(shown, i);
    if (IsMarker(c.value)) {
      out += static_cast<char>(c.value - kMarkerBase);
    } else {
      AppendUtf8(out, c.value);
    }
    i += c.units;
  }
  return out;
}

ByteEdit::Change ByteEdit::Edited(const QString& after, int cursor) const {
  Change change;
  std::size_t cursorByte = 0;
  cursor = std::clamp(cursor, 0, static_cast<int>(after.size()));
  if (restoring_) {
    // Undo and redo only ever bring back texts this edit has shown, markers included.
    change.bytes = Stored(after);
    cursorByte = Stored(after.left(cursor)).size();
  } else {
    // What the change kept: the longest common start and end, never splitting a character.
    const QString& before = shown_;
    const int shorter = static_cast<int>(std::min(before.size(), after.size()));
    int head = 0;
    while (head < shorter && before[head] == after[head]) ++head;
    if (head > 0 && head < before.size() && before[head].isLowSurrogate()) --head;
    int tail = 0;
    while (tail < shorter - head &&
           before[before.size() - 1 - tail] == after[after.size() - 1 - tail]) {
      ++tail;
    }
    if (tail > 0 && before[before.size() - tail].isLowSurrogate()) --tail;

    const std::string kept = Stored(before.left(head));
    const QString brought = after.mid(head, after.size() - head - tail);
    change.bytes = kept + Typed(brought) + Stored(before.right(tail));
    if (cursor <= head) {
      cursorByte = Stored(after.left(cursor)).size();
    } else if (cursor <= after.size() - tail) {
      cursorByte = kept.size() + Typed(brought.left(cursor - head)).size();
    } else {
      cursorByte = change.bytes.size() - Stored(after.mid(cursor)).size();
    }
  }
  change.shown = Shown(change.bytes);
  change.cursor = PositionOfByte(change.shown, cursorByte);
  return change;
}

void ByteEdit::Committed(const QString& text) {
  if (pending_ && text == pending_->shown) {
    bytes_ = std::move(pending_->bytes);
  } else if (text != shown_) {
    // A text set around the validator (one it refused, set by the program all the same).
    bytes_ = Edited(text, 0).bytes;
  }
  shown_ = text;
  pending_.reset();
  update();
}

void ByteEdit::setBytes(const std::string& bytes) {
  std::string kept = bytes.substr(0, bytes.find('\0'));
  const QString shown = Shown(kept);
  if (shown == text()) {
    bytes_ = std::move(kept);
    shown_ = shown;
    pending_.reset();
    update();
    return;
  }
  // Text from the device is shown whole: the validator lets this change through unchecked.
  pending_ = Change{shown, std::move(kept), static_cast<int>(shown.size())};
  setText(shown);
}

void ByteEdit::Restore(void (QLineEdit::*step)()) {
  const bool was = restoring_;
  restoring_ = true;
  (this->*step)();
  restoring_ = was;
}

void ByteEdit::keyPressEvent(QKeyEvent* event) {
  if (event->matches(QKeySequence::Undo)) {
    Restore(&QLineEdit::undo);
  } else if (event->matches(QKeySequence::Redo)) {
    Restore(&QLineEdit::redo);
  } else {
    QLineEdit::keyPressEvent(event);
  }
}

void ByteEdit::contextMenuEvent(QContextMenuEvent* event) {
  QMenu* menu = createStandardContextMenu();
  // The menu's undo and redo bring back earlier texts too.
  const QString undo = QLineEdit::tr("&Undo");
  const QString redo = QLineEdit::tr("&Redo");
  for (QAction* action : menu->actions()) {
    const QString label = action->text().section(QLatin1Char('\t'), 0, 0);
    void (QLineEdit::*step)() = label == undo   ? &QLineEdit::undo
                                : label == redo ? &QLineEdit::redo
                                                : nullptr;
    if (step == nullptr) continue;
    disconnect(action, &QAction::triggered, this, nullptr);
    connect(action, &QAction::triggered, this, [this, step] { Restore(step); });
  }
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->popup(event->globalPos());
}

int ByteEdit::CharacterX(int position) const {
  const QString shown = displayText();
  const QFontMetrics metrics = fontMetrics();
  return cursorRect().x() + kCursorRectLead + metrics.horizontalAdvance(shown.left(position)) -
         metrics.horizontalAdvance(shown.left(cursorPosition()));
}

QString ByteEdit::ToolTipAt(QPoint point) const {
  if (masked_) return {};  // a password's bytes stay hidden
  const QString shown = text();
  for (int i = 0; i < shown.size(); ++i) {
    if (point.x() < CharacterX(i) || point.x() >= CharacterX(i + 1)) continue;
    if (!IsMarker(shown[i].unicode())) return {};
    const unsigned byte = shown[i].unicode() - kMarkerBase;
    return QStringLiteral("byte 0x") + QString::number(byte, 16).rightJustified(2, u'0').toUpper();
  }
  return {};
}

bool ByteEdit::event(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    const auto* help = static_cast<QHelpEvent*>(event);
    const QString tip = ToolTipAt(help->pos());
    if (tip.isEmpty()) {
      QToolTip::hideText();
    } else {
      QToolTip::showText(help->globalPos(), tip, this);
    }
    return true;
  }
  return QLineEdit::event(event);
}

int ByteEdit::BytesBefore(int position) const {
  return static_cast<int>(Stored(text().left(std::max(position, 0))).size());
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

}  // namespace wux::ui
