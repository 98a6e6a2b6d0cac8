// Icons drawn from SVG on demand, at the size and pixel ratio they are shown at, so pictures stay
// crisp on any screen.
#pragma once

#include <QIcon>
#include <QImage>
#include <QSize>
#include <QString>
#include <future>
#include <vector>

namespace wux::ui {

// An icon rendered from the SVG file (usually a resource path such as ":/pictures/logo.svg").
QIcon SvgIcon(const QString& file);

// The picture of `file` for a request of `size` device pixels: the largest size of the file's
// aspect that fits, on a transparent ground. Null when the file is no SVG. Safe on any thread.
QImage RenderSvg(const QString& file, QSize size);

// A picture that the first frame shows: an SVG file and the size, in device pixels, that its icon
// is drawn at (the shown size times the pixel ratio).
struct SvgPicture {
  QString file;
  QSize size;
};

// Starts rendering `pictures` on a worker thread, in order. The first time an SvgIcon of one of
// these files is drawn at that size in its normal mode, it takes this picture (waiting for it if
// need be) instead of rendering it then, so that the pictures are drawn while the window is being
// built. The returned future is ready when all are done; wait for it before the application
// goes. Pictures already in the pixmap cache are not rendered again.
std::shared_future<void> PrerenderSvg(const std::vector<SvgPicture>& pictures);

}  // namespace wux::ui
