// The station's port list: the entries a set of globs matches, filtered to character devices.
#include "serial/port_watch.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string_view>

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wux::serial {

namespace {

// The default set's links: every link directly in /dev. Only those that lead to a
// pseudo-terminal are kept.
constexpr const char* kDevLinks = "/dev/*";

std::string Resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return {};
  return buf;
}

bool StartsWith(const std::string& s, const char* prefix) {
  return s.rfind(prefix, 0) == 0;
}

// A pseudo-terminal's slave: /dev/pts/ and a number (not /dev/pts/ptmx).
bool IsPtySlave(const std::string& path) {
  constexpr std::string_view kPts = "/dev/pts/";
  if (!StartsWith(path, "/dev/pts/") || path.size() == kPts.size()) return false;
  return std::all_of(path.begin() + kPts.size(), path.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// A link in /dev that names a pseudo-terminal itself. /dev/stdin and its kind lead there too,
// through /proc, to whatever terminal the station runs in: those are not ports.
bool IsLinkToPty(const std::string& path) {
  char target[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  std::string text(target, static_cast<std::size_t>(n));
  if (text.front() != '/') text = "/dev/" + text;
  return StartsWith(text, "/dev/pts/") && IsPtySlave(Resolved(path));
}

// The terminals of the station itself: never taken for a port, whatever a glob says.
bool IsOwnTerminal(const std::string& target) {
  for (int fd : {0, 1, 2}) {
    char name[PATH_MAX];
    if (::ttyname_r(fd, name, sizeof name) == 0 && target == name) return true;
  }
  return false;
}

}  // namespace

const std::vector<std::string>& DefaultPortGlobs() {
  static const std::vector<std::string> globs = {"/dev/ttyACM*", "/dev/ttyUSB*", kDevLinks};
  return globs;
}

std::vector<WatchedPort> ListWatchedPorts(const std::vector<std::string>& globs) {
  const bool defaults = globs.empty();
  std::vector<WatchedPort> ports;
  for (const std::string& pattern : defaults ? DefaultPortGlobs() : globs) {
    glob_t found{};
    if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &found) == 0) {
      for (std::size_t i = 0; i < found.gl_pathc; ++i) {
        const std::string path = found.gl_pathv[i];
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
        if (defaults && pattern == kDevLinks && !IsLinkToPty(path)) continue;
        const std::string target = Resolved(path);
        if (IsOwnTerminal(target)) continue;
        ports.push_back({path, target});
      }
    }
    ::globfree(&found);
  }
  std::sort(ports.begin(), ports.end(),
            [](const WatchedPort& a, const WatchedPort& b) { return a.path < b.path; });
  ports.erase(
      std::unique(ports.begin(), ports.end(),
                  [](const WatchedPort& a, const WatchedPort& b) { return a.path == b.path; }),
      ports.end());
  return ports;
}

}  // namespace wux::serial
