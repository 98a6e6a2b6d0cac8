// The port a job uses when none is given: WUX_PORT, else the only port the port scan finds.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "serial/port_scan.hpp"

namespace wux::service {

struct PortChoice {
  bool ok = false;
  std::string port;   // the path to open
  std::string note;   // the line that says how the port was chosen, when it was by the rule
  std::string error;  // why none could be chosen, with the candidates; shown as it is
};

// `envPort` is WUX_PORT (empty: not set); `candidates` are from PortCandidates(). WUX_PORT
// wins; else the one candidate, with a note that says so; none or several are an error that
// names them.
PortChoice ChoosePort(std::string_view envPort, const std::vector<std::string>& candidates);

// The paths that open the ports ScanPorts(places) finds: the USB serial ports (ttyACM*,
// ttyUSB*) in the device folder and the links to a live pseudo-terminal there and in the
// user's link folder (where `wuxsim --link NAME` puts a bare name). Sorted. Throws
// std::runtime_error when the device folder cannot be read.
std::vector<std::string> PortCandidates(const serial::PortPlaces& places = {});

// The whole rule for a front end: WUX_PORT when set; else the candidates in /dev and the
// user's link folder. WUX_PORT_SCAN_DIR, when set, stands in for /dev, so that tests never see
// the host's ports. A device folder that cannot be read is an error that says to give the port.
PortChoice ChooseDefaultPort();

// What the file a port name leads to is, when it exists and is no serial port: "a regular
// file", "a folder", "not a device" (a pipe, a socket). Empty when it may be a port, or is not
// there (opening it says so).
std::string NotASerialPort(const std::string& port);

}  // namespace wux::service
