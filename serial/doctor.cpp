// The machine check: ports, their holders and drivers, ModemManager, brltty, the udev rule and
// the lock files.
#include "serial/doctor.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "serial/line_rate.hpp"
#include "serial/serial_port.hpp"

namespace wux::serial {

namespace fs = std::filesystem;

namespace {

// Looks over the machine for whatever could keep a job from using a serial port, and turns it into
// a list of findings, each with a severity and a remedy. Examine runs the checks in a fixed order:
// each port first, then the udev rule, ModemManager, brltty and the lock files; the checks append
// to one shared list. Paths are looked up under the root folder in Facts but shown as the machine
// would name them, which lets the checks run against a copy of a file tree. StandsInTheWay then
// reduces the list to a yes or no.
bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// A file that cannot be opened gives an empty text, the same as an empty file.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Pids(const std::vector<int>& pids) {
  std::string text;
  for (std::size_t i = 0; i < pids.size(); ++i) text += (i ? ", " : "") + std::to_string(pids[i]);
  return text;
}

// A path of the machine, from a path under the root folder.
std::string Shown(const Facts& facts, std::string path) {
  // With the root "/tmp/r", "/tmp/r/dev/ttyUSB0" becomes "/dev/ttyUSB0". An empty root, or a path
  // outside it, leaves the text as it is.
  if (!facts.root.empty() && path.starts_with(facts.root)) path.erase(0, facts.root.size());
  return path;
}

// The node a port leads to, under the root folder.
std::string NodeUnder(const Facts& facts, const std::string& path) {
  std::error_code ec;
  // Follows every link and needs the target to exist, so a dangling link or a missing port gives
  // an empty string, which callers take as no device.
  const fs::path real = fs::canonical(facts.Under(path), ec);
  return ec ? std::string() : Shown(facts, real.string());
}

// What FindRule learned about the rule file, shared by CheckRule and CheckModemManager. `masked`
// and `namesIds` mean something only when `path` is set, and `elsewhere` is filled only when it is
// not.
struct Rule {
  std::string path;  // empty: not installed where udev reads it
  bool masked = false;
  bool namesIds = false;
  std::string elsewhere;  // installed under a prefix udev does not read
};

// Walks the folders in udev's order of precedence and stops at the first that has the file, since
// a file in /etc/udev/rules.d replaces one of the same name in /usr/lib. The other prefixes are
// tried only when none has it, to explain a rule that is installed and yet has no effect.
Rule FindRule(const Facts& facts, const std::vector<std::string>& ids) {
  Rule rule;
  for (const char* dir : {"/etc/udev/rules.d/", "/run/udev/rules.d/", "/usr/lib/udev/rules.d/",
                          "/lib/udev/rules.d/"}) {
    const std::string path = facts.Under(std::string(dir) + kRuleName);
    // A link whose target is missing does not count as existing, so links are asked for
    // separately; a masking link must be found even where its target is absent.
    if (!Exists(path) && !fs::is_symlink(path)) continue;
    rule.path = std::string(dir) + kRuleName;
    std::error_code ec;
    const std::string text = ReadAll(path);
    // An empty file or a link to /dev/null is how an administrator switches off a packaged rule of
    // the same name.
    rule.masked = text.empty() || fs::read_symlink(path, ec) == "/dev/null";
    // Starts as true if there are ids at all, and a single id missing from the text turns it
    // false; with no ids it stays false.
    rule.namesIds = !ids.empty();
    for (const std::string& id : ids) {
      const auto colon = id.find(':');
      if (colon == std::string::npos) continue;
      // The search is for this exact spelling, spaces included: the id "1234:5678" is looked for
      // as ATTRS{idVendor}=="1234", ATTRS{idProduct}=="5678". A rule that says the same in another
      // form counts as not naming it.
      const std::string match = "ATTRS{idVendor}==\"" + id.substr(0, colon) +
                                "\", ATTRS{idProduct}==\"" + id.substr(colon + 1) + "\"";
      if (text.find(match) == std::string::npos) rule.namesIds = false;
    }
    return rule;
  }
  for (const char* dir : {"/usr/local/lib/udev/rules.d/", "/opt/wux-tool/lib/udev/rules.d/"}) {
    if (Exists(facts.Under(std::string(dir) + kRuleName))) {
      rule.elsewhere = std::string(dir) + kRuleName;
      break;
    }
  }
  return rule;
}

std::string IdList(const std::vector<std::string>& ids) {
  std::string text;
  for (std::size_t i = 0; i < ids.size(); ++i) text += (i ? ", " : "") + ids[i];
  return text;
}

// Whether a process that still runs (not this one) holds a lock file of the port.
bool LockedElsewhere(const DoctorSettings& s, const std::string& path, const std::string& node) {
  // Both names are compared because a port given as a link may be locked under the link's name or
  // under that of its node. A lock whose process has ended does not count here; CheckLocks reports
  // it as stale.
  for (const LockFile& lock : LockFiles(s.facts)) {
    if (lock.port != LockName(path) && lock.port != LockName(node)) continue;
    if (lock.pid != s.self && ProcessRuns(lock.pid, s.facts.root)) return true;
  }
  return false;
}

// Goes from the least intrusive question to the most: does the port lead to a node, may the user
// open it, does somebody hold it, and only then is it opened to test the rate. A missing node ends
// the check at once; a refused access still lets the holders be listed before the rate is given
// up.
void CheckPort(const DoctorSettings& s, const PortToCheck& port, const UserFacts& user,
               std::vector<Finding>& out) {
  const Facts& facts = s.facts;
  const std::string where = port.path;
  const std::string node = NodeUnder(facts, port.path);
  // An empty node is not looked up, so that the root folder itself is not judged in its place.
  const NodeFacts nodeFacts = node.empty() ? NodeFacts{} : facts.node(facts.Under(node));
  if (!nodeFacts.exists) {
    out.push_back({"access", where, Severity::Problem, "the port leads to no device",
                   "plug the device in again, or restart the simulator whose link this is"});
    return;
  }
  const AccessVerdict access = JudgeAccess(facts, facts.Under(node), node, nodeFacts, user);
  if (access.allowed) {
    out.push_back({"access", where, Severity::Ok,
                   "you may read and write " + node + " (" + access.how + ")", ""});
  } else {
    out.push_back({"access", where, Severity::Problem,
                   "you may not use " + node + ": " + access.why, access.fix});
  }

  // Counts what HoldersOf could not look into; it is used further down to explain a port that is
  // busy although no holder was listed.
  int unseen = 0;
  const std::vector<Holder> holders = HoldersOf(node, s.self, facts.root, &unseen);
  for (const Holder& h : holders) {
    out.push_back({"holder", where, Severity::Problem,
                   node + " is open in pid " + std::to_string(h.pid) + " (" + h.program +
                       "): the tool opens ports exclusively and cannot have it meanwhile",
                   "end that program (or close the port in it), then try again"});
  }

  const std::string tty = TtyNameOf(node);
  const std::string driver = DriverOf(tty, facts.root);
  // Worded to fit into the sentences below: a named driver, a pseudo-terminal for a simulator's
  // /dev/pts node, or just "its driver" when the name is unknown.
  const std::string driverText =
      driver.empty() ? (node.starts_with("/dev/pts/") ? std::string("a pseudo-terminal")
                                                      : std::string("its driver"))
                     : "the driver " + driver;
  // The port is opened only when nobody holds it, by its open files or by its lock file, so
  // that no program that uses it meanwhile has its line changed under it.
  const bool locked = LockedElsewhere(s, port.path, node);
  // A warning and not a problem, since the cause has a finding of its own: access or holder above,
  // or the lock from CheckLocks, which is why the text can say "below" and CheckLocks has to run
  // after the ports.
  if (!access.allowed || !holders.empty() || locked) {
    out.push_back({"rate", where, Severity::Warning,
                   "the rate " + driverText + " keeps was not checked: " +
                       (!access.allowed   ? "you may not open the port"
                        : holders.empty() ? "another process holds its lock file (below)"
                                          : "another process holds the port"),
                   "mend what is said, then run 'wuxctl doctor' again"});
    return;
  }
  // A probe set in the settings takes the place of the real one, so the outcomes below can be
  // produced without a device.
  const RateProbe probe = s.probe ? s.probe(facts.Under(node)) : ProbeLineRate(facts.Under(node));
  switch (probe.kind) {
    case RateProbe::Kind::Kept:
      out.push_back({"rate", where, Severity::Ok, driverText + " keeps 3686400 bit/s", ""});
      break;
    case RateProbe::Kind::NotKept:
      out.push_back({"rate", where, Severity::Problem, RateNotKeptReason(node, driver, probe.held),
                     "use the device's own USB "
                     "port or a bridge that reaches 3686400 bit/s, as said"});
      break;
    case RateProbe::Kind::Unknown:
      out.push_back({"rate", where, Severity::Warning,
                     "the system does not tell which rate " + driverText + " keeps",
                     "if the device never identifies on this port, try its own USB port"});
      break;
    // Reached when the port was opened exclusively by a program that the search for holders and
    // locks did not show, or that came in between.
    case RateProbe::Kind::Busy:
      out.push_back({"holder", where, Severity::Problem,
                     node + " is in use: another program has it open exclusively" +
                         (unseen > 0 ? " (a process of another user, which cannot be seen)" : ""),
                     "end the program that holds it (the window, another wuxctl, a terminal "
                     "program), then try again"});
      break;
    case RateProbe::Kind::NoAccess:
      out.push_back({"access", where, Severity::Problem,
                     "the system refused to open " + node + " for this user: " + probe.error,
                     "check the port's access list (getfacl " + node + ")"});
      break;
    case RateProbe::Kind::Failed:
      out.push_back({"rate", where, Severity::Problem,
                     node + " would not open to check its rate: " + probe.error,
                     "unplug the device and plug it in again"});
      break;
  }
}

// Judges each USB port by what udev has recorded for it, not by the rule file, because a new rule
// does not reach a device until udev handles it again. The rule file decides only when no port
// with a driver is there to ask.
void CheckModemManager(const DoctorSettings& s, const Rule& rule, std::vector<Finding>& out) {
  const std::vector<int> pids = ProcessesNamed("ModemManager", s.facts.root);
  if (pids.empty()) {
    out.push_back(
        {"modemmanager", "ModemManager", Severity::Ok, "ModemManager is not running", ""});
    return;
  }
  const std::string running = "ModemManager runs (pid " + Pids(pids) + ")";
  const std::string stop =
      "or, where no modem is used, stop it (sudo systemctl disable --now ModemManager)";
  bool anyUsb = false;
  for (const PortToCheck& port : s.ports) {
    const std::string tty = TtyNameOf(NodeUnder(s.facts, port.path));
    // Pseudo-terminals and ports that lead nowhere have no driver and are passed over, so a
    // simulator alone still leads to the general verdict at the end.
    if (tty.empty() || DriverOf(tty, s.facts.root).empty()) continue;  // no device behind it
    // Set before the property is looked at: any real port, ignored or not, has its own finding and
    // makes the general one needless.
    anyUsb = true;
    const auto ignore = UdevPropertyOf(tty, "ID_MM_DEVICE_IGNORE", s.facts.root);
    if (ignore == "1") {
      out.push_back({"modemmanager", port.path, Severity::Ok,
                     running + " and leaves this port alone (udev's ID_MM_DEVICE_IGNORE=1)", ""});
      continue;
    }
    const std::string id = UsbIdOf(tty, s.facts.root);
    // Chooses the remedy: the package's rule covers the ids in the settings, while another adapter
    // needs a rule of its own, with its ids put into the text when they are known.
    const bool tracker = std::find(s.usbIds.begin(), s.usbIds.end(), id) != s.usbIds.end();
    out.push_back(
        {"modemmanager", port.path, Severity::Problem,
         running + " and may probe this port with AT commands (udev has no "
                   "ID_MM_DEVICE_IGNORE=1 for it), which breaks a job under way",
         std::string(tracker
                         ? "install the package's udev rule and plug the device in again, "
                         : "add a udev rule with ENV{ID_MM_DEVICE_IGNORE}=\"1\" for this "
                           "port's USB ids (" +
                               (id.empty() ? std::string("udevadm info shows them") : id) + "), ") +
             stop});
  }
  if (anyUsb) return;
  // Does not ask for namesIds, which CheckRule reports by itself.
  if (!rule.path.empty() && !rule.masked) {
    out.push_back({"modemmanager", "ModemManager", Severity::Ok,
                   running + "; the package's udev rule tells it to leave the trackers alone", ""});
  } else {
    out.push_back({"modemmanager", "ModemManager", Severity::Problem,
                   running + " and the package's udev rule is not in force: it will probe a "
                             "tracker with AT commands when it is plugged in",
                   "install the package's udev rule, " + stop});
  }
}

// Reports exactly one finding, the first that applies: not installed, switched off, ids missing,
// or in order. The later tests rely on the earlier ones having returned, as an absent or masked
// rule has nothing to compare.
void CheckRule(const DoctorSettings& s, const Rule& rule, std::vector<Finding>& out) {
  const std::string effect =
      "the user at the seat gets no access to the trackers' ports through uaccess, and "
      "ModemManager is not told to leave them alone";
  if (rule.path.empty()) {
    // A copy under a prefix that udev does not read is offered as the source to copy from, in
    // place of installing the package.
    const std::string install =
        rule.elsewhere.empty()
            ? "install the wux-tool package, or copy the build's packaging/60-wux-tool.rules to "
              "/etc/udev/rules.d/"
            : "copy " + rule.elsewhere + " to /etc/udev/rules.d/";
    out.push_back(
        {"rule", kRuleName, Severity::Warning,
         std::string("the package's udev rule is not installed") +
             (rule.elsewhere.empty() ? ""
                                     : " where udev reads it (it is in " + rule.elsewhere + ")") +
             ": " + effect,
         install + ", then run 'sudo udevadm control --reload' and plug the device "
                   "in again"});
    return;
  }
  if (rule.masked) {
    out.push_back({"rule", rule.path, Severity::Warning,
                   "the package's udev rule is switched off by an empty file or a link to "
                   "/dev/null: " +
                       effect,
                   "remove " + rule.path + " unless that is meant"});
    return;
  }
  if (!rule.namesIds) {
    out.push_back(
        {"rule", rule.path, Severity::Warning,
         "the udev rule does not name all of this build's USB ids (" + IdList(s.usbIds) + ")",
         "install the rule of this build (the wux-tool package of the same version)"});
    return;
  }
  out.push_back({"rule", rule.path, Severity::Ok,
                 "the package's udev rule is installed, for the USB ids " + IdList(s.usbIds), ""});
}

// Looks for the program at its usual places and reports the first hit; the path shown is without
// the root folder.
void CheckBrltty(const DoctorSettings& s, std::vector<Finding>& out) {
  std::string found;
  for (const char* path : {"/usr/bin/brltty", "/bin/brltty", "/usr/sbin/brltty", "/sbin/brltty"}) {
    if (Exists(s.facts.Under(path))) {
      found = path;
      break;
    }
  }
  if (found.empty()) {
    out.push_back({"brltty", "brltty", Severity::Ok, "brltty is not installed", ""});
    return;
  }
  bool usbPort = false;
  for (const PortToCheck& port : s.ports) {
    // A driver behind a port shows that a USB-serial port did come up and was not taken away.
    if (!DriverOf(TtyNameOf(NodeUnder(s.facts, port.path)), s.facts.root).empty()) usbPort = true;
  }
  // The severity follows from that: with a working port brltty is merely a risk, but with none it
  // may be the very reason why the port is missing, so it becomes a problem.
  out.push_back(
      {"brltty", found, usbPort ? Severity::Warning : Severity::Problem,
       std::string("brltty is installed (") + found +
           "): its udev rules take some USB-serial adapters (CH340, CP210x and some FTDI ones) "
           "for braille displays, and their port vanishes as soon as it appears" +
           (usbPort ? "" : "; no USB serial port is present now"),
       "without a braille display here, remove it (Debian and Ubuntu: sudo apt remove brltty; "
       "Fedora: sudo dnf remove brltty; Arch: sudo pacman -R brltty) and plug the device in "
       "again"});
}

void CheckLocks(const DoctorSettings& s, const UserFacts& user, std::vector<Finding>& out) {
  // Holds both the name a port was given by and the name of its node, as in LockedElsewhere, so
  // that each lock found there is reported here too.
  std::vector<std::string> checked;
  for (const PortToCheck& port : s.ports) {
    checked.push_back(LockName(port.path));
    const std::string node = NodeUnder(s.facts, port.path);
    if (!node.empty()) checked.push_back(LockName(node));
  }
  for (const LockFile& lock : LockFiles(s.facts)) {
    // This process's own locks are no obstacle to itself.
    if (lock.pid == s.self) continue;
    if (ProcessRuns(lock.pid, s.facts.root)) {
      // A port in use elsewhere is only in the way of the ports checked.
      if (std::find(checked.begin(), checked.end(), lock.port) == checked.end()) continue;
      out.push_back({"lock", lock.path, Severity::Problem,
                     "the port " + lock.port + " is locked by pid " + std::to_string(lock.pid) +
                         " (" + ProgramOf(lock.pid, s.facts.root) + ")",
                     "end that program (or close the port in it), then try again"});
      continue;
    }
    // From here on the lock is stale, and it is reported for any port, checked or not, as it would
    // block whoever uses that port next.
    const std::string stale =
        "a stale lock file for the port " + lock.port +
        (lock.pid > 0 ? ": pid " + std::to_string(lock.pid) + " no longer runs"
                      : ": it names no process");
    // The owner of the lock, and root, can remove it, so it is a warning and does not make
    // StandsInTheWay true; a stale lock of another user does.
    if (lock.uid == user.uid || user.uid == 0) {
      out.push_back({"lock", lock.path, Severity::Warning,
                     stale + " (the tool removes a stale lock of its own user itself)",
                     "remove it: rm " + lock.path});
    } else {
      out.push_back({"lock", lock.path, Severity::Problem,
                     stale + ", and it belongs to another user: you cannot remove it, and the "
                             "port cannot be locked while it is there",
                     "remove it: sudo rm " + lock.path});
    }
  }
}

}  // namespace

const char* SeverityName(Severity severity) {
  switch (severity) {
    case Severity::Ok:
      return "ok";
    case Severity::Warning:
      return "warning";
    case Severity::Problem:
      return "error";
  }
  // Reached only for a value outside the enumeration, which is then named as the worst case.
  return "error";
}

// Sets the port to the tool's rate for a moment, reads back what the driver holds, and puts the
// old settings back. Callers must make sure first that nobody uses the port, because the line
// really changes meanwhile.
RateProbe ProbeLineRate(const std::string& node) {
  RateProbe probe;
  // Without O_NONBLOCK the open could wait for a carrier signal, and without O_NOCTTY the port
  // could become the controlling terminal of this process.
  const int fd = ::open(node.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Copied at once, since later calls may overwrite errno.
    const int error = errno;
    probe.error = std::strerror(error);
    // EBUSY is what the kernel answers when another program has claimed the terminal exclusively.
    probe.kind = error == EBUSY                      ? RateProbe::Kind::Busy
                 : error == EACCES || error == EPERM ? RateProbe::Kind::NoAccess
                                                     : RateProbe::Kind::Failed;
    return probe;
  }
  const SavedLine saved = SaveLine(fd);
  // The driver's answer to the request, then what it holds as the port layer reads it back.
  const bool asked = SetLineRate(fd, kBaudRate).has_value();
  // Must come before RestoreLine, or it would read the old rate. A refused request and a rate that
  // cannot be read both become 0.
  const std::int64_t held = asked ? ReadBackLineRate(fd, node).value_or(0) : 0;
  RestoreLine(fd, saved);
  ::close(fd);
  // Without a rate to compare, the result keeps its default kind and no held rate is claimed.
  if (held <= 0) return probe;
  probe.held = held;
  probe.kind = RateKept(kBaudRate, held) ? RateProbe::Kind::Kept : RateProbe::Kind::NotKept;
  return probe;
}

std::vector<Finding> Examine(const DoctorSettings& settings) {
  // Works on a copy so that the process id can be filled in without changing the caller's
  // settings; a caller may set another id itself.
  DoctorSettings s = settings;
  if (s.self == 0) s.self = static_cast<int>(::getpid());
  std::vector<Finding> out;
  const UserFacts user = s.facts.user();
  // Adds a hint and goes on: the rule, ModemManager, brltty and the locks can be the reason why no
  // port is there.
  if (s.ports.empty()) {
    out.push_back({"ports", "/dev", Severity::Warning,
                   "no serial port of a device is present (/dev/ttyACM*, /dev/ttyUSB*, or a "
                   "link to a simulator's pseudo-terminal)",
                   "plug the device in (or start wuxsim), then run 'wuxctl doctor' again"});
  }
  for (const PortToCheck& port : s.ports) CheckPort(s, port, user, out);
  // Looked up once, so that both checks that follow judge the same state of the file.
  const Rule rule = FindRule(s.facts, s.usbIds);
  CheckRule(s, rule, out);
  CheckModemManager(s, rule, out);
  CheckBrltty(s, out);
  CheckLocks(s, user, out);
  return out;
}

// Warnings do not count, so a rate that was not checked or a missing udev rule alone gives false;
// so does an empty list.
bool StandsInTheWay(const std::vector<Finding>& findings) {
  return std::any_of(findings.begin(), findings.end(),
                     [](const Finding& f) { return f.severity == Severity::Problem; });
}

}  // namespace wux::serial
