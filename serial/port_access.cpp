// Facts about ports and their user, read from /sys, /proc, /run/udev/data, the lock folders and
// the node itself.
#include "serial/port_access.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "serial/port_scan.hpp"

namespace wux::serial {

namespace fs = std::filesystem;

namespace {

// Collects what the system says about a serial port and its user, and turns it into a verdict with
// a reason and a remedy. Node, user and group facts come from system calls that Facts::Real plugs
// in as functions, while driver, USB id, udev, process and lock lookups read files below a root
// folder given by the caller. DeviceNodeOf turns a port name into the real node, TtyNameOf cuts
// that to the name the /sys lookups need, and JudgeAccess works on the gathered facts alone.
// Failed lookups mostly come back as empty values rather than as errors.
std::optional<std::string> ReadText(const std::string& path, std::size_t limit = 65536) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(limit, '\0');
  // Files in /proc and /sys do not report a usable size, so up to `limit` bytes are asked for and
  // the text is cut to what arrived. A short read sets the stream's fail bit, but gcount() still
  // holds the right number.
  in.read(text.data(), static_cast<std::streamsize>(limit));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

std::string FirstLine(std::string text) {
  if (const auto end = text.find('\n'); end != std::string::npos) text.resize(end);
  return text;
}

bool AllDigits(const std::string& text) {
  // The empty test matters because all_of is true for an empty range, and an empty text would then
  // pass as a number.
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string UserName(std::uint32_t uid) {
  passwd pw{};
  passwd* found = nullptr;
  char buffer[4096];
  // An id without an entry is no error: the call returns 0 and leaves `found` null. Both are
  // tested, and the bare number is shown instead.
  if (::getpwuid_r(uid, &pw, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return std::to_string(uid);
}

std::string GroupName(std::uint32_t gid) {
  group gr{};
  group* found = nullptr;
  // A group's entry carries its whole member list, hence a larger buffer than for a user. If it is
  // still too small the call fails and the number is shown.
  char buffer[16384];
  if (::getgrgid_r(gid, &gr, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    return found->gr_name;
  }
  return std::to_string(gid);
}

// The named users and groups with read and write in the node's POSIX access list (the
// system.posix_acl_access attribute: a version word, then entries of tag, permissions, id).
void ReadAccessList(const std::string& path, NodeFacts& node) {
  unsigned char data[1024];
  const ssize_t size = ::getxattr(path.c_str(), "system.posix_acl_access", data, sizeof data);
  // A node without an access list gives -1 here, which leaves both lists empty.
  if (size < 4) return;
  auto u16 = [&data](std::size_t at) {
    return static_cast<unsigned>(data[at] | (data[at + 1] << 8));
  };
  auto u32 = [&data](std::size_t at) {
    return static_cast<std::uint32_t>(data[at] | (data[at + 1] << 8) | (data[at + 2] << 16) |
                                      (static_cast<std::uint32_t>(data[at + 3]) << 24));
  };
  constexpr unsigned kUser = 0x02, kGroup = 0x08, kMask = 0x10, kReadWrite = 0x6;
  // Starts with every permission set, so a list without a mask entry loses nothing. The mask needs
  // a pass of its own because it comes after the named entries it limits.
  unsigned mask = 0x7;
  // Entries are 8 bytes each after the 4-byte version, so 44 bytes hold five, at 4, 12, 20, 28 and
  // 36. The bound keeps a cut-off last entry from being read.
  for (std::size_t at = 4; at + 8 <= static_cast<std::size_t>(size); at += 8) {
    if (u16(at) == kMask) mask = u16(at + 2);
  }
  for (std::size_t at = 4; at + 8 <= static_cast<std::size_t>(size); at += 8) {
    const unsigned tag = u16(at);
    // Both read and write must survive the mask: an entry with 6 under a mask of 4 leaves 4 and is
    // skipped.
    if ((u16(at + 2) & mask & kReadWrite) != kReadWrite) continue;
    if (tag == kUser) node.aclUsers.push_back(u32(at + 4));
    if (tag == kGroup) node.aclGroups.push_back(u32(at + 4));
  }
}

NodeFacts RealNode(const std::string& path) {
  NodeFacts node;
  struct stat st {};
  // stat() follows links, so a link is described by the node it leads to. On failure the facts go
  // back with `exists` not set.
  if (::stat(path.c_str(), &st) != 0) return node;
  node.exists = true;
  node.characterDevice = S_ISCHR(st.st_mode);
  node.uid = st.st_uid;
  node.gid = st.st_gid;
  node.mode = st.st_mode & 07777;
  node.ownerName = UserName(st.st_uid);
  node.groupName = GroupName(st.st_gid);
  ReadAccessList(path, node);
  return node;
}

// Gathers two group lists: the ones this process runs with, and the ones the user database gives
// the user now. JudgeAccess compares them to notice a group joined after login.
UserFacts RealUser() {
  UserFacts user;
  user.uid = ::getuid();
  user.name = UserName(user.uid);
  // getgroups() need not include the effective group, so it is added by hand. A duplicate does no
  // harm, as the list is merely searched.
  user.sessionGroups.push_back(::getegid());
  const int count = ::getgroups(0, nullptr);
  if (count > 0) {
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int got = ::getgroups(count, groups.data());
    for (int i = 0; i < got; ++i) user.sessionGroups.push_back(groups[static_cast<std::size_t>(i)]);
  }
  passwd pw{};
  passwd* found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(user.uid, &pw, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    int n = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(n));
    // When 64 places are too few, the call returns -1 and puts the needed count in `n`. With 70
    // groups the vector grows to 70 and the second call fills it.
    if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &n) < 0 && n > 0) {
      groups.resize(static_cast<std::size_t>(n));
      ::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &n);
    }
    for (int i = 0; i < n; ++i) user.listedGroups.push_back(groups[static_cast<std::size_t>(i)]);
  }
  return user;
}

bool Has(const std::vector<std::uint32_t>& list, std::uint32_t id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

}  // namespace

Facts Facts::Real() {
  Facts facts;
  facts.node = RealNode;
  facts.user = RealUser;
  facts.groupId = [](const std::string& name) -> std::optional<std::uint32_t> {
    group gr{};
    group* found = nullptr;
    char buffer[16384];
    if (::getgrnam_r(name.c_str(), &gr, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
      return found->gr_gid;
    }
    return std::nullopt;
  };
  facts.mayReadWrite = [](const std::string& path) {
    return ::access(path.c_str(), R_OK | W_OK) == 0;
  };
  return facts;
}

AccessVerdict JudgeAccess(const Facts& facts, const std::string& path, const std::string& port,
                          const NodeFacts& node, const UserFacts& user) {
  AccessVerdict v = JudgeAccess(port, node, user);
  // The kernel is asked when the rules below say no, since it may allow what they do not model,
  // such as a capability. The verdict is then built afresh, so that no reason or fix from the
  // refusal stays in it.
  if (!v.allowed && facts.mayReadWrite && facts.mayReadWrite(path)) {
    v = AccessVerdict{};
    v.allowed = true;
    v.how = "the system allows it";
  }
  return v;
}

std::string ModeText(unsigned mode) {
  char text[8];
  // The mask leaves at most four octal digits, so the text and its end fit the buffer: the bits
  // 0660 give "0660".
  std::snprintf(text, sizeof text, "%04o", mode & 07777);
  return text;
}

// Tries the ways in, from root to everyone, and returns at the first that applies; what is left is
// sorted by the remedy it needs. The order carries meaning, because each later reason relies on
// the earlier cases having been ruled out.
AccessVerdict JudgeAccess(const std::string& port, const NodeFacts& node, const UserFacts& user) {
  AccessVerdict v;
  // Both bits must be there: with mode 0640 the group has 0040, which is not 0060, so reading
  // alone does not count as access.
  const bool ownerRw = (node.mode & 0600) == 0600;
  const bool groupRw = (node.mode & 0060) == 0060;
  const bool othersRw = (node.mode & 0006) == 0006;
  const std::string shown =
      "owner " + node.ownerName + ", group " + node.groupName + ", mode " + ModeText(node.mode);
  if (user.uid == 0) {
    v.allowed = true;
    v.how = "you are root";
    return v;
  }
  // For the owner the owner bits decide alone, as in the kernel: with mode 0060 the owner is
  // refused even when in the group. That is why this branch returns either way.
  if (user.uid == node.uid) {
    v.allowed = ownerRw;
    v.how = "you own it";
    if (!ownerRw) {
      v.why = "you own " + port + " but its mode keeps even you out (" + shown + ")";
      v.fix = "give yourself read and write: chmod u+rw " + port;
    }
    return v;
  }
  // No mode test is needed here, since ReadAccessList keeps just the entries that grant read and
  // write after the mask.
  if (Has(node.aclUsers, user.uid)) {
    v.allowed = true;
    v.how = "through the seat's access list (uaccess)";
    return v;
  }
  if (groupRw && Has(user.sessionGroups, node.gid)) {
    v.allowed = true;
    v.how = "through the group " + node.groupName;
    return v;
  }
  for (std::uint32_t gid : node.aclGroups) {
    if (Has(user.sessionGroups, gid)) {
      v.allowed = true;
      v.how = "through its access list's group " + std::to_string(gid);
      return v;
    }
  }
  if (othersRw) {
    v.allowed = true;
    v.how = "everyone may";
    return v;
  }
  // The session's groups failed above, so a match in the database means that the login is older
  // than the membership. This must come before the next case, which would tell the user to join a
  // group already joined.
  if (groupRw && Has(user.listedGroups, node.gid)) {
    v.why = "it belongs to the group " + node.groupName + " (" + shown + "), which you joined " +
            "after this login session began";
    v.fix = "log in again (or start a shell with 'newgrp " + node.groupName + "')";
    return v;
  }
  if (groupRw) {
    v.why = "only its owner and the group " + node.groupName + " may read and write it (" + shown +
            "), and you are not in " + node.groupName;
    v.fix = "add your user to the group " + node.groupName + " (sudo usermod -aG " +
            node.groupName + " $USER), then log in again";
    return v;
  }
  // Reached when the group bits do not give read and write, so joining the node's group would not
  // help.
  if (node.uid == 0) {
    v.why = "only root may read and write it (" + shown + "): no group gives access to it";
    v.fix =
        "the package's udev rule lets the user at the seat use the trackers (uaccess); for "
        "another device an administrator can give the port a group with a udev rule "
        "(GROUP=\"dialout\", MODE=\"0660\"; the group is uucp on Arch)";
    return v;
  }
  v.why = "only its owner " + node.ownerName + " may read and write it (" + shown + ")";
  v.fix = "ask " + node.ownerName + " to close it, or an administrator to give it a group";
  return v;
}

std::string DeviceNodeOf(const std::string& port) {
  std::string path = PortLocationOf(port);
  if (path.empty()) return {};
  // A bare name such as ttyUSB0 is taken to be below /dev; absolute and dotted paths stay as they
  // are.
  if (!(path.starts_with('/') || path.starts_with("./") || path.starts_with("../"))) {
    path = "/dev/" + path;
  }
  std::error_code ec;
  // Links such as those in /dev/serial/by-id are resolved to the real node, because HoldersOf
  // compares it with the resolved paths in /proc. A path that does not exist gives an empty text.
  const fs::path real = fs::canonical(path, ec);
  return ec ? std::string() : real.string();
}

std::string TtyNameOf(const std::string& node) {
  if (!node.starts_with("/dev/")) return {};
  const std::string name = node.substr(5);
  // A name with a further folder, as in /dev/pts/3, gives an empty text, and the /sys lookups then
  // return nothing for it.
  return name.empty() || name.find('/') != std::string::npos ? std::string() : name;
}

std::string DriverOf(const std::string& ttyName, const std::string& root) {
  if (ttyName.empty()) return {};
  std::error_code ec;
  const fs::path link = root + "/sys/class/tty/" + ttyName + "/device/driver";
  // Reads the link's own text without needing its target to exist: a link ending in
  // drivers/ftdi_sio gives "ftdi_sio".
  const fs::path target = fs::read_symlink(link, ec);
  if (!ec) return target.filename().string();
  // Where the link cannot be read (a copied tree), the folder it leads to still names it.
  const fs::path real = fs::canonical(link, ec);
  return ec ? std::string() : real.filename().string();
}

std::string UsbIdOf(const std::string& ttyName, const std::string& root) {
  if (ttyName.empty()) return {};
  std::error_code ec;
  fs::path dir = fs::canonical(root + "/sys/class/tty/" + ttyName + "/device", ec);
  if (ec) return {};
  // The USB device is a few levels above the tty: the interface (cdc_acm), or the port of a
  // USB-serial driver and then the interface.
  for (int up = 0; up < 4 && !dir.empty() && dir != dir.root_path(); ++up) {
    const auto vendor = ReadText((dir / "idVendor").string(), 64);
    const auto product = ReadText((dir / "idProduct").string(), 64);
    if (vendor && product) return FirstLine(*vendor) + ":" + FirstLine(*product);
    dir = dir.parent_path();
  }
  return {};
}

std::optional<std::string> UdevPropertyOf(const std::string& ttyName, const std::string& key,
                                          const std::string& root) {
  if (ttyName.empty()) return std::nullopt;
  const auto dev = ReadText(root + "/sys/class/tty/" + ttyName + "/dev", 64);
  if (!dev) return std::nullopt;
  // udev files its data under the device number: a `dev` file holding 166:0 leads to c166:0. The
  // line end has to be cut off first, or it would become part of the path.
  const auto data = ReadText(root + "/run/udev/data/c" + FirstLine(*dev));
  if (!data) return std::nullopt;
  std::istringstream lines(*data);
  std::string line;
  // With the "=" included, a key does not match a longer key that begins the same way. A key with
  // nothing after the "=" gives an empty text, which differs from nullopt for a missing one.
  const std::string head = "E:" + key + "=";
  while (std::getline(lines, line)) {
    if (line.starts_with(head)) return line.substr(head.size());
  }
  return std::nullopt;
}

std::vector<Holder> HoldersOf(const std::string& node, int self, const std::string& root,
                              int* unseen) {
  std::vector<Holder> holders;
  if (unseen) *unseen = 0;
  std::error_code ec;
  for (fs::directory_iterator it(root + "/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (!AllDigits(pid) || std::atoi(pid.c_str()) == self) continue;
    // Errors inside one process's folder have their own code. Sharing `ec` would let the first
    // unreadable process end the whole scan.
    std::error_code fdError;
    fs::directory_iterator fds(it->path() / "fd", fdError);
    if (fdError) {
      // Counts processes whose descriptors could not be listed, usually another user's. A caller
      // can thus tell an empty result that is certain from one that is not.
      if (unseen) ++*unseen;
      continue;
    }
    for (fs::directory_iterator fdEnd; !fdError && fds != fdEnd; fds.increment(fdError)) {
      std::error_code linkError;
      const fs::path target = fs::read_symlink(fds->path(), linkError);
      // A plain path comparison, so `node` must be the resolved path that DeviceNodeOf gives; a
      // link's name would match nothing.
      if (!linkError && target == node) {
        holders.push_back({std::atoi(pid.c_str()), ProgramOf(std::atoi(pid.c_str()), root)});
        // One match is enough: a process with the port open twice is listed once.
        break;
      }
    }
  }
  // Folder order is not defined, so sorting by pid keeps the result stable.
  std::sort(holders.begin(), holders.end(),
            [](const Holder& a, const Holder& b) { return a.pid < b.pid; });
  return holders;
}

std::string ProgramOf(int pid, const std::string& root) {
  // The kernel cuts a process's comm to 15 characters, so ProcessesNamed cannot find a program by
  // a longer name.
  const auto comm = ReadText(root + "/proc/" + std::to_string(pid) + "/comm", 256);
  return comm ? FirstLine(*comm) : std::string();
}

bool ProcessRuns(int pid, const std::string& root) {
  // No process has a pid of 0 or below, so a lock that yields such a number does not count as
  // held.
  if (pid <= 0) return false;
  std::error_code ec;
  return fs::exists(root + "/proc/" + std::to_string(pid), ec);
}

std::vector<int> ProcessesNamed(const std::string& program, const std::string& root) {
  std::vector<int> pids;
  std::error_code ec;
  for (fs::directory_iterator it(root + "/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (!AllDigits(pid)) continue;
    if (ProgramOf(std::atoi(pid.c_str()), root) == program) pids.push_back(std::atoi(pid.c_str()));
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::string LockName(const std::string& path) {
  // /dev/pts/3 becomes pts_3, whose lock file is LCK..pts_3; a path outside /dev keeps its leading
  // slash as '_'.
  std::string name = path.starts_with("/dev/") ? path.substr(5) : path;
  std::replace(name.begin(), name.end(), '/', '_');
  return name;
}

std::vector<LockFile> LockFiles(const Facts& facts) {
  std::vector<LockFile> locks;
  std::set<std::string> seen;
  for (const char* folder : {"/var/lock", "/run/lock"}) {
    std::error_code ec;
    const fs::path dir = facts.Under(folder);
    const fs::path real = fs::canonical(dir, ec);
    // Where both names lead to one folder, the second is skipped, or each lock would be listed
    // twice. A missing folder is skipped as well.
    if (ec || !seen.insert(real.string()).second) continue;
    std::vector<fs::path> files;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().starts_with("LCK..")) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      LockFile lock;
      // Named by the folder it really is in (/var/lock leads to /run/lock on Debian).
      std::string shown = real.string();
      // Paths are shown as the machine knows them: with the root /tmp/m, /tmp/m/run/lock becomes
      // /run/lock.
      if (!facts.root.empty() && shown.starts_with(facts.root)) shown.erase(0, facts.root.size());
      lock.path = shown + "/" + file.filename().string();
      // Drops the five characters of "LCK..", leaving the name in the form LockName gives.
      lock.port = file.filename().string().substr(5);
      const NodeFacts owner =
          facts.node ? facts.node((real / file.filename()).string()) : NodeFacts{};
      lock.uid = owner.uid;
      // UUCP locks hold the pid as text (ten columns, or Qt's lock file: the pid on its first
      // line); the oldest kind holds it as a binary int.
      if (const auto text = ReadText(file.string(), 256)) {
        std::string first = FirstLine(*text);
        // Removes the padding, so "      1234" becomes "1234". A line of nothing but spaces is
        // erased whole and then fails the digit test.
        first.erase(0, first.find_first_not_of(' '));
        // Text is tried before binary, because a four-byte file holding "1234" also has the size
        // of an int. A file that fits neither form is still listed, with its pid left unset.
        if (AllDigits(first)) {
          lock.pid = std::atoi(first.c_str());
        } else if (text->size() == sizeof(int)) {
          int pid = 0;
          std::memcpy(&pid, text->data(), sizeof pid);
          lock.pid = pid;
        }
      }
      locks.push_back(lock);
    }
  }
  return locks;
}

}  // namespace wux::serial
