// The port a job uses when none is given.
#include "service/port_choice.hpp"

#include <cstdlib>
#include <exception>

#include <sys/stat.h>

#include "devicedata/device_text.hpp"

namespace wux::service {

namespace {

std::string PortList(const std::vector<std::string>& ports) {
  std::string list;
  for (const std::string& p : ports) list += (list.empty() ? "" : ", ") + EscapeDeviceText(p);
  return list;
}

std::string Environment(const char* name) {
  // getenv gives null for an unset variable; it becomes an empty string, so unset and empty are
  // treated alike.
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

PortChoice ChoosePort(std::string_view envPort, const std::vector<std::string>& candidates) {
  PortChoice choice;
  // A port from the environment wins without being compared with the candidates, and leaves no
  // note.
  if (!envPort.empty()) {
    choice.ok = true;
    choice.port = std::string(envPort);
    return choice;
  }
  if (candidates.size() == 1) {
    choice.ok = true;
    choice.port = candidates.front();
    choice.note = "Using the port " + EscapeDeviceText(choice.port) +
                  ", the only one found (--port or WUX_PORT chooses another)";
    return choice;
  }
  if (candidates.empty()) {
    choice.error =
        "which port? None was found: plug the device in (or start wuxsim --link "
        "/dev/ttyWUX0), or give it with --port PORT or WUX_PORT";
  } else {
    // With several ports the choice stays with the user: ok is left unset and the error lists each
    // one found.
    choice.error = "which port? " + std::to_string(candidates.size()) +
                   " were found: " + PortList(candidates) +
                   ". Give one with --port PORT or WUX_PORT";
  }
  return choice;
}

std::vector<std::string> PortCandidates(const serial::PortPlaces& places) {
  std::vector<std::string> paths;
  for (const serial::FoundPort& port : serial::ScanPorts(places)) paths.push_back(port.path);
  return paths;
}

PortChoice ChooseDefaultPort() {
  const std::string envPort = Environment("WUX_PORT");
  std::vector<std::string> candidates;
  // Ports are scanned only when WUX_PORT is empty, so a failing scan cannot get in the way of a
  // port that was named.
  if (envPort.empty()) {
    serial::PortPlaces places;
    if (const std::string scanDir = Environment("WUX_PORT_SCAN_DIR"); !scanDir.empty()) {
      places.devDir = scanDir;
    }
    // A scan that throws becomes an error in the choice, so the caller handles it like any other
    // missing port.
    try {
      candidates = PortCandidates(places);
    } catch (const std::exception& e) {
      PortChoice choice;
      choice.error = EscapeDeviceText(e.what()) + "; give the port with --port PORT";
      return choice;
    }
  }
  return ChoosePort(envPort, candidates);
}

std::string NotASerialPort(const std::string& port) {
  const std::string location = serial::PortLocationOf(port);
  // A bare name is looked up under /dev, so ttyWUX0 is tested as /dev/ttyWUX0; a location with a
  // slash is used unchanged.
  const std::string path = location.find('/') == std::string::npos ? "/dev/" + location : location;
  struct stat st {};
  // An empty answer means no objection, not that the port exists: a path that cannot be looked up
  // gives the same answer as a character device.
  if (location.empty() || ::stat(path.c_str(), &st) != 0) return {};
  if (S_ISCHR(st.st_mode)) return {};
  if (S_ISREG(st.st_mode)) return "a regular file";
  if (S_ISDIR(st.st_mode)) return "a folder";
  // Named pipes, sockets and block devices end up here.
  return "not a device";
}

}  // namespace wux::service
