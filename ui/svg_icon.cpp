#include "ui/svg_icon.hpp"

#include <QApplication>
#include <QIconEngine>
#include <QPainter>
#include <QPixmap>
#include <QPixmapCache>
#include <QStyle>
#include <QStyleOption>
#include <QSvgRenderer>

namespace wux::ui {
namespace {

class SvgIconEngine : public QIconEngine {
 public:
  explicit SvgIconEngine(QString file) : file_(std::move(file)) {}

  QIconEngine* clone() const override { return new SvgIconEngine(file_); }
  QString key() const override { return QStringLiteral("wuxsvg"); }

  QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
    QSvgRenderer renderer(file_);
    if (!renderer.isValid()) return {};
    return renderer.defaultSize().scaled(size, Qt::KeepAspectRatio);
  }

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    QPixmap picture = pixmap(rect.size() * ratio, mode, state);
    picture.setDevicePixelRatio(ratio);
    painter->drawPixmap(rect.topLeft(), picture);
  }

  // `size` is in device pixels: QIcon asks for the size it shows times the pixel ratio.
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    const QSize drawn = actualSize(size, mode, state);
    if (drawn.isEmpty()) return {};
    const QString key = QStringLiteral("wuxsvg:%1:%2x%3:%4")
                            .arg(file_)
                            .arg(drawn.width())
                            .arg(drawn.height())
                            .arg(int(mode));
    QPixmap picture;
    if (QPixmapCache::find(key, &picture)) return picture;

    picture = QPixmap(drawn);
    picture.fill(Qt::transparent);
    {
      QPainter painter(&picture);
      painter.setRenderHint(QPainter::Antialiasing);
      QSvgRenderer renderer(file_);
      renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(drawn)));
    }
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

}  // namespace wux::ui
