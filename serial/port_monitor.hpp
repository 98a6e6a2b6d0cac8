// Word from the system that serial ports came or went, so that a port list can be looked at
// again at once instead of at its next scan.
//
// The monitor says only that something changed, never what: whoever listens looks at the
// ports again (the scan stays the one truth), and keeps scanning on its own as well, for the
// ports no event tells of (links to pseudo-terminals) and for systems without udev.
#pragma once

#include <QObject>
#include <functional>
#include <memory>

class QSocketNotifier;

namespace wux::serial {

class PortMonitor : public QObject {
  Q_OBJECT
 public:
  explicit PortMonitor(QObject* parent = nullptr) : QObject(parent) {}
  // Whether it hears anything: false for a monitor that found no way to listen.
  virtual bool listening() const = 0;

 signals:
  // A serial port came, went or changed (one signal for a burst of events read together).
  void portsChanged();
};

// A monitor on a file descriptor that becomes readable when there may be news: `drain` reads
// all that waits there (it must not block) and says whether any of it told of a serial port;
// then portsChanged() is emitted. Owns nothing: the descriptor stays the caller's, and must
// outlive the monitor. A negative `fd` never listens.
class DescriptorPortMonitor : public PortMonitor {
  Q_OBJECT
 public:
  DescriptorPortMonitor(int fd, std::function<bool()> drain, QObject* parent = nullptr);
  ~DescriptorPortMonitor() override;
  bool listening() const override;

 private:
  std::function<bool()> drain_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

// The system's monitor: udev's events for the tty subsystem. Where the udev daemon runs, its
// events (sent once it has made the port's node, permissions and /dev/serial links); elsewhere
// the kernel's own (the node exists by then, made by devtmpfs). A monitor that does not listen
// (no libudev, no netlink socket, as in some containers) where neither can be had.
std::unique_ptr<PortMonitor> MakeSystemPortMonitor(QObject* parent = nullptr);

}  // namespace wux::serial
