// wuxctl's command line: the usage text and the argument parser.
#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "cli/records_command.hpp"
#include "devicedata/device_text.hpp"
#include "devicedata/settings_image.hpp"
#include "service/plan_values.hpp"
#include "service/record.hpp"
#include "service/records.hpp"
#include "service/records_time.hpp"

namespace wux::cli {

namespace {

using service::PositiveCount;
using service::RowValueError;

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
    "use ports, read, write, flash, backup, restore, verify, station, history or records";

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
  wuxctl history IMEI [--csv | --json] [--records URL]
  wuxctl records [--since WHEN] [--until WHEN] [--imei IMEI]
                 [--outcome ok|failed|interrupted|refused] [--version-below V]
                 [--station S] [--program P] [--csv | --json] [--records URL]
  wuxctl records import FILE [--records URL]
  wuxctl records sync [--records URL]
  wuxctl --version

Row options (write): --ssidN S, --passN P, --ssidN-hex HEX, --passN-hex HEX,
--passN-file FILE, for the rows N = 1, 2, 3:
  wuxctl [--port PORT] write [--ssid1 S] [--pass1 P] [--ssid2 S] [--pass2 P] [--ssid3 S] [--pass3 P]
  wuxctl [--port PORT] write [--ssid1-hex HEX] [--pass1-hex HEX] ... [--pass3-hex HEX]
  wuxctl [--port PORT] write [--ssid1 S] [--pass1-file FILE] ...

Services a Wux tracker attached as a serial port, or a wuxsim simulator.

Commands:
  ports    Lists the serial ports, one per line, including links to pseudo-terminals.
           --json prints one JSON array with an object per port: name, path, description,
           manufacturer, serialNumber, vendorId and productId (hex) where the system knows
           them, and pseudoTerminalLink.
  read     Opens the port, waits for the device to identify itself and reads its settings,
           then prints its three Wi-Fi networks. Passwords are masked, one * per byte,
           unless --show-passwords is given. Device text is shown with control characters
           and bytes that are not UTF-8 escaped (\x0D, \xE9, \u202E; a backslash as \\).
           --json prints one JSON object on standard output instead (the log lines then go
           to standard error); each text in it comes with its exact bytes in hex.
  write    Reads the settings as read does, then writes the three networks back. A row
           keeps what the device holds unless an option gives it; an empty value
           (--ssid2 "") clears it. An SSID takes at most 31 bytes, a password at most 63.
           The networks must be filled from the first row down. Then reads the settings
           back and compares them with what was sent (see Verify below).
  flash    Reads the settings as read does, then uploads the firmware image for the
           device's major version. The port closes when the device has taken it.
  backup   Reads the whole 4096-byte settings sector and writes it to FILE as JSON with
           the device's identity and a sha256. FILE holds the passwords in the clear: it
           is created with mode 0600, written to a temporary file in the same folder and
           renamed over FILE only when complete. When FILE is a folder, the backup is
           written in it as <IMEI>-<UTC time>.json (356938035643809-20261216T052629Z.json).
  restore  Checks FILE first (a bad file: exit 2, nothing is sent). On the device the
           backup came from (same identity words and IMEI) it uploads the whole sector of
           FILE. Another device is refused (exit 1) unless --networks-only is given: then
           only the first three networks of the backup are written, as write writes them.
           Then verifies as write does.
  verify   Reads the sector and compares it with FILE: exit 0 when equal, 1 with the
           differing byte ranges, named by field in the network table.
  station
           Services a fleet, hands off: watches the port list and starts a job on every
           port that appears (ports present at the start count as appearing), all at once
           on their own engines, at most --jobs at a time (default no limit; the rest wait
           their turn). By default it watches /dev/ttyACM*, /dev/ttyUSB* and the /dev links
           to pseudo-terminals; --ports GLOB (repeatable) replaces that set. A port where
           no device identifies within 5 s is reported once as "no device" and left alone
           until it disappears and comes back.
           A job opens the port, waits for the identification (a refused device fails the
           job with the reason) and reads the settings. With --backup-dir it saves them
           there as backup does, in <IMEI>-<UTC time>.json. With --flash it uploads the
           firmware for the device's version, then finds the device again within 30 s, on
           its port or on a port that appears meanwhile, with the same identity words and
           IMEI. --flash-if-needed flashes only a device whose service records do not show
           that it received this same image (sha256) and reports the version it had after
           that job; the others go on without the upload. Then it writes the rows given (as write does, keeping rows not given),
           reads the settings back to verify them, and closes the port. Without row
           options nothing is written.
           A device already serviced in this run (same IMEI) is skipped when it comes back.
           A device whose job failed is tried again when its port disappears and comes
           back (unplug it and plug it in), never on its own.
           Output: on a terminal, one live line per running job redrawn in place;
           otherwise one line per finished step. Every finished job prints one line:
             PORT IMEI VERSION ok (12.3 s)
             PORT IMEI VERSION FAILED: reason (4.1 s)
           --journal FILE appends one JSON object per finished job to FILE, one a line,
           flushed to disk as the job ends: start and end time (UTC), port, identity words,
           label, IMEI, version before and after, the steps done, the outcome and the
           reason of a failure, the backup file's name. Never a password.
           --count N ends after N jobs have finished. Ctrl-C starts no new job, ends the
           running ones (the port closed, journaled as interrupted with what the device
           may hold) and exits with 130.

  history  Every job on the device with this IMEI, newest first: when, where (station,
           operator, program, port), what was asked, the outcome, and what changed: for a
           settings write each changed network's SSID before -> after and which passwords
           changed (never a password), for a firmware upload the version before -> after
           and the image's size and sha256.
  records  The jobs that match every filter given, newest first. --since and --until take
           WHEN: today, yesterday, a date (2026-12-16) or a date and time
           (2026-12-16 06:30), in local time; --until a day means to its end. --imei,
           --station and --program match exactly; --outcome one of ok, failed,
           interrupted, refused; --version-below V (5.3) the jobs whose device holds a
           version below V. Times are shown in local time with their offset. On a terminal
           an aligned table; otherwise one line a record, its fields separated by tabs.
           --csv gives a table for a spreadsheet, --json one JSON object a line with every
           field (device text with its hex beside it, as read --json).
           records import FILE stores the records of a station's --journal FILE, or the
           JSON lines of records printed because they could be stored nowhere; a line
           already imported adds nothing. records sync sends the records waiting in the
           spool to the store now and says how many went.

Service records: every job leaves one record (never a password). --records URL, else the
environment variable WUX_RECORDS, chooses where: sqlite:PATH, postgresql://USER@HOST/DBNAME
(also :PORT and ?sslmode=... and the other libpq options; the password comes from ~/.pgpass,
PGPASSFILE or a service file, never from the URL), or none. The default is
sqlite:$XDG_DATA_HOME/wux/records.sqlite (~/.local/share/wux/records.sqlite), made on first
use. A record the store cannot take within a second waits in the spool
$XDG_DATA_HOME/wux/spool.sqlite and is sent on by the next job or by records sync, once; a
record that even the spool cannot take is printed on standard error as one JSON line, which
records import takes back. --station NAME and --operator NAME, on every command that opens a
device, name the station and the operator in its records (default: the host and login names).

Verify: after "Update completed successfully!" write and restore read the sector back
and compare it with the image sent; the log then says
"Verified: the device holds the settings sent". A difference is exit 1 with the differing
byte ranges on standard error (never the bytes). --no-verify skips it.

Exact bytes: --ssidN-hex HEX and --passN-hex HEX (N = 1, 2, 3) give a field as its bytes
in hexadecimal, two digits a byte, upper or lower case (--ssid1-hex 436166E92D4E6574 is
"Caf" 0xE9 "-Net"), in place of --ssidN or --passN; the same byte limits hold and a zero
byte is refused. They take the ssidHex and passwordHex of 'read --json' as they are.

Passwords from a file: --passN-file FILE reads the password from the first line of FILE
(without its line end); FILE - reads standard input, for at most one of them (at a terminal
it asks, and the typing is not shown; wuxctl waits at most 2 minutes for the line). Every
user of the machine can see the arguments of a running program in the process list: a
password given with --passN or --passN-hex is visible there, one in a file is not.

PORT is a name from 'wuxctl ports' (ttyUSB0) or a path (/dev/ttyUSB0, /dev/pts/3).
Without --port, the environment variable WUX_PORT names it; without either, the one USB
serial port (ttyACM*, ttyUSB*) or the one /dev link to a pseudo-terminal is used, and the
first line says so; with none or several, wuxctl lists them and exits with 2.
Options take their value as the next argument or after '=' (--port=/dev/ttyUSB0).

The log lines go to standard output as the window shows them; an error box becomes one
line on standard error, such as "ERROR #0x04: Operation not completed!!". A progress bar
is drawn on standard error when it is a terminal. Ctrl-C closes the port and exits with
130; during an upload it says what the device may now hold. A job that has not finished
within its deadline (the identification wait plus the give-up time of every block it may
send) fails and closes the port.

Exit status: 0 the job completed, 1 the device refused, the operation failed or the
verification found a difference, 2 a usage error, a bad backup file or a port that will
not open or cannot be chosen, 130 interrupted by Ctrl-C. station: 0 when every job
succeeded, 1 when any failed, 2 on a usage error, 130 on Ctrl-C. history and records: 0
answered (also when nothing matched), 1 the store failed, a line could not be imported or
records stayed in the spool, 2 a usage error.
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
  bool fileSeen = false;
  bool stdinTaken = false;
  std::vector<std::string> given;
  auto seen = [&given](const std::string& name) {
    return std::find(given.begin(), given.end(), name) != given.end();
  };

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      o.command = Command::Help;
      result.ok = true;
      return result;
    }
    if (arg == "--version") {
      o.command = Command::Version;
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
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return fail(name + " needs a value" + (name == "--port" ? ": --port PORT" : ""));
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
      (StartsWith(name, "--ssid") ? o.ssid : o.password)[row] = std::move(bytes);
      continue;
    }
    const std::string shown =
        hasPassword ? "argument " + std::to_string(i + 1) : "'" + EscapeDeviceText(arg) + "'";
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
    if (arg == "ports") {
      o.command = Command::Ports;
    } else if (arg == "read") {
      o.command = Command::Read;
    } else if (arg == "write") {
      o.command = Command::Write;
    } else if (arg == "flash") {
      o.command = Command::Flash;
    } else if (arg == "backup") {
      o.command = Command::Backup;
    } else if (arg == "restore") {
      o.command = Command::Restore;
    } else if (arg == "verify") {
      o.command = Command::Verify;
    } else if (arg == "station") {
      o.command = Command::Station;
    } else {
      return fail("unknown command " + shown + ": " + kCommandList);
    }
    commandSeen = true;
  }

  if (!commandSeen) return fail(std::string("no command given: ") + kCommandList);
  const bool rowOptions = o.HasRows();
  const bool readOptions = o.showPasswords || (o.json && o.command != Command::Ports);
  const bool restoreOptions = o.networksOnly || !o.verify;
  if (o.command != Command::Station) {
    for (const char* name : {"--ports", "--flash", "--flash-if-needed", "--backup-dir", "--journal",
                             "--count", "--jobs"}) {
      if (seen(name)) return fail(std::string(name) + " belongs to station");
    }
  }
  switch (o.command) {
    case Command::Ports:
      if (!o.port.empty() || rowOptions || o.showPasswords || restoreOptions || seen("--records") ||
          seen("--station") || seen("--operator")) {
        return fail("ports takes no options but --json");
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
      break;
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
  // The command is the first word that is not an option or an option's value.
  std::size_t commandAt = args.size();
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help" || arg == "--version") return result;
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
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return fail(name + " needs a value");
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
