// The outgoing image: the sector as read, with only the network table's named bytes changed.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "devicedata/settings_image.hpp"
#include "tests/support/rig.hpp"

namespace wux::test {
namespace {

constexpr std::size_t Slot(std::size_t i) {
  return 1027 + 100 * i;
}

std::string At(const SectorImage& image, std::size_t at, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(image.data() + at), n);
}

TEST(ComputeTrailer, XorThenBigEndianSum) {
  struct Case {
    const char* what;
    Bytes data;
    Trailer expected;
  };
  const Case cases[] = {
      {"4096 zeros", Bytes(4096, 0x00), {0x00, 0x00, 0x00, 0x00, 0x00}},
      {"4096 x 0xFF", Bytes(4096, 0xFF), {0x00, 0x00, 0x0F, 0xF0, 0x00}},
      {"odd count", {0x01, 0x02, 0x80}, {0x83, 0x00, 0x00, 0x00, 0x83}},
      {"nothing", {}, {0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ComputeTrailer(c.data.data(), c.data.size()), c.expected);
  }
}

// Every byte the build does not name comes back as read: everything outside the table, the
// bytes behind each written zero, and the text fields of slots 3 to 9.
TEST(BuildOutgoingImage, LeavesEveryUnnamedByteAsRead) {
  const SectorImage settings = VariedSector(11);
  const NetworkRows rows = {NetworkRow{"abc", "pass"}, NetworkRow{"", "ignored"},
                            NetworkRow{"x", ""}};
  SectorImage out{};
  const Trailer trailer = BuildOutgoingImage(settings, rows, out);

  std::set<std::size_t> named;
  auto name = [&](std::size_t from, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) named.insert(from + i);
  };
  name(Slot(0), 1 + 4);   // flag, "abc\0"
  name(Slot(0) + 33, 5);  // "pass\0"
  name(Slot(1), 2);       // flag, first SSID byte
  name(Slot(1) + 33, 1);  // first password byte
  name(Slot(2), 3);       // flag, "x\0"
  name(Slot(2) + 33, 1);  // "\0"
  for (std::size_t s = 3; s < 10; ++s) name(Slot(s), 1);
  for (std::size_t i = 0; i < 4096; ++i) {
    if (!named.count(i)) {
      ASSERT_EQ(out[i], settings[i]) << "byte " << i;
    }
  }
  EXPECT_EQ(At(out, Slot(0), 5), std::string("\1abc\0", 5));
  EXPECT_EQ(At(out, Slot(0) + 33, 5), std::string("pass\0", 5));
  EXPECT_EQ(At(out, Slot(1), 2), std::string("\0\0", 2));
  EXPECT_EQ(out[Slot(1) + 33], 0);
  EXPECT_EQ(At(out, Slot(2), 3), std::string("\1x\0", 3));
  EXPECT_EQ(out[Slot(2) + 33], 0);
  for (std::size_t s = 3; s < 10; ++s) EXPECT_EQ(out[Slot(s)], 0) << "slot " << s;
  EXPECT_EQ(trailer, ComputeTrailer(out.data(), out.size()));
}

TEST(BuildOutgoingImage, ShorterTextOverALongerOneLeavesItsTail) {
  SectorImage settings{};
  std::memset(settings.data() + Slot(0) + 1, 0x77, 32);
  std::memcpy(settings.data() + Slot(0) + 1, "ABCDEFGHIJ", 11);
  std::memcpy(settings.data() + Slot(0) + 33, "longpassword", 13);
  SectorImage out{};
  BuildOutgoingImage(settings, {NetworkRow{"wxyz", "pw"}, NetworkRow{}, NetworkRow{}}, out);
  EXPECT_EQ(At(out, Slot(0) + 1, 12), std::string("wxyz\0FGHIJ\0\x77", 12));
  EXPECT_EQ(At(out, Slot(0) + 33, 13), std::string("pw\0gpassword\0", 13));
}

// Texts that fill their whole field, with no zero, go back exactly as they were read.
TEST(BuildOutgoingImage, FullFieldsWithoutZeroRoundTrip) {
  SectorImage settings = VariedSector(5);
  for (std::size_t s = 3; s < 10; ++s) settings[Slot(s)] = 0;
  for (std::size_t s = 0; s < 3; ++s) {
    settings[Slot(s)] = 1;
    for (std::size_t i = 1; i < 100; ++i)
      settings[Slot(s) + i] = static_cast<std::uint8_t>(0x20 + i);
  }
  settings[Slot(1) + 33 + 10] = 0;  // a password with its zero, tail behind it
  NetworkRows rows;
  for (std::size_t s = 0; s < 3; ++s) {
    const NetworkSlot slot = ReadSlot(settings, s);
    rows[s] = {slot.ssid, slot.password};
  }
  ASSERT_EQ(rows[0].ssid.size(), 32u);
  ASSERT_EQ(rows[0].password.size(), 67u);
  ASSERT_EQ(rows[1].password.size(), 10u);
  SectorImage out{};
  BuildOutgoingImage(settings, rows, out);
  EXPECT_EQ(out, settings);
}

// Slot flags other than 1 mean free: the row shows empty and goes back as free with its texts
// cut to nothing, while slots 3-9 are freed whatever they held and keep their bytes.
TEST(BuildOutgoingImage, FreeSlotsThroughTheEditor) {
  Rig rig;
  ScriptedDevice device;
  device.sector = VariedSector(9);
  device.sector[Slot(0)] = 1;
  std::memcpy(&device.sector[Slot(0) + 1], "Home", 5);
  std::memcpy(&device.sector[Slot(0) + 33], "pw", 3);
  device.sector[Slot(1)] = 0xFF;
  device.sector[Slot(2)] = 2;
  for (std::size_t s = 3; s < 10; ++s) device.sector[Slot(s)] = 1;
  rig.IdentifyAndReadBack(5, 2, device);
  EXPECT_EQ(rig.fake.editor, (NetworkRows{NetworkRow{"Home", "pw"}, NetworkRow{}, NetworkRow{}}));

  rig.fake.editor[1].password = "typed";  // a password without an SSID is not stored
  rig.engine.B_SetConfigClick();
  const SectorImage& out = rig.engine.OutgoingImage();
  for (std::size_t s = 1; s < 10; ++s) {
    SCOPED_TRACE(s);
    EXPECT_EQ(out[Slot(s)], 0);
    for (std::size_t i = 1; i < 100; ++i) {
      const bool cut = s < 3 && (i == 1 || i == 33);  // first SSID and password byte
      EXPECT_EQ(out[Slot(s) + i], cut ? 0 : device.sector[Slot(s) + i]) << "slot byte " << i;
    }
  }
  const std::string image = At(out, 0, 4096);
  EXPECT_EQ(image.find("typed"), std::string::npos);
}

}  // namespace
}  // namespace wux::test
