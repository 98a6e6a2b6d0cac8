// How the station window shows how a job ended: one light ground for each end, the same in the
// jobs table and the history, with dark text on it whatever the palette. The word and the icon
// beside it say the same, so the colour is never all there is.
#pragma once

#include <QColor>
#include <algorithm>
#include <cmath>

namespace wux::ui {

enum class EndLook { Ok, Failed, Interrupted, Refused };

// The cell's ground.
inline QColor GroundOf(EndLook look) {
  switch (look) {
    case EndLook::Ok:
      return QColor(0xd4, 0xf0, 0xd4);  // green
    case EndLook::Failed:
      return QColor(0xf8, 0xd0, 0xd0);  // red
    case EndLook::Interrupted:
      return QColor(0xf8, 0xe8, 0xc0);  // amber
    case EndLook::Refused:
      return QColor(0xe4, 0xd8, 0xf4);  // violet
  }
  return {};
}

// The text on every one of those grounds.
inline QColor TextOnGround() {
  return QColor(Qt::black);
}

// The WCAG contrast ratio of two colours (1 to 21); 4.5 and more reads as body text.
inline double ContrastRatio(const QColor& a, const QColor& b) {
  const auto luminance = [](const QColor& c) {
    const auto channel = [](double v) {
      return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
  };
  const double la = luminance(a);
  const double lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

}  // namespace wux::ui
