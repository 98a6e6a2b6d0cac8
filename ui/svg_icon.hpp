// Icons drawn from SVG on demand, at the size and pixel ratio they are shown at, so pictures stay
// crisp on any screen.
#pragma once

#include <QIcon>
#include <QString>

namespace wux::ui {

// An icon rendered from the SVG file (usually a resource path such as ":/pictures/logo.svg").
QIcon SvgIcon(const QString& file);

}  // namespace wux::ui
