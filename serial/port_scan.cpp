// The port scan: the USB serial ports and the links to live pseudo-terminals in /dev and in the
// user's link folder, and the port list built on it.
#include "serial/port_scan.hpp"

#include <QFile>

#include <QSerialPortInfo>
#include <algorithm>
#include <climits>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <system_error>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace wux::serial {

namespace {

namespace fs = std::filesystem;

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The pseudo-terminal that `link` names, when it exists now; empty otherwise. Only the link
// itself is read, so /dev/stdin (through /proc) is none, and a link left behind by a simulator
// that has ended is no port.
std::string LivePseudoTerminal(const fs::path& link) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(link, ec))) return {};
  fs::path target = fs::read_symlink(link, ec);
  if (ec) return {};
  if (target.is_relative()) target = link.parent_path() / target;
  target = target.lexically_normal();
  if (!IsPseudoTerminal(target.string()) || !fs::is_character_file(target, ec)) return {};
  return target.string();
}

// ttyACM*: a USB modem (CDC-ACM), as the tracker shows itself; ttyUSB*: a USB serial adapter.
bool IsUsbSerialName(std::string_view name) {
  return StartsWith(name, "ttyACM") || StartsWith(name, "ttyUSB");
}

// The device file a path leads to, through every link; the path itself when that fails.
std::string Resolved(const std::string& path) {
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  return ec ? path : real.string();
}

bool ExistsInDev(const std::string& name) {
  std::error_code ec;
  return fs::exists(fs::symlink_status("/dev/" + name, ec));
}

// A folder only this user can change: a real folder (not a link to one), owned by the user,
// with no rights for group or others.
bool IsPrivateFolder(const std::string& path) {
#ifdef Q_OS_UNIX
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
#else
  (void)path;
  return false;
#endif
}

bool IsSystemDevFolder(const fs::path& dir) {
  return dir == fs::path("/dev") || dir == fs::path("/dev/");
}

// The ports in one folder: the links to live pseudo-terminals (as `linkKind`), and with
// `usb` the USB serial ports. Throws std::runtime_error when the folder cannot be read.
std::vector<FoundPort> ScanFolder(const fs::path& dir, PortKind linkKind, bool usb) {
  std::vector<FoundPort> found;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  const auto fail = [&dir, &ec] {
    throw std::runtime_error("cannot list the ports in " + dir.string() + ": " + ec.message());
  };
  if (ec) fail();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) fail();
    const fs::path& path = it->path();
    FoundPort port;
    port.path = path.string();
    port.target = LivePseudoTerminal(path);
    if (!port.target.empty()) {
      port.kind = linkKind;
    } else if (usb && IsUsbSerialName(path.filename().string())) {
      std::error_code statError;
      if (!fs::is_character_file(path, statError)) continue;
      port.target = Resolved(port.path);
      port.kind = PortKind::kUsb;
    } else {
      continue;
    }
    if (IsOwnTerminal(port.target)) continue;
    found.push_back(std::move(port));
  }
  if (ec) fail();
  return found;
}

// ScanPorts() in the order found, with the names given against `taken` (the names already in
// the list: a link in the user's folder goes by its full path where one of them is its own).
std::vector<FoundPort> Scan(const PortPlaces& places, QStringList taken) {
  const fs::path dev = fs::path(places.devDir).lexically_normal();
  std::vector<FoundPort> found = ScanFolder(dev, PortKind::kLink, true);
  const bool shortNames = IsSystemDevFolder(dev);
  for (FoundPort& port : found) {
    port.name =
        QString::fromStdString(shortNames ? fs::path(port.path).filename().string() : port.path);
    taken << port.name;
  }
  // The user's own folder: read only while nobody else can have put links there. It may vanish
  // between the check and the listing; that is no error.
  if (places.userDir.empty() || !IsPrivateFolder(places.userDir)) return found;
  std::vector<FoundPort> mine;
  try {
    mine = ScanFolder(fs::path(places.userDir).lexically_normal(), PortKind::kUserLink, false);
  } catch (const std::runtime_error&) {
    return found;
  }
  for (FoundPort& port : mine) {
    const std::string file = fs::path(port.path).filename().string();
    port.name = QString::fromStdString(file);
    if (ExistsInDev(file) || taken.contains(port.name))
      port.name = QString::fromStdString(port.path);
    taken << port.name;
    found.push_back(std::move(port));
  }
  return found;
}

// The links in `folder` that lead to a device file, by that file (as Resolved() gives it).
std::vector<std::pair<std::string, std::string>> DeviceLinks(const fs::path& folder) {
  std::vector<std::pair<std::string, std::string>> links;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code linkError;
    if (!fs::is_symlink(it->symlink_status(linkError))) continue;
    const std::string path = it->path().string();
    const fs::path device = fs::canonical(path, linkError);
    if (linkError) continue;  // it leads nowhere just now
    links.emplace_back(device.string(), path);
  }
  std::sort(links.begin(), links.end());
  return links;
}

// The USB facts and /dev/serial links of each port that is no pseudo-terminal link.
void AddPhysicalFacts(std::vector<FoundPort>& list, const PortPlaces& places) {
  const fs::path serial = fs::path(places.devDir) / "serial";
  const auto byId = DeviceLinks(serial / "by-id");
  const auto byPath = DeviceLinks(serial / "by-path");
  for (FoundPort& port : list) {
    if (port.link()) continue;
    if (places.usbFacts) port.usb = places.usbFacts(port.target);
    for (const auto& [device, link] : byId) {
      if (device == port.target) port.byId.push_back(link);
    }
    for (const auto& [device, link] : byPath) {
      if (device == port.target) port.byPath.push_back(link);
    }
  }
}

}  // namespace

QString UserLinkFolder() {
  const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
  if (runtime.startsWith('/')) return QString::fromLocal8Bit(runtime) + QStringLiteral("/wux");
#ifdef Q_OS_UNIX
  return QStringLiteral("/tmp/wux-%1").arg(::geteuid());
#else
  return {};
#endif
}

std::vector<FoundPort> ScanPorts(const PortPlaces& places) {
  std::vector<FoundPort> found = Scan(places, {});
  std::sort(found.begin(), found.end(),
            [](const FoundPort& a, const FoundPort& b) { return a.path < b.path; });
  found.erase(std::unique(found.begin(), found.end(),
                          [](const FoundPort& a, const FoundPort& b) { return a.path == b.path; }),
              found.end());
  return found;
}

std::vector<FoundPort> ListFoundPorts(const PortPlaces& places) {
  std::vector<FoundPort> list;
  QStringList names;
  for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
    if (names.contains(info.portName())) continue;
    const std::string path = info.systemLocation().toStdString();
    list.push_back({info.portName(), path, Resolved(path), PortKind::kSystem});
    names << info.portName();
  }
  for (FoundPort& port : Scan(places, names)) {
    const auto same = std::find_if(list.begin(), list.end(),
                                   [&port](const FoundPort& p) { return p.name == port.name; });
    // A port the system knows as well (ttyUSB0): the scan says what kind it is.
    if (same != list.end()) {
      *same = std::move(port);
    } else {
      list.push_back(std::move(port));
    }
  }
  std::stable_sort(list.begin(), list.end(), [](const FoundPort& a, const FoundPort& b) {
    return QString::compare(a.name, b.name, Qt::CaseInsensitive) < 0;
  });
  AddPhysicalFacts(list, places);
  return list;
}

QStringList ListPorts(const QString& devDir, const QString& userDir) {
  QStringList names;
  for (const FoundPort& port : ListFoundPorts({devDir.toStdString(), userDir.toStdString()})) {
    names << port.name;
  }
  return names;
}

std::string PortLocationOf(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return name;
  if (ExistsInDev(name)) return name;
  const std::string folder = QFile::encodeName(UserLinkFolder()).toStdString();
  if (folder.empty() || !IsPrivateFolder(folder)) return name;
  const fs::path link = fs::path(folder) / name;
  return LivePseudoTerminal(link).empty() ? name : link.string();
}

std::string PortDeviceOf(const std::string& name) {
  const std::string location = PortLocationOf(name);
  // A bare name is one in /dev, as SerialPort opens it.
  const fs::path path =
      location.find('/') == std::string::npos ? fs::path("/dev") / location : fs::path(location);
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(path, ec))) return location;
  const fs::path device = fs::canonical(path, ec);
  if (ec || IsPseudoTerminal(device.string()) || !fs::is_character_file(device, ec)) {
    return location;
  }
  return device.string();
}

QString PortLocation(const QString& name) {
  return QFile::decodeName(
      QByteArray::fromStdString(PortLocationOf(QFile::encodeName(name).toStdString())));
}

bool IsPseudoTerminal(const std::string& path) {
  constexpr std::string_view prefix = "/dev/pts/";
  return path.size() > prefix.size() && StartsWith(path, prefix) &&
         std::all_of(path.begin() + static_cast<std::ptrdiff_t>(prefix.size()), path.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

bool IsOwnTerminal(const std::string& device) {
#ifdef Q_OS_UNIX
  for (int fd : {0, 1, 2}) {
    char name[PATH_MAX];
    if (::ttyname_r(fd, name, sizeof name) == 0 && device == name) return true;
  }
#else
  (void)device;
#endif
  return false;
}

}  // namespace wux::serial
