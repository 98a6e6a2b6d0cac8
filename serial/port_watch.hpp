// The list of ports the station watches, by glob.
#pragma once

#include <string>
#include <vector>

namespace wux::serial {

// One watched port: the path as the glob found it, and the device file it leads to. A link
// that comes to lead elsewhere is a new port (a device came back on another line).
struct WatchedPort {
  std::string path;
  std::string target;
  bool operator==(const WatchedPort&) const = default;
};

// The USB serial ports (/dev/ttyACM*, /dev/ttyUSB*) and the links in /dev to pseudo-terminals.
const std::vector<std::string>& DefaultPortGlobs();

// The character devices that the globs match now, each once, sorted by path. Empty `globs`
// stand for the default set; there, of the links in /dev only those to a pseudo-terminal count.
std::vector<WatchedPort> ListWatchedPorts(const std::vector<std::string>& globs);

}  // namespace wux::serial
