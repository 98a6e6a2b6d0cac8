// `wuxctl ports`: the port list on standard output.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "serial/port_scan.hpp"

namespace wux::cli {

// Prints the port list (serial::ListFoundPorts()) as PortListText() gives it. No port is said
// on `err`; it is no error. Returns the exit code.
int ListPortsCommand(std::FILE* out, std::FILE* err, bool json);

// The port list as text: a line per port with its name (escaped), and below the name of a port
// with USB facts or /dev/serial links its detail lines (service::PortDetailLines), each
// indented by four spaces. So the lines that start with a space are details, the others names;
// a port without them (a pseudo-terminal link, a system without udev) is its name alone.
// With `json` one JSON array with an object per port, in printable ASCII. Fields, in order:
// name, path (the path that opens it), description, manufacturer, serialNumber, vendorId and
// productId (upper-case hex) where Qt's port list knows them, pseudoTerminalLink (boolean),
// device (the device file it leads to), and where known: usbId ("1209:0001", lower-case hex),
// usbManufacturer, usbProduct, usbSerialNumber (the device's own texts), usbInterface ("00"),
// driver ("cdc_acm"), byId and byPath (arrays of the /dev/serial links to it).
std::string PortListText(const std::vector<serial::FoundPort>& ports, bool json);

}  // namespace wux::cli
