// Device text: network names, passwords and the device label are 8-bit bytes, not characters.
// These helpers look at them as UTF-8 where they are UTF-8, and show everything else as escapes,
// so that what a device holds can be shown without losing a byte or acting on a terminal or log.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wux {

// Length of the well-formed UTF-8 sequence that starts at text[at] (1 for ASCII), or 0 when the
// byte there does not start one: a stray continuation byte, an overlong form, a surrogate, a
// code point beyond U+10FFFF, or a sequence cut short.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t at);

// The code point of the well-formed sequence of `length` bytes at text[at].
char32_t Utf8CodePoint(std::string_view text, std::size_t at, std::size_t length);

// True for code points that move the cursor, break lines or reorder text when shown: C0 and DEL,
// C1, the line and paragraph separators, and the bidirectional marks, embeddings, overrides and
// isolates.
bool IsControlCodePoint(char32_t cp);

// Device text as valid UTF-8 that can go into a log or onto a terminal: printable UTF-8 stays as
// it is; a backslash becomes \\; a byte that is not part of well-formed UTF-8, and a control
// character below 0x80, becomes \xNN; any other control character becomes \uNNNN. Nothing is
// dropped, so the bytes can always be told from the text.
std::string EscapeDeviceText(std::string_view bytes);

// A version's four numbers as the device reports them: "5.2.0.17".
std::string VersionText(const std::array<std::uint8_t, 4>& version);

// The same escapes for text that may already hold some, such as a log line with an escaped
// label in it: a backslash stays as it is, everything else is escaped as above.
std::string EscapeControls(std::string_view text);

// Upper-case hexadecimal, two digits per byte ("436166E9").
std::string HexBytes(std::string_view bytes);

// A line that is already meant for the operator (the engine's log lines, a program's own
// messages) as a terminal may show it: control characters and bytes that are not UTF-8 become
// \xNN or \uNNNN; everything else, backslashes included, stays as it is.
std::string TerminalLine(std::string_view line);

// Device bytes as one JSON string literal, quotes included, in printable ASCII only. Well-formed
// UTF-8 is read as UTF-8; any other byte stands for the code point of the same value (0xE9 is
// U+00E9). Everything outside printable ASCII, and " and \, is written as a JSON escape
// (\u00e9, \u202e, \ud83d\ude00), so nothing in it can act on a terminal.
std::string JsonText(std::string_view bytes);
// JsonText(), or null for an empty text.
std::string JsonTextOrNull(std::string_view bytes);
// Three identity words as a JSON array of eight hexadecimal digits each, in the payload's order
// (first word first): ["00010005", "4B3A2918", "000007E8"].
std::string IdentityWordsJson(std::uint32_t first, std::uint32_t second, std::uint32_t third);
// The identity words as a person reads them, in the order of the log's "Id:" line: the third
// word first ("000007E8 4B3A2918 00010005" for the words 00010005, 4B3A2918, 000007E8).
std::string IdentityWordsText(std::uint32_t first, std::uint32_t second, std::uint32_t third);

// Bytes from hexadecimal text: two digits a byte, upper or lower case, nothing else. Nothing
// when the text has an odd number of digits or a character that is not a hex digit.
std::optional<std::string> BytesFromHex(std::string_view hex);

}  // namespace wux
