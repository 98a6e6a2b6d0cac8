/*
 * Draws SVG files as icons through a Qt icon engine that renders a picture at the requested size
 * and keeps it in the pixmap cache. A request is first fitted to the file's aspect, then looked up
 * in that cache, then among the pictures started ahead, and rendered on the spot only if both
 * miss. The worker thread and the drawing thread meet in one process-wide record guarded by a
 * mutex. Starting pictures ahead helps only if it happens before their icons are first drawn.
 */
#include "ui/svg_icon.hpp"

#include <QApplication>
#include <QHash>
#include <QIconEngine>
#include <QMutex>
#include <QPainter>
#include <QPixmap>
#include <QPixmapCache>
#include <QStyle>
#include <QStyleOption>
#include <QSvgRenderer>
#include <future>

namespace wux::ui {
namespace {

// What the process knows of its SVG files: each file's own size, read once, and the pictures
// started ahead by PrerenderSvg and not yet taken.
struct Known {
  // Guards both hashes below; it is held only for lookups and inserts, not while a picture is
  // rendered or waited for.
  QMutex lock;
  QHash<QString, QSize> defaultSizes;
  QHash<QString, std::shared_future<QImage>> ahead;  // by AheadKey
};

Known& Files() {
  static Known known;
  return known;
}

QString CacheKey(const QString& file, QSize drawn, QIcon::Mode mode) {
  // Keyed by the fitted size, so requests of 64x64 and 64x32 for a 200x100 file share the one
  // 64x32 entry.
  return QStringLiteral("wuxsvg:%1:%2x%3:%4")
      .arg(file)
      .arg(drawn.width())
      .arg(drawn.height())
      .arg(int(mode));
}

QString AheadKey(const QString& file, QSize size) {
  // Keyed by the requested size, since the file's own size may not be known yet. A picture started
  // for 64x64 is therefore not found by a request for 64x32, even if both would draw the same.
  return file + QLatin1Char(':') + QString::number(size.width()) + QLatin1Char('x') +
         QString::number(size.height());
}

// The file's own size; an empty size when it is no SVG.
QSize DefaultSize(const QString& file) {
  Known& known = Files();
  {
    QMutexLocker locked(&known.lock);
    const auto found = known.defaultSizes.constFind(file);
    if (found != known.defaultSizes.cend()) return *found;
  }
  QSvgRenderer renderer(file);
  const QSize size = renderer.isValid() ? renderer.defaultSize() : QSize();
  QMutexLocker locked(&known.lock);
  // An empty size is stored too, so a file that is no SVG is not parsed again. Two threads may
  // both get here for one file; they store the same value.
  known.defaultSizes.insert(file, size);
  return size;
}

// The picture started ahead for this file and size, taken out of the list (each is used once:
// after that the pixmap cache holds it); null when none was started.
QImage TakeAhead(const QString& file, QSize size) {
  Known& known = Files();
  std::shared_future<QImage> picture;
  {
    QMutexLocker locked(&known.lock);
    picture = known.ahead.take(AheadKey(file, size));
  }
  // take() gives a default-constructed future when the key is absent, and calling get() on that is
  // undefined.
  if (!picture.valid()) return {};
  try {
    // Waits with the lock released: the worker takes the same lock inside RenderSvg, so waiting
    // while holding it would deadlock.
    return picture.get();
  } catch (...) {
    return {};  // drawn then instead
  }
}

class SvgIconEngine : public QIconEngine {
 public:
  explicit SvgIconEngine(QString file) : file_(std::move(file)) {}

  QIconEngine* clone() const override { return new SvgIconEngine(file_); }
  QString key() const override { return QStringLiteral("wuxsvg"); }

  QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
    const QSize own = DefaultSize(file_);
    if (own.isEmpty()) return {};
    return own.scaled(size, Qt::KeepAspectRatio);
  }

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    QPixmap picture = pixmap(rect.size() * ratio, mode, state);
    // Makes the device pixels count as logical ones again: a 32x32 rect at ratio 2 asks for 64x64
    // pixels, which then cover 32x32.
    picture.setDevicePixelRatio(ratio);
    painter->drawPixmap(rect.topLeft(), picture);
  }

  // `size` is in device pixels: QIcon asks for the size it shows times the pixel ratio.
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    const QSize drawn = actualSize(size, mode, state);
    if (drawn.isEmpty()) return {};
    const QString key = CacheKey(file_, drawn, mode);
    QPixmap picture;
    if (QPixmapCache::find(key, &picture)) return picture;

    // Other modes leave the picture started ahead in place for the first normal draw.
    QImage image = mode == QIcon::Normal ? TakeAhead(file_, size) : QImage();
    if (image.isNull()) image = RenderSvg(file_, size);
    picture = QPixmap::fromImage(std::move(image));
    if (mode != QIcon::Normal) {
      QStyleOption option;
      option.palette = QApplication::palette();
      const QPixmap generated = QApplication::style()->generatedIconPixmap(mode, picture, &option);
      if (!generated.isNull()) picture = generated;
    }
    QPixmapCache::insert(key, picture);
    return picture;
  }

 private:
  QString file_;
};

}  // namespace

QIcon SvgIcon(const QString& file) {
  return QIcon(new SvgIconEngine(file));
}

QImage RenderSvg(const QString& file, QSize size) {
  QSvgRenderer renderer(file);
  if (!renderer.isValid()) return {};
  const QSize drawn = renderer.defaultSize().scaled(size, Qt::KeepAspectRatio);
  if (drawn.isEmpty()) return {};
  {
    Known& known = Files();
    QMutexLocker locked(&known.lock);
    known.defaultSizes.insert(file, renderer.defaultSize());
  }
  QImage picture(drawn, QImage::Format_ARGB32_Premultiplied);
  // A new QImage has uninitialised pixels, which would show wherever the SVG paints nothing.
  picture.fill(Qt::transparent);
  QPainter painter(&picture);
  painter.setRenderHint(QPainter::Antialiasing);
  renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(drawn)));
  return picture;
}

std::shared_future<void> PrerenderSvg(const std::vector<SvgPicture>& pictures) {
  Known& known = Files();
  std::vector<std::pair<SvgPicture, std::promise<QImage>>> work;
  {
    QMutexLocker locked(&known.lock);
    for (const SvgPicture& p : pictures) {
      const QString key = AheadKey(p.file, p.size);
      // Also skips a picture listed twice in the same call.
      if (known.ahead.contains(key)) continue;
      const auto own = known.defaultSizes.constFind(p.file);
      QPixmap cached;
      if (own != known.defaultSizes.cend() &&
          QPixmapCache::find(
              CacheKey(p.file, own->scaled(p.size, Qt::KeepAspectRatio), QIcon::Normal), &cached)) {
        continue;
      }
      std::promise<QImage> promise;
      // Registered before the worker starts, so an icon drawn right away finds the future and
      // waits instead of rendering a second time.
      known.ahead.insert(key, promise.get_future().share());
      work.emplace_back(p, std::move(promise));
    }
  }
  // The last copy of a future from std::async blocks on destruction until the work is done, so a
  // caller that drops the result waits here for all the pictures.
  return std::async(std::launch::async,
                    [work = std::move(work)]() mutable {
                      for (auto& [picture, promise] : work) {
                        try {
                          promise.set_value(RenderSvg(picture.file, picture.size));
                        } catch (...) {
                          // Reaches TakeAhead, which turns it into a null image; the remaining
                          // pictures are still rendered.
                          promise.set_exception(std::current_exception());
                        }
                      }
                    })
      .share();
}

}  // namespace wux::ui
