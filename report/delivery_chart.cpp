// The delivery chart, drawn with QPainter.
#include "report/delivery_chart.hpp"

#include <QFontMetricsF>
#include <QObject>
#include <QString>
#include <algorithm>

namespace wux::report {

namespace {

// Draws two panels side by side into one rectangle: stacked bars of devices done over time on the
// left, bars of results by reason on the right. DrawDeliveryChart splits the area and hands each
// half to its own helper, which measures the painter's font and lays everything out in multiples
// of its line height, so the same code scales from a widget to a PDF page. The helpers change the
// pen freely, and DrawDeliveryChart saves and restores the painter around them.
const QColor kOk(0x2e, 0x7d, 0x32);
const QColor kNotOk(0xc6, 0x28, 0x28);
const QColor kAxis(0x60, 0x60, 0x60);

QString Text(const std::string& text) {
  return QString::fromStdString(text);
}

// The devices done per hour (day, week), as stacked bars from the first to the last.
void DrawDone(QPainter& p, const QRectF& area, const Delivery& d) {
  const QFontMetricsF fm(p.font());
  const qreal line = fm.height();
  const DoneChart chart = DoneByTime(d);
  p.setPen(Qt::black);
  p.drawText(QRectF(area.left(), area.top(), area.width(), line), Qt::AlignLeft,
             QObject::tr("Devices done per %1").arg(Text(chart.unit)));
  // At least 1, as the slot width below divides by it.
  const int count = std::max<int>(1, static_cast<int>(chart.buckets.size()));
  // Starting at 1 keeps the bar heights from dividing by zero when every bucket is empty.
  int most = 1;
  qreal widestLabel = 0;
  for (const DoneBucket& b : chart.buckets) {
    most = std::max(most, b.ok + b.notOk);
    widestLabel = std::max(widestLabel, fm.horizontalAdvance(Text(b.label)));
  }
  const qreal axisWidth = fm.horizontalAdvance(QString::number(most)) + line * 0.4;
  // One and a half lines above the plot hold the title; the other 1.7 lines, below it, hold the
  // bucket labels and the key.
  const QRectF plot(area.left() + axisWidth, area.top() + line * 1.5, area.width() - axisWidth,
                    area.height() - line * 3.2);
  p.setPen(QPen(kAxis, 0));
  p.drawLine(plot.bottomLeft(), plot.bottomRight());
  p.drawLine(plot.bottomLeft(), plot.topLeft());
  p.drawText(QRectF(area.left(), plot.top() - line / 2, axisWidth - line * 0.2, line),
             Qt::AlignRight | Qt::AlignVCenter, QString::number(most));
  p.drawText(QRectF(area.left(), plot.bottom() - line / 2, axisWidth - line * 0.2, line),
             Qt::AlignRight | Qt::AlignVCenter, "0");
  const qreal slot = plot.width() / count;
  // The cap of 2.5 lines keeps a chart of few buckets from turning into wide blocks: with a slot
  // of 50 and a line of 12, 70% would be 35 and the bar is 30.
  const qreal bar = std::min(slot * 0.7, line * 2.5);
  // Labels where there is room for them.
  const qreal labelWidth = widestLabel + line * 0.5;
  // A label every so many buckets that neighbours cannot overlap: labels 60 wide over slots of 25
  // give 2 + 1 = 3, so they stand 75 apart.
  const int every = std::max(1, static_cast<int>(labelWidth / slot) + 1);
  for (int i = 0; i < static_cast<int>(chart.buckets.size()); ++i) {
    const DoneBucket& b = chart.buckets[static_cast<std::size_t>(i)];
    const qreal x = plot.left() + i * slot + (slot - bar) / 2;
    // The tallest bucket fills the plot: with 8 as the most and a height of 160, 6 ok and 2 not ok
    // become 120 and 40, the second part stacked on the first.
    const qreal okHeight = plot.height() * b.ok / most;
    const qreal notHeight = plot.height() * b.notOk / most;
    p.fillRect(QRectF(x, plot.bottom() - okHeight, bar, okHeight), kOk);
    p.fillRect(QRectF(x, plot.bottom() - okHeight - notHeight, bar, notHeight), kNotOk);
    if (i % every == 0) {
      p.setPen(kAxis);
      p.drawText(QRectF(plot.left() + i * slot + slot / 2 - labelWidth / 2, plot.bottom() + 2,
                        labelWidth, line),
                 Qt::AlignHCenter | Qt::AlignTop, Text(b.label));
    }
  }
  // The key.
  const qreal keyY = area.bottom() - line;
  p.fillRect(QRectF(plot.left(), keyY + line * 0.2, line * 0.6, line * 0.6), kOk);
  p.setPen(Qt::black);
  p.drawText(QRectF(plot.left() + line, keyY, plot.width() / 2, line), Qt::AlignLeft,
             QObject::tr("ok"));
  const qreal second = plot.left() + line + fm.horizontalAdvance("ok") + line;
  p.fillRect(QRectF(second, keyY + line * 0.2, line * 0.6, line * 0.6), kNotOk);
  p.drawText(QRectF(second + line, keyY, plot.width() / 2, line), Qt::AlignLeft,
             QObject::tr("not ok"));
}

// The results by reason, as horizontal bars, most first.
void DrawByReason(QPainter& p, const QRectF& area, const Delivery& d) {
  const QFontMetricsF fm(p.font());
  const qreal line = fm.height();
  p.setPen(Qt::black);
  p.drawText(QRectF(area.left(), area.top(), area.width(), line), Qt::AlignLeft,
             QObject::tr("Results by reason"));
  int most = 1;
  for (const auto& [reason, count] : d.byReason) most = std::max(most, count);
  const qreal rowHeight = line * 1.3;
  // The rows that fit under the title, never fewer than one.
  const int rows = std::max(1, static_cast<int>((area.height() - line * 1.5) / rowHeight));
  const qreal labelWidth = area.width() * 0.6;
  const qreal countWidth = fm.horizontalAdvance(QString::number(most)) + line * 0.5;
  // Room for the number is set aside first, so that the longest bar still has its count beside it.
  const qreal barSpace = area.width() - labelWidth - countWidth - line * 0.5;
  qreal y = area.top() + line * 1.5;
  int shown = 0;
  for (const auto& [reason, count] : d.byReason) {
    // The last row is given up for the remainder: 12 reasons in 10 rows show 9 bars and "and 3
    // more reasons", while exactly 10 reasons all get a bar.
    if (shown == rows - 1 && static_cast<int>(d.byReason.size()) > rows) {
      p.setPen(kAxis);
      p.drawText(
          QRectF(area.left(), y, area.width(), line), Qt::AlignLeft,
          QObject::tr("and %1 more reasons").arg(static_cast<int>(d.byReason.size()) - shown));
      break;
    }
    p.setPen(Qt::black);
    p.drawText(QRectF(area.left(), y, labelWidth - line * 0.3, line),
               Qt::AlignRight | Qt::AlignVCenter,
               fm.elidedText(Text(reason), Qt::ElideRight, labelWidth - line * 0.3));
    const qreal width = barSpace * count / most;
    // The comparison is with the untranslated key that byReason uses for jobs that ended ok.
    p.fillRect(QRectF(area.left() + labelWidth, y + line * 0.1, width, line * 0.8),
               reason == "ok" ? kOk : kNotOk);
    p.drawText(QRectF(area.left() + labelWidth + width + line * 0.3, y, countWidth, line),
               Qt::AlignLeft | Qt::AlignVCenter, QString::number(count));
    y += rowHeight;
    ++shown;
  }
}

}  // namespace

// An empty perHour stands for nothing serviced and leaves early, so both ways out must restore the
// painter.
void DrawDeliveryChart(QPainter& painter, const QRectF& area, const Delivery& delivery) {
  painter.save();
  if (delivery.perHour.empty()) {
    painter.setPen(kAxis);
    painter.drawText(area, Qt::AlignCenter,
                     QObject::tr("No device was serviced: nothing to chart"));
    painter.restore();
    return;
  }
  const qreal gap = QFontMetricsF(painter.font()).height() * 1.5;
  const qreal half = (area.width() - gap) / 2;
  DrawDone(painter, QRectF(area.left(), area.top(), half, area.height()), delivery);
  DrawByReason(painter, QRectF(area.left() + half + gap, area.top(), half, area.height()),
               delivery);
  painter.restore();
}

}  // namespace wux::report
