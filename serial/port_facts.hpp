// What identifies a serial port physically: the USB device behind it, as the kernel and udev
// describe it.
//
// The USB facts come from the kernel's device tree (/sys, read through libudev); they need no
// udev daemon, only /sys. The names in /dev/serial/by-id/ and /dev/serial/by-path/ are links
// that udev makes; where udev does not run they are not there. Every text here comes from the
// device (its USB string descriptors) and is untrusted bytes: escape it where it is shown.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace wux::serial {

struct UsbFacts {
  std::string vendorId;         // four lower-case hex digits, as lsusb and udev rules write it
  std::string productId;        // "0001"
  std::string serialNumber;     // the device's serial-number string; empty when it has none
  std::string manufacturer;     // the device's manufacturer string
  std::string product;          // the device's product string ("Wux Tracker")
  std::string interfaceNumber;  // the USB interface the port is on, two hex digits ("00")
  std::string driver;           // the kernel driver of that interface ("cdc_acm", "ftdi_sio")

  // "1209:0001".
  std::string UsbId() const { return vendorId + ':' + productId; }
  bool operator==(const UsbFacts&) const = default;
};

// Looks up the USB facts of a device file (/dev/ttyACM0): nothing when it is no USB device,
// cannot be looked at, or this system has no libudev.
using UsbFactsLookup = std::function<std::optional<UsbFacts>(const std::string& device)>;

// `raw` as facts may hold it: the ids must be four hex digits (upper case is lowered), else
// there are no facts; an interface number that is not two hex digits is dropped; each text is
// cut after 256 bytes. What SystemUsbFacts() reads goes through this.
std::optional<UsbFacts> CheckedUsbFacts(UsbFacts raw);

// The system's lookup: the character device's entry in /sys (through libudev), its USB device
// and interface, checked by CheckedUsbFacts().
std::optional<UsbFacts> SystemUsbFacts(const std::string& device);

// Whether libudev was built in (false on systems without it: then SystemUsbFacts() knows
// nothing and no port monitor listens).
bool HaveUdev();

// Whether the udev daemon runs here (its control socket /run/udev/control exists): then it
// makes the /dev/serial links and sends an event once it has set a new port up.
bool UdevRuns();

// Whether udev is still setting `device` up: it runs, knows the device, has not finished with
// it yet (its rules: the port's group, mode and access list, the /dev/serial links), and the
// device file is less than 2 s old (so a device that udev never finishes with is taken all
// the same, then). A port that udev sets up is not taken yet: its event comes when udev has
// finished. False where udev does not run, and for a pseudo-terminal.
bool UdevSettingUp(const std::string& device);

}  // namespace wux::serial
