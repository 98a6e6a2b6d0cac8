// The delivery chart: the devices done per hour (per day, per week over a longer span; ok and
// not, stacked) beside the results by reason. Drawn with QPainter into any paint device: the
// report's PDF page, the History tab.
#pragma once

#include <QPainter>
#include <QRectF>

#include "report/delivery.hpp"

namespace wux::report {

// Draws the chart of `delivery` into `area` with the painter's font (its size sets the scale of
// the labels). Draws a line that says so when there is nothing to count.
void DrawDeliveryChart(QPainter& painter, const QRectF& area, const Delivery& delivery);

}  // namespace wux::report
