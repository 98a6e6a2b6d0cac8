// The port scan: where a device's port may be, found once for every front end. The window's
// list and `wuxctl ports` (ListFoundPorts, ListPorts), the port wuxctl takes when none is given
// (service/port_choice) and the station's default set (ListWatchedPorts) all come from
// ScanPorts().
#pragma once

#include <QString>
#include <QStringList>
#include <string>
#include <vector>

namespace wux::serial {

// The per-user folder where `wuxsim --link NAME` puts its link: $XDG_RUNTIME_DIR/wux, or
// /tmp/wux-<uid> when XDG_RUNTIME_DIR is unset or not an absolute path.
QString UserLinkFolder();

// Where a scan looks: the folder of device files, and the user's link folder (empty: none).
struct PortPlaces {
  std::string devDir = "/dev";
  std::string userDir = UserLinkFolder().toStdString();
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
// text without regard to case (COM1, COM10, COM2). Throws as ScanPorts() does.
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

// A terminal of this process (its standard input, output or error): never taken for a port.
bool IsOwnTerminal(const std::string& device);

}  // namespace wux::serial
