// The option table of wuxctl and wuxstation, its rules and its help lines.
#include "cmdline/option_table.hpp"

#include <algorithm>
#include <array>

namespace wux::cmdline {

namespace {

using enum Taker;

constexpr Takers Of(std::initializer_list<Taker> takers) {
  Takers bits = 0;
  for (Taker t : takers) bits |= Bit(t);
  return bits;
}

// The commands that open a device.
constexpr Takers kDevice = Of({Read, Write, Flash, Backup, Restore, Verify});
// wuxctl's commands parsed with the single-device commands (history and records apart).
constexpr Takers kMain =
    Of({Global, Ports, Read, Write, Flash, Backup, Restore, Verify, Station, Doctor, Help});
constexpr Takers kRows = Of({Write, Station, Wuxstation});
constexpr Takers kPlan = Of({Station, Wuxstation});
// Records' and history's help lists them with the other commands'.
constexpr Takers kAllHelp = (kMain & ~Bit(Help)) | Of({History, Records, Report, Wuxstation, Order});

constexpr ValueKind kNone = ValueKind::None;
constexpr ValueKind kText = ValueKind::Text;
constexpr ValueKind kFile = ValueKind::File;

// The five options of network row n.
// clang-format off
#define WUX_ROW(n)                                                          \
  Option{"--ssid" #n, "", kText, "S", "", kRows, false},                    \
  Option{"--pass" #n, "", kText, "P", "", kRows, false},                    \
  Option{"--ssid" #n "-hex", "", kText, "HEX", "", kRows, false},           \
  Option{"--pass" #n "-hex", "", kText, "HEX", "", kRows, false},           \
  Option{"--pass" #n "-file", "", kFile, "FILE", "", kRows, false}
// clang-format on

constexpr Option kOptions[] = {
    {"--port", "", ValueKind::Port, "PORT", "", kDevice | Of({Global, Doctor}), false},
    {"--help", "-h", kNone, "", "", kAllHelp, false},
    {"--verbose", "-v", kNone, "", "", kDevice | Bit(Global), false},
    {"--quiet", "-q", kNone, "", "", kDevice | Of({Global, Station}), false},
    {"--version", "", kNone, "", "", Of({Global, Wuxstation}), false},
    {"--records", "", kText, "URL", "",
     kDevice | Of({Global, Station, History, Records, Report, Wuxstation, Order}), false},
    {"--station", "", kText, "NAME", "", kDevice | kPlan, false},
    {"--operator", "", kText, "NAME", "", kDevice | kPlan, false},
    {"--show-passwords", "", kNone, "", "", Bit(Read), false},
    {"--json", "", kNone, "", "", Of({Ports, Read, Doctor, History, Records, Order}), false},
    {"--no-verify", "", kNone, "", "", Of({Write, Restore}), false},
    {"--networks-only", "", kNone, "", "", Bit(Restore), false},
    WUX_ROW(1),
    WUX_ROW(2),
    WUX_ROW(3),
    {"--profile", "", kFile, "FILE", "", Of({Station, Wuxstation}), false},
    {"--locked", "", kNone, "", "", Of({Station, Wuxstation}), false},
    {"--ports", "", kText, "GLOB", "", kPlan, true},
    {"--flash", "", kNone, "", "", kPlan, false},
    {"--flash-if-needed", "", kNone, "", "", kPlan, false},
    {"--backup-dir", "", ValueKind::Folder, "DIR", "", kPlan, false},
    {"--journal", "", kFile, "FILE", "", Bit(Station), false},
    {"--count", "", kText, "N", "", kPlan, false},
    {"--jobs", "", kText, "N", "", kPlan, false},
    {"--values", "", kFile, "FILE", "", kPlan, false},
    {"--values-passwords", "", kFile, "FILE", "", kPlan, false},
    {"--unlisted", "", ValueKind::Choice, "WHAT", "refuse plan", Bit(Station), false},
    {"--until-done", "", kNone, "", "", kPlan, false},
    {"--start", "", kNone, "", "", Bit(Wuxstation), false},
    {"--since", "", kText, "WHEN", "", Of({Records, Report}), false},
    {"--until", "", kText, "WHEN", "", Of({Records, Report}), false},
    {"--imei", "", kText, "IMEI", "", Bit(Records), false},
    {"--outcome", "", ValueKind::Choice, "OUTCOME", "ok failed interrupted refused", Bit(Records),
     false},
    {"--version-below", "", kText, "V", "", Bit(Records), false},
    {"--station", "", kText, "S", "", Of({Records, Report}), false},
    {"--program", "", kText, "P", "", Bit(Records), false},
    {"--csv", "", kNone, "", "", Of({History, Records, Order}), false},
    {"--order", "", kFile, "FILE", "", Bit(Report), false},
    {"--shop", "", kText, "NAME", "", Bit(Report), false},
};
#undef WUX_ROW

constexpr std::string_view kRowNames[] = {
    "--ssid1", "--pass1", "--ssid1-hex", "--pass1-hex", "--pass1-file",
    "--ssid2", "--pass2", "--ssid2-hex", "--pass2-hex", "--pass2-file",
    "--ssid3", "--pass3", "--ssid3-hex", "--pass3-hex", "--pass3-file",
};
// What of wuxctl's commands only station takes.
constexpr std::string_view kStationOnly[] = {
    "--ports",  "--flash",   "--flash-if-needed",  "--backup-dir", "--journal",
    "--count",  "--jobs",    "--profile",          "--locked",     "--values",
    "--values-passwords",    "--unlisted",         "--until-done",
};
constexpr std::string_view kReadOnly[] = {"--show-passwords", "--json"};
constexpr std::string_view kRestoreOnly[] = {"--networks-only", "--no-verify"};
constexpr std::string_view kNetworksOnly[] = {"--networks-only"};
constexpr std::string_view kFirmware[] = {"--flash", "--flash-if-needed"};
constexpr std::string_view kPort[] = {"--port"};
constexpr std::string_view kVerbose[] = {"--verbose"};
constexpr std::string_view kVerbosity[] = {"--quiet", "--verbose"};
constexpr std::string_view kFormats[] = {"--csv", "--json"};

constexpr Takers kAll = (Takers{1} << kTakerCount) - 1;

const Rule kRules[] = {
    {RuleKind::NotTaken, Bit(Help), {}, "help takes no options: wuxctl help COMMAND"},
    {RuleKind::AnyOf, Of({Ports, Read, Write, Flash, Backup, Restore, Verify, Doctor}),
     kStationOnly, "{} belongs to station"},
    {RuleKind::NotTaken, Bit(Ports), {}, "ports takes no options but --json"},
    {RuleKind::NotTaken, Bit(Doctor), {}, "doctor takes no options but --port and --json"},
    {RuleKind::AnyOf, Bit(Read), kRowNames,
     "--ssidN and --passN belong to write, not read (so do their -hex forms)"},
    {RuleKind::AnyOf, Bit(Read), kRestoreOnly,
     "--networks-only and --no-verify do not belong to read"},
    {RuleKind::AnyOf, Bit(Write), kReadOnly,
     "--show-passwords and --json belong to read, not write"},
    {RuleKind::AnyOf, Bit(Write), kNetworksOnly, "--networks-only belongs to restore, not write"},
    {RuleKind::NotTaken, Of({Flash, Backup, Verify}), {}, "{command} takes no options but --port"},
    {RuleKind::NotTaken,
     Bit(Restore),
     {},
     "restore takes no options but --port, --networks-only and --no-verify"},
    {RuleKind::AnyOf, Bit(Station), kReadOnly,
     "--show-passwords and --json belong to read, not station"},
    {RuleKind::AnyOf, Bit(Station), kRestoreOnly,
     "--networks-only and --no-verify do not belong to station (it always verifies)"},
    {RuleKind::AllOf, kPlan, kFirmware,
     "--flash and --flash-if-needed both choose the firmware upload; use one"},
    {RuleKind::AnyOf, Bit(Station), kPort,
     "station watches ports by glob: use --ports GLOB (such as --ports '/dev/ttyACM*'), not "
     "--port"},
    {RuleKind::AnyOf, Bit(Station), kVerbose,
     "-v (--verbose) does not belong to station: it shows every finished step"},
    {RuleKind::AllOf, kMain, kVerbosity,
     "-q (--quiet) and -v (--verbose) exclude each other; give one of them"},
    {RuleKind::AllOf, Of({History, Records, Order}), kFormats, "give one of --csv and --json"},
    {RuleKind::NotTaken,
     Bit(History),
     {},
     "history takes an IMEI and --csv, --json and --records only"},
    {RuleKind::NotTaken,
     Bit(Order),
     {},
     "order status takes a FILE and --csv, --json and --records only"},
    // Whatever a rule above does not name, of wuxctl's (wuxstation's parser knows its own
    // options only).
    {RuleKind::NotTaken, kAll & ~Bit(Wuxstation), {}, "{} does not belong to {command}"},
};

bool Given(std::span<const std::string> given, std::string_view name) {
  return std::find(given.begin(), given.end(), name) != given.end();
}

std::string Replace(std::string text, std::string_view what, std::string_view with) {
  const std::size_t at = text.find(what);
  if (at != std::string::npos) text.replace(at, what.size(), with);
  return text;
}

// A line of a help section. `names` are the options it tells of; the label is theirs ("--port
// PORT", "-v, --verbose") unless it is given. A text that starts with a line end puts the label
// on a line of its own.
struct HelpLine {
  unsigned sections;
  std::string_view names;
  std::string_view label;
  std::string_view text;
};

constexpr unsigned In(std::initializer_list<HelpSection> sections) {
  unsigned bits = 0;
  for (HelpSection s : sections) bits |= 1u << static_cast<unsigned>(s);
  return bits;
}

constexpr HelpLine kHelp[] = {
    // wuxctl --help
    {In({HelpSection::Overview}), "--port", "",
     "the device's port (ttyUSB0, /dev/ttyUSB0, /dev/pts/3, a name in\n"
     "/dev/serial/by-id/); without it WUX_PORT names it, else the one port\n"
     "found is used"},
    {In({HelpSection::Common}), "--port", "",
     "the device's port; without it WUX_PORT names it, else the one port found"},
    {In({HelpSection::Overview, HelpSection::Common}), "--verbose", "",
     "also every step, and every package sent and received (in hex)"},
    {In({HelpSection::Overview, HelpSection::Common}), "--quiet", "", "only errors and the result"},
    {In({HelpSection::Overview}), "--help", "",
     "this overview; 'wuxctl help COMMAND' shows a command's help"},
    {In({HelpSection::Overview}), "--version", "", "the version"},
    {In({HelpSection::Overview}), "--records", "",
     "where the service records are: sqlite:PATH, postgresql://USER@HOST/DB\n"
     "or none (default WUX_RECORDS, else ~/.local/share/wux/records.sqlite)"},
    {In({HelpSection::Common}), "--records", "",
     "where the job's service record goes (sqlite:PATH, postgresql://USER@HOST/DB,\n"
     "none); without it WUX_RECORDS, else ~/.local/share/wux/records.sqlite"},
    {In({HelpSection::Common}), "--station --operator", "",
     "\nwho works where, in the record (default: the host and login names)"},
    // ports, doctor, read
    {In({HelpSection::Ports}), "--json", "",
     "one JSON array with an object per port: name, path, description,\n"
     "manufacturer, serialNumber, vendorId and productId (hex) where the system\n"
     "knows them, pseudoTerminalLink, device (the device file), and where known\n"
     "usbId (\"1209:0001\"), usbManufacturer, usbProduct, usbSerialNumber,\n"
     "usbInterface, driver, byId and byPath (arrays of the /dev/serial links)"},
    {In({HelpSection::Doctor}), "--port", "",
     "check this port only (the machine-wide checks run as well)"},
    {In({HelpSection::Doctor}), "--json", "",
     "one JSON object: ok, user, and findings, each with check, where,\n"
     "severity (ok, warning, error), what and whatToDo"},
    {In({HelpSection::Read}), "--show-passwords", "",
     "print the three networks' passwords in the clear"},
    {In({HelpSection::Read}), "--json", "",
     "one JSON object on standard output instead (the log lines then go\n"
     "to standard error); each text in it comes with its exact bytes in\n"
     "hex, and otherNetworks lists the slots 4 to 10 in use"},
    // The row options of write
    {In({HelpSection::Rows}), "--ssid1 --ssid2 --ssid3", "--ssidN S",
     "the SSID of network N (at most 31 bytes; \"\" clears the row)"},
    {In({HelpSection::Rows}), "--pass1 --pass2 --pass3", "--passN P",
     "its password (at most 63 bytes); visible in the process list"},
    {In({HelpSection::Rows}), "--ssid1-hex --ssid2-hex --ssid3-hex", "--ssidN-hex HEX",
     "the SSID as its bytes in hexadecimal, two digits a byte\n"
     "(--ssid1-hex 436166E92D4E6574 is \"Caf\" 0xE9 \"-Net\"); a zero byte is\n"
     "refused. Takes the ssidHex of 'read --json' as it is"},
    {In({HelpSection::Rows}), "--pass1-hex --pass2-hex --pass3-hex", "--passN-hex HEX",
     "the password as its bytes in hexadecimal"},
    {In({HelpSection::Rows}), "--pass1-file --pass2-file --pass3-file", "--passN-file FILE",
     "the password from the first line of FILE (without its line end),\n"
     "not visible in the process list; FILE - reads standard input, for\n"
     "one row at most (at a terminal it asks, and the typing is not\n"
     "shown; wuxctl waits at most 2 minutes for the line)"},
    // restore, write
    {In({HelpSection::Restore}), "--networks-only", "",
     "on another device, write only the first three networks of the\n"
     "backup, as write writes them (it names the in-use networks in slots\n"
     "4 to 10 that this frees)"},
    {In({HelpSection::Write, HelpSection::Restore}), "--no-verify", "",
     "skip the read-back and the comparison"},
    // station, and wuxstation
    {In({HelpSection::Station}), "--profile", "",
     "run the plan saved in FILE (a wux-station-profile, as wuxstation\n"
     "saves it); plan options given beside it take its place"},
    {In({HelpSection::Station}), "--locked", "",
     "run the profile's plan as it is: no plan options beside it, only\n"
     "the passwords the profile did not keep"},
    {In({HelpSection::Wuxstation}), "--profile", "",
     "open the plan saved in FILE (a wux-station-profile)"},
    {In({HelpSection::Wuxstation}), "--locked", "",
     "show the profile's plan read-only: the operator cannot change it"},
    {In({HelpSection::Station}), "--ports", "",
     "the ports to watch (repeatable); by default /dev/ttyACM*,\n"
     "/dev/ttyUSB* and the /dev links to pseudo-terminals. Links are\n"
     "followed: '/dev/serial/by-id/usb-Example_Maker_*' watches the\n"
     "devices by their udev names; a device is watched once"},
    {In({HelpSection::Wuxstation}), "--ports", "",
     "watch the ports GLOB matches (repeatable; default: the USB serial\n"
     "ports and the /dev links to pseudo-terminals)"},
    {In({HelpSection::Station, HelpSection::Wuxstation}), "--flash", "",
     "upload the firmware for the device's version"},
    {In({HelpSection::Station}), "--flash-if-needed", "",
     "upload it only to a device whose service records do not show that\n"
     "it received this same image (sha256) and reports the version it had\n"
     "after that job"},
    {In({HelpSection::Wuxstation}), "--flash-if-needed", "",
     "only to a device whose records do not show it got this image"},
    {In({HelpSection::Wuxstation}), "--ssid1 --pass1 --ssid1-hex --pass1-hex --pass1-file",
     "--ssidN S, --passN P, --ssidN-hex HEX, --passN-hex HEX, --passN-file FILE (N = 1, 2, 3)",
     "\nthe networks to write; a row not given keeps what the device holds"},
    {In({HelpSection::Station}), "--backup-dir", "", "save each device's settings in DIR first"},
    {In({HelpSection::Wuxstation}), "--backup-dir", "", "back up every device's settings into DIR"},
    {In({HelpSection::Station}), "--journal", "",
     "append one JSON object per finished job to FILE, one a line,\n"
     "flushed to disk as the job ends: start and end time (UTC), port,\n"
     "identity words, label, IMEI, version before and after, the steps\n"
     "done, the outcome and the reason of a failure, the backup file's\n"
     "name, the values list's sha256 and line. Never a password."},
    {In({HelpSection::Station}), "--count", "",
     "end after N devices are done with (each counted once)"},
    {In({HelpSection::Wuxstation}), "--count", "", "stop after N devices"},
    {In({HelpSection::Station}), "--jobs", "",
     "at most N jobs at a time (default no limit; the rest wait)"},
    {In({HelpSection::Wuxstation}), "--jobs", "", "at most N jobs at a time"},
    {In({HelpSection::Station}), "--values", "",
     "each device's rows from the list in FILE, a CSV file by IMEI:\n"
     "imei,ssid1,pass1,ssid2,pass2,ssid3,pass3,label (ssidN-hex and passN-hex\n"
     "take bytes; a row's column left out keeps what the device holds). The\n"
     "whole list is checked first, every problem told by line"},
    {In({HelpSection::Station}), "--values-passwords", "",
     "the list's passwords from FILE (imei,pass1,pass2,pass3), of mode 0600"},
    {In({HelpSection::Station}), "--unlisted", "",
     "a device the list does not name: refuse it (refuse, the default) or\n"
     "give it the rows of the row options (plan)"},
    {In({HelpSection::Station}), "--until-done", "",
     "end once every device of the list is done ok"},
    {In({HelpSection::Station}), "--quiet", "", "only the line of every finished job, and errors"},
    {In({HelpSection::Station}), "--ssid1 --pass1 --ssid1-hex --pass1-hex --pass1-file",
     "row options", "as write takes them ('wuxctl help write')"},
    {In({HelpSection::Station}), "--records --station --operator", "",
     "\nwhere each job's service record goes, and who works where"},
    {In({HelpSection::Wuxstation}), "--records", "",
     "where the service records go: sqlite:PATH, postgresql://..., none\n"
     "(default: WUX_RECORDS, else the window's setting, else\n"
     "~/.local/share/wux/records.sqlite)"},
    {In({HelpSection::Wuxstation}), "--station --operator", "", "who works where, in the records"},
    {In({HelpSection::Wuxstation}), "--values", "",
     "each device's networks from the CSV list in FILE, by its IMEI (see\n"
     "wuxctl station --help); a device it does not name is refused"},
    {In({HelpSection::Wuxstation}), "--values-passwords", "",
     "the list's passwords from FILE, of mode 0600"},
    {In({HelpSection::Wuxstation}), "--until-done", "",
     "stop once every device of the list is done"},
    {In({HelpSection::Wuxstation}), "--start", "",
     "start watching at once; with a count, end when the run does (status\n"
     "0, or 1 when a job failed)"},
    {In({HelpSection::Wuxstation}), "--version", "",
     "print the program's name and version, and exit"},
    {In({HelpSection::Wuxstation}), "--help", "--help", "print this help, and exit"},
    // history
    {In({HelpSection::History}), "--csv", "", "a table with a header line, for a spreadsheet"},
    {In({HelpSection::History}), "--json", "",
     "one JSON object a line with every field of the record"},
    {In({HelpSection::History}), "--records", "",
     "the store to ask (default WUX_RECORDS, else the default SQLite file)"},
    // report
    {In({HelpSection::Report}), "--order", "",
     "the devices of an order: a file of IMEIs, one a line, or a CSV whose\n"
     "first column is the IMEI (# starts a comment); the report shows their\n"
     "last jobs and names those that have none"},
    {In({HelpSection::Report}), "--since --until", "",
     "\nthe jobs that started in this span, as records takes them (today,\n"
     "yesterday, 2026-12-16, 2026-12-16 06:30)"},
    {In({HelpSection::Report}), "--station", "", "only the jobs of this station"},
    {In({HelpSection::Report}), "--shop", "", "the shop's name, on the report's head"},
    {In({HelpSection::Report}), "--records", "",
     "the store to ask (default WUX_RECORDS, else the default SQLite file)"},
};

// The column at which a section's texts start, by HelpSection.
constexpr std::size_t kColumn[] = {
    17,  // Overview
    10,  // Ports
    15,  // Doctor
    20,  // Read
    21,  // Rows
    17,  // Write
    19,  // Restore
    17,  // Common
    21,  // Station
    17,  // History
    17,  // Report
    19,  // Wuxstation
};

static_assert(std::size(kColumn) == static_cast<std::size_t>(HelpSection::Wuxstation) + 1);

}  // namespace

std::string_view TakerWord(Taker taker) {
  constexpr std::string_view kWords[] = {
      "",        "ports",   "read",    "write",  "flash",  "backup", "restore",    "verify",
      "station", "history", "records", "report", "doctor", "help",   "wuxstation", "order",
  };
  return kWords[static_cast<unsigned>(taker)];
}

std::span<const Taker> WuxctlCommands() {
  static constexpr Taker kCommands[] = {Ports,   Read,    Write,  Flash,  Backup, Restore, Verify,
                                        Station, History, Records, Report, Order, Doctor, Help};
  return kCommands;
}

std::optional<Taker> CommandNamed(std::string_view word) {
  for (Taker t : WuxctlCommands()) {
    if (TakerWord(t) == word) return t;
  }
  return std::nullopt;
}

std::span<const Option> Options() {
  return kOptions;
}

const Option* FindOption(std::string_view name, Takers takers) {
  if (name.empty()) return nullptr;
  for (const Option& o : kOptions) {
    if ((o.name == name || o.alias == name) && (o.takers & takers) != 0) return &o;
  }
  return nullptr;
}

bool Takes(Taker taker, std::string_view name) {
  return FindOption(name, Bit(taker)) != nullptr;
}

std::vector<const Option*> OptionsOf(Taker taker) {
  std::vector<const Option*> options;
  for (const Option& o : kOptions) {
    if ((o.takers & Bit(taker)) != 0) options.push_back(&o);
  }
  return options;
}

std::string OptionLabel(const Option& option) {
  std::string label;
  if (!option.alias.empty()) label = std::string(option.alias) + ", ";
  label += option.name;
  if (!option.valueName.empty()) label += " " + std::string(option.valueName);
  return label;
}

std::span<const Rule> Rules() {
  return kRules;
}

std::optional<std::string> Refusal(Taker taker, std::span<const std::string> given) {
  const std::string command(TakerWord(taker));
  for (const Rule& rule : kRules) {
    if ((rule.takers & Bit(taker)) == 0) continue;
    std::string named;
    switch (rule.kind) {
      case RuleKind::AnyOf: {
        const auto hit = std::find_if(rule.options.begin(), rule.options.end(),
                                      [&](std::string_view o) { return Given(given, o); });
        if (hit == rule.options.end()) continue;
        named = *hit;
        break;
      }
      case RuleKind::AllOf:
        if (!std::all_of(rule.options.begin(), rule.options.end(),
                         [&](std::string_view o) { return Given(given, o); })) {
          continue;
        }
        break;
      case RuleKind::NotTaken: {
        const auto hit = std::find_if(given.begin(), given.end(),
                                      [&](const std::string& o) { return !Takes(taker, o); });
        if (hit == given.end()) continue;
        named = *hit;
        break;
      }
    }
    return Replace(Replace(std::string(rule.message), "{command}", command), "{}", named);
  }
  return std::nullopt;
}

std::optional<std::string> ConflictBetween(std::string_view a, std::string_view b, Takers takers) {
  for (const Rule& rule : kRules) {
    if (rule.kind != RuleKind::AllOf || (rule.takers & takers) == 0) continue;
    const auto has = [&rule](std::string_view name) {
      return std::find(rule.options.begin(), rule.options.end(), name) != rule.options.end();
    };
    if (a != b && has(a) && has(b)) return std::string(rule.message);
  }
  return std::nullopt;
}

std::string ShortFormsText(Takers takers) {
  std::vector<std::string_view> forms;
  for (const Option& o : kOptions) {
    if (!o.alias.empty() && (o.takers & takers) != 0) forms.push_back(o.alias);
  }
  std::string text;
  for (std::size_t i = 0; i < forms.size(); ++i) {
    if (i > 0) text += i + 1 == forms.size() ? " and " : ", ";
    text += forms[i];
  }
  return text;
}

std::string HelpOptionsText(HelpSection section) {
  const std::size_t column = kColumn[static_cast<unsigned>(section)];
  const std::string indent(column, ' ');
  std::string text;
  for (const HelpLine& line : kHelp) {
    if ((line.sections & (1u << static_cast<unsigned>(section))) == 0) continue;
    std::string label(line.label);
    if (label.empty()) {
      // The options' own labels, one after the other.
      std::string_view names = line.names;
      while (!names.empty()) {
        const std::size_t space = names.find(' ');
        const std::string_view name = names.substr(0, space);
        names = space == std::string_view::npos ? "" : names.substr(space + 1);
        const Option* option = FindOption(name, ~Takers{0});
        if (!label.empty()) label += ", ";
        label += option ? OptionLabel(*option) : std::string(name);
      }
    }
    std::string head = "  " + label;
    std::string_view body = line.text;
    if (!body.empty() && body.front() == '\n') {
      text += head + "\n";
      body.remove_prefix(1);
      head = indent;
    } else if (head.size() < column) {
      head.resize(column, ' ');
    } else {
      head += "  ";
    }
    bool first = true;
    while (true) {
      const std::size_t end = body.find('\n');
      text += (first ? head : indent) + std::string(body.substr(0, end)) + "\n";
      first = false;
      if (end == std::string_view::npos) break;
      body.remove_prefix(end + 1);
    }
  }
  return text;
}

}  // namespace wux::cmdline
