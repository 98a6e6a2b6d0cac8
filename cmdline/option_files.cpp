// wuxctl's bash completion and the manual pages' lists of options, from the option table.
#include "cmdline/option_files.hpp"

#include <algorithm>
#include <vector>

#include "cmdline/option_table.hpp"

namespace wux::cmdline {

namespace {

// The takers of wuxctl: before the command, and its commands.
constexpr Takers kWuxctl = ~Bit(Taker::Wuxstation) & ((Takers{1} << kTakerCount) - 1);

std::string Join(const std::vector<std::string>& words, std::string_view between) {
  std::string text;
  for (const std::string& w : words) {
    if (!text.empty()) text += between;
    text += w;
  }
  return text;
}

// The option words one taker completes: the short form, then the name.
std::string CompletedWords(Taker taker) {
  std::vector<std::string> words;
  for (const Option* o : OptionsOf(taker)) {
    if (!o->alias.empty()) words.emplace_back(o->alias);
    words.emplace_back(o->name);
  }
  return Join(words, " ");
}

// The names of wuxctl's options whose value is of this kind, each once, as a bash pattern.
std::string NamesOfKind(ValueKind kind) {
  std::vector<std::string> names;
  for (const Option& o : Options()) {
    if (o.value != kind || (o.takers & kWuxctl) == 0) continue;
    const std::string name(o.name);
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return Join(names, " | ");
}

constexpr std::string_view kCompletionHead =
    R"(# bash completion for wuxctl: its commands, each command's options and their values, and the
# ports that 'wuxctl ports' finds for --port: their names, and their udev names in /dev/serial/.
# Made from wuxctl's option table (cmdline/option_table.cpp) when wuxctl is built: change the
# table, not this file.

# The ports for the word being completed.
_wuxctl_ports() {
    # A line that starts with a space is a detail of the port above it: of those, only its
    # /dev/serial names are names of the port.
    local ports="" line
    while IFS= read -r line; do
        if [[ "$line" != " "* ]]; then
            ports+="$line"$'\n'
        elif [[ "$line" =~ ^\ +(/dev/serial/[^[:space:]]+)$ ]]; then
            ports+="${BASH_REMATCH[1]}"$'\n'
        fi
    done < <("${COMP_WORDS[0]}" ports 2>/dev/null)
    COMPREPLY=($(compgen -W "$ports" -- "$1"))
}

_wuxctl() {
    local cur="${COMP_WORDS[COMP_CWORD]}"
    local prev=""
    ((COMP_CWORD > 0)) && prev="${COMP_WORDS[COMP_CWORD - 1]}"
)";

constexpr std::string_view kCompletionTail = R"(
    if [[ "$cur" == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
    elif [[ -z "$command" ]]; then
        COMPREPLY=($(compgen -W "$commands" -- "$cur"))
    elif [[ "$command" == help && -z "$argument" ]]; then
        COMPREPLY=($(compgen -W "${commands% help}" -- "$cur"))
    elif [[ "$command" == records && -z "$argument" ]]; then
        COMPREPLY=($(compgen -W "import sync" -- "$cur"))
    elif [[ "$command" == order && -z "$argument" ]]; then
        COMPREPLY=($(compgen -W "status" -- "$cur"))
    elif [[ (-z "$argument" && "$command" =~ ^(backup|restore|verify)$) ||
            ("$command" == records && "$argument" == import) ||
            ("$command" == order && "$argument" == status) ]]; then
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
    return 0
}

complete -F _wuxctl wuxctl
)";

// roff: a hyphen as itself, not as a break point.
std::string Roff(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '-')
      out += "\\-";
    else if (c == '\\')
      out += "\\e";
    else
      out += c;
  }
  return out;
}

std::string ManLabel(const Option& o) {
  std::string label;
  if (!o.alias.empty()) label = Roff(o.alias) + ", ";
  label += Roff(o.name);
  if (!o.valueName.empty()) label += " \\fI" + Roff(o.valueName) + "\\fP";
  if (!o.choices.empty()) {
    std::vector<std::string> words;
    std::string_view rest = o.choices;
    while (!rest.empty()) {
      const std::size_t space = rest.find(' ');
      words.emplace_back(rest.substr(0, space));
      rest = space == std::string_view::npos ? "" : rest.substr(space + 1);
    }
    const std::string last = words.back();
    words.pop_back();
    label += " (" + Join(words, ", ") + " or " + last + ")";
  }
  return label;
}

// One paragraph: "<who> takes <the options>." on one line of the source.
std::string ManParagraph(std::string_view who, Taker taker) {
  std::vector<std::string> labels;
  for (const Option* o : OptionsOf(taker)) labels.push_back(ManLabel(*o));
  std::string text = ".PP\n.B \"" + Roff(who) + "\"\n";
  text += labels.empty() ? "takes no option.\n" : "takes " + Join(labels, ", ") + ".\n";
  return text;
}

}  // namespace

std::string BashCompletion() {
  std::string text(kCompletionHead);
  std::vector<std::string> commands;
  for (Taker t : WuxctlCommands()) commands.emplace_back(TakerWord(t));
  text += "    local commands=\"" + Join(commands, " ") + "\"\n";
  std::vector<std::string> valued;
  for (const Option& o : Options()) {
    const std::string name(o.name);
    if (o.value != ValueKind::None && (o.takers & kWuxctl) != 0 &&
        std::find(valued.begin(), valued.end(), name) == valued.end()) {
      valued.push_back(name);
    }
  }
  text += "    local valued=\"" + Join(valued, " ") + "\"\n";
  text += "    COMPREPLY=()\n\n    # The value of an option.\n    case \"$prev\" in\n";
  if (std::string names = NamesOfKind(ValueKind::Port); !names.empty()) {
    text += "        " + names + ")\n            _wuxctl_ports \"$cur\"\n            return 0\n";
    text += "            ;;\n";
  }
  if (std::string names = NamesOfKind(ValueKind::Folder); !names.empty()) {
    text += "        " + names + ")\n            compopt -o filenames 2>/dev/null\n";
    text += "            COMPREPLY=($(compgen -d -- \"$cur\"))\n            return 0\n";
    text += "            ;;\n";
  }
  if (std::string names = NamesOfKind(ValueKind::File); !names.empty()) {
    text += "        " + names + ")\n            compopt -o filenames 2>/dev/null\n";
    text += "            COMPREPLY=($(compgen -f -- \"$cur\"))\n            return 0\n";
    text += "            ;;\n";
  }
  for (const Option& o : Options()) {
    if (o.value != ValueKind::Choice || (o.takers & kWuxctl) == 0) continue;
    text += "        " + std::string(o.name) + ")\n";
    text += "            COMPREPLY=($(compgen -W \"" + std::string(o.choices) +
            "\" -- \"$cur\"))\n            return 0\n            ;;\n";
  }
  if (std::string names = NamesOfKind(ValueKind::Text); !names.empty()) {
    text += "        " + names + ")\n            return 0\n            ;;\n";
  }
  text += R"(    esac

    # The command: the first word that is neither an option nor an option's value.
    local command="" argument="" i word
    for ((i = 1; i < COMP_CWORD; i++)); do
        word="${COMP_WORDS[i]}"
        if [[ "$word" == -* ]]; then
            [[ "$word" != *=* && " $valued " == *" $word "* ]] && ((i++))
        elif [[ -z "$command" ]]; then
            command="$word"
        else
            argument="$word"
        fi
    done

    # The options of each command.
    local options=""
    case "$command" in
)";
  text += "        \"\") options=\"" + CompletedWords(Taker::Global) + "\" ;;\n";
  for (Taker t : WuxctlCommands()) {
    text += "        " + std::string(TakerWord(t)) + ") options=\"" + CompletedWords(t) + "\" ;;\n";
  }
  text += "    esac\n";
  text += kCompletionTail;
  return text;
}

std::string ManOptionList(std::string_view program) {
  std::string text;
  if (program == "wuxctl") {
    text += ".SS Which command takes which option\n";
    text += "Each command takes these options, and no other; what they do is said above.\n";
    text += ManParagraph("wuxctl before its command", Taker::Global);
    for (Taker t : WuxctlCommands()) {
      text += ManParagraph("wuxctl " + std::string(TakerWord(t)), t);
    }
  } else if (program == "wuxstation") {
    text += ManParagraph("wuxstation", Taker::Wuxstation);
  }
  // Option names are not hyphenated.
  return text.empty() ? text : ".nh\n" + text + ".hy\n";
}

std::optional<std::string> SpliceManOptions(std::string_view program, const std::string& page) {
  const std::string list = ManOptionList(program);
  if (list.empty()) return std::nullopt;
  std::string marker(kManMarker);
  marker += "\n";
  const std::size_t at = page.find(marker);
  if (at == std::string::npos || (at > 0 && page[at - 1] != '\n')) return std::nullopt;
  std::string out = page;
  out.replace(at, marker.size(), list);
  return out;
}

}  // namespace wux::cmdline
