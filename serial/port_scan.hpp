// The port scan: where a device's port may be, found once for every front end. The window's
// list and `wuxctl ports` (ListFoundPorts, ListPorts), the port wuxctl takes when none is given
// (service/port_choice) and the station's default set (ListWatchedPorts) all come from
// ScanPorts().
#pragma once

#include <QString>
#include <QStringList>
#include <optional>
#include <string>
#include <vector>

#include "serial/port_facts.hpp"

namespace wux::serial {

// The per-user folder where `wuxsim --link NAME` puts its link: $XDG_RUNTIME_DIR/wux, or
// /tmp/wux-<uid> when XDG_RUNTIME_DIR is unset or not an absolute path.
QString UserLinkFolder();

// Where a scan looks: the folder of device files, and the user's link folder (empty: none).
// The port list also reads the links udev makes in <devDir>/serial/by-id and
// <devDir>/serial/by-path, and asks `usbFacts` (empty: ask no one) what USB device is behind
// each port that is no pseudo-terminal.
struct PortPlaces {
  std::string devDir = "/dev";
  std::string userDir = UserLinkFolder().toStdString();
  UsbFactsLookup usbFacts = SystemUsbFacts;
};

enum class PortKind {
  kSystem,    // a serial port the system knows that is none of the kinds below (ttyS0)
  kUsb,       // a character device named ttyACM* or ttyUSB* in the device folder
  kLink,      // a link in the device folder to a live pseudo-terminal
  kUserLink,  // a link in the user's private link folder to a live pseudo-terminal
};

// One port found.
struct FoundPort {
  // As the port list shows it, and as SerialPort::setPortName() takes it: the short name for
  // anything in /dev (ttyUSB0, a link wuxsim0) and for a link in the user's folder
  // (ComWuxSim), unless /dev or the list already has that name; the full path otherwise.
  QString name;
  std::string path;    // the path that opens it
  std::string target;  // the device file it leads to (a link's /dev/pts/N)
  PortKind kind = PortKind::kSystem;
  // What identifies it physically, in the port list only (ScanPorts() leaves them empty), and
  // only for a port that is no link to a pseudo-terminal: the USB device behind it, and the
  // links in <devDir>/serial/by-id and by-path that lead to it (full paths, sorted; each opens
  // the port as its name does).
  std::optional<UsbFacts> usb = std::nullopt;
  std::vector<std::string> byId = {};
  std::vector<std::string> byPath = {};

  bool link() const { return kind == PortKind::kLink || kind == PortKind::kUserLink; }
  bool operator==(const FoundPort&) const = default;
};

// The places a device's port may be: the USB serial ports in `devDir`, and the links to a live
// pseudo-terminal (/dev/pts/N whose device exists: virtual ports made by socat or wuxsim) in
// `devDir` and in `userDir`. A link counts when it names the pseudo-terminal itself (/dev/stdin
// and its kind lead to one through /proc: they are not ports). `userDir` is read only when it
// is a private folder of this user (a real folder, not a link, owned by the user, closed to
// others) and is skipped otherwise or when it does not exist: links there come from no one
// else. The terminals of this process are never a port. Sorted by path. Throws
// std::runtime_error when `devDir` cannot be read.
std::vector<FoundPort> ScanPorts(const PortPlaces& places = {});

// The port list: the system's serial ports plus ScanPorts(places), each name once, sorted as
// text without regard to case (COM1, COM10, COM2), each with its USB facts and /dev/serial
// links where it has them. A system without udev, or a /dev/serial that cannot be read, gives
// the same list without them. Throws as ScanPorts() does.
std::vector<FoundPort> ListFoundPorts(const PortPlaces& places = {});

// The names of ListFoundPorts(): the window's list.
QStringList ListPorts(const QString& devDir = QStringLiteral("/dev"),
                      const QString& userDir = UserLinkFolder());

// Where a port name leads: a bare name that is not in /dev but a live link in the user's
// private link folder (as ListPorts() shows it) gives that link's full path; any other name
// comes back as it is. SerialPort::open() uses it.
QString PortLocation(const QString& name);
// The same for a name given as bytes, which it keeps as they are.
std::string PortLocationOf(const std::string& name);

// The file a port is opened through: PortLocationOf(name), except that a link that leads to a
// character device other than a pseudo-terminal (/dev/serial/by-id/..., a name of a udev rule's
// own) gives the device file it leads to (/dev/ttyACM0), so that the port is locked as that
// device whichever of its names is given. A link to a pseudo-terminal stays as it is.
std::string PortDeviceOf(const std::string& name);

// /dev/pts/N: a pseudo-terminal's slave side (not /dev/pts/ptmx).
bool IsPseudoTerminal(const std::string& path);

// A terminal of this process (its standard input, output or error): never taken for a port.
bool IsOwnTerminal(const std::string& device);

}  // namespace wux::serial
