// The option table against the parsers and the help texts: a command accepts exactly the
// options the table gives it, its help names each of them, and the rules and the files made
// from the table hold together.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "cli/records_command.hpp"
#include "cli/report_command.hpp"
#include "cmdline/option_files.hpp"
#include "cmdline/option_table.hpp"
#include "cmdline/option_value.hpp"

namespace {

using wux::cmdline::Bit;
using wux::cmdline::Option;
using wux::cmdline::Taker;

// A value the parser takes for the option.
std::string GoodValue(const Option& o) {
  const std::string name(o.name);
  if (name == "--records") return "none";
  if (name == "--count" || name == "--jobs" || name == "--imei") return "7";
  if (name == "--since" || name == "--until") return "today";
  if (name == "--outcome") return "failed";
  if (name == "--unlisted") return "refuse";
  if (name == "--version-below") return "5.3";
  if (name.find("-hex") != std::string::npos) return "41";
  if (name == "--ports") return "/dev/ttyACM*";
  if (name == "--port") return "/dev/ttyUSB0";
  return "x";
}

// The arguments that give `o` to a command, with what the command needs besides.
std::vector<std::string> ArgumentsFor(Taker command, const Option& o) {
  std::vector<std::string> args = {std::string(wux::cmdline::TakerWord(command))};
  if (command == Taker::Backup || command == Taker::Restore || command == Taker::Verify) {
    args.push_back("backup.json");
  }
  if (command == Taker::History) args.push_back("356938035643809");
  if (command == Taker::Report) args.push_back("report.pdf");
  if (command == Taker::Order) args.insert(args.end(), {"status", "order.csv"});
  if (command == Taker::Help) args.push_back("read");
  // What belongs with a values list comes with one.
  if (command == Taker::Station &&
      (o.name == "--values-passwords" || o.name == "--unlisted" || o.name == "--until-done")) {
    args.insert(args.end(), {"--values", "order.csv"});
  }
  args.emplace_back(o.alias.empty() ? o.name : o.alias);
  if (o.value != wux::cmdline::ValueKind::None) args.push_back(GoodValue(o));
  return args;
}

std::string Shown(const std::vector<std::string>& args) {
  std::string text = "wuxctl";
  for (const std::string& a : args) text += " " + a;
  return text;
}

// Every option of wuxctl's (and wuxstation's) against every command: the parser takes an
// option exactly when the table gives it to the command, and what it refuses it says why.
TEST(OptionTable, EachCommandTakesTheOptionsOfTheTableAndRefusesTheOthers) {
  int accepted = 0;
  int refused = 0;
  for (Taker command : wux::cmdline::WuxctlCommands()) {
    for (const Option& o : wux::cmdline::Options()) {
      // --help is answered wherever it stands; --version before anything else.
      if (o.name == "--help" || o.name == "--version") continue;
      const std::vector<std::string> args = ArgumentsFor(command, o);
      bool ok = false;
      std::string error;
      if (command == Taker::Report) {
        const wux::cli::ReportParse r = wux::cli::ParseReportArguments(args, 0);
        ASSERT_TRUE(r.isReport) << Shown(args);
        ok = r.ok;
        error = r.error;
      } else if (command == Taker::History || command == Taker::Records ||
                 command == Taker::Order) {
        const wux::cli::RecordsParse r = wux::cli::ParseRecordsArguments(args, 0);
        ASSERT_TRUE(r.isRecords) << Shown(args);
        ok = r.ok;
        error = r.error;
      } else {
        const wux::cli::ParseResult r = wux::cli::ParseArguments(args);
        ok = r.ok;
        error = r.error;
      }
      // By name: records' --station is another entry than the other commands'.
      const bool takes = wux::cmdline::Takes(command, o.name);
      EXPECT_EQ(ok, takes) << Shown(args) << ": " << error;
      if (!ok) {
        EXPECT_FALSE(error.empty()) << Shown(args);
      }
      (ok ? accepted : refused) += 1;
    }
  }
  // The loop has reached both answers often.
  EXPECT_GT(accepted, 80);
  EXPECT_GT(refused, 200);
}

// The table itself: one entry of a name for each taker, a value with its name (and the words of a
// choice), a short form once, and rules that name only options of the table's.
TEST(OptionTable, EntriesAreWholeAndDoNotOverlap) {
  const auto options = wux::cmdline::Options();
  std::set<std::string> shortForms;
  for (std::size_t i = 0; i < options.size(); ++i) {
    const Option& o = options[i];
    EXPECT_EQ(o.name.rfind("--", 0), 0u) << o.name;
    EXPECT_NE(o.takers, 0u) << o.name;
    EXPECT_EQ(o.value == wux::cmdline::ValueKind::None, o.valueName.empty()) << o.name;
    EXPECT_EQ(o.value == wux::cmdline::ValueKind::Choice, !o.choices.empty()) << o.name;
    if (!o.alias.empty()) {
      EXPECT_TRUE(shortForms.emplace(o.alias).second) << o.alias;
    }
    for (std::size_t j = i + 1; j < options.size(); ++j) {
      if (options[j].name == o.name) {
        EXPECT_EQ(options[j].takers & o.takers, 0u) << o.name;
      }
    }
  }
  for (const wux::cmdline::Rule& rule : wux::cmdline::Rules()) {
    EXPECT_EQ(rule.kind == wux::cmdline::RuleKind::NotTaken, rule.options.empty()) << rule.message;
    for (std::string_view name : rule.options) {
      EXPECT_NE(wux::cmdline::FindOption(name, ~wux::cmdline::Takers{0}), nullptr)
          << rule.message << ": " << name << " is no option";
    }
  }
}

// What a rule refuses, by its own words; the first rule that holds speaks.
TEST(OptionTable, TheRulesSpeakInTheirOrder) {
  struct Case {
    Taker command;
    std::vector<std::string> given;
    std::string refusal;  // empty: none
  };
  const Case cases[] = {
      {Taker::Read, {"--port", "--json"}, ""},
      {Taker::Read, {"--journal", "--ssid1"}, "--journal belongs to station"},
      {Taker::Read,
       {"--no-verify", "--ssid2"},
       "--ssidN and --passN belong to write, not read (so do their -hex forms)"},
      {Taker::Backup, {"--json"}, "backup takes no options but --port"},
      {Taker::Verify, {"--pass1-file"}, "verify takes no options but --port"},
      {Taker::Ports, {"--quiet"}, "ports takes no options but --json"},
      {Taker::Station,
       {"--flash-if-needed", "--flash"},
       "--flash and --flash-if-needed both choose the firmware upload; use one"},
      {Taker::Station,
       {"--verbose", "--port"},
       "station watches ports by glob: use --ports GLOB (such as --ports '/dev/ttyACM*'), not "
       "--port"},
      {Taker::Help, {"--quiet"}, "help takes no options: wuxctl help COMMAND"},
      {Taker::History,
       {"--json", "--since"},
       "history takes an IMEI and --csv, --json and --records only"},
      {Taker::Wuxstation,
       {"--profile", "--flash", "--flash-if-needed"},
       "--flash and --flash-if-needed both choose the firmware upload; use one"},
      {Taker::Read, {"--json", "--csv"}, "--csv does not belong to read"},
      {Taker::Wuxstation, {"--journal"}, ""},  // wuxstation knows no such option
  };
  for (const Case& c : cases) {
    const std::optional<std::string> refusal = wux::cmdline::Refusal(c.command, c.given);
    EXPECT_EQ(refusal.value_or(""), c.refusal) << wux::cmdline::TakerWord(c.command);
  }
  EXPECT_EQ(wux::cmdline::ConflictBetween("--verbose", "--quiet", Bit(Taker::Read)).value_or(""),
            "-q (--quiet) and -v (--verbose) exclude each other; give one of them");
  EXPECT_FALSE(wux::cmdline::ConflictBetween("--csv", "--json", Bit(Taker::Read)));
  EXPECT_FALSE(wux::cmdline::ConflictBetween("--flash", "--flash", Bit(Taker::Station)));
}

// The rule that sends station's options to station names each option that, of wuxctl's
// commands, only station takes: an option added for station alone is refused elsewhere by name.
TEST(OptionTable, TheOptionsOfStationAloneAreThoseOfItsRule) {
  std::set<std::string> stationAlone;
  const wux::cmdline::Takers wuxctl = ~(Bit(Taker::Wuxstation) | Bit(Taker::Global));
  for (const Option& o : wux::cmdline::Options()) {
    if ((o.takers & wuxctl) == Bit(Taker::Station)) stationAlone.emplace(o.name);
  }
  std::set<std::string> ruled;
  for (const wux::cmdline::Rule& rule : wux::cmdline::Rules()) {
    if (rule.message == "{} belongs to station")
      ruled.insert(rule.options.begin(), rule.options.end());
  }
  EXPECT_EQ(ruled, stationAlone);
  EXPECT_EQ(wux::cmdline::ShortFormsText(~wux::cmdline::Takers{0}), "-h, -v and -q");
}

// Each command's help names every option the command takes (a row option by its N form, or
// station's "row options"), and wuxstation's help every option of wuxstation.
TEST(OptionTable, EachHelpNamesEveryOptionItsCommandTakes) {
  const auto helpNames = [](const std::string& help, const Option& o) {
    std::string name(o.name);
    if (name.rfind("--ssid", 0) == 0 || name.rfind("--pass", 0) == 0) {
      name[6] = 'N';
      return help.find(name) != std::string::npos || help.find("row options") != std::string::npos;
    }
    return help.find(name) != std::string::npos;
  };
  const std::pair<Taker, wux::cli::Command> commands[] = {
      {Taker::Ports, wux::cli::Command::Ports},     {Taker::Read, wux::cli::Command::Read},
      {Taker::Write, wux::cli::Command::Write},     {Taker::Flash, wux::cli::Command::Flash},
      {Taker::Backup, wux::cli::Command::Backup},   {Taker::Restore, wux::cli::Command::Restore},
      {Taker::Verify, wux::cli::Command::Verify},   {Taker::Station, wux::cli::Command::Station},
      {Taker::History, wux::cli::Command::History}, {Taker::Records, wux::cli::Command::Records},
      {Taker::Doctor, wux::cli::Command::Doctor},   {Taker::Order, wux::cli::Command::Order},
  };
  for (const auto& [taker, command] : commands) {
    const std::string help = wux::cli::CommandHelpText(command);
    for (const Option* o : wux::cmdline::OptionsOf(taker)) {
      if (o->name == "--help") continue;  // every command's
      EXPECT_TRUE(helpNames(help, *o)) << wux::cmdline::TakerWord(taker) << " " << o->name;
    }
  }
  const std::string overview = wux::cli::UsageText();
  for (const Option* o : wux::cmdline::OptionsOf(Taker::Global)) {
    EXPECT_TRUE(helpNames(overview, *o)) << o->name;
  }
  const std::string station = wux::cmdline::HelpOptionsText(wux::cmdline::HelpSection::Wuxstation);
  for (const Option* o : wux::cmdline::OptionsOf(Taker::Wuxstation)) {
    EXPECT_TRUE(helpNames(station, *o)) << "wuxstation " << o->name;
  }
}

// A help line is laid out at its section's column: the text after a short label, a long label
// on a line of its own.
TEST(OptionTable, HelpLinesStandAtTheirSectionsColumn) {
  EXPECT_EQ(wux::cmdline::HelpOptionsText(wux::cmdline::HelpSection::History),
            "  --csv          a table with a header line, for a spreadsheet\n"
            "  --json         one JSON object a line with every field of the record\n"
            "  --records URL  the store to ask (default WUX_RECORDS, else the default SQLite "
            "file)\n");
  const std::string common = wux::cmdline::HelpOptionsText(wux::cmdline::HelpSection::Common);
  EXPECT_NE(common.find("  -v, --verbose  also every step"), std::string::npos) << common;
  EXPECT_NE(common.find("  --station NAME, --operator NAME\n                 who works where"),
            std::string::npos)
      << common;
}

TEST(OptionValue, TakenAfterTheEqualsSignOrFromTheNextArgument) {
  const std::vector<std::string> args = {"--count=3", "--jobs", "4", "--port=", "--ports"};
  std::string value = "before";
  std::size_t i = 0;
  EXPECT_EQ(wux::cmdline::TakeOptionValue(args, i, value), "");
  EXPECT_EQ(value, "3");
  i = 1;
  EXPECT_EQ(wux::cmdline::TakeOptionValue(args, i, value), "");
  EXPECT_EQ(value, "4");
  EXPECT_EQ(i, 2u);
  i = 3;
  EXPECT_EQ(wux::cmdline::TakeOptionValue(args, i, value), "");
  EXPECT_EQ(value, "");
  i = 4;
  value = "kept";
  EXPECT_EQ(wux::cmdline::TakeOptionValue(args, i, value), "--ports needs a value");
  EXPECT_EQ(value, "kept");
}

TEST(OptionFiles, AManualPageWithoutItsMarkerLineIsRefused) {
  const std::string page =
      ".TH WUXCTL 1\n.SH OPTIONS\n" + std::string(wux::cmdline::kManMarker) + "\n.SH EXIT STATUS\n";
  const std::optional<std::string> spliced = wux::cmdline::SpliceManOptions("wuxctl", page);
  ASSERT_TRUE(spliced);
  EXPECT_EQ(spliced->find(wux::cmdline::kManMarker), std::string::npos);
  EXPECT_NE(spliced->find(".B \"wuxctl records\"\ntakes "), std::string::npos);
  EXPECT_NE(spliced->find("\\-\\-outcome \\fIOUTCOME\\fP (ok, failed, interrupted or refused)"),
            std::string::npos);
  EXPECT_FALSE(wux::cmdline::SpliceManOptions("wuxctl", ".TH WUXCTL 1\n.SH OPTIONS\n"));
  EXPECT_FALSE(wux::cmdline::SpliceManOptions("wuxsim", page));
}

}  // namespace
