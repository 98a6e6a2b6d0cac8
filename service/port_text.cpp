// A port's physical identity in words.
#include "service/port_text.hpp"

#include "devicedata/device_text.hpp"

namespace wux::service {

std::string UsbLine(const serial::UsbFacts& usb) {
  std::string line = "USB " + EscapeDeviceText(usb.UsbId());
  std::string names = usb.manufacturer;
  if (!usb.product.empty()) names += (names.empty() ? "" : " ") + usb.product;
  if (!names.empty()) line += " \"" + EscapeDeviceText(names) + "\"";
  if (!usb.serialNumber.empty())
    line += ", serial number \"" + EscapeDeviceText(usb.serialNumber) + "\"";
  if (!usb.interfaceNumber.empty()) line += ", interface " + EscapeDeviceText(usb.interfaceNumber);
  if (!usb.driver.empty()) line += ", " + EscapeDeviceText(usb.driver);
  return line;
}

std::vector<std::string> PortDetailLines(const serial::FoundPort& port) {
  std::vector<std::string> lines;
  if (port.usb) lines.push_back(UsbLine(*port.usb));
  for (const std::string& link : port.byId) lines.push_back(EscapeDeviceText(link));
  for (const std::string& link : port.byPath) lines.push_back(EscapeDeviceText(link));
  return lines;
}

}  // namespace wux::service
