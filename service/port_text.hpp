// What identifies a port physically, in words: one text for the port list of every front end
// (wuxctl ports, the window's port list).
#pragma once

#include <string>
#include <vector>

#include "serial/port_scan.hpp"

namespace wux::service {

// The USB device behind the port, as one line:
//   USB 1209:0001 "Example Maker Wux Tracker", serial number "0123456789", interface 00, cdc_acm
// with what the device does not say left out; empty for a port without USB facts. The device's
// texts are escaped (EscapeDeviceText): the line can go onto a terminal as it is.
std::string UsbLine(const serial::UsbFacts& usb);

// The lines that describe `port` beyond its name, escaped: the USB line, then its /dev/serial
// by-id and by-path links, one per line. None for a port without them (a pseudo-terminal link,
// a system without udev).
std::vector<std::string> PortDetailLines(const serial::FoundPort& port);

}  // namespace wux::service
