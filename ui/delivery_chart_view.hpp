// The delivery chart in a window: the devices done per hour beside the results by reason, of
// the records a panel shows, drawn by the same code as the delivery report's PDF.
#pragma once

#include <QWidget>

#include "report/delivery.hpp"

namespace wux::ui {

class DeliveryChartView : public QWidget {
  Q_OBJECT
 public:
  explicit DeliveryChartView(QWidget* parent = nullptr);
  // The records to chart; the view draws again.
  void setDelivery(report::Delivery delivery);
  const report::Delivery& delivery() const { return delivery_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  report::Delivery delivery_;
};

}  // namespace wux::ui
