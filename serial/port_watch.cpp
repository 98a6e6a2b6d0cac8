// The station's port list: the port scan, or the entries a set of globs matches, filtered to
// character devices.
#include "serial/port_watch.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <stdexcept>

#include <glob.h>
#include <sys/stat.h>

#include "serial/port_scan.hpp"

namespace wux::serial {

namespace {

// These patterns only describe the default set: DefaultPortGlobs() and WatchedPortsText() show
// them, while DefaultSet() takes its ports from ScanPorts(). A change here alters the text, not
// the ports watched.
constexpr const char* kUsbGlobs[] = {"/dev/ttyACM*", "/dev/ttyUSB*"};

// Follows every link to the final file; empty when that fails, as when the entry vanished after it
// was matched.
std::string Resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return {};
  return buf;
}

// The folders whose links to live pseudo-terminals are in the default set, as globs.
std::vector<std::string> LinkGlobs() {
  std::vector<std::string> globs = {"/dev/*"};
  const std::string userDir = UserLinkFolder().toStdString();
  if (!userDir.empty()) globs.push_back(userDir + "/*");
  return globs;
}

std::vector<WatchedPort> DefaultSet() {
  std::vector<WatchedPort> ports;
  try {
    // ScanPorts() returns its whole list before the first push_back, so a throw leaves `ports`
    // empty, never half filled.
    for (const FoundPort& port : ScanPorts()) ports.push_back({port.path, port.target});
  } catch (const std::runtime_error&) {
    // /dev cannot be read just now: nothing to watch until it can.
  }
  return ports;
}

std::vector<WatchedPort> Listed(const std::vector<std::string>& globs);

}  // namespace

std::vector<std::string> DefaultPortGlobs() {
  std::vector<std::string> globs(std::begin(kUsbGlobs), std::end(kUsbGlobs));
  for (std::string& glob : LinkGlobs()) globs.push_back(std::move(glob));
  return globs;
}

std::string WatchedPortsText(const std::vector<std::string>& globs) {
  std::string text;
  const auto add = [&text](const std::string& part, const char* separator) {
    text += (text.empty() ? "" : separator) + part;
  };
  if (!globs.empty()) {
    for (const std::string& glob : globs) add(glob, ", ");
    return text;
  }
  for (const char* glob : kUsbGlobs) add(glob, ", ");
  const std::vector<std::string> links = LinkGlobs();
  text += ", and the links to pseudo-terminals in ";
  for (std::size_t i = 0; i < links.size(); ++i) {
    text += (i == 0 ? "" : i + 1 == links.size() ? " and " : ", ") + links[i];
  }
  return text;
}

std::vector<WatchedPort> ListWatchedPorts(
    const std::vector<std::string>& globs,
    const std::function<bool(const std::string&)>& settingUp) {
  std::vector<WatchedPort> ports = Listed(globs);
  if (settingUp) {
    ports.erase(std::remove_if(ports.begin(), ports.end(),
                               [&settingUp](const WatchedPort& port) {
                                 return !IsPseudoTerminal(port.target) && settingUp(port.target);
                               }),
                ports.end());
  }
  return ports;
}

namespace {

std::vector<WatchedPort> Listed(const std::vector<std::string>& globs) {
  if (globs.empty()) return DefaultSet();
  // In the order of the globs, each glob's matches by path.
  std::vector<WatchedPort> matched;
  for (const std::string& pattern : globs) {
    std::vector<WatchedPort> ports;
    glob_t found{};
    if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &found) == 0) {
      for (std::size_t i = 0; i < found.gl_pathc; ++i) {
        const std::string path = found.gl_pathv[i];
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
        const std::string target = Resolved(path);
        if (IsOwnTerminal(target)) continue;
        ports.push_back({path, target});
      }
    }
    ::globfree(&found);
    std::sort(ports.begin(), ports.end(),
              [](const WatchedPort& a, const WatchedPort& b) { return a.path < b.path; });
    matched.insert(matched.end(), ports.begin(), ports.end());
  }
  // One device, one port: of the names that lead to the same device, the device file itself
  // where a glob matches it (it is there before its links and for as long as they are), else
  // the first match.
  std::vector<WatchedPort> ports;
  for (const WatchedPort& port : matched) {
    const auto same = std::find_if(ports.begin(), ports.end(), [&port](const WatchedPort& p) {
      return p.target == port.target;
    });
    if (same == ports.end()) {
      ports.push_back(port);
    } else if (port.path == port.target && same->path != same->target) {
      *same = port;
    }
  }
  std::sort(ports.begin(), ports.end(),
            [](const WatchedPort& a, const WatchedPort& b) { return a.path < b.path; });
  return ports;
}

}  // namespace

}  // namespace wux::serial
