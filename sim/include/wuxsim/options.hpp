// Command line of the wuxsim program.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "wuxsim/device.hpp"
#include "wuxsim/faults.hpp"
#include "wuxsim/sector.hpp"

namespace wuxsim {

struct SimOptions {
  Identity identity;
  FaultConfig faults;
  // Symlink to create for the slave side, removed on exit: a bare name (no '/') is made in
  // the per-user link folder, anything else is a path.
  std::string link;
  // After a committed firmware the device restarts: the line hangs up, the link goes away and
  // the device comes back on a new pseudo-terminal linked here (a bare name or a path, as for
  // `link`; the next restart goes back to `link`), as a real device may come back on another
  // USB port.
  std::string restartLink;
  // Play the device on this existing serial device (a USB gadget's /dev/ttyGS0, an adapter
  // at the end of a null-modem cable) instead of a pseudo-terminal of its own.
  std::string tty;
  // With `tty`: the host's node of that line on this machine (the gadget's /dev/ttyACM0),
  // whose opens and closes (inotify on its folder) start and end a connection. Without it
  // the device announces when it starts and after each restart, as one powered on does.
  std::string watchOpen;
  // With `tty`: after a committed firmware the device restarts by running this command
  // (/bin/sh -c, at most 30 s), which takes it off the bus and back (e.g. unbinds and binds
  // a gadget); the line is closed meanwhile and opened again after it.
  std::string restartCommand;
  // With `watchOpen` and `restartCommand`: the node to watch after a restart (the next one
  // goes back to `watchOpen`), for a device that comes back under another name.
  std::string restartWatch;
  std::string sectorIn;     // 4096-byte file to start from instead of the default sector
  std::string sectorOut;    // written after every committed settings upload
  std::string firmwareOut;  // written after every completed firmware upload (+ ".trailer")
  std::optional<Trailer> firmwareTrailer;  // refuse firmware whose trailer differs
  bool verbose = false;
  // Follow the host by the master's hang-up flag alone, without open/close events (what
  // systems without inotify get anyway).
  bool hupOnly = false;
  bool help = false;
  bool version = false;  // print the program's version and exit
};

struct ParseResult {
  bool ok = false;
  SimOptions options;
  std::string error;  // which option was wrong and why, when !ok
};

// Parses the arguments after the program name. Accepts "--name value" and "--name=value".
ParseResult ParseOptions(const std::vector<std::string>& args);

// The usage text, listing every option.
std::string UsageText(const std::string& program);

}  // namespace wuxsim
