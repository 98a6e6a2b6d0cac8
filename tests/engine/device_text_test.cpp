// Device text shown without losing a byte and without acting on a log or terminal.
#include <gtest/gtest.h>

#include <string>

#include "devicedata/device_text.hpp"

namespace wux {
namespace {

using namespace std::string_literals;

TEST(DeviceText, Utf8SequenceLength) {
  struct Case {
    std::string bytes;
    std::size_t length;
  };
  const Case cases[] = {
      {"A", 1},
      {"\x00"s, 1},
      {"\xC3\xA9", 2},          // é
      {"\xE2\x82\xAC", 3},      // €
      {"\xF0\x9F\x98\x80", 4},  // an emoji
      {"\xE9", 0},              // Latin-1 é, alone
      {"\xC3", 0},              // cut short
      {"\xE2\x82", 0},          // cut short
      {"\x80", 0},              // a stray continuation byte
      {"\xC0\xAF", 0},          // overlong '/'
      {"\xC1\xBF", 0},          // overlong
      {"\xE0\x80\xAF", 0},      // overlong '/'
      {"\xF0\x80\x80\xAF", 0},  // overlong '/'
      {"\xED\xA0\x80", 0},      // a surrogate
      {"\xF4\x90\x80\x80", 0},  // beyond U+10FFFF
      {"\xF5\x80\x80\x80", 0},
      {"\xFF", 0},
      {"\xC3\x28", 0},  // second byte not a continuation
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(HexBytes(c.bytes));
    EXPECT_EQ(Utf8SequenceLength(c.bytes, 0), c.length);
  }
  EXPECT_EQ(Utf8SequenceLength("", 0), 0u);
  EXPECT_EQ(Utf8SequenceLength("A", 1), 0u);  // past the end
}

TEST(DeviceText, EscapeKeepsPrintableTextAndEscapesEverythingElse) {
  struct Case {
    std::string bytes;
    std::string shown;
  };
  const Case cases[] = {
      {"Home-Net 5G", "Home-Net 5G"},
      {"Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"Caf\xE9", "Caf\\xE9"},
      {"\xFF\xFE", "\\xFF\\xFE"},
      {"a\\b", "a\\\\b"},
      {"a\\xE9", "a\\\\xE9"},  // a typed backslash cannot pass for an escape
      {"line\r\nUpdate completed successfully!", "line\\x0D\\x0AUpdate completed successfully!"},
      {"\x1B[31mred", "\\x1B[31mred"},
      {"\x07\x08\x7F", "\\x07\\x08\\x7F"},
      {"a\x00"s
       "b",
       "a\\x00b"},
      {"\xC2\x85\xC2\x9B", "\\u0085\\u009B"},  // C1 in UTF-8
      {"\x85\x9B", "\\x85\\x9B"},              // C1 bytes alone
      {"\xE2\x80\xAE"
       "abc",
       "\\u202Eabc"},                                         // right-to-left override
      {"\xE2\x81\xA6x\xE2\x81\xA9", "\\u2066x\\u2069"},       // isolates
      {"\xE2\x80\xA8\xE2\x80\xA9", "\\u2028\\u2029"},         // line and paragraph breaks
      {"\xC0\xAF\xED\xA0\x80", "\\xC0\\xAF\\xED\\xA0\\x80"},  // overlong, surrogate
      {"\xE2\x82", "\\xE2\\x82"},                             // cut short at the end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(HexBytes(c.bytes));
    const std::string shown = EscapeDeviceText(c.bytes);
    EXPECT_EQ(shown, c.shown);
    // What comes out is valid UTF-8 without a single control character.
    for (std::size_t i = 0; i < shown.size();) {
      const std::size_t n = Utf8SequenceLength(shown, i);
      ASSERT_GT(n, 0u) << "at " << i;
      EXPECT_FALSE(IsControlCodePoint(Utf8CodePoint(shown, i, n))) << "at " << i;
      i += n;
    }
  }
}

TEST(DeviceText, HexBytes) {
  EXPECT_EQ(HexBytes("Caf\xE9-Net"), "436166E92D4E6574");
  EXPECT_EQ(HexBytes("\x00\xFF"s), "00FF");
  EXPECT_EQ(HexBytes(""), "");
}

}  // namespace
}  // namespace wux
