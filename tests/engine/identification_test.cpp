// The device's identification: the three device lines, the version table, once per connection.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/rig.hpp"

namespace wux::test {
namespace {

// Builds identification packages, delivers them to an engine on a fake platform and checks what
// the engine then logs, stores, reports and starts. IdentificationOf serves the tests where field
// contents matter, the rig's own helpers those where only the version does. A supported version
// yields a settings base and the first read request; a refused one starts the deferred clock
// instead. Identified blocks further decoding, so a test that wants a second identification
// decoded has to reopen the port first.
struct IdFields {
  std::uint32_t id1 = 1, id2 = 0xAB, id3 = 0xCD;
  const char* nameA = "AB";
  const char* nameB = "CD";
  std::uint8_t version[4] = {5, 2, 0, 17};
  std::uint64_t imei = 15;
};

// Lays the fields out as the 48-byte payload of command 4: three words at 0, 4 and 8, two 12-byte
// names at 12 and 24, the version at 36 and the IMEI at 40. The payload starts zeroed, so a short
// name is padded with zeros.
Bytes IdentificationOf(const IdFields& f) {
  Bytes p(48, 0);
  // Writes big-endian whatever the host's byte order: the shifts run 24, 16, 8, 0, so 0xAB becomes
  // 00 00 00 AB.
  auto put32 = [&p](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  };
  put32(0, f.id1);
  put32(4, f.id2);
  put32(8, f.id3);
  // The limit of 12 keeps a long name out of the next field. A name of 12 or more characters fills
  // its field without a terminating zero, so the reader has to stop by length.
  std::memcpy(p.data() + 12, f.nameA, std::min<std::size_t>(12, std::strlen(f.nameA)));
  std::memcpy(p.data() + 24, f.nameB, std::min<std::size_t>(12, std::strlen(f.nameB)));
  std::copy(f.version, f.version + 4, p.begin() + 36);
  // The high half goes first, which makes the two words one big-endian 64-bit number.
  put32(40, static_cast<std::uint32_t>(f.imei >> 32));
  put32(44, static_cast<std::uint32_t>(f.imei));
  return DevicePackage(4, p);
}

TEST(Identification, LogsTheThreeDeviceLinesThenStartsTheReadBack) {
  Rig rig;
  rig.fake.DeliverNow(IdentificationOf({}));
  // The Id line shows the words in reverse order of the payload: id3, id2, id1.
  EXPECT_EQ(rig.fake.log, (std::vector<std::string>{"Zelvan v5.2.0.17 (AB - CD)",
                                                    "Id: 000000CD 000000AB 00000001", "IMEI: 15 ",
                                                    "Checking current settings..."}));
  EXPECT_TRUE(rig.engine.Device().Identified);
}

TEST(Identification, DeviceLineFormats) {
  struct Case {
    const char* what;
    IdFields fields;
    std::vector<std::string> lines;  // the first three log lines
  };
  IdFields wide;
  wide.id1 = 0xFFFFFFFF;
  wide.id2 = 0x12345678;
  wide.id3 = 0xABCDEF01;
  wide.nameA = "ABCDEFGHIJKLMNOP";  // 12 bytes reach the field, no zero among them
  wide.nameB = "";
  wide.version[0] = 255;
  wide.version[1] = 128;
  wide.version[2] = 0;
  wide.version[3] = 9;
  // Bit 63 is set, so the value prints as a signed number: -2^63 + 1 = -9223372036854775807.
  wide.imei = 0x8000000000000001ull;
  const Case cases[] = {
      {"the example device",
       {},
       {"Zelvan v5.2.0.17 (AB - CD)", "Id: 000000CD 000000AB 00000001", "IMEI: 15 "}},
      {"full fields and a negative IMEI",
       wide,
       {"Zelvan v255.128.0.9 (ABCDEFGHIJKL - )", "Id: ABCDEF01 12345678 FFFFFFFF",
        "IMEI: -9223372036854775807 "}},
      // A label is the device's bytes. It can neither break the line to forge one of the tool's
      // own ("Update completed successfully!"), nor act on a terminal, nor lose a byte.
      {"a label that tries to forge a line",
       {.nameA = "X\r\nUpdate co", .nameB = "\x1B[2J\x7F"},
       {"Zelvan v5.2.0.17 (X\\x0D\\x0AUpdate co - \\x1B[2J\\x7F)", "Id: 000000CD 000000AB 00000001",
        "IMEI: 15 "}},
      {"8-bit and UTF-8 names, a backslash",
       {.nameA = "M\xFCller\\", .nameB = "Caf\xC3\xA9"},
       {"Zelvan v5.2.0.17 (M\\xFCller\\\\ - Caf\xC3\xA9)", "Id: 000000CD 000000AB 00000001",
        "IMEI: 15 "}},
      {"bidirectional override and C1 control in UTF-8",
       {.nameA = "\xE2\x80\xAEtxt", .nameB = "\xC2\x85"},
       {"Zelvan v5.2.0.17 (\\u202Etxt - \\u0085)", "Id: 000000CD 000000AB 00000001", "IMEI: 15 "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.fake.DeliverNow(IdentificationOf(c.fields));
    // Stops this case before begin() + 3 could run past the end of a shorter log.
    ASSERT_GE(rig.fake.log.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(rig.fake.log.begin(), rig.fake.log.begin() + 3), c.lines);
  }
}

TEST(Identification, VersionTable) {
  struct Case {
    std::uint8_t major, minor;
    std::uint32_t base;  // 0: refused
  };
  const Case cases[] = {
      {5, 1, 0x81000}, {5, 2, 0x81000}, {5, 3, 0x81000}, {5, 4, 0x81000}, {3, 1, 0xF1000},
      {3, 2, 0xF1000}, {3, 3, 0xF1000}, {5, 0, 0},       {5, 5, 0},       {3, 0, 0},
      {3, 4, 0},       {4, 1, 0},       {0, 0, 0},
  };
  for (const auto& c : cases) {
    // The last two version bytes take both extremes to show that major and minor alone decide
    // support.
    for (std::uint8_t tail : {0, 0xFF}) {
      // The int conversions matter because a uint8_t would be streamed as a character.
      SCOPED_TRACE(::testing::Message() << int{c.major} << "." << int{c.minor} << "." << int{tail});
      Rig rig;
      rig.fake.DeliverNow(Identification(c.major, c.minor, tail, tail));
      // Three device lines plus one line for the decision; the exact count also makes log[3] valid
      // below.
      ASSERT_EQ(rig.fake.log.size(), 4u);
      // Identified means that an identification was decoded, not that the version is supported, so
      // it is set for refused versions too.
      EXPECT_TRUE(rig.engine.Device().Identified);
      EXPECT_EQ(rig.engine.Device().SettingsBase, c.base);
      if (c.base != 0) {
        EXPECT_EQ(rig.fake.log[3], "Checking current settings...");
        ASSERT_EQ(rig.fake.writes.size(), 1u);
        EXPECT_EQ(rig.fake.writes[0].bytes, ReadRequest(c.base, 500));
        EXPECT_FALSE(rig.fake.ClockOn(Clock::Deferred));
      } else {
        EXPECT_EQ(rig.fake.log[3], "The attached ZELVAN version is not supported!");
        EXPECT_TRUE(rig.fake.writes.empty());
        EXPECT_TRUE(rig.fake.ClockOn(Clock::Deferred));
      }
    }
  }
}

// A refused version leaves the base of an earlier supported device in place.
TEST(Identification, RefusedVersionKeepsTheEarlierBase) {
  Rig rig;
  rig.Identify(3, 1);
  // The click opens the port only from the closed state. Without the reopening, Identified would
  // stay set and the second identification would be ignored.
  rig.fake.connected = false;
  rig.engine.ButtonVCPClick();  // open again: Identified cleared
  rig.Identify(4, 1);
  EXPECT_EQ(rig.engine.Device().SettingsBase, 0xF1000u);
  // The version is stored even though it is refused, so Version and SettingsBase now describe
  // different devices.
  EXPECT_EQ(rig.engine.Device().Version[0], 4);
}

TEST(Identification, OnlyTheFirstOfAConnectionIsDecoded) {
  Rig rig;
  rig.Identify(5, 2);
  const auto logged = rig.fake.allLog.size();
  const auto written = rig.fake.writes.size();
  const int yields = rig.fake.yields;
  // A different supported version makes wrongful decoding visible: Version[0] would become 3 and
  // the base 0xF1000.
  rig.Identify(3, 1);
  EXPECT_EQ(rig.fake.yields - yields, 2);  // handled in full, with the final yield
  EXPECT_EQ(rig.fake.allLog.size(), logged);
  EXPECT_EQ(rig.fake.writes.size(), written);
  EXPECT_EQ(rig.engine.Device().Version[0], 5);
  EXPECT_EQ(rig.engine.Device().SettingsBase, 0x81000u);

  rig.fake.connected = false;
  rig.engine.ButtonVCPClick();
  EXPECT_FALSE(rig.engine.Device().Identified);
  rig.Identify(3, 1);
  // The device line is second here because one line already precedes it in the log after the
  // reopening.
  EXPECT_EQ(rig.fake.log[1], "Zelvan v3.1.0.0 (AB - CD)");
  EXPECT_EQ(rig.engine.Device().SettingsBase, 0xF1000u);
}

// The host hears of each decision with its reason, beside the log lines.
TEST(Identification, ReportsTheDecision) {
  struct Case {
    Bytes package;
    Outcome outcome;
    std::string reason;
  };
  IdFields old;
  old.version[0] = 4;
  old.version[1] = 1;
  const Case cases[] = {
      {IdentificationOf({}), Outcome::Identified, ""},
      {IdentificationOf(old), Outcome::Refused, "version 4.1.0.17 is not supported"},
      {DevicePackage(4, Bytes(47, 0)), Outcome::Refused,
       "its identification holds 47 bytes instead of 48"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    Rig rig;
    rig.fake.DeliverNow(c.package);
    ASSERT_FALSE(rig.fake.reports.empty());
    // Only the first report is compared, so the decision must come before anything else the engine
    // reports.
    EXPECT_EQ(rig.fake.reports[0],
              (FakePlatform::Reported{c.outcome, TransferKind::None, c.reason}));
  }
}

// A payload of the wrong size is refused every time, also in the middle of a read-back.
TEST(Identification, WrongSizeIsRefusedWhateverIsRunning) {
  // One byte below and one above the required 48, so the size must match exactly.
  for (std::size_t n : {47u, 49u}) {
    SCOPED_TRACE(n);
    Rig rig;
    rig.Identify(5, 2);
    ASSERT_TRUE(rig.ReadClock());
    // With every payload byte 3, decoding it by mistake would turn Version[0] from 5 into 3.
    rig.fake.DeliverNow(DevicePackage(4, Bytes(n, 3)));
    EXPECT_EQ(rig.fake.log.back(), "Device not supported!");
    EXPECT_EQ(rig.fake.reports.back().outcome, Outcome::Refused);
    EXPECT_TRUE(rig.fake.ClockOn(Clock::Deferred));
    EXPECT_TRUE(rig.engine.Device().Identified);
    EXPECT_EQ(rig.engine.Device().Version[0], 5);
    // The refusal only starts the deferred clock; letting 50 ms pass gives it time to close the
    // port.
    rig.fake.Advance(50);
    EXPECT_FALSE(rig.fake.connected);
  }
}

}  // namespace
}  // namespace wux::test
