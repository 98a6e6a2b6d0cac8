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
#include "cmdline/option_table.hpp"
#include "cmdline/option_value.hpp"
#include "devicedata/device_text.hpp"
#include "devicedata/settings_image.hpp"
#include "records/record.hpp"
#include "records/records.hpp"
#include "records/records_time.hpp"
#include "service/plan_values.hpp"

namespace wux::cli {

namespace {

using cmdline::Bit;
using cmdline::FindOption;
using cmdline::TakeOptionValue;
using cmdline::Taker;
using cmdline::Takers;
using service::PositiveCount;
using service::RowValueError;

// substr(0, n) clamps to the length of s, so a word shorter than the prefix simply compares
// unequal and needs no length check: "-p" against "--pass" gives "-p" and false.
bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The size test must come first. For a word shorter than the suffix the unsigned subtraction would
// wrap around, and substr throws when its start lies past the end.
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The takers that ParseArguments reads for: before the command, and every command but history
// and records (parsed apart).
constexpr Takers kMainTakers = Bit(Taker::Global) | Bit(Taker::Ports) | Bit(Taker::Read) |
                               Bit(Taker::Write) | Bit(Taker::Flash) | Bit(Taker::Backup) |
                               Bit(Taker::Restore) | Bit(Taker::Verify) | Bit(Taker::Station) |
                               Bit(Taker::Doctor) | Bit(Taker::Help);
// history and records.
constexpr Takers kRecordsTakers = Bit(Taker::History) | Bit(Taker::Records) | Bit(Taker::Order);

constexpr std::pair<Taker, Command> kCommands[] = {
    {Taker::Ports, Command::Ports},     {Taker::Read, Command::Read},
    {Taker::Write, Command::Write},     {Taker::Flash, Command::Flash},
    {Taker::Backup, Command::Backup},   {Taker::Restore, Command::Restore},
    {Taker::Verify, Command::Verify},   {Taker::Station, Command::Station},
    {Taker::Help, Command::Help},       {Taker::History, Command::History},
    {Taker::Records, Command::Records}, {Taker::Report, Command::Report},
    {Taker::Doctor, Command::Doctor},
    {Taker::Records, Command::Records}, {Taker::Doctor, Command::Doctor},
    {Taker::Order, Command::Order},
};

Taker TakerOf(Command command) {
  for (const auto& [taker, c] : kCommands) {
    if (c == command) return taker;
  }
  return Taker::Global;
}

// "use ports, read, ... doctor or help".
std::string CommandList() {
  std::string text = "use ";
  const auto commands = cmdline::WuxctlCommands();
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (i > 0) text += i + 1 == commands.size() ? " or " : ", ";
    text += cmdline::TakerWord(commands[i]);
  }
  return text;
}

std::optional<Command> CommandNamed(std::string_view word) {
  const std::optional<Taker> taker = cmdline::CommandNamed(word);
  if (!taker) return std::nullopt;
  for (const auto& [t, command] : kCommands) {
    if (t == *taker) return command;
  }
  return std::nullopt;
}

// When all three SSIDs are given, whether they keep the networks filled from the first row
// down is known before the device is asked: a gap is refused here, naming the option.
std::string RowOrderError(const Options& o, const std::array<std::string, 3>& ssidOption) {
  // An SSID that was not given keeps what the device holds, which is unknown here, so fewer than
  // three leave nothing to judge. Given but empty is a different state from not given: it clears
  // the row.
  if (!o.ssid[0] || !o.ssid[1] || !o.ssid[2]) return {};
  const auto empty = [&o](std::size_t n) { return o.ssid[n]->empty(); };
  const char* rule =
      ": the networks must be filled from the first row down (ERROR #0x05 on the device). "
      "Nothing was sent to the device";
  // Network 1 is tested alone, so three empty SSIDs are refused here too.
  if (empty(0)) {
    return ssidOption[0] + " leaves network 1 empty" + rule +
           "; give network 1 an SSID, or move a network up into it";
  }
  // Network 2 may be empty as long as network 3 is empty as well: "Depot", "", "" passes both
  // tests, while "Depot", "", "Shop" is refused here.
  if (empty(1) && !empty(2)) {
    return ssidOption[1] + " leaves network 2 empty before " + ssidOption[2] + rule +
           "; give network 3's SSID to network 2 instead";
  }
  return {};
}

}  // namespace

// Asks whether an option was given, not whether its value is non-empty: clearing a row with an
// empty SSID counts as a row option, and so does a password file that has not been read yet.
// ParseArguments uses the answer to refuse row options on commands that write no rows.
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
  wuxctl report FILE.pdf [--order FILE] [--since WHEN] [--until WHEN]
  wuxctl order status FILE [--csv | --json]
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
  report   a delivery report of an order or a time span, as a PDF
  order    an order's progress: each device of a list done, failed or not seen
  doctor   check this machine: what stands between you and the device's port

Options:
)" + cmdline::HelpOptionsText(cmdline::HelpSection::Overview) +
         R"(
Exit status: 0 done, 1 the device refused or the job failed, 2 a usage error or a port
that will not open ('wuxctl doctor' says why), 130 Ctrl-C; all of it in man wuxctl.
)";
}

namespace {

std::string RowOptions() {
  std::string text = "Row options, for the rows N = 1, 2, 3:\n";
  text += cmdline::HelpOptionsText(cmdline::HelpSection::Rows);
  text += R"(A row keeps what the device holds unless an option gives it. The networks must be
filled from the first row down: given all three SSIDs with a gap, wuxctl refuses them
before the port opens.
)";
  return text;
}

constexpr const char* kFreedNetworks =
    R"(The device has ten network slots; only the first three are edited. A write marks
slots 4 to 10 free (their bytes stay, the device no longer uses them); before the
upload wuxctl names each in-use network the write will free.
)";

std::string CommonOptions() {
  std::string text = "Common options:\n";
  text += cmdline::HelpOptionsText(cmdline::HelpSection::Common);
  return text;
}

}  // namespace

// Pages without shared parts are returned as one literal; the others are put together in text from
// their own opening, the shared blocks and an example. The switch has no default label, so a
// compiler that warns about unhandled enumerators can point out a new Command that has no page
// yet.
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
)" + cmdline::HelpOptionsText(cmdline::HelpSection::Ports) +
             R"(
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
)" + cmdline::HelpOptionsText(cmdline::HelpSection::Doctor) +
             R"(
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
)";
      text += cmdline::HelpOptionsText(cmdline::HelpSection::Read);
      text += CommonOptions();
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
      text += RowOptions();
      text += "\n";
      text += kFreedNetworks;
      text += R"(
Options:
)";
      text += cmdline::HelpOptionsText(cmdline::HelpSection::Write);
      text += CommonOptions();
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
      text += CommonOptions();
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
      text += CommonOptions();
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
)";
      text += cmdline::HelpOptionsText(cmdline::HelpSection::Restore);
      text += CommonOptions();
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
      text += CommonOptions();
      text += R"(
Example:
  wuxctl --port /dev/ttyUSB0 verify 356938035643809-20261216T052629Z.json
)";
      return text;
    case Command::Station:
      text = R"(Usage:
  wuxctl station [--ports GLOB]... [--flash | --flash-if-needed] [row options of write]
                 [--backup-dir DIR] [--journal FILE] [--count N] [--jobs N]
                 [--profile FILE [--locked]]
                 [--values FILE [--values-passwords FILE] [--unlisted refuse|plan]
                  [--until-done]]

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
With --profile it runs the plan of a station profile, as wuxstation saves it; plan
options given beside it take the profile's place. With --locked the profile's plan runs
as it is: only a password the profile did not keep is given, and must be.
With --values each device gets its own rows from the list, by its IMEI, once it has
identified; a device the list does not name is refused (FAILED: ... is not in the
values list), or with --unlisted plan gets the row options' rows. Its record names
the list (sha256) and the line. 'wuxctl order status FILE' shows the order's progress.

Options:
)";
      text += cmdline::HelpOptionsText(cmdline::HelpSection::Station);
      text += R"(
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
  wuxctl station --profile bench.json --locked --pass1-file depot.txt
  wuxctl station --values order.csv --values-passwords order-passwords.csv --until-done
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
)" + cmdline::HelpOptionsText(cmdline::HelpSection::History) +
             R"(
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
    case Command::Report:
      return R"(Usage: wuxctl report FILE.pdf [--order FILE] [--since WHEN] [--until WHEN]
                     [--station S] [--shop NAME] [--records URL]

A delivery report for the customer, from the service records, written to FILE.pdf: the
shop, stations and operators, a chart of the devices done per hour and of the results
by reason, one line a device (its last job: version before -> after, the networks set
by their SSIDs, never a password, the result and when), every job that failed with its
reason, and the devices of an order that were never serviced. Without --order or a
span it covers every job in the store.

Options:
)" + cmdline::HelpOptionsText(cmdline::HelpSection::Report) +
             R"(
Examples:
  wuxctl report today.pdf --since today --shop "Fleet Service North"
  wuxctl report order-1187.pdf --order order-1187.csv
)";
    case Command::Order:
      return R"(Usage: wuxctl order status FILE [--csv | --json] [--records URL]

An order's progress, from the service records: for every device of FILE, a values list
(as station --values takes it) or a list of IMEIs (one a line; # starts a comment),
whether it is done, failed (with the reason of its last job) or not seen yet. A
device's state is that of its latest record that counts: for a values list, of a job
whose run had this same list (its sha256); for a list of IMEIs, of any job. The list is
checked whole first, every problem told by line (exit 2). --csv gives a table for a
spreadsheet, --json one JSON object a line (imei, line, label, state, outcome, reason,
end, station, recordId). Exit 0 when every device is done, 1 when some are not.

Examples:
  wuxctl order status order.csv
  wuxctl order status order.csv --csv > progress.csv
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
    // -v and -q (--verbose, --quiet) may be given again, never together.
    if (const cmdline::Option* level = FindOption(arg, kMainTakers);
        level && (level->name == "--verbose" || level->name == "--quiet")) {
      const std::string name(level->name);
      const std::string other = name == "--quiet" ? "--verbose" : "--quiet";
      if (seen(other)) return fail(*cmdline::ConflictBetween(name, other, kMainTakers));
      if (!seen(name)) given.push_back(name);
      o.verbosity = name == "--quiet" ? Verbosity::Quiet : Verbosity::Verbose;
      continue;
    }
    if (arg.size() > 1 && arg[0] == '-' && arg[1] != '-') {
      const std::string where = "argument " + std::to_string(i + 1);
      return fail((hasPassword ? "unknown option at " + where
                               : "unknown option " + EscapeDeviceText(arg) + " (" + where + ")") +
                  ": the short options are " + cmdline::ShortFormsText(kMainTakers));
    }
    if (StartsWith(arg, "--")) {
      const std::size_t eq = arg.find('=');
      const std::string name = arg.substr(0, eq);
      const cmdline::Option* option = FindOption(name, kMainTakers);
      // --verbose and --quiet are read above, as whole words: with a value they are unknown.
      if (option != nullptr && !option->alias.empty() && option->name != "--help") {
        option = nullptr;
      }
      if (option == nullptr) {
        return fail("unknown option " + EscapeDeviceText(name) + " (argument " +
                    std::to_string(i + 1) + ")");
      }
      if (!option->repeatable && seen(name)) return fail(name + " is given twice");
      given.push_back(name);
      if (option->value == cmdline::ValueKind::None) {
        if (eq != std::string::npos) return fail(name + " takes no value");
        if (name == "--show-passwords") o.showPasswords = true;
        if (name == "--json") o.json = true;
        if (name == "--networks-only") o.networksOnly = true;
        if (name == "--no-verify") o.verify = false;
        if (name == "--flash") o.flash = true;
        if (name == "--flash-if-needed") o.flash = o.flashIfNeeded = true;
        if (name == "--locked") o.locked = true;
        if (name == "--until-done") o.untilDone = true;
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
      if (name == "--profile") {
        if (value.empty()) return fail("--profile needs a path, such as --profile bench.json");
        o.profile = value;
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
      if (name == "--values" || name == "--values-passwords") {
        if (value.empty()) {
          return fail(name + " needs a file, such as " + name +
                      (name == "--values" ? " order.csv" : " order-passwords.csv"));
        }
        (name == "--values" ? o.values : o.valuesPasswords) = value;
        continue;
      }
      if (name == "--unlisted") {
        if (value != "refuse" && value != "plan") {
          return fail("--unlisted takes refuse or plan, not '" + EscapeDeviceText(value) + "'");
        }
        o.unlistedGetsPlanRows = value == "plan";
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
        return fail("help knows no command " + shown + ": " + CommandList());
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
    if (!command) return fail("unknown command " + shown + ": " + CommandList());
    o.command = *command;
    helpWord = *command == Command::Help;
    commandSeen = true;
  }

  if (!commandSeen) return fail("no command given: " + CommandList());
  // What the command does not take, and what excludes each other.
  if (std::optional<std::string> refusal = cmdline::Refusal(TakerOf(o.command), given)) {
    return fail(std::move(*refusal));
  }
  if (o.command == Command::Help) {
    result.ok = true;
    return result;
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
  if (o.values.empty()) {
    for (const char* name : {"--values-passwords", "--unlisted", "--until-done"}) {
      if (seen(name)) return fail(std::string(name) + " belongs with --values FILE");
    }
  } else if (o.HasRows() && !o.unlistedGetsPlanRows) {
    return fail(
        "with --values each device gets the list's rows: the row options are for a "
        "device the list does not name, with --unlisted plan");
  } else if (!o.HasRows() && o.unlistedGetsPlanRows) {
    return fail(
        "--unlisted plan gives a device the list does not name the rows of the row "
        "options: give them (such as --ssid1 Depot --pass1-file depot.txt)");
  }
  result.ok = true;
  return result;
}

}  // namespace wux::cli

namespace wux::cli {

namespace {

// Refuses an empty text, which all_of alone would accept. Signs, spaces and digits outside ASCII
// are refused as well; the length is not checked.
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
    // -q and -v are options too: 'wuxctl -q records' is records.
    const bool shortForm = !StartsWith(arg, "--") && FindOption(arg, kMainTakers) != nullptr;
    if (!StartsWith(arg, "--") && !shortForm) {
      commandAt = i;
      break;
    }
    const std::string name = arg.substr(0, arg.find('='));
    const cmdline::Option* option = FindOption(name, kRecordsTakers | kMainTakers);
    if (option && option->value != cmdline::ValueKind::None && arg.find('=') == std::string::npos) {
      ++i;
    }
  }
  if (commandAt == args.size() || (args[commandAt] != "history" && args[commandAt] != "records" &&
                                   args[commandAt] != "order")) {
    return result;
  }
  result.isRecords = true;
  RecordsOptions& o = result.options;
  const bool history = args[commandAt] == "history";
  const bool order = args[commandAt] == "order";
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
    const cmdline::Option* option = FindOption(name, kRecordsTakers);
    if (!option) {
      // Another command's option; --verbose and --quiet are told apart from those by their
      // short forms, and stay unknown here.
      const cmdline::Option* other = FindOption(name, kMainTakers);
      return fail((other && other->alias.empty() ? name + " does not belong to " + args[commandAt]
                                                 : "unknown option " + EscapeDeviceText(name)) +
                  " (argument " + std::to_string(i + 1) + ")");
    }
    if (std::find(given.begin(), given.end(), name) != given.end()) {
      return fail(name + " is given twice");
    }
    given.push_back(name);
    if (option->value == cmdline::ValueKind::None) {
      if (eq != std::string::npos) return fail(name + " takes no value");
      if (o.format != RecordsFormat::Text) {
        return fail(*cmdline::ConflictBetween(o.format == RecordsFormat::Csv ? "--csv" : "--json",
                                              name, kRecordsTakers));
      }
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
  if (order) {
    if (std::optional<std::string> refusal = cmdline::Refusal(Taker::Order, given)) {
      return fail(std::move(*refusal));
    }
    if (words.empty() || words[0] != "status") {
      return fail("order takes status FILE: wuxctl order status order.csv");
    }
    if (words.size() != 2 || words[1].empty()) {
      return fail(
          "order status needs one FILE (a values list or a list of IMEIs): wuxctl order "
          "status order.csv");
    }
    o.action = RecordsAction::OrderStatus;
    o.file = words[1];
  } else if (history) {
    if (std::optional<std::string> refusal = cmdline::Refusal(Taker::History, given)) {
      return fail(std::move(*refusal));
    }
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
