// What the system says about a serial port and about the user who wants it: the device node's
// owner, group, mode and access list, the user's groups, the kernel's driver and udev's
// properties of the port, the processes that hold it and the lock files in the way.
//
// Everything is read under a root folder ("" is the machine itself; a test gives a folder that
// plays /sys, /proc, /run/udev/data, /etc/group and the lock folders). What a folder cannot play
// (a node's owner, the user's session groups) comes through the Facts seam.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace wux::serial {

// A device node as stat() and its access list (the seat's uaccess entries) give it.
struct NodeFacts {
  bool exists = false;
  bool characterDevice = false;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  unsigned mode = 0;      // the permission bits (0660)
  std::string ownerName;  // "root"; the number as text when the name is not known
  std::string groupName;  // "dialout"
  // The access list's named users with read and write (after its mask): uaccess puts the
  // seat's user there.
  std::vector<std::uint32_t> aclUsers;
  // The access list's named groups with read and write (after its mask).
  std::vector<std::uint32_t> aclGroups;
};

// The user who runs this: the groups of this login session, and the groups the group database
// lists the user in now (which a session started earlier does not have yet).
struct UserFacts {
  std::uint32_t uid = 0;
  std::string name;
  std::vector<std::uint32_t> sessionGroups;  // getegid() and getgroups()
  std::vector<std::uint32_t> listedGroups;   // the group database (getgrouplist)
};

// The seam: how a node is looked at and who the user is. Real() asks the system.
struct Facts {
  std::string root;  // prefixed to every path read
  std::function<NodeFacts(const std::string& path)> node;
  std::function<UserFacts()> user;
  // The group's id for a name (the group database); nullopt when there is none.
  std::function<std::optional<std::uint32_t>(const std::string& name)> groupId;
  // The system's own answer whether this user may read and write the node (access(2)); it
  // decides where it says yes, over JudgeAccess's reading of owner, mode and lists. Empty: none.
  std::function<bool(const std::string& path)> mayReadWrite;

  static Facts Real();
  // `path` under the root folder.
  std::string Under(const std::string& path) const { return root + path; }
};

// May the user read and write the node, and if not, what to do.
struct AccessVerdict {
  bool allowed = false;
  std::string how;  // allowed: "you own it", "through the group dialout", "through the seat's
                    // access list (uaccess)", "you are root"
  std::string why;  // not allowed: what stands in the way, with owner, group and mode
  std::string fix;  // not allowed: what to do
};
AccessVerdict JudgeAccess(const std::string& port, const NodeFacts& node, const UserFacts& user);
// JudgeAccess, unless the system says the user may (facts.mayReadWrite of `path`, the node
// under the root folder).
AccessVerdict JudgeAccess(const Facts& facts, const std::string& path, const std::string& port,
                          const NodeFacts& node, const UserFacts& user);

// "0660" for mode bits.
std::string ModeText(unsigned mode);

// The device node a port name opens, followed through links: /dev/ttyACM0, /dev/pts/3.
// A name without a folder is taken in /dev (or the user's link folder, as the port list shows
// it). Empty when it leads nowhere.
std::string DeviceNodeOf(const std::string& port);
// The kernel's name of a tty node in /dev (ttyACM0 for /dev/ttyACM0); empty for a node in a
// subfolder (/dev/pts/3), which has no entry in /sys/class/tty.
std::string TtyNameOf(const std::string& node);

// The kernel driver that serves the tty (cdc_acm, ftdi_sio), from
// /sys/class/tty/NAME/device/driver; empty when it has none (a pseudo-terminal, a console).
std::string DriverOf(const std::string& ttyName, const std::string& root = {});
// The USB ids of the device the tty belongs to, as "vvvv:pppp" (lower case hex); empty when it
// is no USB device.
std::string UsbIdOf(const std::string& ttyName, const std::string& root = {});
// A property udev keeps for the tty (ID_MM_DEVICE_IGNORE) in /run/udev/data/c<major>:<minor>;
// nullopt when udev keeps no data or no such property.
std::optional<std::string> UdevPropertyOf(const std::string& ttyName, const std::string& key,
                                          const std::string& root = {});

// A process that has the node open.
struct Holder {
  int pid = 0;
  std::string program;  // /proc/PID/comm
};
// The processes (other than `self`) whose open files in /proc include `node`. Processes of
// other users cannot be looked into: `unseen` counts those.
std::vector<Holder> HoldersOf(const std::string& node, int self, const std::string& root,
                              int* unseen = nullptr);
// The running processes named `program` (/proc/PID/comm).
std::vector<int> ProcessesNamed(const std::string& program, const std::string& root);
bool ProcessRuns(int pid, const std::string& root);
std::string ProgramOf(int pid, const std::string& root);

// A UUCP-style lock file (LCK..NAME) in a lock folder.
struct LockFile {
  std::string path;       // as seen, under the root folder removed: /run/lock/LCK..ttyUSB0
  std::string port;       // NAME
  int pid = 0;            // 0 when the file names none that can be read
  std::uint32_t uid = 0;  // the file's owner
};
// The name a lock file gives a port: its path without /dev/, each / as _ (ttyUSB0 for
// /dev/ttyUSB0, pts_3, _tmp_fleet_ttyA for a link), as Qt's serial port names its locks.
std::string LockName(const std::string& path);
// The lock files in /var/lock and /run/lock (each file once where one folder leads to the
// other).
std::vector<LockFile> LockFiles(const Facts& facts);

}  // namespace wux::serial
