// The delivery report as a PDF (Qt's own writer): a page head with the shop, what the report
// covers, the stations and operators and the totals, the chart, then a table of the devices
// (version before → after, the networks set by SSID, the result and when), the failures with
// their reasons and the devices of an order that were not serviced. Never a password: a record
// holds none. Needs a QGuiApplication (fonts).
#pragma once

#include <QByteArray>
#include <string>

#include "report/delivery.hpp"

namespace wux::report {

// The PDF's bytes.
QByteArray DeliveryPdf(const Delivery& delivery);

// Writes the PDF to `path` whole or not at all. Empty when done, otherwise what failed.
std::string WriteDeliveryPdf(const Delivery& delivery, const std::string& path);

}  // namespace wux::report
