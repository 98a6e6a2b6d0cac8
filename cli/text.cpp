// Terminal-safe lines, lossless JSON strings and hex input.
#include "cli/text.hpp"

#include <cstdint>

#include "devicedata/device_text.hpp"

namespace wux::cli {

namespace {

// JSON escapes in lower case, as JSON writers commonly give them (\u00e9).
void AppendJsonEscape(std::string& out, std::uint32_t unit) {
  static constexpr char kLower[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kLower[(unit >> shift) & 0xF];
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string TerminalLine(std::string_view line) {
  return EscapeControls(line);
}

std::string JsonText(std::string_view bytes) {
  std::string out = "\"";
  out.reserve(bytes.size() + 2);
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = Utf8SequenceLength(bytes, i);
    // A byte outside well-formed UTF-8 stands for the code point of its own value.
    const char32_t cp = n == 0 ? static_cast<unsigned char>(bytes[i]) : Utf8CodePoint(bytes, i, n);
    i += n == 0 ? 1 : n;
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp >= 0x20 && cp < 0x7F) {
      out += static_cast<char>(cp);
    } else if (cp < 0x10000) {
      AppendJsonEscape(out, cp);
    } else {
      const std::uint32_t v = static_cast<std::uint32_t>(cp) - 0x10000;
      AppendJsonEscape(out, 0xD800 + (v >> 10));
      AppendJsonEscape(out, 0xDC00 + (v & 0x3FF));
    }
  }
  return out + '"';
}

std::optional<std::string> BytesFromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = HexDigit(hex[i]);
    const int low = HexDigit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes += static_cast<char>(high * 16 + low);
  }
  return bytes;
}

}  // namespace wux::cli
