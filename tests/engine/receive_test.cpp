// The receive event: one delivery, validated as one package and dispatched by its command.
#include <gtest/gtest.h>

#include "tests/support/rig.hpp"

namespace wux::test {
namespace {

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// With no transfer running, each kind of delivery yields a fixed number of times and logs
// at most one line; the final yield is skipped exactly where the handling ends early.
TEST(Receive, OutcomesDecideTheLogLineAndTheFinalYield) {
  struct Case {
    const char* what;
    Bytes delivery;
    int yields;
    std::vector<std::string> log;
    bool disconnect = false;
  };
  Bytes badSum = Ack(3);
  badSum.back() ^= 0xFF;
  Bytes tooLong = DevicePackage(2, Bytes(1020, 0));
  const Case cases[] = {
      {"short", {0xBC, 0x12, 0x02, 0x00}, 1, {}},
      {"no start", Concat({0x55}, Ack(1)), 2, {}},
      {"too long", tooLong, 1, {}},
      {"bad checksum", badSum, 2, {}},
      {"wrong sender", DevicePackage(2, {0, 1}, 0x21), 1, {"Invalid operation!"}},
      {"command 5", DevicePackage(5, {1, 2, 3}), 2, {}},
      {"identification of 47 bytes",
       DevicePackage(4, Bytes(47, 0)),
       1,
       {"Device not supported!"},
       true},
      {"read data of 6 bytes", DevicePackage(7, Bytes(6, 0)), 1, {}},
      {"reject, no upload", Reject(), 2, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.fake.DeliverNow(c.delivery);
    EXPECT_EQ(rig.fake.yields, c.yields);
    EXPECT_EQ(rig.fake.log, c.log);
    EXPECT_EQ(rig.fake.ClockOn(Clock::Deferred), c.disconnect);
    EXPECT_TRUE(rig.fake.writes.empty());
    EXPECT_TRUE(rig.fake.boxes.empty());
  }
}

// A fragment makes the upload clock tick at once (a wait step); it does nothing to a read-back.
TEST(Receive, FragmentTicksTheUploadClockOnly) {
  {
    Rig rig;
    rig.fake.editor[0] = {"Net", "pw"};
    rig.engine.B_SetConfigClick();
    ASSERT_EQ(rig.engine.Transfer().RetryTicks, 0);
    rig.fake.DeliverNow({0xBC, 0x12});
    rig.fake.DeliverNow({0x00});
    EXPECT_EQ(rig.engine.Transfer().RetryTicks, 2);
    rig.fake.DeliverNow({0x01});  // the third wait step sends the block again
    EXPECT_EQ(rig.fake.WritesOf(6).size(), 2u);
  }
  {
    Rig rig;
    rig.Identify(5, 1);
    ASSERT_TRUE(rig.ReadClock());
    for (int i = 0; i < 3; ++i) rig.fake.DeliverNow({0xBC});
    EXPECT_EQ(rig.engine.Transfer().RetryTicks, 0);
    EXPECT_EQ(rig.fake.WritesOf(7).size(), 1u);
  }
}

TEST(Receive, SecondPackageOfADeliveryIsLost) {
  Rig rig;
  rig.fake.editor[0] = {"Net", "pw"};
  rig.engine.B_SetConfigClick();
  rig.fake.DeliverNow(Concat(Ack(1), Ack(2)));
  EXPECT_EQ(rig.engine.Transfer().AckedBlock, 1u);
  EXPECT_EQ(rig.engine.Transfer().CurrentBlock, 2u);
}

// An 8-byte acknowledgement has no payload: its block number is read from its checksum.
TEST(Receive, EmptyAcknowledgementTakesItsBlockFromTheChecksum) {
  Rig rig;
  rig.fake.editor[0] = {"Net", "pw"};
  rig.engine.B_SetConfigClick();
  const Bytes ack = DevicePackage(2, {}, 0xF2);  // checksum 00 01 B0
  ASSERT_EQ(ack, (Bytes{0xBC, 0xF2, 0x02, 0x00, 0x00, 0x00, 0x01, 0xB0}));
  rig.fake.DeliverNow(ack);
  EXPECT_EQ(rig.engine.Transfer().AckedBlock, 1u);
  EXPECT_EQ(rig.engine.Transfer().CurrentBlock, 2u);
}

}  // namespace
}  // namespace wux::test
