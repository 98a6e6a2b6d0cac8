// wuxctl's command line: the usage text and the argument parser.
#include <algorithm>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "cli/text.hpp"
#include "devicedata/device_text.hpp"
#include "devicedata/settings_image.hpp"

namespace wux::cli {

namespace {

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

struct OptionInfo {
  std::string_view name;
  bool takesValue;
};

constexpr OptionInfo kOptions[] = {
    {"--port", true},      {"--ssid1", true},           {"--pass1", true},
    {"--ssid2", true},     {"--pass2", true},           {"--ssid3", true},
    {"--pass3", true},     {"--ssid1-hex", true},       {"--pass1-hex", true},
    {"--ssid2-hex", true}, {"--pass2-hex", true},       {"--ssid3-hex", true},
    {"--pass3-hex", true}, {"--show-passwords", false}, {"--json", false},
    {"--help", false},
};

constexpr std::size_t kMaxSsid = NetworkSlot::kMaxTypedSsid;
constexpr std::size_t kMaxPassword = NetworkSlot::kMaxTypedPassword;

// The value of a row option as bytes, or what is wrong with it. A password's value is never
// repeated in the message.
std::string RowValueError(const std::string& name, const std::string& value, bool hex,
                          std::string& bytes) {
  const bool ssid = StartsWith(name, "--ssid");
  if (hex) {
    const std::optional<std::string> decoded = BytesFromHex(value);
    if (!decoded) {
      return name + " takes the bytes as hexadecimal digits, two a byte (436166E9)";
    }
    const std::size_t zero = decoded->find('\0');
    if (zero != std::string::npos) {
      return name + " holds a zero byte (byte " + std::to_string(zero + 1) +
             "); a text ends at its first zero byte, so it cannot hold one";
    }
    bytes = *decoded;
  } else {
    bytes = value;
  }
  const std::size_t limit = ssid ? kMaxSsid : kMaxPassword;
  if (bytes.size() > limit) {
    return name + " is " + std::to_string(bytes.size()) + " bytes long; " +
           (ssid ? "an SSID" : "a password") + " takes at most " + std::to_string(limit) + " bytes";
  }
  return {};
}

}  // namespace

std::string UsageText() {
  return R"(Usage:
  wuxctl ports
  wuxctl --port PORT read [--show-passwords] [--json]
  wuxctl --port PORT write [--ssid1 S] [--pass1 P] [--ssid2 S] [--pass2 P] [--ssid3 S] [--pass3 P]
  wuxctl --port PORT write [--ssid1-hex HEX] [--pass1-hex HEX] ... [--pass3-hex HEX]
  wuxctl --port PORT flash

Services a Wux tracker attached as a serial port, or a wuxsim simulator.

Commands:
  ports  Lists the serial ports, one per line, including links to pseudo-terminals.
  read   Opens the port, waits for the device to identify itself and reads its settings,
         then prints its three Wi-Fi networks. Passwords are masked, one * per byte,
         unless --show-passwords is given. Device text is shown with control characters
         and bytes that are not UTF-8 escaped (\x0D, \xE9, \u202E; a backslash as \\).
         --json prints one JSON object on standard output instead (the log lines then go
         to standard error); each text in it comes with its exact bytes in hex.
  write  Reads the settings as read does, then writes the three networks back. A row
         keeps what the device holds unless an option gives it; an empty value
         (--ssid2 "") clears it. An SSID takes at most 31 bytes, a password at most 63.
         The networks must be filled from the first row down.
  flash  Reads the settings as read does, then uploads the firmware image for the
         device's major version. The port closes when the device has taken it.

Exact bytes: --ssidN-hex HEX and --passN-hex HEX (N = 1, 2, 3) give a field as its bytes
in hexadecimal, two digits a byte, upper or lower case (--ssid1-hex 436166E92D4E6574 is
"Caf" 0xE9 "-Net"), in place of --ssidN or --passN; the same byte limits hold and a zero
byte is refused. They take the ssidHex and passwordHex of 'read --json' as they are.

PORT is a name from 'wuxctl ports' (ttyUSB0) or a path (/dev/ttyUSB0, /dev/pts/3).
Options take their value as the next argument or after '=' (--port=/dev/ttyUSB0).

The log lines go to standard output as the window shows them; an error box becomes one
line on standard error, such as "ERROR #0x04: Operation not completed!!". A progress bar
is drawn on standard error when it is a terminal. Ctrl-C closes the port and stops. A job
that has not finished within its deadline (the identification wait plus the give-up time
of every block it may send) fails and closes the port.

Exit status: 0 the job completed, 1 the device refused or the operation failed,
2 a usage error or a port that will not open.
)";
}

ParseResult ParseArguments(const std::vector<std::string>& args) {
  ParseResult result;
  Options& o = result.options;
  auto fail = [&result](std::string error) {
    result.ok = false;
    result.error = std::move(error);
    return result;
  };
  // A stray word may be a password typed in the wrong place: never repeat it then.
  const bool hasPassword = std::any_of(
      args.begin(), args.end(), [](const std::string& a) { return StartsWith(a, "--pass"); });
  bool commandSeen = false;
  bool portSeen = false;
  std::vector<std::string> given;

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      o.command = Command::Help;
      result.ok = true;
      return result;
    }
    if (StartsWith(arg, "--")) {
      const std::size_t eq = arg.find('=');
      const std::string name = arg.substr(0, eq);
      const auto option = std::find_if(std::begin(kOptions), std::end(kOptions),
                                       [&name](const OptionInfo& s) { return s.name == name; });
      if (option == std::end(kOptions)) {
        return fail("unknown option " + EscapeDeviceText(name) + " (argument " +
                    std::to_string(i + 1) + ")");
      }
      if (std::find(given.begin(), given.end(), name) != given.end()) {
        return fail(name + " is given twice");
      }
      given.push_back(name);
      if (!option->takesValue) {
        if (eq != std::string::npos) return fail(name + " takes no value");
        if (name == "--show-passwords") o.showPasswords = true;
        if (name == "--json") o.json = true;
        continue;
      }
      std::string value;
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return fail(name + " needs a value" + (name == "--port" ? ": --port PORT" : ""));
      }
      if (name == "--port") {
        if (value.empty()) return fail("--port needs a port name, such as --port /dev/ttyUSB0");
        o.port = value;
        portSeen = true;
        continue;
      }
      // --ssidN, --passN, --ssidN-hex or --passN-hex, N = 1..3
      const bool hex = EndsWith(name, "-hex");
      const std::string plain = hex ? name.substr(0, name.size() - 4) : name;
      const std::string twin = hex ? plain : name + "-hex";
      if (std::find(given.begin(), given.end(), twin) != given.end()) {
        return fail(plain + " and " + plain + "-hex both give the same field; use one of them");
      }
      std::string bytes;
      if (std::string error = RowValueError(name, value, hex, bytes); !error.empty()) {
        return fail(error);
      }
      const std::size_t row = static_cast<std::size_t>(plain.back() - '1');
      (StartsWith(name, "--ssid") ? o.ssid : o.password)[row] = std::move(bytes);
      continue;
    }
    const std::string shown =
        hasPassword ? "argument " + std::to_string(i + 1) : "'" + EscapeDeviceText(arg) + "'";
    if (commandSeen) return fail("unexpected " + shown + " after the command");
    if (arg == "ports") {
      o.command = Command::Ports;
    } else if (arg == "read") {
      o.command = Command::Read;
    } else if (arg == "write") {
      o.command = Command::Write;
    } else if (arg == "flash") {
      o.command = Command::Flash;
    } else {
      return fail("unknown command " + shown + ": use ports, read, write or flash");
    }
    commandSeen = true;
  }

  if (!commandSeen) return fail("no command given: use ports, read, write or flash");
  const bool rowOptions =
      std::any_of(o.ssid.begin(), o.ssid.end(), [](const auto& v) { return v.has_value(); }) ||
      std::any_of(o.password.begin(), o.password.end(),
                  [](const auto& v) { return v.has_value(); });
  const bool readOptions = o.showPasswords || o.json;
  switch (o.command) {
    case Command::Ports:
      if (portSeen || rowOptions || readOptions) return fail("ports takes no options");
      break;
    case Command::Read:
      if (rowOptions) {
        return fail("--ssidN and --passN belong to write, not read (so do their -hex forms)");
      }
      break;
    case Command::Write:
      if (readOptions) return fail("--show-passwords and --json belong to read, not write");
      break;
    case Command::Flash:
      if (rowOptions || readOptions) return fail("flash takes no options but --port");
      break;
    case Command::Help:
      break;
  }
  if (o.command != Command::Ports && !portSeen) {
    return fail("which port? Give it with --port PORT ('wuxctl ports' lists them)");
  }
  result.ok = true;
  return result;
}

}  // namespace wux::cli
