// The one table of the command-line options of wuxctl and wuxstation: each option's name, its
// value, the commands that take it, the options that exclude each other, the refusals of an
// option a command does not take, and the help lines. The parsers of both programs, their help
// texts, the bash completion and the manual pages' lists of options all come from it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wux::cmdline {

// Who takes an option: wuxctl before its command (and with none), each of wuxctl's commands, and
// wuxstation.
enum class Taker : std::uint8_t {
  Global,
  Ports,
  Read,
  Write,
  Flash,
  Backup,
  Restore,
  Verify,
  Station,
  History,
  Records,
  Report,
  Doctor,
  Help,
  Wuxstation,
  Order,  // wuxctl order status
};
inline constexpr int kTakerCount = 16;

using Takers = std::uint32_t;
constexpr Takers Bit(Taker t) {
  return Takers{1} << static_cast<unsigned>(t);
}

// The word of a wuxctl command ("read"), or of wuxstation; the command of a word.
std::string_view TakerWord(Taker taker);
std::optional<Taker> CommandNamed(std::string_view word);
// wuxctl's commands in the order the usage lists them (ports ... doctor, help).
std::span<const Taker> WuxctlCommands();

// What an option's value is; the completion offers what fits.
enum class ValueKind : std::uint8_t {
  None,    // a flag
  Text,    // anything: nothing to offer
  File,    // a file name
  Folder,  // a folder name
  Port,    // a port, as 'wuxctl ports' lists them
  Choice,  // one of a fixed set of words
};

struct Option {
  std::string_view name;   // "--port"
  std::string_view alias;  // the short form ("-v"), or empty
  ValueKind value = ValueKind::None;
  std::string_view valueName;  // "PORT"; empty for a flag
  std::string_view choices;    // Choice: the words, one space apart
  Takers takers = 0;
  bool repeatable = false;  // may be given more than once
};
// An option's help lines are those of HelpOptionsText() that name it, one for each help text
// that tells of it.

// Every option. One name may stand twice for takers that do not overlap (records' --station is a
// filter, the other commands' names the station).
std::span<const Option> Options();

// The option of this name (or short form) that one of `takers` takes; nullptr when none does.
const Option* FindOption(std::string_view name, Takers takers);
// Whether `taker` takes the option of this name (or short form).
bool Takes(Taker taker, std::string_view name);
// The options `taker` takes, in the table's order.
std::vector<const Option*> OptionsOf(Taker taker);
// "--port PORT" ("-v, --verbose" for one with a short form).
std::string OptionLabel(const Option& option);

// A check made once every option is read, in this order: the first that holds for the command
// refuses the arguments with its message.
enum class RuleKind : std::uint8_t {
  AnyOf,     // one of `options` was given ({} in the message: the first of them, in rule order)
  AllOf,     // every one of `options` was given: they exclude each other
  NotTaken,  // an option the command does not take was given ({} in the message: that option)
};
struct Rule {
  RuleKind kind;
  Takers takers;  // the commands it applies to
  std::span<const std::string_view> options;
  std::string_view message;  // {command}: the command's word; {}: see RuleKind
};
std::span<const Rule> Rules();

// The message of the first rule that refuses the options given (by their long names) to
// `taker`; nullopt when none does.
std::optional<std::string> Refusal(Taker taker, std::span<const std::string> given);
// The message of an AllOf rule of `takers` that names both options, or nullopt.
std::optional<std::string> ConflictBetween(std::string_view a, std::string_view b, Takers takers);
// The short forms, as a list for a message: "-h, -v and -q".
std::string ShortFormsText(Takers takers);

// The options' part of a help text. An entry is a line of a help section: its label (the
// option, or a group of options), and what follows it, laid out at the section's column.
enum class HelpSection : std::uint8_t {
  Overview,  // wuxctl --help
  Ports,
  Doctor,
  Read,
  Rows,  // the row options of write
  Write,
  Restore,
  Common,  // the common options of the commands that open a device
  Station,
  History,
  Report,
  Wuxstation,  // wuxstation --help
};
std::string HelpOptionsText(HelpSection section);

}  // namespace wux::cmdline
