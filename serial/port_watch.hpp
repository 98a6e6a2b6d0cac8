// The list of ports the station watches: the default set (the port scan), or a set of globs.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "serial/port_facts.hpp"

namespace wux::serial {

// One watched port: the path that opens it, and the device file it leads to. A link that comes
// to lead elsewhere is a new port (a device came back on another line).
struct WatchedPort {
  std::string path;
  std::string target;
  bool operator==(const WatchedPort&) const = default;
};

// The default set as globs, to show it: "/dev/ttyACM*", "/dev/ttyUSB*", then the folders
// whose links to live pseudo-terminals count: "/dev/*" and the user's link folder (such as
// "/run/user/1000/wux/*"). Of those two the default set takes only such links, where the same
// globs given to ListWatchedPorts() would take every character device they match.
std::vector<std::string> DefaultPortGlobs();

// What a set of globs watches, as text for "Watching <text>": the globs as given, separated by
// ", "; for the default set (empty `globs`) "/dev/ttyACM*, /dev/ttyUSB*, and the links to
// pseudo-terminals in /dev/* and /run/user/1000/wux/*". The globs are as the operator gave
// them: escape the text where it is shown.
std::string WatchedPortsText(const std::vector<std::string>& globs);

// The ports watched now, each once, sorted by path, never a terminal of this process. Empty
// `globs` stand for the default set: the ports ScanPorts() finds (the USB serial ports and the
// links to live pseudo-terminals in /dev and in the user's link folder), none when /dev cannot
// be read. Otherwise the character devices that the globs match, links followed (a glob on
// /dev/serial/by-id/* watches each link, and the device it leads to is its target): each
// device once, where several of its names match under the device file's own name if a glob
// matches it, else under the first glob's name for it.
//
// A port that udev is still setting up (`settingUp`, UdevSettingUp() by default; never asked
// of a pseudo-terminal) is left out until it has finished: its group, mode and access list may
// not let this user open it yet. udev's event then says that the port is there.
std::vector<WatchedPort> ListWatchedPorts(
    const std::vector<std::string>& globs,
    const std::function<bool(const std::string& device)>& settingUp = UdevSettingUp);

}  // namespace wux::serial
