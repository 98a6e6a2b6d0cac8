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
