// wuxctl's command line: the usage text and the argument parser.
#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cli/cli.hpp"
#include "cli/records_command.hpp"
#include "devicedata/device_text.hpp"
#include "devicedata/settings_image.hpp"
#include "service/plan_values.hpp"
#include "records/record.hpp"
#include "records/records.hpp"
#include "records/records_time.hpp"

namespace wux::cli {

namespace {

using service::PositiveCount;
using service::RowValueError;
using service::TakeOptionValue;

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
    {"--port", true},
    {"--ssid1", true},
    {"--pass1", true},
    {"--ssid2", true},
    {"--pass2", true},
    {"--ssid3", true},
    {"--pass3", true},
    {"--ssid1-hex", true},
    {"--pass1-hex", true},
    {"--ssid2-hex", true},
    {"--pass2-hex", true},
    {"--ssid3-hex", true},
    {"--pass3-hex", true},
    {"--show-passwords", false},
    {"--json", false},
    {"--help", false},
    {"--version", false},
    {"--pass1-file", true},
    {"--pass2-file", true},
    {"--pass3-file", true},
    {"--networks-only", false},
    {"--no-verify", false},
    {"--ports", true},
    {"--flash", false},
    {"--backup-dir", true},
    {"--journal", true},
    {"--count", true},
    {"--jobs", true},
    // Service records: where they go, and who works where.
    {"--records", true},
    {"--station", true},
    {"--operator", true},
    {"--flash-if-needed", false},
};

constexpr const char* kCommandList =
    "use ports, read, write, flash, backup, restore, verify, station, history, records, doctor or "
    "help";

std::optional<Command> CommandNamed(std::string_view word) {
  constexpr std::pair<std::string_view, Command> kCommands[] = {
      {"ports", Command::Ports},     {"read", Command::Read},       {"write", Command::Write},
      {"flash", Command::Flash},     {"backup", Command::Backup},   {"restore", Command::Restore},
      {"verify", Command::Verify},   {"station", Command::Station}, {"help", Command::Help},
      {"history", Command::History}, {"records", Command::Records}, {"doctor", Command::Doctor},
  };
  for (const auto& [name, command] : kCommands) {
    if (name == word) return command;
  }
  return std::nullopt;
}

// When all three SSIDs are given, whether they keep the networks filled from the first row
// down is known before the device is asked: a gap is refused here, naming the option.
std::string RowOrderError(const Options& o, const std::array<std::string, 3>& ssidOption) {
  if (!o.ssid[0] || !o.ssid[1] || !o.ssid[2]) return {};
  const auto empty = [&o](std::size_t n) { return o.ssid[n]->empty(); };
  const char* rule =
      ": the networks must be filled from the first row down (ERROR #0x05 on the device). "
      "Nothing was sent to the device";
  if (empty(0)) {
    return ssidOption[0] + " leaves network 1 empty" + rule +
           "; give network 1 an SSID, or move a network up into it";
  }
  if (empty(1) && !empty(2)) {
    return ssidOption[1] + " leaves network 2 empty before " + ssidOption[2] + rule +
           "; give network 3's SSID to network 2 instead";
  }
  return {};
}

// Options that may be given more than once.
bool Repeatable(std::string_view name) {
  return name == "--ports";
}

}  // namespace

bool Options::HasRows() const {
  const auto given = [](const auto& v) { return v.has_value(); };
  return std::any_of(ssid.begin(), ssid.end(), given) ||
         std::any_of(password.begin(), password.end(), given) ||
         std::any_of(passwordFile.begin(), passwordFile.end(), given);
}

std::string UsageText() {
  return R"(Usage:
  wuxctl ports [--json]
  wuxctl [--port PORT] read [--show-passwords] [--json]
  wuxctl [--port PORT] write [row options] [--no-verify]
  wuxctl [--port PORT] flash
  wuxctl [--port PORT] backup FILE
  wuxctl [--port PORT] restore FILE [--networks-only] [--no-verify]
  wuxctl [--port PORT] verify FILE
  wuxctl station [--ports GLOB]... [--flash | --flash-if-needed] [row options of write]
                 [--backup-dir DIR] [--journal FILE] [--count N] [--jobs N]
  wuxctl history IMEI [--csv | --json]
  wuxctl records [filters] [--csv | --json]
  wuxctl records import FILE | records sync
  wuxctl doctor [--port PORT] [--json]
  wuxctl help COMMAND
  wuxctl --version

Services a Wux tracker attached as a serial port, or a wuxsim simulator.

Commands:
  ports    list the serial ports
  read     show the device and its Wi-Fi networks
  write    write the first three Wi-Fi networks, then verify them
  flash    upload the firmware for the device's major version
  backup   save the whole settings sector to a file
  restore  put a backup back on the device, then verify it
  verify   compare the device's settings with a backup
  station  service every device that is plugged in, hands off
  history  every job on one device, from the service records
  records  the jobs that match filters; import a journal, sync the spool
  doctor   check this machine: what stands between you and the device's port

Options:
  --port PORT    the device's port (ttyUSB0, /dev/ttyUSB0, /dev/pts/3, a name in
                 /dev/serial/by-id/); without it WUX_PORT names it, else the one port
                 found is used
  -v, --verbose  also every step, and every package sent and received (in hex)
  -q, --quiet    only errors and the result
  -h, --help     this overview; 'wuxctl help COMMAND' or 'wuxctl COMMAND --help'
                 shows a command's options and an example
  --version      the version
  --records URL  where the service records are: sqlite:PATH, postgresql://USER@HOST/DB
                 or none (default WUX_RECORDS, else ~/.local/share/wux/records.sqlite)

Exit status: 0 done, 1 the device refused or the job failed, 2 a usage error or a port
that will not open, 130 Ctrl-C. A port that will not open: 'wuxctl doctor' says why.
The manual page (man wuxctl) says everything.
)";
}

namespace {

constexpr const char* kRowOptions = R"(Row options, for the rows N = 1, 2, 3:
  --ssidN S          the SSID of network N (at most 31 bytes; "" clears the row)
  --passN P          its password (at most 63 bytes); visible in the process list
  --ssidN-hex HEX    the SSID as its bytes in hexadecimal, two digits a byte
                     (--ssid1-hex 436166E92D4E6574 is "Caf" 0xE9 "-Net"); a zero byte is
                     refused. Takes the ssidHex of 'read --json' as it is
  --passN-hex HEX    the password as its bytes in hexadecimal
  --passN-file FILE  the password from the first line of FILE (without its line end),
                     not visible in the process list; FILE - reads standard input, for
                     one row at most (at a terminal it asks, and the typing is not
                     shown; wuxctl waits at most 2 minutes for the line)
A row keeps what the device holds unless an option gives it. The networks must be
filled from the first row down: given all three SSIDs with a gap, wuxctl refuses them
before the port opens.
)";

constexpr const char* kFreedNetworks =
    R"(The device has ten network slots; only the first three are edited. A write marks
slots 4 to 10 free (their bytes stay, the device no longer uses them); before the
upload wuxctl names each in-use network the write will free.
)";

constexpr const char* kCommonOptions = R"(Common options:
  --port PORT    the device's port; without it WUX_PORT names it, else the one port found
  -v, --verbose  also every step, and every package sent and received (in hex)
  -q, --quiet    only errors and the result
  --records URL  where the job's service record goes (sqlite:PATH, postgresql://USER@HOST/DB,
                 none); without it WUX_RECORDS, else ~/.local/share/wux/records.sqlite
  --station NAME, --operator NAME
                 who works where, in the record (default: the host and login names)
)";

}  // namespace

std::string CommandHelpText(Command command) {
  std::string text;
  switch (command) {
    case Command::Ports:
      return R"(Usage: wuxctl ports [--json]

Lists the serial ports, one name per line, including the links to pseudo-terminals
(wuxsim's, socat's) in /dev and in $XDG_RUNTIME_DIR/wux/. Below a USB port's name,
indented by four spaces, what identifies it: the USB device (vendor:product, its
manufacturer and product strings, serial number, interface, driver), then its udev
names in /dev/serial/by-id/ and /dev/serial/by-path/, which --port and
station --ports take as well. Without udev a port is its name alone.

Options:
  --json  one JSON array with an object per port: name, path, description,
          manufacturer, serialNumber, vendorId and productId (hex) where the system
          knows them, pseudoTerminalLink, device (the device file), and where known
          usbId ("1209:0001"), usbManufacturer, usbProduct, usbSerialNumber,
          usbInterface, driver, byId and byPath (arrays of the /dev/serial links)

Example:
  wuxctl ports
  wuxctl --port /dev/serial/by-id/usb-Example_Maker_Wux_Tracker_0123456789-if00 read
)";
    case Command::Doctor:
      return R"(Usage: wuxctl doctor [--port PORT] [--json]

Checks this machine for the user who runs it, and says for each finding what to do:
  - each port (/dev/ttyACM*, /dev/ttyUSB*, the links to pseudo-terminals; or the one
    --port names): may you read and write it (its owner, group and mode, your groups,
    the seat's access list from uaccess), does another process hold it (its pid and
    program), and does its driver keep 3686400 bit/s (the port is opened for a moment
    when nobody holds it; nothing is sent)
  - the package's udev rule (/usr/lib/udev/rules.d/60-wux-tool.rules) installed
  - ModemManager running, and whether it would probe the ports
  - brltty installed (it takes some USB-serial adapters)
  - stale lock files in /var/lock and /run/lock

Options:
  --port PORT  check this port only (the machine-wide checks run as well)
  --json       one JSON object: ok, user, and findings, each with check, where,
               severity (ok, warning, error), what and whatToDo

Exit status: 0 nothing stands in the way (warnings may be said), 1 something does.

Example:
  wuxctl doctor
)";
    case Command::Read:
      text = R"(Usage: wuxctl [--port PORT] read [--show-passwords] [--json]

Opens the port, waits for the device to identify itself and reads its settings, then
prints its three Wi-Fi networks, and every other network slot (4 to 10) in use, by its
SSID only: a write frees those. Passwords are masked, one * per byte. Device text is
shown with control characters and bytes that are not UTF-8 escaped (\x0D, \xE9, \u202E;
a backslash as \\).

Options:
  --show-passwords  print the three networks' passwords in the clear
  --json            one JSON object on standard output instead (the log lines then go
                    to standard error); each text in it comes with its exact bytes in
                    hex, and otherNetworks lists the slots 4 to 10 in use
)";
      text += kCommonOptions;
      text += R"(
Example:
  wuxctl --port /dev/ttyUSB0 read
)";
      return text;
    case Command::Write:
      text = R"(Usage: wuxctl [--port PORT] write [row options] [--no-verify]
  wuxctl [--port PORT] write [--ssid1 S] [--pass1 P] [--ssid2 S] [--pass2 P] [--ssid3 S] [--pass3 P]
  wuxctl [--port PORT] write [--ssid1-hex HEX] [--pass1-hex HEX] ... [--pass3-hex HEX]
  wuxctl [--port PORT] write [--ssid1 S] [--pass1-file FILE] ...

Reads the settings as read does, then writes the three networks back. Then reads the
settings back and compares them with what was sent; the log then says
"Verified: the device holds the settings sent". A difference is exit 1 with the
differing byte ranges on standard error (never the bytes).

)";
      text += kRowOptions;
      text += "\n";
      text += kFreedNetworks;
      text += R"(
Options:
  --no-verify    skip the read-back and the comparison
)";
      text += kCommonOptions;
      text += R"(
Example:
  wuxctl --port /dev/ttyUSB0 write --ssid1 Depot --pass1-file - < depot-password.txt
)";
      return text;
    case Command::Flash:
      text = R"(Usage: wuxctl [--port PORT] flash

Reads the settings as read does, then uploads the firmware image for the device's
major version (it names the image and its size first). The port closes when the
device has taken it. Naming the command is the confirmation: it asks nothing.

)";
      text += kCommonOptions;
      text += R"(
Example:
  wuxctl --port /dev/ttyUSB0 flash
)";
      return text;
    case Command::Backup:
      text = R"(Usage: wuxctl [--port PORT] backup FILE

Reads the whole 4096-byte settings sector and writes it to FILE as JSON with the
device's identity and a sha256. FILE holds the passwords in the clear: it is created
with mode 0600, written to a temporary file in the same folder and renamed over FILE
only when complete. When FILE is a folder, the backup is written in it as
<IMEI>-<UTC time>.json (356938035643809-20261216T052629Z.json). A folder that does not
exist or cannot be written is refused before the port opens.

)";
      text += kCommonOptions;
      text += R"(
Example:
  wuxctl --port /dev/ttyUSB0 backup ~/backups/
)";
      return text;
    case Command::Restore:
      text = R"(Usage: wuxctl [--port PORT] restore FILE [--networks-only] [--no-verify]

Checks FILE first (a bad file: exit 2, nothing is sent). On the device the backup came
from (same identity words and IMEI) it uploads the whole sector of FILE. Another device
is refused (exit 1) unless --networks-only is given. Then verifies as write does.

Options:
  --networks-only  on another device, write only the first three networks of the
                   backup, as write writes them (it names the in-use networks in slots
                   4 to 10 that this frees)
  --no-verify      skip the read-back and the comparison
)";
      text += kCommonOptions;
      text += R"(
Example:
  wuxctl --port /dev/ttyUSB0 restore 356938035643809-20261216T052629Z.json
)";
      return text;
    case Command::Verify:
      text = R"(Usage: wuxctl [--port PORT] verify FILE

Reads the sector and compares it with FILE: exit 0 when equal, 1 with the
differing byte ranges, named by field in the network table.

)";
      text += kCommonOptions;
      text += R"(
Example:
  wuxctl --port /dev/ttyUSB0 verify 356938035643809-20261216T052629Z.json
)";
      return text;
    case Command::Station:
      text = R"(Usage:
  wuxctl station [--ports GLOB]... [--flash | --flash-if-needed] [row options of write]
                 [--backup-dir DIR] [--journal FILE] [--count N] [--jobs N]

Services a fleet, hands off: watches the port list (every 250 ms, and at once on
udev's word that a port came or went) and starts a job on every port that appears
(ports present at the start count as appearing), all at once on their own engines. A port where no device identifies within 5 s is reported once as "no device"
and left alone until it disappears and comes back.
A job opens the port, waits for the identification (a refused device fails the job
with the reason) and reads the settings. With --backup-dir it saves them there as
backup does, in <IMEI>-<UTC time>.json. With --flash it uploads the firmware for the
device's version, then finds the device again within 30 s, on its port or on a port
that appears meanwhile, with the same identity words and IMEI. Then it writes the rows
given (as write does, keeping rows not given, and naming the in-use networks in slots
4 to 10 that the write frees), reads the settings back to verify them, and closes the
port. Without row options nothing is written.
A device already serviced in this run (same IMEI) is skipped when it comes back. A
device whose job failed is tried again when its port disappears and comes back (unplug
it and plug it in), never on its own.

Options:
  --ports GLOB       the ports to watch (repeatable); by default /dev/ttyACM*,
                     /dev/ttyUSB* and the /dev links to pseudo-terminals. Links are
                     followed: '/dev/serial/by-id/usb-Example_Maker_*' watches the
                     devices by their udev names; a device is watched once
  --flash            upload the firmware for the device's version
  --flash-if-needed  upload it only to a device whose service records do not show that
                     it received this same image (sha256) and reports the version it had
                     after that job
  --backup-dir DIR   save each device's settings in DIR first
  --journal FILE     append one JSON object per finished job to FILE, one a line,
                     flushed to disk as the job ends: start and end time (UTC), port,
                     identity words, label, IMEI, version before and after, the steps
                     done, the outcome and the reason of a failure, the backup file's
                     name. Never a password.
  --count N          end after N devices are done with (each counted once)
  --jobs N           at most N jobs at a time (default no limit; the rest wait)
  -q, --quiet        only the line of every finished job, and errors
  row options        as write takes them ('wuxctl help write')
  --records URL, --station NAME, --operator NAME
                     where each job's service record goes, and who works where

Output: on a terminal, one live line per running job redrawn in place; otherwise one
line per finished step. Every finished job prints one line:
  PORT IMEI VERSION ok (12.3 s)
  PORT IMEI VERSION FAILED: reason (4.1 s)
Ctrl-C starts no new job, ends the running ones (the port closed, journaled as
interrupted with what the device may hold) and exits with 130.
Exit status: 0 when every job succeeded, 1 when any failed, 2 on a usage error,
130 on Ctrl-C.

Example:
  wuxctl station --flash --ssid1 Depot --pass1-file depot.txt --backup-dir ~/backups
)";
      return text;
    case Command::History:
      return R"(Usage: wuxctl history IMEI [--csv | --json] [--records URL]

Every job on the device with this IMEI, newest first, from the service records: when
(local time with its offset), where (station, operator, program, port), what was asked,
the outcome, and what changed: for a settings write each changed network's SSID
before -> after and which passwords changed (never a password), for a firmware upload
the version before -> after and the image's size and sha256.

Options:
  --csv          a table with a header line, for a spreadsheet
  --json         one JSON object a line with every field of the record
  --records URL  the store to ask (default WUX_RECORDS, else the default SQLite file)

Example:
  wuxctl history 356938035643809
)";
    case Command::Records:
      return R"(Usage:
  wuxctl records [--since WHEN] [--until WHEN] [--imei IMEI]
                 [--outcome ok|failed|interrupted|refused] [--version-below V]
                 [--station S] [--program P] [--csv | --json] [--records URL]
  wuxctl records import FILE [--records URL]
  wuxctl records sync [--records URL]

The jobs that match every filter given, newest first. WHEN is today, yesterday, a date
(2026-12-16) or a date and time (2026-12-16 06:30), in local time; --until a day means
to its end. --imei, --station and --program match exactly; --version-below V (5.3)
keeps the jobs whose device holds a version below V. On a terminal an aligned table;
otherwise one line a record, its fields separated by tabs; --csv a table for a
spreadsheet, --json one JSON object a line with every field.
records import FILE stores the records of a station's --journal FILE, or the JSON lines
of records printed because they could be stored nowhere; a line already imported adds
nothing. FILE is a regular file, or - for standard input. A line that is no record, has
a time outside 2000-2100, ends before it starts, gives a negative size or runs over
1 MiB is named and skipped; the others are stored (exit 1). Ctrl-C ends it (exit 130).
records sync sends the records waiting in the spool to the store now.

Examples:
  wuxctl records --since yesterday --until yesterday
  wuxctl records --since 2026-12-14 --outcome failed --csv
)";
    case Command::Help:
    case Command::Version:
      break;
  }
  return UsageText();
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
  bool fileSeen = false;
  bool stdinTaken = false;
  std::vector<std::string> given;
  std::array<std::string, 3> ssidOption;  // the option that gave each row's SSID
  auto seen = [&given](const std::string& name) {
    return std::find(given.begin(), given.end(), name) != given.end();
  };

  // --help anywhere asks for help: on the command named beside it, else the overview.
  if (std::any_of(args.begin(), args.end(),
                  [](const std::string& a) { return a == "-h" || a == "--help"; })) {
    o.command = Command::Help;
    for (const std::string& arg : args) {
      if (const std::optional<Command> command = CommandNamed(arg)) {
        o.helpFor = *command;
        break;
      }
    }
    result.ok = true;
    return result;
  }
  bool helpWord = false;  // the command is "help": the next word names its topic

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--version") {
      o.command = Command::Version;
      result.ok = true;
      return result;
    }
    if (arg == "-v" || arg == "--verbose" || arg == "-q" || arg == "--quiet") {
      const bool quiet = arg == "-q" || arg == "--quiet";
      const Verbosity wanted = quiet ? Verbosity::Quiet : Verbosity::Verbose;
      if (o.verbosity != Verbosity::Normal && o.verbosity != wanted) {
        return fail("-q (--quiet) and -v (--verbose) exclude each other; give one of them");
      }
      o.verbosity = wanted;
      continue;
    }
    if (arg.size() > 1 && arg[0] == '-' && arg[1] != '-') {
      const std::string where = "argument " + std::to_string(i + 1);
      return fail((hasPassword ? "unknown option at " + where
                               : "unknown option " + EscapeDeviceText(arg) + " (" + where + ")") +
                  ": the short options are -h, -v and -q");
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
      if (!Repeatable(name) && seen(name)) return fail(name + " is given twice");
      given.push_back(name);
      if (!option->takesValue) {
        if (eq != std::string::npos) return fail(name + " takes no value");
        if (name == "--show-passwords") o.showPasswords = true;
        if (name == "--json") o.json = true;
        if (name == "--networks-only") o.networksOnly = true;
        if (name == "--no-verify") o.verify = false;
        if (name == "--flash") o.flash = true;
        if (name == "--flash-if-needed") o.flash = o.flashIfNeeded = true;
        continue;
      }
      std::string value;
      if (std::string error = TakeOptionValue(args, i, value); !error.empty()) {
        return fail(error + (name == "--port" ? ": --port PORT" : ""));
      }
      if (name == "--ports") {
        if (value.empty()) return fail("--ports needs a glob, such as --ports '/dev/ttyACM*'");
        o.portGlobs.push_back(value);
        continue;
      }
      if (name == "--backup-dir" || name == "--journal") {
        if (value.empty()) {
          return fail(name + " needs a path, such as " + name +
                      (name == "--journal" ? " station.jsonl" : " backups"));
        }
        (name == "--journal" ? o.journal : o.backupDir) = value;
        continue;
      }
      if (name == "--count" || name == "--jobs") {
        const std::optional<int> n = PositiveCount(value);
        if (!n) {
          return fail(name + " takes a whole number from 1 to 999999, not '" +
                      EscapeDeviceText(value) + "'");
        }
        (name == "--count" ? o.count : o.jobs) = *n;
        continue;
      }
      if (name == "--records" || name == "--station" || name == "--operator") {
        if (value.empty()) {
          return fail(name + " needs a value, such as " + name +
                      (name == "--records"   ? " sqlite:records.sqlite (or none)"
                       : name == "--station" ? " bench-2"
                                             : " ann"));
        }
        if (name == "--records") {
          const service::LocationParse url = service::ParseRecordsUrl(value);
          if (!url.ok) return fail("--records: " + url.error);
        }
        (name == "--records"   ? o.records
         : name == "--station" ? o.station
                               : o.operatorName) = value;
        continue;
      }
      if (name == "--port") {
        if (value.empty()) return fail("--port needs a port name, such as --port /dev/ttyUSB0");
        o.port = value;
        continue;
      }
      // --ssidN, --passN, --ssidN-hex, --passN-hex or --passN-file, N = 1..3: one field each.
      const bool hex = EndsWith(name, "-hex");
      const bool file = EndsWith(name, "-file");
      const std::string plain = name.substr(0, name.size() - (hex ? 4 : file ? 5 : 0));
      for (const std::string& twin : {plain, plain + "-hex", plain + "-file"}) {
        if (twin != name && seen(twin)) {
          const bool twinFirst = twin.size() < name.size();
          return fail((twinFirst ? twin : name) + " and " + (twinFirst ? name : twin) +
                      " both give the same field; use one of them");
        }
      }
      const std::size_t row = static_cast<std::size_t>(plain.back() - '1');
      if (file) {
        if (value.empty()) return fail(name + " needs a file name (- for standard input)");
        if (value == "-") {
          if (stdinTaken) return fail("only one --passN-file may read standard input (-)");
          stdinTaken = true;
        }
        o.passwordFile[row] = value;
        continue;
      }
      std::string bytes;
      if (std::string error = RowValueError(name, value, hex, bytes); !error.empty()) {
        return fail(error);
      }
      if (StartsWith(name, "--ssid")) ssidOption[row] = name;
      (StartsWith(name, "--ssid") ? o.ssid : o.password)[row] = std::move(bytes);
      continue;
    }
    const std::string shown =
        hasPassword ? "argument " + std::to_string(i + 1) : "'" + EscapeDeviceText(arg) + "'";
    if (helpWord) {
      const std::optional<Command> topic = CommandNamed(arg);
      if (!topic || *topic == Command::Help) {
        return fail("help knows no command " + shown + ": " + kCommandList);
      }
      if (o.helpFor) return fail("help takes one command: wuxctl help COMMAND");
      o.helpFor = *topic;
      continue;
    }
    if (commandSeen) {
      const bool takesFile = o.command == Command::Backup || o.command == Command::Restore ||
                             o.command == Command::Verify;
      if (takesFile && !fileSeen && !arg.empty()) {
        o.file = arg;
        fileSeen = true;
        continue;
      }
      return fail("unexpected " + shown + " after the command");
    }
    const std::optional<Command> command = CommandNamed(arg);
    if (!command) return fail("unknown command " + shown + ": " + kCommandList);
    o.command = *command;
    helpWord = *command == Command::Help;
    commandSeen = true;
  }

  if (!commandSeen) return fail(std::string("no command given: ") + kCommandList);
  if (o.command == Command::Help) {
    if (given.empty() && o.verbosity == Verbosity::Normal) {
      result.ok = true;
      return result;
    }
    return fail("help takes no options: wuxctl help COMMAND");
  }
  const bool rowOptions = o.HasRows();
  const bool readOptions =
      o.showPasswords || (o.json && o.command != Command::Ports && o.command != Command::Doctor);
  const bool restoreOptions = o.networksOnly || !o.verify;
  if (o.command != Command::Station) {
    for (const char* name : {"--ports", "--flash", "--flash-if-needed", "--backup-dir", "--journal",
                             "--count", "--jobs"}) {
      if (seen(name)) return fail(std::string(name) + " belongs to station");
    }
  }
  switch (o.command) {
    case Command::Ports:
      if (!o.port.empty() || rowOptions || o.showPasswords || restoreOptions ||
          o.verbosity != Verbosity::Normal || seen("--records") || seen("--station") ||
          seen("--operator")) {
        return fail("ports takes no options but --json");
      }
      break;
    case Command::Doctor:
      if (rowOptions || o.showPasswords || restoreOptions || o.verbosity != Verbosity::Normal ||
          seen("--records") || seen("--station") || seen("--operator")) {
        return fail("doctor takes no options but --port and --json");
      }
      break;
    case Command::Read:
      if (rowOptions) {
        return fail("--ssidN and --passN belong to write, not read (so do their -hex forms)");
      }
      if (restoreOptions) return fail("--networks-only and --no-verify do not belong to read");
      break;
    case Command::Write:
      if (readOptions) return fail("--show-passwords and --json belong to read, not write");
      if (o.networksOnly) return fail("--networks-only belongs to restore, not write");
      break;
    case Command::Flash:
      if (rowOptions || readOptions || restoreOptions) {
        return fail("flash takes no options but --port");
      }
      break;
    case Command::Backup:
    case Command::Verify:
      if (rowOptions || readOptions || restoreOptions) {
        return fail(std::string(o.command == Command::Backup ? "backup" : "verify") +
                    " takes no options but --port");
      }
      break;
    case Command::Restore:
      if (rowOptions || readOptions) {
        return fail("restore takes no options but --port, --networks-only and --no-verify");
      }
      break;
    case Command::Station:
      if (readOptions) return fail("--show-passwords and --json belong to read, not station");
      if (restoreOptions) {
        return fail(
            "--networks-only and --no-verify do not belong to station (it always verifies)");
      }
      if (seen("--flash") && seen("--flash-if-needed")) {
        return fail("--flash and --flash-if-needed both choose the firmware upload; use one");
      }
      if (seen("--port")) {
        return fail(
            "station watches ports by glob: use --ports GLOB (such as --ports '/dev/ttyACM*'), "
            "not --port");
      }
      if (o.verbosity == Verbosity::Verbose) {
        return fail("-v (--verbose) does not belong to station: it shows every finished step");
      }
      break;
    case Command::History:  // parsed apart: never the command here
    case Command::Records:
    case Command::Help:
    case Command::Version:
      break;
  }
  if (!fileSeen) {
    for (const auto& [command, word] :
         {std::pair{Command::Backup, "backup"}, std::pair{Command::Restore, "restore"},
          std::pair{Command::Verify, "verify"}}) {
      if (o.command == command) {
        return fail(std::string(word) + " needs a FILE: wuxctl [--port PORT] " + word + " FILE");
      }
    }
  }
  if (std::string error = RowOrderError(o, ssidOption); !error.empty()) return fail(error);
  result.ok = true;
  return result;
}

}  // namespace wux::cli

namespace wux::cli {

namespace {

// The options of history and records, and whether each takes a value.
constexpr OptionInfo kRecordsOptions[] = {
    {"--records", true}, {"--since", true},   {"--until", true},         {"--imei", true},
    {"--outcome", true}, {"--station", true}, {"--version-below", true}, {"--program", true},
    {"--csv", false},    {"--json", false},
};

const OptionInfo* FindOption(std::span<const OptionInfo> options, std::string_view name) {
  const auto found = std::find_if(options.begin(), options.end(),
                                  [name](const OptionInfo& o) { return o.name == name; });
  return found == options.end() ? nullptr : &*found;
}

bool AllDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

RecordsParse ParseRecordsArguments(const std::vector<std::string>& args, std::int64_t nowMs) {
  RecordsParse result;
  // Help on them is given with the other commands' help.
  if (std::any_of(args.begin(), args.end(),
                  [](const std::string& a) { return a == "-h" || a == "--help"; })) {
    return result;
  }
  // The command is the first word that is not an option or an option's value.
  std::size_t commandAt = args.size();
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--version") return result;
    if (!StartsWith(arg, "--")) {
      commandAt = i;
      break;
    }
    const std::string name = arg.substr(0, arg.find('='));
    const OptionInfo* option = FindOption(kRecordsOptions, name);
    if (!option) option = FindOption(kOptions, name);
    if (option && option->takesValue && arg.find('=') == std::string::npos) ++i;
  }
  if (commandAt == args.size() || (args[commandAt] != "history" && args[commandAt] != "records")) {
    return result;
  }
  result.isRecords = true;
  RecordsOptions& o = result.options;
  const bool history = args[commandAt] == "history";
  o.action = history ? RecordsAction::History : RecordsAction::List;
  auto fail = [&result](std::string error) {
    result.ok = false;
    result.error = std::move(error);
    return result;
  };
  std::vector<std::string> given;
  std::vector<std::string> words;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (i == commandAt) continue;
    if (!StartsWith(arg, "--")) {
      words.push_back(arg);
      continue;
    }
    const std::size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    const OptionInfo* option = FindOption(kRecordsOptions, name);
    if (!option) {
      return fail((FindOption(kOptions, name) ? name + " does not belong to " + args[commandAt]
                                              : "unknown option " + EscapeDeviceText(name)) +
                  " (argument " + std::to_string(i + 1) + ")");
    }
    if (std::find(given.begin(), given.end(), name) != given.end()) {
      return fail(name + " is given twice");
    }
    given.push_back(name);
    if (!option->takesValue) {
      if (eq != std::string::npos) return fail(name + " takes no value");
      if (o.format != RecordsFormat::Text) return fail("give one of --csv and --json");
      o.format = name == "--csv" ? RecordsFormat::Csv : RecordsFormat::Json;
      continue;
    }
    std::string value;
    if (std::string error = TakeOptionValue(args, i, value); !error.empty()) {
      return fail(error);
    }
    if (value.empty()) return fail(name + " needs a value");
    service::RecordQuery& q = o.query;
    if (name == "--records") {
      o.url = value;
    } else if (name == "--since" || name == "--until") {
      std::string error;
      const std::optional<std::int64_t> ms =
          service::ParseWhen(value, name == "--until", nowMs, &error);
      if (!ms) return fail(name + ": " + error);
      (name == "--since" ? q.sinceMs : q.untilMs) = *ms;
    } else if (name == "--imei") {
      if (!AllDigits(value))
        return fail("--imei takes the IMEI's digits, not '" + EscapeDeviceText(value) + "'");
      q.imei = value;
    } else if (name == "--outcome") {
      q.outcome = service::OutcomeFromText(value);
      if (!q.outcome) {
        return fail("--outcome takes ok, failed, interrupted or refused, not '" +
                    EscapeDeviceText(value) + "'");
      }
    } else if (name == "--version-below") {
      q.versionBelow = service::VersionNumber(value);
      if (!q.versionBelow) {
        return fail("--version-below takes a version such as 5.3 or 5.2.0.17, not '" +
                    EscapeDeviceText(value) + "'");
      }
    } else if (name == "--station") {
      q.station = value;
    } else if (name == "--program") {
      q.program = value;
    }
  }
  const bool filters = std::any_of(given.begin(), given.end(), [](const std::string& n) {
    return n != "--records" && n != "--csv" && n != "--json";
  });
  if (history) {
    if (filters) return fail("history takes an IMEI and --csv, --json and --records only");
    if (words.size() != 1) return fail("history needs one IMEI: wuxctl history 356938035643809");
    if (!AllDigits(words[0])) {
      return fail("history takes the IMEI's digits, not '" + EscapeDeviceText(words[0]) + "'");
    }
    o.query.imei = words[0];
  } else if (!words.empty() && (words[0] == "import" || words[0] == "sync")) {
    const bool import = words[0] == "import";
    o.action = import ? RecordsAction::Import : RecordsAction::Sync;
    if (filters || o.format != RecordsFormat::Text) {
      return fail(std::string("records ") + words[0] + " takes no options but --records");
    }
    if (import && words.size() != 2)
      return fail("records import needs one FILE: wuxctl records import station.jsonl");
    if (!import && words.size() != 1) return fail("records sync takes no more words");
    if (import) o.file = words[1];
  } else if (!words.empty()) {
    return fail("unexpected '" + EscapeDeviceText(words[0]) +
                "' after records: give filters (--since, --imei...), import FILE or sync");
  }
  if (o.query.sinceMs && o.query.untilMs && *o.query.untilMs <= *o.query.sinceMs) {
    return fail("--until is not after --since: nothing could match");
  }
  result.ok = true;
  return result;
}

}  // namespace wux::cli
