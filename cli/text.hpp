// Text as wuxctl writes it: log lines and device bytes made safe for a terminal, and JSON that
// keeps every byte.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wux::cli {

// A line that is already meant for the operator (the engine's log lines, wuxctl's own messages)
// as a terminal may show it: control characters and bytes that are not UTF-8 become \xNN or
// \uNNNN; everything else, backslashes included, stays as it is. The engine escapes the device
// text it logs itself, so its lines pass unchanged; this only keeps a stray control byte from
// acting on the terminal.
std::string TerminalLine(std::string_view line);

// Device bytes as one JSON string literal, quotes included, in printable ASCII only. Well-formed
// UTF-8 is read as UTF-8; any other byte stands for the code point of the same value (0xE9 is
// U+00E9). Everything outside printable ASCII, and " and \, is written as a JSON escape
// (\u00e9, \u202e, \ud83d\ude00), so nothing in it can act on a terminal. Used for every
// string wuxctl puts into JSON.
std::string JsonText(std::string_view bytes);

// Bytes from hexadecimal text: two digits a byte, upper or lower case, nothing else. Nothing
// when the text has an odd number of digits or a character that is not a hex digit.
std::optional<std::string> BytesFromHex(std::string_view hex);

}  // namespace wux::cli
