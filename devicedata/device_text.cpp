#include "devicedata/device_text.hpp"

#include <cstdio>

namespace wux {

namespace {
constexpr char kDigits[] = "0123456789ABCDEF";

void AppendHex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xF];
}
}  // namespace

std::size_t Utf8SequenceLength(std::string_view s, std::size_t at) {
  if (at >= s.size()) return 0;
  const auto b = static_cast<unsigned char>(s[at]);
  if (b < 0x80) return 1;
  std::size_t n = 0;
  char32_t min = 0;
  // 0xC0 and 0xC1 could only start overlong forms, and bytes above 0xF4 only code points past
  // U+10FFFF, so both end in the return of 0.
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
    min = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    min = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (n > s.size() - at) return 0;
  // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for n of 2, 3 or 4. C3 A9
  // gives 3, then 3 * 64 + 0x29 = 0xE9.
  char32_t cp = b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[at + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // E0 80 80 decodes to 0, below the three-byte minimum 0x800, and ED A0 80 to the surrogate
  // 0xD800; both are refused.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

char32_t Utf8CodePoint(std::string_view s, std::size_t at, std::size_t length) {
  const auto b = static_cast<unsigned char>(s[at]);
  if (length <= 1) return b;
  char32_t cp = b & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[at + k]) & 0x3F);
  }
  return cp;
}

bool IsControlCodePoint(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

namespace {

std::string Escape(std::string_view bytes, bool backslash) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = Utf8SequenceLength(bytes, i);
    if (n == 0) {
      // Only this one byte is consumed, so a valid character right after it is still recognised.
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(bytes[i]), 2);
      ++i;
      continue;
    }
    const char32_t cp = Utf8CodePoint(bytes, i, n);
    if (cp == '\\' && backslash) {
      out += "\\\\";
    } else if (IsControlCodePoint(cp)) {
      out += n == 1 ? "\\x" : "\\u";
      AppendHex(out, static_cast<std::uint32_t>(cp), n == 1 ? 2 : 4);
    } else {
      out.append(bytes.substr(i, n));
    }
    i += n;
  }
  return out;
}

}  // namespace

std::string EscapeDeviceText(std::string_view bytes) {
  return Escape(bytes, true);
}

std::string EscapeControls(std::string_view text) {
  return Escape(text, false);
}

std::string HexBytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) AppendHex(out, static_cast<unsigned char>(c), 2);
  return out;
}

// --- terminal lines, JSON and hex ---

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
      // Code points past 0xFFFF need a surrogate pair. U+1F600 leaves v = 0xF600: its upper bits
      // 0x3D give d83d, its low ten bits 0x200 give de00.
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
    // One bad digit discards everything decoded so far; the pair "e9" gives 14 * 16 + 9 = 233.
    if (high < 0 || low < 0) return std::nullopt;
    bytes += static_cast<char>(high * 16 + low);
  }
  return bytes;
}

std::string VersionText(const std::array<std::uint8_t, 4>& v) {
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." +
         std::to_string(v[3]);
}

std::string JsonTextOrNull(std::string_view bytes) {
  return bytes.empty() ? "null" : JsonText(bytes);
}

std::string IdentityWordsJson(std::uint32_t first, std::uint32_t second, std::uint32_t third) {
  // Each word is zero-padded to eight digits, so the text is 36 characters long and fits with its
  // terminator.
  char words[40];
  std::snprintf(words, sizeof words, "[\"%.8X\", \"%.8X\", \"%.8X\"]", first, second, third);
  return words;
}

std::string IdentityWordsText(std::uint32_t first, std::uint32_t second, std::uint32_t third) {
  char words[32];
  std::snprintf(words, sizeof words, "%.8X %.8X %.8X", third, second, first);
  return words;
}

}  // namespace wux
