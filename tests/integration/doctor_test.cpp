// wuxctl doctor and the permission hint: on a machine of the test's own (a root folder playing
// /sys, /proc, /run/udev/data, the rule and lock folders, with the nodes' owners and the user's
// groups through the seam), and against real pseudo-terminals and a real wuxsim.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/xattr.h>
#include <unistd.h>

#include "cli/cli.hpp"
#include "cli/doctor_command.hpp"
#include "serial/doctor.hpp"
#include "serial/line_rate.hpp"
#include "serial/port_access.hpp"
#include "service/job.hpp"
#include "tests/integration/capture.hpp"
#include "tests/integration/sim_device.hpp"

namespace {

namespace fs = std::filesystem;
using wux::serial::Finding;
using wux::serial::NodeFacts;
using wux::serial::RateProbe;
using wux::serial::Severity;
using wux::serial::UserFacts;

// Feeds made-up facts about ports, users and processes to the permission hint and to the doctor's
// checks, then runs the whole command against a simulator's pseudo-terminal. Node and User build
// the records that the callbacks in Facts return. Machine adds a temporary root folder with the
// files the checks read; a test fills it, calls Examine once, and looks through the findings for a
// check, a place and a severity. The printing is tested on findings written by hand. The tests on
// real ports read the real machine as well, so they judge only the lines about their own port.
bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

constexpr std::uint32_t kDialout = 20;
constexpr std::uint32_t kUucp = 14;
// The uid that User gives its user. A node owned by this uid, or one whose access list names it,
// is open to that user by a way other than the group.
constexpr std::uint32_t kMe = 1000;

// Says character device for whatever it describes, so the plain files a test creates can pass for
// ports. A missing node is a default NodeFacts instead.
NodeFacts Node(std::uint32_t uid, const std::string& owner, std::uint32_t gid,
               const std::string& group, unsigned mode) {
  NodeFacts node;
  node.exists = true;
  node.characterDevice = true;
  node.uid = uid;
  node.ownerName = owner;
  node.gid = gid;
  node.groupName = group;
  node.mode = mode;
  return node;
}

UserFacts User(std::vector<std::uint32_t> session, std::vector<std::uint32_t> listed = {}) {
  UserFacts user;
  user.uid = kMe;
  user.name = "ann";
  user.sessionGroups = session;
  // Without a second list the two agree, as after a fresh login. User({1000}, {1000, kDialout}) is
  // someone added to dialout whose running session does not have the group yet.
  user.listedGroups = listed.empty() ? session : listed;
  return user;
}

// --- the permission hint -----------------------------------------------------------------------

// The hint names a group only when that group may read and write the port, and then the port's
// own group; it says when only root may, and when joining needs a new login.
TEST(OpenFailureHint, NamesThePortsRealGroupOnlyWhereThatGroupMayUseIt) {
  struct Case {
    std::string name;
    std::optional<NodeFacts> node;  // nullopt: no such port
    UserFacts user;
    std::vector<std::string> says;
    // Parts that must not occur. They catch advice that would not help, such as joining a group
    // that has no rights on the port.
    std::vector<std::string> never;
  };
  // Group root and a user who is not in it: the access list is the one thing that lets this user
  // in, so the hint must take it into account.
  NodeFacts uaccess = Node(0, "root", 0, "root", 0660);
  uaccess.aclUsers = {kMe};
  // Pairs of cases differ in one fact. The same dialout node gives three answers: usermod for a
  // user outside the group, a new login for one who is listed but whose session lacks it, and a
  // held port for one whose session has it. With mode 0600 the group has no rights, so the hint
  // names the owner and no group.
  const std::vector<Case> cases = {
      {"root's alone, the user already in dialout",
       Node(0, "root", 0, "root", 0600),
       User({1000, kDialout}),
       {"only root may read and write it (owner root, group root, mode 0600)", "wuxctl doctor"},
       {"usermod", "join", "dialout group"}},
      {"dialout's, the user not in it",
       Node(0, "root", kDialout, "dialout", 0660),
       User({1000}),
       {"the group dialout", "sudo usermod -aG dialout $USER", "log in again", "wuxctl doctor"},
       {"only root"}},
      {"uucp's (Arch), the user not in it",
       Node(0, "root", kUucp, "uucp", 0660),
       User({1000, kDialout}),
       {"sudo usermod -aG uucp $USER", "mode 0660"},
       {"-aG dialout"}},
      {"dialout's, joined after this login",
       Node(0, "root", kDialout, "dialout", 0660),
       User({1000}, {1000, kDialout}),
       {"log in again", "newgrp dialout"},
       {"usermod"}},
      {"another user's, mode 0600",
       Node(1001, "bob", kDialout, "dialout", 0600),
       User({1000, kDialout}),
       {"only its owner bob may read and write it"},
       {"usermod"}},
      {"the user's group may: the port must be held",
       Node(0, "root", kDialout, "dialout", 0660),
       User({1000, kDialout}),
       {"holds it open", "wuxctl doctor"},
       {"You may not"}},
      {"the seat's access list lets the user in",
       uaccess,
       User({1000}),
       {"holds it open"},
       {"You may not"}},
      {"no such port", std::nullopt, User({1000}), {"There is no such port", "wuxctl ports"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wux::serial::Facts facts;
    // A case without a node answers with a default NodeFacts, which the hint must read as no such
    // port.
    facts.node = [&c](const std::string&) { return c.node.value_or(NodeFacts{}); };
    facts.user = [&c] { return c.user; };
    const std::string hint = wux::service::OpenFailureHint("/dev/ttyACM7", facts);
    for (const std::string& part : c.says)
      EXPECT_TRUE(Contains(hint, part)) << part << ": " << hint;
    for (const std::string& part : c.never)
      EXPECT_FALSE(Contains(hint, part)) << part << ": " << hint;
  }
}

// Where the system itself says the user may read and write the port (access(2): a group in an
// access list, a capability), that decides over the reading of owner and mode.
TEST(OpenFailureHint, TheSystemsOwnYesDecides) {
  wux::serial::Facts facts;
  facts.node = [](const std::string&) { return Node(0, "root", 0, "root", 0600); };
  facts.user = [] { return User({1000}); };
  // The baseline: by owner and mode alone this user is refused. Only the callback added below
  // differs in the second call, so it must be what changes the answer.
  EXPECT_TRUE(Contains(wux::service::OpenFailureHint("/dev/ttyACM7", facts), "You may not use"));
  std::vector<std::string> asked;
  facts.mayReadWrite = [&asked](const std::string& path) {
    asked.push_back(path);
    return true;
  };
  const std::string hint = wux::service::OpenFailureHint("/dev/ttyACM7", facts);
  EXPECT_TRUE(Contains(hint, "holds it open")) << hint;
  // The callback must be asked once, and about the port itself.
  EXPECT_EQ(asked, std::vector<std::string>{"/dev/ttyACM7"});
}

// A port that the user may use but will not open: the hint names the processes that hold it,
// from /proc (here a folder that plays it).
TEST(OpenFailureHint, NamesTheProcessesThatHoldTheUsersPort) {
  QTemporaryDir dir;
  // Resolves links in the temporary folder's own path, so that paths below it compare equal after
  // they have been resolved.
  const std::string root = fs::canonical(dir.path().toStdString()).string();
  fs::create_directories(root + "/dev");
  std::ofstream(root + "/dev/ttyACM7") << "";
  for (const auto& [pid, program] : {std::pair{4242, "minicom"}, std::pair{4343, "picocom"}}) {
    const std::string proc = root + "/proc/" + std::to_string(pid);
    fs::create_directories(proc + "/fd");
    std::ofstream(proc + "/comm") << program << "\n";
    // The targets carry no root in front, just as the links in a real /proc name paths of the
    // machine they belong to. The second process holds another port and must stay out of the hint.
    fs::create_symlink(pid == 4242 ? "/dev/ttyACM7" : "/dev/ttyACM8", proc + "/fd/5");
  }
  wux::serial::Facts facts;
  facts.root = root;
  facts.node = [](const std::string&) { return Node(0, "root", kDialout, "dialout", 0660); };
  facts.user = [] { return User({1000, kDialout}); };
  const std::string hint = wux::service::OpenFailureHint("/dev/ttyACM7", facts);
  EXPECT_TRUE(Contains(hint, "holds it open")) << hint;
  EXPECT_TRUE(Contains(hint, "It is open in pid 4242 (minicom).")) << hint;
  EXPECT_FALSE(Contains(hint, "4343")) << hint;
  EXPECT_TRUE(Contains(hint, "wuxctl doctor")) << hint;
}

// The seat's access list as the kernel keeps it: a named user or group counts only with read
// and write, and only as far as the list's mask lets them.
TEST(NodeFacts, TheAccessListsNamedUsersAndGroupsWithReadAndWriteAfterTheMask) {
  QTemporaryDir dir;
  const std::string path = dir.filePath("node").toStdString();
  std::ofstream(path) << "";
  // The xattr form of a POSIX access list: version 2, then tag, permissions and id, 8 bytes
  // each (the kernel refuses a list that is not well formed).
  auto entry = [](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
    std::string e(8, '\0');
    e[0] = static_cast<char>(tag & 0xFF);
    e[1] = static_cast<char>(tag >> 8);
    e[2] = static_cast<char>(perm);
    for (int i = 0; i < 4; ++i) e[4 + i] = static_cast<char>((id >> (8 * i)) & 0xFF);
    return e;
  };
  // Entries stand in rising order of tag: owner, named users, owning group, named group, mask,
  // others. Permission 6 is read and write, 4 is read only, and ~0u fills the id where the tag has
  // none. The version needs the explicit length 4, since a string built from the literal alone
  // would stop at its first zero byte.
  auto list = [&](std::uint16_t mask) {
    return std::string("\x02\0\0\0", 4) + entry(0x01, 6, ~0u) + entry(0x02, 6, 12345) +
           entry(0x02, 4, 23456) + entry(0x04, 6, ~0u) + entry(0x08, 6, 777) +
           entry(0x10, mask, ~0u) + entry(0x20, 0, ~0u);
  };
  const std::string full = list(6);
  // Not each file system can store such a list, so a failure of this first call skips the test.
  // The second call further down is asserted, as the same file took a list before.
  if (::setxattr(path.c_str(), "system.posix_acl_access", full.data(), full.size(), 0) != 0) {
    GTEST_SKIP() << "this file system keeps no access lists: " << std::strerror(errno);
  }
  const NodeFacts node = wux::serial::Facts::Real().node(path);
  ASSERT_TRUE(node.exists);
  // User 23456 is missing because its entry grants reading only, even under a mask that allows
  // both.
  EXPECT_EQ(node.aclUsers, std::vector<std::uint32_t>{12345});
  EXPECT_EQ(node.aclGroups, std::vector<std::uint32_t>{777});
  // With mask 4 an entry of 6 is worth 6 & 4 = 4. Write is gone, so neither the user nor the group
  // may be listed any more.
  const std::string masked = list(4);
  ASSERT_EQ(::setxattr(path.c_str(), "system.posix_acl_access", masked.data(), masked.size(), 0),
            0);
  EXPECT_TRUE(wux::serial::Facts::Real().node(path).aclUsers.empty());
  EXPECT_TRUE(wux::serial::Facts::Real().node(path).aclGroups.empty());
}

// --- a machine of the test's own -----------------------------------------------------------------

// A root folder with the parts of a machine that the checks read, and the seam's answers for
// the nodes' owners and the user.
class Machine {
 public:
  Machine() : root_(dir_.path().toStdString()) {
    Dir("/proc");
    Dir("/dev");
    Dir("/run/lock");
    Dir("/var");
    // A relative link stays inside the test's root: it leads from var to run/lock beside it. An
    // absolute /run/lock would lead to the real machine's locks.
    fs::create_directory_symlink("../run/lock", root_ + "/var/lock");
    user = User({1000, kDialout});
  }
  const std::string& root() const { return root_; }

  // A USB serial port: its node, its tty in /sys with driver and USB ids, and udev's data.
  void UsbPort(const std::string& name, const std::string& driver, const std::string& ids,
               const std::string& devNumber, NodeFacts node,
               std::optional<std::string> mmIgnore = std::nullopt) {
    // The file is plain and belongs to whoever runs the test. Owner, group and mode as the checks
    // see them come from the entry in `nodes`, which a test may replace afterwards.
    File("/dev/" + name, "");
    nodes["/dev/" + name] = node;
    // Laid out like sysfs: the USB ids belong to the device folder, the driver link to the
    // interface folder below it, and the tty's `device` link leads to the interface. The ids are
    // therefore found one level above the link's target.
    const std::string usb = "/sys/devices/pci0000:00/usb1/" + name;
    const std::string iface = usb + "/" + name + ":1.0";
    // `ids` must be four digits, a colon and the rest: "1209:0001" is cut into 1209 and 0001.
    File(usb + "/idVendor", ids.substr(0, 4) + "\n");
    File(usb + "/idProduct", ids.substr(5) + "\n");
    Dir(iface + "/tty/" + name);
    Dir("/sys/bus/usb/drivers/" + driver);
    Dir("/sys/class/tty/" + name);
    // The target includes the root, or the link would lead into the real /sys. Creating a link
    // that exists throws, so UsbPort can be called once for a name; later changes go through
    // `nodes` and `rates`.
    fs::create_directory_symlink(root_ + iface, root_ + "/sys/class/tty/" + name + "/device");
    fs::create_directory_symlink(root_ + "/sys/bus/usb/drivers/" + driver,
                                 root_ + iface + "/driver");
    File("/sys/class/tty/" + name + "/dev", devNumber + "\n");
    // The udev record is named after the device number, as c166:0 for 166:0. Without a value for
    // ModemManager the record still exists but holds another property, so the checks meet a port
    // that udev knows and no rule has marked.
    if (mmIgnore)
      File("/run/udev/data/c" + devNumber, "E:ID_MM_DEVICE_IGNORE=" + *mmIgnore + "\n");
    else
      File("/run/udev/data/c" + devNumber, "E:ID_VENDOR_ID=" + ids.substr(0, 4) + "\n");
  }
  void Process(int pid, const std::string& program, std::vector<std::string> open = {}) {
    File("/proc/" + std::to_string(pid) + "/comm", program + "\n");
    Dir("/proc/" + std::to_string(pid) + "/fd");
    // Descriptors are numbered from 3, after the three standard ones: {"/dev/null",
    // "/dev/ttyACM0"} become fd/3 and fd/4. The targets are written without the root.
    for (std::size_t i = 0; i < open.size(); ++i) {
      fs::create_symlink(open[i],
                         root_ + "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(i + 3));
    }
  }
  // Writes to one fixed path, so a second call replaces the first rule. That is how a case gets a
  // rule for other ids.
  void Rule(const std::string& ids = "1209:0001") {
    File("/usr/lib/udev/rules.d/60-wux-tool.rules",
         "SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"" + ids.substr(0, 4) + "\", ATTRS{idProduct}==\"" +
             ids.substr(5) + "\", TAG+=\"uaccess\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"\n");
  }
  // The text goes in as given, because the cases use both a padded pid alone and a pid followed by
  // further lines. Whether the lock is live depends on whether Process was called for that pid.
  void Lock(const std::string& port, const std::string& text, std::uint32_t owner) {
    File("/run/lock/LCK.." + port, text);
    NodeFacts facts = Node(owner, owner == 0 ? "root" : "ann", 0, "root", 0644);
    nodes["/run/lock/LCK.." + port] = facts;
  }
  // Makes the folders above the file and overwrites what was there. The path must begin with a
  // slash, since it is appended to the root as it stands.
  void File(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(root_ + path).parent_path());
    std::ofstream(root_ + path) << text;
  }
  void Dir(const std::string& path) { fs::create_directories(root_ + path); }

  std::vector<Finding> Examine(std::vector<std::string> ports) {
    wux::serial::DoctorSettings s;
    s.facts.root = root_;
    s.facts.node = [this](const std::string& path) {
      // The checks ask with the root in front, while `nodes` is keyed by the path the machine
      // would show, so "/dev/ttyACM0" is found wherever the temporary folder lies.
      const std::string shown = path.substr(root_.size());
      const auto it = nodes.find(shown);
      if (it != nodes.end()) return it->second;
      // Not given: the file's own stat, owned by the user.
      return fs::exists(path) ? Node(kMe, "ann", 1000, "ann", 0600) : NodeFacts{};
    };
    s.facts.user = [this] { return user; };
    // A real access check would say yes to these files, and a yes overrides owner and mode, so the
    // refused ports in `nodes` would appear open.
    s.facts.mayReadWrite = nullptr;  // the nodes here are plain files of the test's
    s.self = 1;
    s.usbIds = {"1209:0001"};
    // Stands in for opening the port. It notes the call, so a test can tell whether the checks got
    // that far, and answers that the rate is kept unless the test set another answer in `rates`.
    s.probe = [this](const std::string& node) {
      probed.push_back(node.substr(root_.size()));
      const auto it = rates.find(node.substr(root_.size()));
      return it != rates.end() ? it->second : RateProbe{RateProbe::Kind::Kept, 3686400, {}};
    };
    for (const std::string& port : ports) s.ports.push_back({port, port});
    return wux::serial::Examine(s);
  }

  std::map<std::string, NodeFacts> nodes;
  std::map<std::string, RateProbe> rates;
  // Ports probed, in order and without the root. Examine adds to it and does not clear it, so a
  // test that looks at it should examine a fresh Machine.
  std::vector<std::string> probed;
  UserFacts user;

 private:
  // Must stay declared before root_, which is initialised from it. Its destructor removes the
  // whole tree.
  QTemporaryDir dir_;
  std::string root_;
};

// Used as the trace of a test, so that a failed expectation prints the full list of findings and
// not just the one it missed.
std::string Describe(const std::vector<Finding>& findings) {
  std::string text;
  for (const Finding& f : findings) {
    text += std::string(wux::serial::SeverityName(f.severity)) + " " + f.check + " " + f.where +
            ": " + f.what + (f.todo.empty() ? "" : " -> " + f.todo) + "\n";
  }
  return text;
}

// The first match, with an empty `where` matching any place, or null when there is none. The
// pointer leads into the caller's vector, so that vector must outlive it.
const Finding* Find(const std::vector<Finding>& findings, const std::string& check,
                    const std::string& where = {}) {
  for (const Finding& f : findings) {
    if (f.check == check && (where.empty() || f.where == where)) return &f;
  }
  return nullptr;
}

NodeFacts Dialout() {
  return Node(0, "root", kDialout, "dialout", 0660);
}

// A bench as it should be: the tracker's port open to the user through dialout, ModemManager
// told by the rule to leave it alone, nothing else in the way.
TEST(Doctor, AMachineWhereNothingStandsInTheWaySaysSoForEachCheck) {
  Machine m;
  m.UsbPort("ttyACM0", "cdc_acm", "1209:0001", "166:0", Dialout(), "1");
  m.Rule();
  m.Process(100, "ModemManager");
  const auto findings = m.Examine({"/dev/ttyACM0"});
  SCOPED_TRACE(Describe(findings));
  EXPECT_FALSE(wux::serial::StandsInTheWay(findings));
  // No warning is allowed either, which StandsInTheWay alone would let through.
  for (const Finding& f : findings) EXPECT_EQ(f.severity, Severity::Ok) << f.what;
  ASSERT_NE(Find(findings, "access", "/dev/ttyACM0"), nullptr);
  EXPECT_TRUE(Contains(Find(findings, "access")->what, "through the group dialout"));
  EXPECT_TRUE(Contains(Find(findings, "rate")->what, "the driver cdc_acm keeps 3686400 bit/s"));
  EXPECT_TRUE(Contains(Find(findings, "modemmanager")->what, "pid 100"));
  EXPECT_TRUE(Contains(Find(findings, "modemmanager")->what, "leaves this port alone"));
  // The place is reported as the machine's own path, without the test's root in front.
  EXPECT_EQ(Find(findings, "rule")->where, "/usr/lib/udev/rules.d/60-wux-tool.rules");
  EXPECT_EQ(m.probed, std::vector<std::string>{"/dev/ttyACM0"});
}

// Each thing that stands in the way, alone on an otherwise sound machine: its check, where, and
// what to do.
TEST(Doctor, EachObstacleIsFoundWithWhereAndWhatToDo) {
  struct Case {
    std::string name;
    // Changes a machine that is already sound, so a case states only its one obstacle.
    std::function<void(Machine&)> make;
    std::string check;
    std::string where;
    Severity severity;
    std::vector<std::string> says;  // in what and whatToDo
    bool probed = true;             // the port was opened for the rate check
  };
  const std::string rule = "/usr/lib/udev/rules.d/60-wux-tool.rules";
  // The port must not be opened when an earlier check already tells against it: no access, a known
  // holder or a live lock. The cases that expect `probed` to be false pin this. An exclusive hold
  // by a process that cannot be seen shows up only on opening, so in that case the probe does run.
  const std::vector<Case> cases = {
      {"root's port",
       [](Machine& m) { m.nodes["/dev/ttyACM0"] = Node(0, "root", 0, "root", 0600); },
       "access",
       "/dev/ttyACM0",
       Severity::Problem,
       {"only root may read and write it (owner root, group root, mode 0600)", "uaccess"},
       false},
      {"not in the port's group",
       [](Machine& m) { m.user = User({1000}); },
       "access",
       "/dev/ttyACM0",
       Severity::Problem,
       {"sudo usermod -aG dialout $USER"},
       false},
      {"the seat's access list",
       [](Machine& m) {
         // Mode 0660 for root's group and a user outside it, so only the list can make this Ok.
         NodeFacts node = Node(0, "root", 0, "root", 0660);
         node.aclUsers = {kMe};
         m.nodes["/dev/ttyACM0"] = node;
         m.user = User({1000});
       },
       "access",
       "/dev/ttyACM0",
       Severity::Ok,
       {"uaccess"}},
      {"held by minicom",
       [](Machine& m) {
         m.Process(4242, "minicom", {"/dev/null", "/dev/ttyACM0"});
       },
       "holder",
       "/dev/ttyACM0",
       Severity::Problem,
       {"pid 4242 (minicom)", "end that program"},
       false},
      {"a bridge that keeps 9600 bit/s",
       [](Machine& m) {
         m.rates["/dev/ttyACM0"] = RateProbe{RateProbe::Kind::NotKept, 9600, {}};
       },
       "rate",
       "/dev/ttyACM0",
       Severity::Problem,
       {"the driver cdc_acm of /dev/ttyACM0 kept 9600 bit/s", "FT232H"}},
      {"held exclusively by someone unseen",
       [](Machine& m) {
         // No process in /proc has the port open here, so the finding can say that it is in use
         // but can give no pid.
         m.rates["/dev/ttyACM0"] = RateProbe{RateProbe::Kind::Busy, 0, "busy"};
       },
       "holder",
       "/dev/ttyACM0",
       Severity::Problem,
       {"in use", "another program"}},
      {"ModemManager would probe the port",
       [](Machine& m) {
         m.Process(100, "ModemManager");
         // The rule's ids do not cover this second port and its udev record lacks the mark.
         // ttyACM0 keeps its mark, so the finding has to name ttyUSB0.
         m.UsbPort("ttyUSB0", "ftdi_sio", "0403:6001", "188:0", Dialout());
       },
       "modemmanager",
       "/dev/ttyUSB0",
       Severity::Problem,
       {"may probe this port", "ID_MM_DEVICE_IGNORE", "0403:6001", "systemctl disable --now"}},
      {"no rule, ModemManager runs",
       [](Machine& m) {
         m.Process(100, "ModemManager");
         // The port's udev record still tells ModemManager to leave it alone, so the missing file
         // is a warning and not a problem.
         fs::remove(m.root() + "/usr/lib/udev/rules.d/60-wux-tool.rules");
       },
       "rule",
       "60-wux-tool.rules",
       Severity::Warning,
       {"not installed", "uaccess", "/etc/udev/rules.d/", "udevadm control --reload"}},
      {"a rule for other ids",
       [](Machine& m) { m.Rule("1209:00ff"); },
       "rule",
       rule,
       Severity::Warning,
       {"does not name all of this build's USB ids (1209:0001)"}},
      {"brltty with a port present",
       [](Machine& m) { m.File("/usr/bin/brltty", ""); },
       "brltty",
       "/usr/bin/brltty",
       Severity::Warning,
       {"CH340", "sudo apt remove brltty"}},
      {"a stale lock of the user's own",
       [](Machine& m) { m.Lock("ttyUSB3", "      7777\n", kMe); },
       "lock",
       "/run/lock/LCK..ttyUSB3",
       Severity::Warning,
       {"pid 7777 no longer runs", "rm /run/lock/LCK..ttyUSB3"}},
      {"a stale lock of root's",
       [](Machine& m) { m.Lock("ttyACM0", "7777\nwuxctl\nbench\n", 0); },
       "lock",
       "/run/lock/LCK..ttyACM0",
       Severity::Problem,
       {"belongs to another user", "sudo rm /run/lock/LCK..ttyACM0"}},
      {"a live lock of the port",
       [](Machine& m) {
         // This entry in /proc is what makes the lock live. The two cases before have pid 7777 and
         // no such process, so their locks are stale.
         m.Process(555, "picocom");
         m.Lock("ttyACM0", "       555\n", 0);
       },
       "lock",
       "/run/lock/LCK..ttyACM0",
       Severity::Problem,
       {"locked by pid 555 (picocom)"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    // The sound machine is set up before the case changes it; the other way round, the port and
    // rule written here would undo the case's work.
    m.UsbPort("ttyACM0", "cdc_acm", "1209:0001", "166:0", Dialout(), "1");
    m.Rule();
    c.make(m);
    std::vector<std::string> ports = {"/dev/ttyACM0"};
    // Only a case that added a second port has it checked.
    if (fs::exists(m.root() + "/dev/ttyUSB0")) ports.push_back("/dev/ttyUSB0");
    const auto findings = m.Examine(ports);
    SCOPED_TRACE(Describe(findings));
    const Finding* f = nullptr;
    for (const Finding& each : findings) {
      // Other findings may stand beside the expected one, so place and severity have to match as
      // well as the check.
      if (each.check == c.check && each.where == c.where && each.severity == c.severity) f = &each;
    }
    ASSERT_NE(f, nullptr);
    for (const std::string& part : c.says) {
      // The two texts are joined, so a case need not say whether a part belongs to the finding or
      // to the advice.
      EXPECT_TRUE(Contains(f->what + " | " + f->todo, part)) << part;
    }
    if (c.severity != Severity::Ok) {
      EXPECT_FALSE(f->todo.empty());
    }
    // Holds for the machine as a whole: a warning must not count as standing in the way, and a
    // case that expects a warning fails if any other check reports a problem.
    EXPECT_EQ(wux::serial::StandsInTheWay(findings), c.severity == Severity::Problem);
    EXPECT_EQ(!m.probed.empty(), c.probed);
  }
}

// A live lock or a holder of a port not being checked is none of the check's business; brltty
// with no USB port at all may be what took the adapter.
TEST(Doctor, WhatConcernsOtherPortsIsLeftOutAndBrlttyWithoutAPortStandsInTheWay) {
  Machine m;
  m.Rule();
  m.Process(555, "picocom");
  // The lock is live but its port is not in the list. In the table above a stale lock is reported
  // even for an unlisted port, so what counts here is that pid 555 runs.
  m.Lock("ttyS0", "555\n", 0);
  m.File("/usr/bin/brltty", "");
  const auto findings = m.Examine({});
  SCOPED_TRACE(Describe(findings));
  EXPECT_EQ(Find(findings, "lock"), nullptr);
  ASSERT_NE(Find(findings, "ports"), nullptr);
  EXPECT_EQ(Find(findings, "ports")->severity, Severity::Warning);
  ASSERT_NE(Find(findings, "brltty"), nullptr);
  // The same program is only a warning in the table above, where a port is present.
  EXPECT_EQ(Find(findings, "brltty")->severity, Severity::Problem);
  EXPECT_TRUE(wux::serial::StandsInTheWay(findings));
}

// --- what wuxctl doctor prints ---------------------------------------------------------------

TEST(DoctorOutput, LinesWithWhatToDoAndOneJsonObjectWithEveryField) {
  const std::vector<Finding> findings = {
      {"access", "/dev/ttyACM0", Severity::Ok, "you may read and write /dev/ttyACM0", ""},
      {"holder", "/dev/ttyACM0", Severity::Problem, "open in pid 7 (mini\x1b[2Jcom)", "end it"},
      {"rule", "60-wux-tool.rules", Severity::Warning, "not installed", "install it"},
  };
  wux::test::Capture text, json;
  // The status is 1 as soon as one finding is a problem; the last check in this test shows that a
  // warning alone gives 0.
  EXPECT_EQ(wux::cli::PrintFindings(findings, "ann", false, text.file()), 1);
  EXPECT_EQ(text.text(),
            "[ok]      /dev/ttyACM0: you may read and write /dev/ttyACM0\n"
            "[error]   /dev/ttyACM0: open in pid 7 (mini\\x1B[2Jcom)\n"
            "          what to do: end it\n"
            "[warning] 60-wux-tool.rules: not installed\n"
            "          what to do: install it\n"
            "1 problem stands in the way (1 warning).\n");
  EXPECT_EQ(wux::cli::PrintFindings(findings, "ann", true, json.file()), 1);
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(json.text()));
  ASSERT_TRUE(doc.isObject()) << json.text();
  // The default of true makes a missing "ok" fail as well as a wrong one.
  EXPECT_EQ(doc["ok"].toBool(true), false);
  EXPECT_EQ(doc["user"].toString(), "ann");
  const QJsonArray all = doc["findings"].toArray();
  ASSERT_EQ(all.size(), 3);
  EXPECT_EQ(all[1]["check"].toString(), "holder");
  EXPECT_EQ(all[1]["where"].toString(), "/dev/ttyACM0");
  EXPECT_EQ(all[1]["severity"].toString(), "error");
  EXPECT_EQ(all[1]["whatToDo"].toString(), "end it");
  // With nothing to do the key is still there, holding null and not an empty string.
  EXPECT_TRUE(all[0]["whatToDo"].isNull());
  EXPECT_EQ(all[2]["severity"].toString(), "warning");
  for (const char c : json.text()) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << int(c);

  wux::test::Capture fine;
  EXPECT_EQ(wux::cli::PrintFindings({findings[0], findings[2]}, "ann", false, fine.file()), 0);
  EXPECT_TRUE(Contains(fine.text(), "Nothing stands in the way (1 warning).\n")) << fine.text();
}

// --- real ports ----------------------------------------------------------------------------------

using wux::test::RunInProcess;

// The port's lines of the text output.
std::vector<std::string> PortLines(const std::string& out, const std::string& port) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    // Lines of advice are indented and do not begin with a bracket, so they are left out. The
    // blank before the port and the colon after it keep a longer path that contains this one from
    // matching.
    if (line.starts_with("[") && Contains(line, " " + port + ": ")) lines.push_back(line);
  }
  return lines;
}

// Against a real simulator: its port is free, keeps the rate, and nothing reaches the device;
// a driver that keeps 9600 bit/s and a process that holds the port are each found.
TEST(DoctorOnRealPorts, ASimulatorsPortIsCheckedWithoutSendingItAByte) {
  QTemporaryDir ports;
  const std::string link = ports.filePath("ttySim").toStdString();
  wux::test::SimDevice device(QString::fromStdString(link), "356938035643809", "5.2.0.17");
  std::string out, err;
  const int code = RunInProcess({"doctor", "--port", link}, out, err);
  EXPECT_EQ(err, "");
  // The other checks look at the real machine, which may have problems of its own. The status is
  // therefore compared with the output and not with a fixed value.
  EXPECT_EQ(code, Contains(out, "[error]") ? 1 : 0) << out;
  const std::vector<std::string> lines = PortLines(out, link);
  ASSERT_EQ(lines.size(), 2u) << out;
  // The user gives a link, and the finding shows both the link and the pseudo-terminal behind it.
  EXPECT_TRUE(lines[0].starts_with("[ok]      " + link + ": you may read and write /dev/pts/"))
      << lines[0];
  EXPECT_EQ(lines[1], "[ok]      " + link + ": a pseudo-terminal keeps 3686400 bit/s");

  {
    // The reader is shared by the whole process. Nothing between the swap and the return of the
    // old one may leave the test, which is why the run in between is expected and not asserted.
    const wux::serial::LineRateReader previous = wux::serial::SetLineRateReader(
        [](int, const std::string&) -> std::optional<std::int64_t> { return 9600; });
    EXPECT_EQ(RunInProcess({"doctor", "--port", link, "--json"}, out, err), 1);
    wux::serial::SetLineRateReader(previous);
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(out));
    ASSERT_TRUE(doc.isObject()) << out;
    // Without this flag a missing rate finding would let the loop pass with nothing checked.
    bool found = false;
    for (const QJsonValue& f : doc["findings"].toArray()) {
      if (f["check"].toString() != "rate") continue;
      found = true;
      EXPECT_EQ(f["where"].toString().toStdString(), link);
      EXPECT_EQ(f["severity"].toString(), "error");
      EXPECT_TRUE(f["what"].toString().contains("kept 9600 bit/s")) << out;
    }
    EXPECT_TRUE(found) << out;
  }

  // Another process holds the port: its pid and program are named, and the port is not opened.
  QProcess holder;
  // sleep gets the port as its standard input and never reads from it, so it holds the port open
  // without taking or sending anything.
  holder.setStandardInputFile(QString::fromStdString(link));
  holder.start("sleep", {"30"});
  ASSERT_TRUE(holder.waitForStarted());
  EXPECT_EQ(RunInProcess({"doctor", "--port", link}, out, err), 1);
  const std::string held = "[error]   " + link + ": /dev/pts/";
  bool named = false;
  for (const std::string& line : PortLines(out, link)) {
    // The pid is the one this test started, so another process that has the terminal open cannot
    // satisfy the check.
    if (line.starts_with(held) &&
        Contains(line, "is open in pid " + std::to_string(holder.processId()) + " (sleep)")) {
      named = true;
    }
  }
  EXPECT_TRUE(named) << out;
  holder.kill();
  holder.waitForFinished();
  // Nothing reached the device in all this: not before the test's own looks at its log.
  const std::optional<std::string> log = device.LogSoFar();
  ASSERT_TRUE(log.has_value()) << device.log();
  // The simulator's log covers all the runs above, including the one with the replaced reader, so
  // a byte sent by any of them would show here.
  EXPECT_FALSE(Contains(*log, "wuxsim: rx ")) << *log;
}

TEST(DoctorUsage, TakesOnlyPortAndJson) {
  std::string out, err;
  for (const std::vector<std::string>& args : {std::vector<std::string>{"doctor", "--ssid1", "x"},
                                               {"doctor", "-v"},
                                               {"doctor", "--records", "none"},
                                               {"doctor", "extra"}}) {
    // Wrong usage gives 2, apart from the 1 for a problem found. RunInProcess overwrites both
    // strings, so nothing is left over from the call before.
    EXPECT_EQ(RunInProcess(args, out, err), 2) << args.back();
    EXPECT_TRUE(Contains(err, "wuxctl: ")) << err;
  }
  EXPECT_EQ(RunInProcess({"doctor", "--help"}, out, err), 0);
  for (const char* part : {"Usage: wuxctl doctor [--port PORT] [--json]", "ModemManager", "brltty",
                           "uaccess", "3686400 bit/s", "whatToDo"}) {
    EXPECT_TRUE(Contains(out, part)) << part;
  }
}

}  // namespace
