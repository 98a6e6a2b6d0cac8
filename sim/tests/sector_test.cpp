/*
 * Checks the simulator's settings sector as plain bytes in memory, with no process or port. It
 * covers the five-byte trailer, the base address for each major version, the content of the
 * default sector, and reading and writing network slots. The slot tests start from
 * DefaultSector(), whose non-zero filler makes stray writes visible.
 */
#include <gtest/gtest.h>

#include "printers.hpp"
#include "wuxsim/sector.hpp"

namespace wuxsim {
namespace {

TEST(SimSector, TrailerOfDocumentedImages) {
  Sector ff;
  ff.fill(0xFF);
  // First the XOR of the bytes, then their sum in four big-endian bytes: 4096 times 0xFF is
  // 0x000FF000, and an even number of equal bytes XORs to 0.
  EXPECT_EQ(XorSumTrailer(ff), (Trailer{0x00, 0x00, 0x0F, 0xF0, 0x00}));
  const Sector zero{};
  EXPECT_EQ(XorSumTrailer(zero), (Trailer{0, 0, 0, 0, 0}));
  const std::uint8_t odd[] = {0x01, 0x02, 0xFF};
  // 01 ^ 02 ^ FF = FC, and the sum is 0x102.
  EXPECT_EQ(XorSumTrailer(odd), (Trailer{0xFC, 0x00, 0x00, 0x01, 0x02}));
}

TEST(SimSector, BaseAddressByMajorVersion) {
  EXPECT_EQ(SettingsBaseFor(5), 0x81000u);
  EXPECT_EQ(SettingsBaseFor(3), 0xF1000u);
  EXPECT_EQ(SettingsBaseFor(4), 0x81000u);
  EXPECT_EQ(SettingsBaseFor(0), 0x81000u);
}

TEST(SimSector, DefaultSectorHasNetworksInSlots013AndBusyBytesAround) {
  const Sector s = DefaultSector();
  EXPECT_EQ(DefaultSector(), s) << "must be deterministic";

  const NetworkEntry n0 = ReadNetwork(s, 0), n1 = ReadNetwork(s, 1), n2 = ReadNetwork(s, 2),
                     n3 = ReadNetwork(s, 3);
  EXPECT_TRUE(n0.inUse());
  EXPECT_EQ(n0.ssid, "Workshop-2G");
  EXPECT_EQ(n0.password, "hunter22pass");
  EXPECT_TRUE(n1.inUse());
  EXPECT_EQ(n1.ssid, "Depot WiFi");
  EXPECT_FALSE(n2.inUse());
  EXPECT_TRUE(n3.inUse());
  EXPECT_EQ(n3.ssid, "Backup-AP");
  for (std::size_t slot = 4; slot < kNetworkSlotCount; ++slot)
    EXPECT_FALSE(ReadNetwork(s, slot).inUse());
  EXPECT_EQ(s[SlotOffset(6)], 0xFF);

  // Behind each text's terminator the field still holds non-zero bytes, and the bytes
  // outside the table are almost all non-zero, so clearing or shifting anything shows.
  const std::size_t behindSsid = SlotOffset(0) + kSlotSsidOffset + n0.ssid.size() + 1;
  EXPECT_NE(s[behindSsid], 0);
  std::size_t zerosOutside = 0;
  for (std::size_t k = 0; k < kSectorSize; ++k) {
    if ((k < SlotOffset(0) || k >= SlotOffset(kNetworkSlotCount)) && s[k] == 0) ++zerosOutside;
  }
  EXPECT_LE(zerosOutside, 12u);  // only the terminators of the header texts
}

TEST(SimSector, WriteNetworkKeepsBytesBehindTheTerminator) {
  Sector s = DefaultSector();
  const std::size_t ssidAt = SlotOffset(0) + kSlotSsidOffset;
  // "abc" and its terminator fill offsets 0 to 3, so offset 5 must keep its old value.
  const std::uint8_t tail = s[ssidAt + 5];
  WriteNetwork(s, 0, 1, "abc", "");
  EXPECT_EQ(ReadNetwork(s, 0).ssid, "abc");
  EXPECT_EQ(ReadNetwork(s, 0).password, "");
  EXPECT_EQ(s[ssidAt + 5], tail);

  WriteNetwork(s, 1, 1, std::string(40, 'x'), "p");  // longer than the field: cut, no zero
  // A text that fills all 32 bytes has no terminator, so reading must stop at the field's end.
  EXPECT_EQ(ReadNetwork(s, 1).ssid, std::string(32, 'x'));
  EXPECT_EQ(s[SlotOffset(1) + kSlotPasswordOffset], 'p');
}

}  // namespace
}  // namespace wuxsim
