/*
 * Provides the device's end of a serial line, a count of the opens on the other end, and the
 * symlink that gives the port a stable name. Both ways of opening a line work on a local
 * descriptor and store it only after the last step succeeds, so a failed open leaves the line
 * closed. The inotify part turns raw events into connection edges by counting descriptors. The
 * link helpers first settle where a link goes, then swap it in and later remove it.
 */
#include "pty_line.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/inotify.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace wuxsim {

namespace {

// Reads errno when called, so callers build the message before close() or unlink() can overwrite
// it.
std::string Errno(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

bool PtyLine::Open(std::string* error) {
  Close();
  const int fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *error = Errno("posix_openpt");
    return false;
  }
  const char* name = nullptr;
  if (grantpt(fd) != 0 || unlockpt(fd) != 0 || (name = ptsname(fd)) == nullptr) {
    *error = Errno("grantpt/unlockpt/ptsname");
    ::close(fd);
    return false;
  }
  // Copied at once, because ptsname() may reuse its buffer on a later call.
  slavePath_ = name;

  termios tio{};
  if (tcgetattr(fd, &tio) != 0) {
    *error = Errno("tcgetattr");
    ::close(fd);
    return false;
  }
  cfmakeraw(&tio);
  if (tcsetattr(fd, TCSANOW, &tio) != 0) {
    *error = Errno("tcsetattr");
    ::close(fd);
    return false;
  }

  // A master whose slave was never opened reports no hang-up; open and close the slave
  // once so that "no host" reads as POLLHUP from the start.
  const int slave = ::open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    *error = Errno(("open " + slavePath_).c_str());
    ::close(fd);
    return false;
  }
  ::close(slave);

  // The simulator reads until read() fails, so a blocking master would stall its loop once the
  // input ran out.
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    *error = Errno("fcntl");
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

bool PtyLine::OpenExisting(const std::string& path, std::string* error) {
  Close();
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = Errno(("open " + path).c_str());
    return false;
  }
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) {
    *error = Errno(("tcgetattr " + path + " (is it a serial device?)").c_str());
    ::close(fd);
    return false;
  }
  cfmakeraw(&tio);
  // CLOCAL ignores the modem control lines, so a missing carrier does not hang up the line; CREAD
  // enables the receiver.
  tio.c_cflag |= CLOCAL | CREAD;
  if (tcsetattr(fd, TCSANOW, &tio) != 0) {
    *error = Errno(("tcsetattr " + path).c_str());
    ::close(fd);
    return false;
  }
  // Drops bytes queued before raw mode was set, which would otherwise be read as host input.
  tcflush(fd, TCIOFLUSH);
  slavePath_ = path;
  fd_ = fd;
  return true;
}

// Can be called repeatedly. slavePath_ keeps its last value after the close.
void PtyLine::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

#ifdef __linux__

bool HostWatch::Start(const std::string& slavePath) {
  Stop();
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return false;
  if (inotify_add_watch(fd_, slavePath.c_str(), IN_OPEN | IN_CLOSE) < 0) {
    Stop();
    return false;
  }
  openCount_ = 0;
  // An empty name turns off the filter in Read(), since this watch is on the node itself.
  name_.clear();
  return true;
}

bool HostWatch::StartNamed(const std::string& path) {
  Stop();
  const std::filesystem::path node(path);
  // "/dev/ttyUSB0" watches "/dev" for "ttyUSB0"; a bare "ttyUSB0" watches the working folder.
  const std::string folder = node.has_parent_path() ? node.parent_path().string() : ".";
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return false;
  if (inotify_add_watch(fd_, folder.c_str(), IN_OPEN | IN_CLOSE | IN_DELETE) < 0) {
    Stop();
    return false;
  }
  openCount_ = 0;
  name_ = node.filename().string();
  return true;
}

// Two overlapping opens take the count 0, 1, 2 and report kOpened once; their closes take it back
// to 0 and report kClosed once.
std::vector<HostWatch::Event> HostWatch::Read() {
  std::vector<Event> events;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      // Records vary in length because the name follows the header. Stepping on here lets each
      // continue below move to the next record.
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      // Tested before the name filter: an overflow record carries no name and a folder watch would
      // drop it.
      if (e->mask & IN_Q_OVERFLOW) {
        events.push_back(Event::kLost);
        continue;
      }
      // A folder watch reports every node in it: only the one named counts.
      if (!name_.empty() && (e->len == 0 || name_ != e->name)) continue;
      if (e->mask & IN_DELETE) {
        if (openCount_ > 0) events.push_back(Event::kClosed);
        openCount_ = 0;
        continue;
      }
      if (e->mask & IN_OPEN) {
        if (openCount_++ == 0) events.push_back(Event::kOpened);
      }
      if (e->mask & IN_CLOSE) {
        // A close that finds the count at zero, such as one whose open came before the watch, is
        // ignored.
        if (openCount_ > 0 && --openCount_ == 0) events.push_back(Event::kClosed);
      }
    }
  }
  return events;
}

#else

bool HostWatch::Start(const std::string&) {
  return false;
}
bool HostWatch::StartNamed(const std::string&) {
  return false;
}
std::vector<HostWatch::Event> HostWatch::Read() {
  return {};
}

#endif

// Leaves the count and name alone; both start calls reset them.
void HostWatch::Stop() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string UserLinkFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/wux";
  return "/tmp/wux-" + std::to_string(::geteuid());
}

bool MakeUserLinkFolder(std::string* error) {
  const std::string folder = UserLinkFolder();
  // An existing folder is no failure here; it must pass the same checks below as a new one.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = Errno(("cannot create the link folder " + folder).c_str());
    return false;
  }
  // Checked after the mkdir whether it made the folder or found it, with lstat: a symlink
  // someone put there in the meantime is refused, not followed.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    *error = Errno(("cannot check the link folder " + folder).c_str());
    return false;
  }
  // The mask 077 covers group and others: 0700 passes, while 0750 leaves 050 and is refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    *error = "the link folder " + folder +
             " is not a private folder of this user (it must be a folder, not a link, owned " +
             "by uid " + std::to_string(::geteuid()) +
             ", mode 0700); remove it, or give --link a path instead of a bare name";
    return false;
  }
  return true;
}

bool ResolveLinkPath(const std::string& link, std::string* path, std::string* error) {
  // "port" goes to the per-user folder, "./port" to the working folder.
  if (link.find('/') != std::string::npos) {
    *path = link;
    return true;
  }
  if (link == "." || link == "..") {
    *error = "'" + link + "' is no name for a link";
    return false;
  }
  if (!MakeUserLinkFolder(error)) return false;
  *path = UserLinkFolder() + "/" + link;
  return true;
}

std::string AbsolutePath(const std::string& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  // Dot segments are resolved as text; on an error the path comes back unchanged.
  return error ? path : absolute.lexically_normal().string();
}

bool PointLink(const std::string& link, const std::string& target, std::string* error) {
  struct stat st {};
  if (lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    *error = link + " exists and is not a symlink; not replacing it";
    return false;
  }
  // Built beside the link so that rename() stays on one file system and replaces the old link in
  // one step.
  const std::string temp = link + ".wuxsim-new";
  ::unlink(temp.c_str());
  if (::symlink(target.c_str(), temp.c_str()) != 0) {
    *error = Errno(("symlink " + temp).c_str());
    return false;
  }
  if (::rename(temp.c_str(), link.c_str()) != 0) {
    *error = Errno(("rename to " + link).c_str());
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

void RemoveLink(const std::string& link, const std::string& target) {
  char buf[4096];
  // readlink() adds no terminator, so one byte is kept free for it.
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n < 0) return;
  buf[n] = '\0';
  // A link that has since been pointed elsewhere is left in place.
  if (target == buf) ::unlink(link.c_str());
}

}  // namespace wuxsim
