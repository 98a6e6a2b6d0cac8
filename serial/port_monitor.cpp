// The port monitor on udev's netlink events.
#include "serial/port_monitor.hpp"

#include <QSocketNotifier>

#include "serial/port_facts.hpp"

#ifdef WUX_HAVE_LIBUDEV
#include <libudev.h>
#endif

namespace wux::serial {

DescriptorPortMonitor::DescriptorPortMonitor(int fd, std::function<bool()> drain, QObject* parent)
    : PortMonitor(parent), drain_(std::move(drain)) {
  if (fd < 0 || !drain_) return;
  notifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
    if (drain_()) emit portsChanged();
  });
}

DescriptorPortMonitor::~DescriptorPortMonitor() = default;

bool DescriptorPortMonitor::listening() const {
  return notifier_ != nullptr;
}

namespace {

#ifdef WUX_HAVE_LIBUDEV
// udev's monitor for the tty subsystem, and the descriptor monitor on it.
class UdevPortMonitor : public PortMonitor {
 public:
  explicit UdevPortMonitor(QObject* parent) : PortMonitor(parent) {
    context_ = udev_new();
    if (context_ == nullptr) return;
    monitor_ = udev_monitor_new_from_netlink(context_, UdevRuns() ? "udev" : "kernel");
    if (monitor_ == nullptr ||
        udev_monitor_filter_add_match_subsystem_devtype(monitor_, "tty", nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor_) < 0) {
      return;
    }
    // The descriptor is non-blocking: draining stops when nothing more waits. The kernel's
    // events pass the filter on the socket whatever their subsystem (only udev's carry what it
    // looks at); libudev skips those that do not match, and gives none when none did.
    events_ = std::make_unique<DescriptorPortMonitor>(udev_monitor_get_fd(monitor_), [this] {
      bool news = false;
      while (udev_device* device = udev_monitor_receive_device(monitor_)) {
        udev_device_unref(device);
        news = true;
      }
      return news;
    });
    connect(events_.get(), &PortMonitor::portsChanged, this, &PortMonitor::portsChanged);
  }
  ~UdevPortMonitor() override {
    events_.reset();
    if (monitor_ != nullptr) udev_monitor_unref(monitor_);
    if (context_ != nullptr) udev_unref(context_);
  }
  bool listening() const override { return events_ && events_->listening(); }

 private:
  udev* context_ = nullptr;
  udev_monitor* monitor_ = nullptr;
  std::unique_ptr<DescriptorPortMonitor> events_;
};
#endif

}  // namespace

std::unique_ptr<PortMonitor> MakeSystemPortMonitor(QObject* parent) {
#ifdef WUX_HAVE_LIBUDEV
  return std::make_unique<UdevPortMonitor>(parent);
#else
  return std::make_unique<DescriptorPortMonitor>(-1, nullptr, parent);
#endif
}

}  // namespace wux::serial
