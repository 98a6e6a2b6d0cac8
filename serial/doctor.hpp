// The machine check behind `wuxctl doctor`: what on this machine stands between the user who
// runs it and the device's port, each finding with what to do.
//
// It looks at each port (may the user read and write it, does another process hold it, does
// its driver keep 3686400 bit/s), at ModemManager (running, and whether it would probe the
// ports), at brltty, at the package's udev rule and at stale lock files. Everything is read
// through a Facts seam (a root folder for /proc, /sys, /run/udev/data and the rule and lock
// folders), so that tests give it a machine of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "serial/port_access.hpp"

namespace wux::serial {

enum class Severity {
  Ok,       // checked, and nothing is in the way
  Warning,  // may get in the way, or could not be checked
  Problem,  // stands in the way: the tool will fail here until it is mended
};
// "ok", "warning", "error".
const char* SeverityName(Severity severity);

struct Finding {
  std::string check;  // "ports", "access", "holder", "rate", "lock", "modemmanager", "brltty",
                      // "rule"
  std::string where;  // the port, the file or the program it is about
  Severity severity = Severity::Ok;
  std::string what;  // what was found
  std::string todo;  // what to do; empty when nothing is to be done
};

// What a brief open of a port for the rate check came to.
struct RateProbe {
  enum class Kind {
    Kept,      // the driver keeps the rate
    NotKept,   // the driver kept `held` instead
    Unknown,   // the system cannot tell what it keeps
    Busy,      // another program holds it exclusively
    NoAccess,  // the user may not open it
    Failed,    // it would not open: `error` says why
  };
  Kind kind = Kind::Unknown;
  std::int64_t held = 0;
  std::string error;
};
// Opens the node for a moment without taking it as a controlling terminal, asks its driver for
// 3686400 bit/s, reads back what it keeps (through the port layer's read-back), puts the
// earlier line settings back and closes it. It sends no byte.
RateProbe ProbeLineRate(const std::string& node);

// A port to check, as the port list names it and the path that opens it.
struct PortToCheck {
  std::string name;
  std::string path;
};

struct DoctorSettings {
  Facts facts = Facts::Real();
  std::vector<PortToCheck> ports;
  int self = 0;  // this process, which never counts as a holder (0: getpid())
  // The rate check of a free port the user may open; ProbeLineRate by default.
  std::function<RateProbe(const std::string& node)> probe;
  // The trackers' USB ids the package's rule names ("1209:0001").
  std::vector<std::string> usbIds;
};

// Every finding, the machine-wide ones (rule, ModemManager, brltty, lock files) after the
// ports'.
std::vector<Finding> Examine(const DoctorSettings& settings);
// Whether any finding stands in the way.
bool StandsInTheWay(const std::vector<Finding>& findings);

// Where the package's udev rule may be, in the order udev lets them override each other: a
// file of the same name in /etc/udev/rules.d hides the one in /usr/lib/udev/rules.d.
inline constexpr const char* kRuleName = "60-wux-tool.rules";

}  // namespace wux::serial
