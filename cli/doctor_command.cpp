// wuxctl doctor: runs the machine check and prints what it found.
#include "cli/doctor_command.hpp"

#include <exception>
#include <sstream>

#include "cli/cli.hpp"
#include "devicedata/device_text.hpp"
#include "serial/port_scan.hpp"

#ifndef WUX_USB_IDS
#define WUX_USB_IDS "1209:0001"
#endif

namespace wux::cli {

namespace {

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

std::vector<std::string> BuildUsbIds() {
  std::vector<std::string> ids;
  std::istringstream list(WUX_USB_IDS);
  for (std::string id; std::getline(list, id, ',');) {
    if (!id.empty()) ids.push_back(Lower(id));
  }
  return ids;
}

int PrintFindings(const std::vector<serial::Finding>& findings, const std::string& user, bool json,
                  std::FILE* out) {
  const bool blocked = serial::StandsInTheWay(findings);
  std::string text;
  if (json) {
    text = std::string("{\"ok\": ") + (blocked ? "false" : "true") +
           ", \"user\": " + JsonText(user) + ", \"findings\": [";
    for (std::size_t i = 0; i < findings.size(); ++i) {
      const serial::Finding& f = findings[i];
      text += std::string(i ? ",\n  " : "\n  ") + "{\"check\": " + JsonText(f.check) +
              ", \"where\": " + JsonText(f.where) + ", \"severity\": \"" +
              serial::SeverityName(f.severity) + "\", \"what\": " + JsonText(f.what) +
              ", \"whatToDo\": " + JsonTextOrNull(f.todo) + "}";
    }
    text += findings.empty() ? "]}\n" : "\n]}\n";
  } else {
    int problems = 0, warnings = 0;
    for (const serial::Finding& f : findings) {
      const std::string tag = std::string("[") + serial::SeverityName(f.severity) + "]";
      text += tag + std::string(tag.size() < 10 ? 10 - tag.size() : 1, ' ') +
              EscapeDeviceText(f.where) + ": " + EscapeDeviceText(f.what) + "\n";
      if (!f.todo.empty()) text += "          what to do: " + EscapeDeviceText(f.todo) + "\n";
      problems += f.severity == serial::Severity::Problem;
      warnings += f.severity == serial::Severity::Warning;
    }
    auto count = [](int n, const char* one, const char* many) {
      return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    if (blocked) {
      text += count(problems, "problem stands", "problems stand") + " in the way";
    } else {
      text += "Nothing stands in the way";
    }
    if (warnings > 0) text += " (" + count(warnings, "warning", "warnings") + ")";
    text += ".\n";
  }
  std::fputs(text.c_str(), out);
  std::fflush(out);
  return blocked ? kExitFailed : kExitOk;
}

int DoctorCommand(const Options& options, std::FILE* out, std::FILE* err) {
  serial::DoctorSettings settings;
  settings.usbIds = BuildUsbIds();
  if (!options.port.empty()) {
    settings.ports.push_back({options.port, serial::PortLocationOf(options.port)});
    const std::string& path = settings.ports.back().path;
    if (path.find('/') == std::string::npos) settings.ports.back().path = "/dev/" + path;
  } else {
    try {
      for (const serial::FoundPort& port : serial::ListFoundPorts()) {
        if (port.kind == serial::PortKind::kSystem) continue;  // ttyS*: not a tracker's port
        settings.ports.push_back({port.name.toStdString(), port.path});
      }
    } catch (const std::exception& e) {
      std::fprintf(err, "wuxctl: cannot list the ports: %s\n", EscapeDeviceText(e.what()).c_str());
      return kExitFailed;
    }
  }
  const std::vector<serial::Finding> findings = serial::Examine(settings);
  return PrintFindings(findings, settings.facts.user().name, options.json, out);
}

}  // namespace wux::cli
