// The delivery report's pages, painted into Qt's PDF writer.
#include "report/delivery_pdf.hpp"

#include <QBuffer>
#include <QFontMetricsF>
#include <QObject>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <algorithm>
#include <functional>
#include <string_view>
#include <vector>

#include "files/durable_file.hpp"
#include "report/delivery_chart.hpp"
#include "version/version.hpp"

namespace wux::report {

namespace {

// Lays a Delivery out as A4 pages and returns the PDF as bytes, or writes it to a path.
// DeliveryPdf sets up the writer, then drives a Pages object from top to bottom: head fields,
// chart, device table, failure table and, for an order with gaps, the IMEIs left over. Pages holds
// the cursor that all blocks share; a block measures itself, asks Need for the room, and then
// draws at the cursor, which may by then be on a new page. Text and chart go through the same
// painter, so fonts and pens set by one block are seen by the next.
QString Text(const std::string& text) {
  return QString::fromStdString(text);
}

// Returns `empty` in place of an empty list, so that a field shows a dash and not a blank.
QString Joined(const std::vector<std::string>& items, const QString& empty) {
  if (items.empty()) return empty;
  QStringList list;
  for (const std::string& item : items) list << Text(item);
  return list.join(", ");
}

// The pages as they are painted: a cursor that starts a new page where a block does not fit.
class Pages {
 public:
  // Takes the page size from the writer, so resolution and layout must be set before. Both
  // references are kept and must outlive this object. The line height has to be known before
  // Footer, which places itself by it.
  Pages(QPdfWriter& writer, QPainter& painter) : writer_(writer), p_(painter) {
    area_ = QRectF(0, 0, writer.width(), writer.height());
    bodyFont_ = QFont("DejaVu Sans", 8);
    p_.setFont(bodyFont_);
    // Measured for the writer and not the screen, since the two differ in resolution and the
    // heights would not fit the text drawn.
    line_ = QFontMetricsF(bodyFont_, &writer_).height();
    Footer();
    y_ = area_.top();
  }
  QPainter& painter() { return p_; }
  const QRectF& area() const { return area_; }
  qreal line() const { return line_; }
  qreal y() const { return y_; }
  void Skip(qreal height) { y_ += height; }
  const QFont& bodyFont() const { return bodyFont_; }

  // Makes room for `height`, on a new page if this one has not enough left.
  void Need(qreal height) {
    // Callers must read y_ after this call, not before, as a page break moves it back to the top.
    if (y_ + height <= bottom()) return;
    writer_.newPage();
    ++page_;
    p_.setFont(bodyFont_);
    Footer();
    y_ = area_.top();
    // Comes last because the callback draws at y_ and moves it on. The callback must not call Need
    // itself, or it could start itself again.
    if (onNewPage_) onNewPage_();
  }
  void OnNewPage(std::function<void()> f) { onNewPage_ = std::move(f); }

  void Heading(const QString& text, qreal points) {
    QFont font = bodyFont_;
    font.setPointSizeF(points);
    font.setBold(true);
    const qreal h = QFontMetricsF(font, &writer_).height();
    // Asks for three body lines beyond its own height, so that a heading does not end up alone at
    // the foot of a page.
    Need(h + line_ * 3);
    p_.setFont(font);
    p_.setPen(Qt::black);
    p_.drawText(QRectF(area_.left(), y_, area_.width(), h), Qt::AlignLeft, text);
    p_.setFont(bodyFont_);
    y_ += h + line_ * 0.3;
  }

  // A "label: value" line.
  void Field(const QString& label, const QString& value) {
    const qreal labelWidth = line_ * 6;
    const QRectF valueRect(area_.left() + labelWidth, y_, area_.width() - labelWidth, 1e6);
    // Measured while the body font is set, because boundingRect uses the painter's font. The huge
    // height leaves the width as the sole limit; only the resulting height is used, so it does not
    // matter that y_ may change in Need.
    const qreal h = p_.boundingRect(valueRect, Qt::TextWordWrap, value).height();
    Need(h);
    QFont bold = bodyFont_;
    bold.setBold(true);
    p_.setFont(bold);
    p_.drawText(QRectF(area_.left(), y_, labelWidth, line_), Qt::AlignLeft, label);
    p_.setFont(bodyFont_);
    p_.drawText(QRectF(area_.left() + labelWidth, y_, area_.width() - labelWidth, h),
                Qt::TextWordWrap, value);
    y_ += h;
  }

  // A table: the columns' shares of the width; the header again on every new page.
  void Table(const std::vector<std::pair<QString, qreal>>& columns,
             const std::vector<std::vector<QString>>& rows) {
    std::vector<qreal> widths;
    qreal total = 0;
    for (const auto& c : columns) total += c.second;
    // The shares need not add up to anything special: for the device table they sum to 14.8, so
    // the IMEI column with 2.5 gets about 17% of the width.
    for (const auto& c : columns) widths.push_back(area_.width() * c.second / total);
    const qreal pad = line_ * 0.25;
    // Draws the bold header row at the cursor and puts the body font back, since the rows after it
    // are measured with the painter's current font.
    auto header = [&] {
      QFont bold = bodyFont_;
      bold.setBold(true);
      p_.setFont(bold);
      qreal h = line_;
      for (std::size_t c = 0; c < columns.size(); ++c) {
        // Cells are measured at the same padded width they are drawn with; otherwise the text
        // could wrap differently and outgrow its row.
        const QRectF cell(0, 0, widths[c] - 2 * pad, 1e6);
        h = std::max(h, p_.boundingRect(cell, Qt::TextWordWrap, columns[c].first).height());
      }
      p_.fillRect(QRectF(area_.left(), y_, area_.width(), h + 2 * pad), QColor(0xe8, 0xe8, 0xe8));
      qreal x = area_.left();
      for (std::size_t c = 0; c < columns.size(); ++c) {
        p_.drawText(QRectF(x + pad, y_ + pad, widths[c] - 2 * pad, h), Qt::TextWordWrap,
                    columns[c].first);
        x += widths[c];
      }
      p_.setFont(bodyFont_);
      y_ += h + 2 * pad;
    };
    // Room is made before the header is registered for new pages; the other way round, a break
    // here would draw it twice.
    Need(line_ * 3);
    header();
    OnNewPage(header);
    bool shade = false;
    for (const auto& row : rows) {
      qreal h = line_;
      // A row's height is that of its tallest cell and at least one line. Cells beyond the columns
      // are ignored, and a short row leaves its last columns blank.
      for (std::size_t c = 0; c < row.size() && c < widths.size(); ++c) {
        const QRectF cell(0, 0, widths[c] - 2 * pad, 1e6);
        h = std::max(h, p_.boundingRect(cell, Qt::TextWordWrap, row[c]).height());
      }
      Need(h + 2 * pad);
      // The shade goes on before the text, which it would cover otherwise, and after Need, so that
      // it lands on the row's own page.
      if (shade)
        p_.fillRect(QRectF(area_.left(), y_, area_.width(), h + 2 * pad), QColor(0xf6, 0xf6, 0xf6));
      shade = !shade;
      qreal x = area_.left();
      for (std::size_t c = 0; c < row.size() && c < widths.size(); ++c) {
        p_.drawText(QRectF(x + pad, y_ + pad, widths[c] - 2 * pad, h), Qt::TextWordWrap, row[c]);
        x += widths[c];
      }
      y_ += h + 2 * pad;
    }
    // The header refers to this call's local variables, so it must be dropped before returning; a
    // later Need would run it with dangling references.
    OnNewPage(nullptr);
    y_ += line_;
  }

 private:
  // Keeps the footer's line and one blank line above it free of content.
  qreal bottom() const { return area_.bottom() - line_ * 2; }
  // Drawn when a page begins, with the number in page_, so Need counts up first. Saving and
  // restoring keeps the grey pen from leaking into the body.
  void Footer() {
    p_.save();
    p_.setPen(QColor(0x60, 0x60, 0x60));
    const QRectF foot(area_.left(), area_.bottom() - line_, area_.width(), line_);
    // The version is passed with its length, as a string_view need not end in a null character.
    p_.drawText(foot, Qt::AlignLeft,
                QString("wuxctl %1")
                    .arg(QString::fromUtf8(Version().data(), static_cast<int>(Version().size()))));
    p_.drawText(foot, Qt::AlignRight, QObject::tr("page %1").arg(page_));
    p_.restore();
  }

  QPdfWriter& writer_;
  QPainter& p_;
  QRectF area_;
  QFont bodyFont_;
  qreal line_ = 0;
  qreal y_ = 0;
  int page_ = 1;
  std::function<void()> onNewPage_;
};

// Tells apart a job that did not write the networks ("-") from one that wrote them and left none
// in use. SSIDs stand one a line, in quotes that make leading and trailing spaces visible.
QString Networks(const DeviceLine& d) {
  if (!d.wroteNetworks) return "-";
  if (d.networksSet.empty()) return QObject::tr("none in use");
  QStringList ssids;
  for (const std::string& s : d.networksSet) ssids << "\"" + Text(s) + "\"";
  return ssids.join("\n");
}

}  // namespace

// The inner block ends the painter and destroys the writer before the buffer is closed and the
// bytes returned, so the document is complete by then.
QByteArray DeliveryPdf(const Delivery& d) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  {
    QPdfWriter writer(&buffer);
    writer.setTitle(d.shop.empty() ? QObject::tr("Delivery report")
                                   : QObject::tr("Delivery report, %1").arg(Text(d.shop)));
    writer.setCreator("wuxctl");
    // Units are 1/144 inch; with 15 mm at each side, the 180 mm left of A4 make about 1020 units.
    writer.setResolution(144);
    writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait,
                                     QMarginsF(15, 15, 15, 12), QPageLayout::Millimeter));
    QPainter painter(&writer);
    Pages pages(writer, painter);

    pages.Heading(QObject::tr("Delivery report"), 18);
    pages.Field(QObject::tr("Shop"), d.shop.empty() ? "-" : Text(d.shop));
    pages.Field(QObject::tr("Covers"), Text(d.scope));
    pages.Field(QObject::tr("Stations"), Joined(d.stations, "-"));
    pages.Field(QObject::tr("Operators"), Joined(d.operators, "-"));
    const int devices = static_cast<int>(d.devices.size());
    // For 12 devices with 10 ok and 15 jobs this reads "12 devices: 10 ok, 2 not ok; 15 jobs".
    QString totals = QObject::tr("%1 %2: %3 ok, %4 not ok; %5 %6")
                         .arg(devices)
                         .arg(devices == 1 ? QObject::tr("device") : QObject::tr("devices"))
                         .arg(d.devicesOk)
                         .arg(devices - d.devicesOk)
                         .arg(d.jobs)
                         .arg(d.jobs == 1 ? QObject::tr("job") : QObject::tr("jobs"));
    if (!d.notServiced.empty()) {
      totals += QObject::tr("; %1 of the order not serviced").arg(d.notServiced.size());
    }
    pages.Field(QObject::tr("Result"), totals);
    pages.Field(QObject::tr("Made"), Text(d.made));
    pages.Skip(pages.line());

    const qreal chartHeight = pages.line() * 14;
    // The chart is one block and must not be split, so its full height is claimed before pages.y()
    // is read.
    pages.Need(chartHeight);
    DrawDeliveryChart(painter,
                      QRectF(pages.area().left(), pages.y(), pages.area().width(), chartHeight), d);
    pages.Skip(chartHeight + pages.line());

    pages.Heading(QObject::tr("Devices"), 12);
    std::vector<std::vector<QString>> rows;
    for (const DeviceLine& line : d.devices) {
      QString version = Text(line.versionBefore);
      // The arrow appears just when the version changed; an unchanged device shows a single
      // version.
      if (line.versionAfter != line.versionBefore) version += " → " + Text(line.versionAfter);
      QString result = Text(line.result);
      // A device whose last of three jobs failed on a timeout reads "failed (3 jobs): timeout".
      if (line.jobs > 1) result += QObject::tr(" (%1 jobs)").arg(line.jobs);
      if (!line.ok) result += ": " + Text(line.reason);
      rows.push_back({Text(line.imei), version, Networks(line), result, Text(line.when),
                      Text(line.station) + " / " + Text(line.operatorName)});
    }
    // A placeholder row keeps an empty table from looking cut off after its header.
    if (rows.empty()) rows.push_back({QObject::tr("no device"), "", "", "", "", ""});
    pages.Table({{QObject::tr("IMEI"), 2.5},
                 {QObject::tr("Version before → after"), 2.6},
                 {QObject::tr("Networks set"), 2.6},
                 {QObject::tr("Result"), 2.8},
                 {QObject::tr("Done"), 2.4},
                 {QObject::tr("Station / operator"), 1.9}},
                rows);

    pages.Heading(QObject::tr("Failures"), 12);
    rows.clear();
    for (const FailureLine& f : d.failures) {
      rows.push_back({Text(f.when), Text(f.imei), Text(f.port), Text(f.result), Text(f.reason)});
    }
    if (rows.empty()) rows.push_back({QObject::tr("none"), "", "", "", ""});
    pages.Table({{QObject::tr("When"), 2.4},
                 {QObject::tr("IMEI"), 2.5},
                 {QObject::tr("Port"), 2.4},
                 {QObject::tr("Result"), 1.4},
                 {QObject::tr("Reason"), 6.0}},
                rows);

    if (!d.notServiced.empty()) {
      pages.Heading(QObject::tr("Not serviced"), 12);
      pages.Field(QObject::tr("IMEIs"), Joined(d.notServiced, "-"));
    }
    painter.end();
  }
  buffer.close();
  return bytes;
}

std::string WriteDeliveryPdf(const Delivery& delivery, const std::string& path) {
  // No bytes is reported as an error before the target path is touched.
  const QByteArray pdf = DeliveryPdf(delivery);
  if (pdf.isEmpty()) return "the PDF writer made nothing";
  return files::WriteFileAtomically(path, std::string_view(pdf.constData(), pdf.size()));
}

}  // namespace wux::report
