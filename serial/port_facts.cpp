// The USB facts of a port, read from the kernel's device tree through libudev.
#include "serial/port_facts.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

#ifdef WUX_HAVE_LIBUDEV
#include <libudev.h>
#endif

namespace wux::serial {

namespace {

constexpr std::size_t kMaxText = 256;

// The length must match exactly, so the empty text of a missing attribute fails here too. Taking
// each byte as unsigned char keeps isxdigit() defined for bytes above 0x7F.
bool HexDigits(const std::string& text, std::size_t count) {
  return text.size() == count && std::all_of(text.begin(), text.end(),
                                             [](unsigned char c) { return std::isxdigit(c) != 0; });
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

#ifdef WUX_HAVE_LIBUDEV
struct UdevFree {
  void operator()(udev* u) const { udev_unref(u); }
  void operator()(udev_device* d) const { udev_device_unref(d); }
};

// Turns libudev's null for a missing attribute into empty text, and copies the value, since
// libudev's string lives only as long as the device.
std::string Attribute(udev_device* device, const char* name) {
  const char* value = udev_device_get_sysattr_value(device, name);
  return value != nullptr ? std::string(value) : std::string();
}
#endif

}  // namespace

std::optional<UsbFacts> CheckedUsbFacts(UsbFacts raw) {
  if (!HexDigits(raw.vendorId, 4) || !HexDigits(raw.productId, 4)) return std::nullopt;
  raw.vendorId = Lower(raw.vendorId);
  raw.productId = Lower(raw.productId);
  // A bad interface number costs only itself, not the other facts: "0A" becomes "0a", while "1"
  // becomes empty.
  raw.interfaceNumber = HexDigits(raw.interfaceNumber, 2) ? Lower(raw.interfaceNumber) : "";
  for (std::string* text : {&raw.serialNumber, &raw.manufacturer, &raw.product, &raw.driver}) {
    if (text->size() > kMaxText) text->resize(kMaxText);
  }
  return raw;
}

std::optional<UsbFacts> SystemUsbFacts(const std::string& device) {
#ifdef WUX_HAVE_LIBUDEV
  struct stat st {};
  // stat() follows links, so a link to the device file gives the same st_rdev, the number the
  // device is looked up by below.
  if (::stat(device.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return std::nullopt;
  // Declared before the device so that it is destroyed after it.
  const std::unique_ptr<udev, UdevFree> context(udev_new());
  if (!context) return std::nullopt;
  const std::unique_ptr<udev_device, UdevFree> tty(
      udev_device_new_from_devnum(context.get(), 'c', st.st_rdev));
  if (!tty) return std::nullopt;
  // Parents belong to the device they were asked of: no unref.
  udev_device* usb = udev_device_get_parent_with_subsystem_devtype(tty.get(), "usb", "usb_device");
  // The search climbs from the tty through its ancestors; a tty with no USB device above it ends
  // here.
  if (usb == nullptr) return std::nullopt;
  UsbFacts facts;
  facts.vendorId = Attribute(usb, "idVendor");
  facts.productId = Attribute(usb, "idProduct");
  facts.serialNumber = Attribute(usb, "serial");
  facts.manufacturer = Attribute(usb, "manufacturer");
  facts.product = Attribute(usb, "product");
  // Ports of one composite device share the ids read above; the interface tells them apart.
  if (udev_device* interface =
          udev_device_get_parent_with_subsystem_devtype(tty.get(), "usb", "usb_interface")) {
    facts.interfaceNumber = Attribute(interface, "bInterfaceNumber");
    // The driver is null when none is bound, and a std::string must not be assigned null.
    if (const char* driver = udev_device_get_driver(interface)) facts.driver = driver;
  }
  return CheckedUsbFacts(std::move(facts));
#else
  (void)device;
  return std::nullopt;
#endif
}

bool UdevSettingUp(const std::string& device) {
#ifdef WUX_HAVE_LIBUDEV
  // Without the daemon nothing marks a device as initialized, so a fresh port would seem to be in
  // setup until it had aged past the bound.
  if (!UdevRuns()) return false;
  struct stat st {};
  if (::stat(device.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  // The device file's last change (udev's chown and chmod among them), against a bound.
  struct timespec now {};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  // The nanosecond part may be negative and still adds up: a change at 8.9 s seen at 10.1 s gives
  // 2 - 0.8 = 1.2 s.
  const double age = static_cast<double>(now.tv_sec - st.st_ctim.tv_sec) +
                     static_cast<double>(now.tv_nsec - st.st_ctim.tv_nsec) / 1e9;
  if (age > 2.0) return false;
  const std::unique_ptr<udev, UdevFree> context(udev_new());
  if (!context) return false;
  const std::unique_ptr<udev_device, UdevFree> node(
      udev_device_new_from_devnum(context.get(), 'c', st.st_rdev));
  // A device libudev cannot find counts as not being set up.
  return node && udev_device_get_is_initialized(node.get()) == 0;
#else
  (void)device;
  return false;
#endif
}

bool HaveUdev() {
#ifdef WUX_HAVE_LIBUDEV
  return true;
#else
  return false;
#endif
}

bool UdevRuns() {
  // F_OK asks only whether the socket exists, so the user needs no rights on it.
  return ::access("/run/udev/control", F_OK) == 0;
}

}  // namespace wux::serial
