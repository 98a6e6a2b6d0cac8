// The station's port list: the entries a set of globs matches, filtered to character devices.
#include "cli/port_watch.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include <glob.h>
#include <sys/stat.h>

namespace wux::cli {

namespace {

// The default set's links: every link directly in /dev. Only those that lead to a
// pseudo-terminal are kept.
constexpr const char* kDevLinks = "/dev/*";

// Follows links to the final path. An empty string means that it could not be resolved, for
// example because the entry has gone.
std::string Resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return {};
  return buf;
}

bool StartsWith(const std::string& s, const char* prefix) {
  return s.rfind(prefix, 0) == 0;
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
        // stat() follows links, so a link to a character device passes and a dangling link is
        // skipped.
        if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
        if (defaults && pattern == kDevLinks) {
          struct stat lst {};
          // lstat() looks at the entry itself, which keeps real devices in /dev out of this
          // pattern's matches.
          if (::lstat(path.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode)) continue;
          if (!StartsWith(Resolved(path), "/dev/pts/")) continue;
        }
        ports.push_back({path, Resolved(path)});
      }
    }
    ::globfree(&found);
  }
  // unique() drops only neighbours, so the sort must come first. A link /dev/ttyUSB9 to a
  // pseudo-terminal matches two default patterns and is listed once; two paths to one device both
  // stay.
  std::sort(ports.begin(), ports.end(),
            [](const WatchedPort& a, const WatchedPort& b) { return a.path < b.path; });
  ports.erase(
      std::unique(ports.begin(), ports.end(),
                  [](const WatchedPort& a, const WatchedPort& b) { return a.path == b.path; }),
      ports.end());
  return ports;
}

}  // namespace wux::cli
