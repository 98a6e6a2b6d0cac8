// The master side of a pseudo-terminal pair that plays the device's serial line.
#pragma once

#include <string>
#include <vector>

namespace wuxsim {

class PtyLine {
 public:
  PtyLine() = default;
  ~PtyLine() { Close(); }
  PtyLine(const PtyLine&) = delete;
  PtyLine& operator=(const PtyLine&) = delete;

  // Opens a new pair in raw mode (no echo, no translation) with a non-blocking master.
  // The slave is opened once and closed again at once, so that from then on the master
  // reports POLLHUP exactly while no host holds the slave open; the slave is never kept
  // open here.
  bool Open(std::string* error);
  // Opens an existing serial device instead (non-blocking, raw mode, both buffers emptied);
  // slavePath() is then `path`. Nothing there reports whether a host holds the other end.
  bool OpenExisting(const std::string& path, std::string* error);
  // Closing the master hangs up the line: a host holding the slave sees an error.
  void Close();

  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& slavePath() const { return slavePath_; }

 private:
  int fd_ = -1;
  std::string slavePath_;
};

// Follows the host's opens and closes of the slave side.
//
// The master's hang-up flag only says whether a host holds the slave open right now: a
// host that closes and reopens the port quicker than this process gets to look finds the
// flag as it was and its second connection would go unannounced. Where the system can
// report every open and close of the slave as it happens (inotify on Linux), those events
// are counted instead; elsewhere Start() fails and the caller watches the hang-up flag.
class HostWatch {
 public:
  enum class Event { kOpened, kClosed, kLost };

  HostWatch() = default;
  ~HostWatch() { Stop(); }
  HostWatch(const HostWatch&) = delete;
  HostWatch& operator=(const HostWatch&) = delete;

  // Starts counting opens of `slavePath` from now on (the slave must not be open).
  bool Start(const std::string& slavePath);
  // Starts counting opens of the node `path` through its folder, so that the count goes on
  // when the node goes away and comes back (a USB device that re-enumerates): its removal
  // ends a connection (kClosed) whatever was still open on it. The node need not exist yet.
  bool StartNamed(const std::string& path);
  void Stop();
  bool active() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Reads what has happened since the last call, in order: kOpened when the first host
  // descriptor opens, kClosed when the last one closes; kLost when events were lost and the
  // caller must work out the state from the hang-up flag (then call Resync()).
  std::vector<Event> Read();
  void Resync(bool hostPresent) { openCount_ = hostPresent ? 1 : 0; }

 private:
  int fd_ = -1;
  int openCount_ = 0;
  std::string name_;  // with StartNamed: the node's name in the watched folder
};

// The per-user folder for links to simulated ports: $XDG_RUNTIME_DIR/wux, or /tmp/wux-<uid>
// when XDG_RUNTIME_DIR is unset (or not an absolute path). The hosts' port lists look there
// as well as in /dev, so a user without root can put a simulator first in the list.
std::string UserLinkFolder();
// Creates the folder (mode 0700) if it is missing and checks that it is private: a real
// folder, not a symlink, owned by this user, closed to everybody else. Anything else is
// refused, because another user could otherwise place or redirect links in it.
bool MakeUserLinkFolder(std::string* error);
// Where --link puts its symlink: a bare name (no '/') in the per-user folder, made ready with
// MakeUserLinkFolder(); a path as it stands.
bool ResolveLinkPath(const std::string& link, std::string* path, std::string* error);
// `path` made absolute against the working folder, without following links: what the LINK
// line prints.
std::string AbsolutePath(const std::string& path);

// Makes `link` a symlink to `target`, replacing an older symlink atomically. Refuses to
// replace anything that is not a symlink.
bool PointLink(const std::string& link, const std::string& target, std::string* error);
// Removes `link` if it is still a symlink to `target`.
void RemoveLink(const std::string& link, const std::string& target);

}  // namespace wuxsim
