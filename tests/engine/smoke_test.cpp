#include <gtest/gtest.h>

#include "tests/support/fake_platform.hpp"

namespace wux::test {
namespace {

TEST(EngineCycle, IdentifyReadBackAndWriteSettings) {
  FakePlatform fake;
  Engine engine(fake);
  fake.Attach(&engine);
  ScriptedDevice device;
  for (std::size_t i = 0; i < device.sector.size(); ++i)
    device.sector[i] = static_cast<std::uint8_t>(i * 7);
  device.sector[1027] = 1;
  const char ssid[] = "HomeNet";
  std::copy(ssid, ssid + 8, device.sector.begin() + 1028);
  const char pass[] = "secret";
  std::copy(pass, pass + 7, device.sector.begin() + 1060);
  fake.responder = [&](const Bytes& b) { return device(b); };

  fake.connected = false;
  engine.ButtonVCPClick();
  ASSERT_TRUE(fake.connected);
  fake.DeliverNow(Identification(5, 2, 0, 17));
  ASSERT_TRUE(fake.RunUntil([&] { return fake.updateEnabled; }, 5000));
  EXPECT_EQ(fake.log.back(), "Current settings available");
  EXPECT_EQ(fake.editor[0].ssid, "HomeNet");
  EXPECT_EQ(fake.editor[0].password, "secret");

  fake.editor[1] = {"Office", "pw"};
  engine.B_SetConfigClick();
  ASSERT_TRUE(
      fake.RunUntil([&] { return fake.log.back() == "Update completed successfully!"; }, 5000));
  // The device answers inside the yield of the send that carried block 1, before the clock is
  // on, so block 1 goes out once more on the third tick; every later block goes out once.
  const auto blocks = fake.WritesOf(6);
  ASSERT_EQ(blocks.size(), 94u);
  EXPECT_EQ(blocks[1][8], 1);
  EXPECT_EQ(blocks.back()[8], 93);
  EXPECT_TRUE(fake.boxes.empty());
}

}  // namespace
}  // namespace wux::test

namespace wux::test {
namespace {

// Two engines in one process serve two ports: each keeps its own device, images, transfer and
// token counter, whatever the other does.
TEST(EngineCycle, TwoEnginesKeepTheirRunsApart) {
  FakePlatform fakeA;
  FakePlatform fakeB;
  Engine a(fakeA);
  Engine b(fakeB);
  fakeA.Attach(&a);
  fakeB.Attach(&b);
  ScriptedDevice deviceA;
  ScriptedDevice deviceB;
  deviceB.base = 0xF1000;
  deviceA.sector[1027] = 1;
  deviceA.sector[1028] = 'A';
  deviceB.sector[1127] = 1;
  deviceB.sector[1128] = 'B';
  fakeA.responder = [&](const Bytes& p) { return deviceA(p); };
  fakeB.responder = [&](const Bytes& p) { return deviceB(p); };

  fakeA.DeliverNow(Identification(5, 2));
  fakeB.DeliverNow(Identification(3, 1));
  ASSERT_TRUE(fakeA.RunUntil([&] { return fakeA.updateEnabled; }, 5000));
  ASSERT_TRUE(fakeB.RunUntil([&] { return fakeB.updateEnabled; }, 5000));
  EXPECT_EQ(a.Device().SettingsBase, 0x81000u);
  EXPECT_EQ(b.Device().SettingsBase, 0xF1000u);
  EXPECT_EQ(fakeA.editor[0].ssid, "A");
  EXPECT_EQ(fakeA.editor[1].ssid, "");
  EXPECT_EQ(fakeB.editor[0].ssid, "");
  EXPECT_EQ(fakeB.editor[1].ssid, "B");

  // An upload on A advances only A's token counter and record.
  fakeA.editor[1] = {"Second", "pw"};
  a.B_SetConfigClick();
  EXPECT_EQ(a.TokenShift(), 6);
  EXPECT_EQ(b.TokenShift(), 5);
  EXPECT_EQ(a.LastStarted(), TransferKind::Settings);
  EXPECT_EQ(b.LastStarted(), TransferKind::ReadBack);
  EXPECT_EQ(b.Transfer().TotalBlocks, 9u);
  EXPECT_TRUE(fakeB.WritesOf(6).empty());
}

}  // namespace
}  // namespace wux::test
