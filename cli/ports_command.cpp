// wuxctl ports: the port list, as names with what identifies each port, or as JSON.
#include "cli/ports_command.hpp"

#include <QSerialPortInfo>
#include <exception>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "devicedata/device_text.hpp"
#include "serial/port_scan.hpp"
#include "service/port_text.hpp"

namespace wux::cli {

namespace {

// The name as the system gives it, as bytes.
std::string NameBytes(const QString& name) {
  // The bytes are in the locale's encoding, as the system writes the name. They are copied by
  // length, so the copy does not depend on a terminating zero.
  const QByteArray bytes = name.toLocal8Bit();
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// The brace opens with name and path, which every port gets, so each field added later can begin
// with its own comma without asking whether it is the first.
std::string JsonObject(const serial::FoundPort& port, const QList<QSerialPortInfo>& infos) {
  std::string object =
      "{\"name\": " + JsonText(NameBytes(port.name)) + ", \"path\": " + JsonText(port.path);
  for (const QSerialPortInfo& info : infos) {
    // Qt's facts are joined to the scanned port by name. A port that Qt does not list runs through
    // the loop without a match and gets no Qt fields.
    if (info.portName() != port.name) continue;
    auto add = [&object](const char* key, const QString& value) {
      if (!value.isEmpty())
        object += std::string(", \"") + key + "\": " + JsonText(value.toStdString());
    };
    add("description", info.description());
    add("manufacturer", info.manufacturer());
    add("serialNumber", info.serialNumber());
    // The identifiers are 16 bits wide, so four hex digits and the ending zero fit. The precision
    // pads with zeros: 0x403 is written as "0403".
    char id[8];
    if (info.hasVendorIdentifier()) {
      std::snprintf(id, sizeof id, "%.4X", info.vendorIdentifier());
      object += std::string(", \"vendorId\": \"") + id + "\"";
    }
    if (info.hasProductIdentifier()) {
      std::snprintf(id, sizeof id, "%.4X", info.productIdentifier());
      object += std::string(", \"productId\": \"") + id + "\"";
    }
    // One match is enough; a second would write the same keys into the object again.
    break;
  }
  // Written for both answers, unlike the optional fields around it, which are left out when empty.
  object += std::string(", \"pseudoTerminalLink\": ") + (port.link() ? "true" : "false");
  // What identifies it physically, where known.
  const auto text = [&object](const char* key, const std::string& value) {
    if (!value.empty()) object += std::string(", \"") + key + "\": " + JsonText(value);
  };
  const auto links = [&object](const char* key, const std::vector<std::string>& paths) {
    // An empty list leaves the key out altogether rather than writing an empty array.
    if (paths.empty()) return;
    object += std::string(", \"") + key + "\": [";
    for (std::size_t i = 0; i < paths.size(); ++i) object += (i ? ", " : "") + JsonText(paths[i]);
    object += "]";
  };
  text("device", port.target);
  if (port.usb) {
    text("usbId", port.usb->UsbId());
    text("usbManufacturer", port.usb->manufacturer);
    text("usbProduct", port.usb->product);
    text("usbSerialNumber", port.usb->serialNumber);
    text("usbInterface", port.usb->interfaceNumber);
    text("driver", port.usb->driver);
  }
  links("byId", port.byId);
  links("byPath", port.byPath);
  return object + "}";
}

}  // namespace

std::string PortListText(const std::vector<serial::FoundPort>& ports, bool json) {
  std::string text;
  if (json) {
    // Taken once for the whole list and only for JSON, since the plain text uses no facts from Qt.
    const QList<QSerialPortInfo> infos = QSerialPortInfo::availablePorts();
    text = "[";
    for (std::size_t i = 0; i < ports.size(); ++i) {
      // Two ports give "[", then each object on a line of its own with a comma after the first,
      // then "]". An empty list gives "[]" on one line, so the output is a valid array either way.
      text += (i == 0 ? "\n  " : ",\n  ") + JsonObject(ports[i], infos);
    }
    return text + (ports.empty() ? "]\n" : "\n]\n");
  }
  for (const serial::FoundPort& port : ports) {
    text += EscapeDeviceText(NameBytes(port.name)) + "\n";
    for (const std::string& line : service::PortDetailLines(port)) text += "    " + line + "\n";
  }
  return text;
}

int ListPortsCommand(std::FILE* out, std::FILE* err, bool json) {
  std::vector<serial::FoundPort> ports;
  try {
    ports = serial::ListFoundPorts();
  } catch (const std::exception& e) {
    std::fprintf(err, "wuxctl: cannot list the ports: %s\n", EscapeDeviceText(e.what()).c_str());
    return kExitFailed;
  }
  std::fputs(PortListText(ports, json).c_str(), out);
  // The hint goes to err after the list is written, so out holds nothing but the list, with JSON
  // the empty array. Finding no port still ends with kExitOk.
  if (ports.empty()) {
    std::fprintf(err,
                 "wuxctl: no serial ports found. Plug the device in, or start a simulator "
                 "(wuxsim --link /dev/ttyWUX0).\n");
  }
  std::fflush(out);
  return kExitOk;
}

}  // namespace wux::cli
