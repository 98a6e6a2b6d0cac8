// The installed manual pages of wuxctl and wuxstation, as man shows them: each lists every
// option of the option table for each command, with its value, and says the words of every
// refusal of the table's rules.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "cmdline/option_table.hpp"

namespace {

using wux::cmdline::Bit;
using wux::cmdline::Option;
using wux::cmdline::Taker;

// The page as man renders it for a terminal as wide as any line, in plain ASCII.
std::string Rendered(const std::string& program) {
  const std::string page = std::string(WUX_INSTALLED) + "/share/man/man1/" + program + ".1.gz";
  const std::string command =
      "LC_ALL=C MANWIDTH=10000 MAN_KEEP_FORMATTING= man --warnings -l '" + page + "' 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string text;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << command << ":\n" << text;
  return text;
}

// The line that begins with `who` followed by " takes ".
std::string LineOf(const std::string& text, const std::string& who) {
  const std::string start = who + " takes ";
  for (std::size_t at = text.find(start); at != std::string::npos; at = text.find(start, at + 1)) {
    const std::size_t lineStart = text.rfind('\n', at) + 1;
    if (text.find_first_not_of(' ', lineStart) != at) continue;
    return text.substr(at, text.find('\n', at) - at);
  }
  return {};
}

// The option as the page shows it: "--port PORT", "-h, --help", "--outcome OUTCOME (ok, ...)".
std::string Shown(const Option& o) {
  std::string text = wux::cmdline::OptionLabel(o);
  if (!o.choices.empty()) {
    std::string words(o.choices);
    const std::size_t last = words.rfind(' ');
    words.replace(last, 1, " or ");
    for (std::size_t at = words.find(' '); at < last; at = words.find(' ', at + 2)) {
      words.replace(at, 1, ", ");
    }
    text += " (" + words + ")";
  }
  return text;
}

void ExpectListed(const std::string& text, const std::string& who, Taker taker) {
  const std::string line = LineOf(text, who);
  ASSERT_FALSE(line.empty()) << "no line '" << who << " takes ...' in the page";
  const auto options = wux::cmdline::OptionsOf(taker);
  if (options.empty()) {
    EXPECT_EQ(line, who + " takes no option.");
  }
  for (const Option* o : options) {
    const std::string shown = Shown(*o);
    bool found = false;
    for (const char* before : {" takes ", ", "}) {
      for (const char* after : {", ", "."}) {
        found = found || line.find(before + shown + after) != std::string::npos;
      }
    }
    EXPECT_TRUE(found) << who << ": " << shown << " is missing from\n" << line;
  }
}

std::string OneSpace(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool space = c == ' ' || c == '\n' || c == '\t';
    if (space && (out.empty() || out.back() == ' ')) continue;
    out += space ? ' ' : c;
  }
  return out;
}

// The fixed words of each refusal, between its {} and {command}, stand in the page.
void ExpectRefusalsSaid(const std::string& text, wux::cmdline::Takers takers) {
  const std::string page = OneSpace(text);
  for (const wux::cmdline::Rule& rule : wux::cmdline::Rules()) {
    if ((rule.takers & takers) == 0) continue;
    std::string message(rule.message);
    for (const std::string hole : {"{command}", "{}"}) {
      for (std::size_t at = message.find(hole); at != std::string::npos; at = message.find(hole)) {
        message.replace(at, hole.size(), "\n");
      }
    }
    std::size_t start = 0;
    while (start <= message.size()) {
      const std::size_t end = std::min(message.find('\n', start), message.size());
      std::string piece = message.substr(start, end - start);
      piece.erase(0, piece.find_first_not_of(' '));
      piece.erase(piece.find_last_not_of(' ') + 1);
      if (piece.size() >= 8) {
        EXPECT_NE(page.find(piece), std::string::npos) << "the page lacks '" << piece << "'";
      }
      start = end + 1;
    }
  }
}

TEST(ManPages, WuxctlListsEveryOptionOfEachCommand) {
  const std::string text = Rendered("wuxctl");
  ExpectListed(text, "wuxctl before its command", Taker::Global);
  for (Taker command : wux::cmdline::WuxctlCommands()) {
    ExpectListed(text, "wuxctl " + std::string(wux::cmdline::TakerWord(command)), command);
  }
  ExpectRefusalsSaid(text, ~Bit(Taker::Wuxstation));
}

TEST(ManPages, WuxstationListsEveryOptionOfWuxstation) {
  const std::string text = Rendered("wuxstation");
  ExpectListed(text, "wuxstation", Taker::Wuxstation);
  ExpectRefusalsSaid(text, Bit(Taker::Wuxstation));
}

}  // namespace
