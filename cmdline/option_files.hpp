// The files made from the option table when the programs are built: wuxctl's bash completion,
// and the list of each command's options spliced into the manual pages.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wux::cmdline {

// The bash completion of wuxctl, a whole file.
std::string BashCompletion();

// The line of a manual page's source that the list of options replaces.
inline constexpr std::string_view kManMarker = ".\\\" The options of each command go here.";

// The roff list of the options of each of `program`'s commands ("wuxctl"), or of the program
// ("wuxstation"): every option with its value and, where they are fixed, the value's words.
// Empty for a program of no table.
std::string ManOptionList(std::string_view program);
// `page` with its marker line replaced by ManOptionList(program); nullopt when the page has no
// marker line or the program has no list.
std::optional<std::string> SpliceManOptions(std::string_view program, const std::string& page);

}  // namespace wux::cmdline
