// The delivery chart in a window.
#include "ui/delivery_chart_view.hpp"

#include <QFontMetrics>
#include <QPainter>
#include <utility>

#include "report/delivery_chart.hpp"

namespace wux::ui {

DeliveryChartView::DeliveryChartView(QWidget* parent) : QWidget(parent) {
  setAccessibleName(QStringLiteral("Devices done per hour, and the results by reason"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void DeliveryChartView::setDelivery(report::Delivery delivery) {
  delivery_ = std::move(delivery);
  update();
}

QSize DeliveryChartView::sizeHint() const {
  const int line = QFontMetrics(font()).height();
  return {line * 40, line * 10};
}

void DeliveryChartView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), palette().color(QPalette::Base));
  painter.setPen(palette().color(QPalette::Text));
  const int margin = QFontMetrics(font()).height() / 2;
  report::DrawDeliveryChart(painter, QRectF(rect().adjusted(margin, margin, -margin, -margin)),
                            delivery_);
}

}  // namespace wux::ui
