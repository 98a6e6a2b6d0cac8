// The transfer clocks on the virtual clock: resends, give-up, closed port, re-entrant
// confirmations, and one transfer at a time.
#include <gtest/gtest.h>

#include <functional>

#include "tests/support/rig.hpp"

namespace wux::test {
namespace {

struct ClockCase {
  const char* what;
  std::function<void(Rig&)> start;
  Clock clock;
  std::uint8_t command;
  std::vector<std::int64_t> sendTimes;  // block 1, then its resends
  std::int64_t giveUpAt;
  const char* closedCaption;
  const char* giveUpCaption;
};

std::vector<ClockCase> Clocks() {
  return {
      {"upload clock",
       [](Rig& rig) {
         rig.fake.editor[0] = {"Net", "pw"};
         rig.engine.B_SetConfigClick();
       },
       Clock::Upload,
       6,
       {0, 1500, 2500, 3500},
       5000,
       "ERROR #0x01",
       "ERROR #0x02"},
      {"read-back clock",
       [](Rig& rig) { rig.engine.B_GetConfigClick(); },
       Clock::ReadBack,
       7,
       {0, 300, 500, 700},
       1000,
       "ERROR #0x03",
       "ERROR #0x04"},
  };
}

TEST(TransferClock, SilentDeviceGetsThreeResendsThenTheGiveUpBox) {
  for (const auto& c : Clocks()) {
    SCOPED_TRACE(c.what);
    Rig rig;
    unsigned progressAtBox = 99;
    bool clockAtBox = true;
    rig.fake.onBox = [&](const Box&) {
      progressAtBox = rig.fake.progress;
      clockAtBox = rig.fake.ClockOn(c.clock);
    };
    c.start(rig);
    EXPECT_TRUE(rig.fake.ClockOn(c.clock));
    rig.fake.Advance(10000);

    std::vector<std::int64_t> times;
    for (const auto& w : rig.fake.writes) {
      EXPECT_EQ(w.bytes, rig.fake.writes[0].bytes);
      EXPECT_EQ(w.bytes[2], c.command);
      times.push_back(w.atMs);
    }
    EXPECT_EQ(times, c.sendTimes);
    ASSERT_EQ(rig.fake.boxes.size(), 1u);
    EXPECT_EQ(rig.fake.boxes[0].caption, c.giveUpCaption);
    EXPECT_EQ(rig.fake.boxes[0].text, "Operation not completed!!");
    EXPECT_EQ(rig.fake.boxes[0].icon, BoxIcon::Warning);
    EXPECT_EQ(rig.fake.boxes[0].atMs, c.giveUpAt);
    EXPECT_FALSE(clockAtBox);  // off before the box, so it is shown once
    if (c.clock == Clock::Upload) {
      EXPECT_EQ(progressAtBox, 1u);  // reset only after the box
    }
    EXPECT_EQ(rig.fake.progress, 0u);
    EXPECT_FALSE(rig.fake.ClockOn(c.clock));
  }
}

TEST(TransferClock, ClosedPortShowsItsBoxSendsNothingAndLeavesTheClockOff) {
  for (const auto& c : Clocks()) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.fake.connected = false;
    rig.fake.progress = 7;
    unsigned progressAtBox = 99;
    rig.fake.onBox = [&](const Box&) { progressAtBox = rig.fake.progress; };
    c.start(rig);
    rig.fake.Advance(10000);
    EXPECT_TRUE(rig.fake.writes.empty());
    EXPECT_EQ(rig.CountLog("Starting update..."), 0);
    ASSERT_EQ(rig.fake.boxes.size(), 1u);
    EXPECT_EQ(rig.fake.boxes[0].caption, c.closedCaption);
    EXPECT_EQ(rig.fake.boxes[0].text, "No connection established!");
    EXPECT_EQ(rig.fake.boxes[0].icon, BoxIcon::None);
    EXPECT_EQ(rig.fake.boxes[0].atMs, 0);
    EXPECT_EQ(progressAtBox, 0u);
    EXPECT_FALSE(rig.fake.ClockOn(c.clock));
    EXPECT_EQ(rig.engine.Transfer().CurrentBlock, 0u);
  }
}

// The port closes while blocks are outstanding: the next tick stops the transfer.
TEST(TransferClock, PortLostDuringATransferEndsItOnTheNextTick) {
  for (const auto& c : Clocks()) {
    SCOPED_TRACE(c.what);
    Rig rig;
    c.start(rig);
    rig.fake.connected = false;
    rig.fake.Advance(10000);
    EXPECT_EQ(rig.fake.writes.size(), 1u);
    ASSERT_EQ(rig.fake.boxes.size(), 1u);
    EXPECT_EQ(rig.fake.boxes[0].caption, c.closedCaption);
    EXPECT_EQ(rig.fake.boxes[0].atMs, ClockPeriodMs(c.clock));
  }
}

// The device acknowledges block 1 inside the yield of the send that carried it: the clock is not
// on yet, so nothing ticks, and the tick then clears the flag. Block 1 goes again on the third
// timer tick, and this time its acknowledgement releases block 2 at once.
TEST(TransferClock, AcknowledgementInsideTheFirstSendIsClearedAgain) {
  Rig rig;
  ScriptedDevice device;
  rig.fake.responder = [&](const Bytes& b) { return device(b); };
  rig.fake.editor[0] = {"Net", "pw"};
  rig.engine.B_SetConfigClick();
  EXPECT_EQ(rig.engine.Transfer().AckedBlock, 1u);
  EXPECT_EQ(rig.engine.Transfer().AckFlag, 0);
  EXPECT_TRUE(rig.UploadClock());
  ASSERT_EQ(rig.fake.writes.size(), 1u);

  rig.fake.Advance(1499);
  EXPECT_EQ(rig.fake.writes.size(), 1u);
  rig.fake.Advance(1);
  ASSERT_GE(rig.fake.writes.size(), 3u);
  EXPECT_EQ(BlockOf(rig.fake.writes[1].bytes), 1u);
  EXPECT_EQ(rig.fake.writes[1].atMs, 1500);
  EXPECT_EQ(BlockOf(rig.fake.writes[2].bytes), 2u);
  EXPECT_EQ(rig.fake.writes[2].atMs, 1500);
  EXPECT_EQ(rig.CountLog("Updating settings..."), 2);
}

// Acknowledging an older block resends the current one at once and restarts the count.
TEST(TransferClock, ConfirmationOfAnotherBlockResendsTheCurrentOne) {
  Rig rig;
  rig.fake.editor[0] = {"Net", "pw"};
  rig.engine.B_SetConfigClick();
  rig.fake.DeliverNow(Ack(1));
  rig.fake.DeliverNow(Ack(2));
  rig.fake.Advance(1000);  // two wait steps
  ASSERT_EQ(rig.engine.Transfer().RetryTicks, 2);
  for (std::uint32_t other : {1u, 2u, 7u}) {
    SCOPED_TRACE(other);
    rig.ClearRecords();
    rig.fake.DeliverNow(Ack(other));
    ASSERT_EQ(rig.fake.writes.size(), 1u);
    EXPECT_EQ(BlockOf(rig.fake.writes[0].bytes), 3u);
    EXPECT_EQ(rig.engine.Transfer().CurrentBlock, 3u);
    EXPECT_EQ(rig.engine.Transfer().RetryTicks, 0);
  }
  rig.fake.DeliverNow(Ack(3));
  EXPECT_EQ(BlockOf(rig.fake.writes.back().bytes), 4u);
}

// Every reject is a wait step: the 3rd, 5th and 7th resend, the 10th gives up, however quickly.
TEST(TransferClock, TenRejectsGiveUp) {
  Rig rig;
  rig.fake.editor[0] = {"Net", "pw"};
  rig.engine.B_SetConfigClick();
  std::vector<std::size_t> writesAfter;
  for (int i = 1; i <= 10; ++i) {
    rig.fake.DeliverNow(Reject());
    writesAfter.push_back(rig.fake.writes.size());
    if (i < 10) {
      EXPECT_TRUE(rig.fake.boxes.empty());
    }
  }
  EXPECT_EQ(writesAfter, (std::vector<std::size_t>{1, 1, 2, 2, 3, 3, 4, 4, 4, 4}));
  ASSERT_EQ(rig.fake.boxes.size(), 1u);
  EXPECT_EQ(rig.fake.boxes[0].caption, "ERROR #0x02");
  EXPECT_EQ(rig.fake.Now(), 0);
  EXPECT_FALSE(rig.UploadClock());

  // With the clock off, rejects change nothing.
  rig.ClearRecords();
  const TransferState before = rig.engine.Transfer();
  for (int i = 0; i < 10; ++i) rig.fake.DeliverNow(Reject());
  EXPECT_TRUE(rig.fake.writes.empty());
  EXPECT_TRUE(rig.fake.boxes.empty());
  EXPECT_EQ(rig.engine.Transfer().RetryTicks, before.RetryTicks);
}

// --- one transfer at a time ---

// Each start takes the record over: from then on only its clock runs and only its packages go out.
TEST(OneTransferAtATime, EitherStartSwitchesTheOtherClockOff) {
  Rig rig;
  rig.Identify(5, 2);  // the read-back starts
  rig.fake.editor[0] = {"Net", "pw"};
  struct Step {
    const char* what;
    std::function<void()> start;
    Clock on, off;
    std::uint8_t command;
  };
  const Step steps[] = {
      {"firmware during the read-back", [&] { rig.engine.B_FwTxClick(); }, Clock::Upload,
       Clock::ReadBack, 1},
      {"read-back during the firmware upload", [&] { rig.engine.B_GetConfigClick(); },
       Clock::ReadBack, Clock::Upload, 7},
      {"settings during the read-back", [&] { rig.engine.B_SetConfigClick(); }, Clock::Upload,
       Clock::ReadBack, 6},
      {"read-back during the settings upload", [&] { rig.engine.B_GetConfigClick(); },
       Clock::ReadBack, Clock::Upload, 7},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    rig.ClearRecords();
    step.start();
    EXPECT_TRUE(rig.fake.ClockOn(step.on));
    EXPECT_FALSE(rig.fake.ClockOn(step.off));
    rig.fake.Advance(400);  // before either clock gives up
    EXPECT_TRUE(rig.fake.ClockOn(step.on));
    EXPECT_FALSE(rig.fake.ClockOn(step.off));
    ASSERT_FALSE(rig.fake.writes.empty());
    for (const auto& w : rig.fake.writes) EXPECT_EQ(w.bytes[2], step.command);
  }
}

// A read-back started inside the yield of an upload block's send: the upload tick that carried
// the block must not switch its clock on again afterwards.
TEST(OneTransferAtATime, ReadBackStartedInsideAnUploadSendKeepsTheUploadClockOff) {
  Rig rig;
  rig.fake.editor[0] = {"Net", "pw"};
  rig.fake.OnYield(1, [&] { rig.engine.B_GetConfigClick(); });  // SendPackage's yield
  rig.engine.B_SetConfigClick();
  EXPECT_FALSE(rig.UploadClock());
  EXPECT_TRUE(rig.ReadClock());
  rig.ClearRecords();
  rig.fake.Advance(10000);
  for (const auto& w : rig.fake.writes) EXPECT_EQ(w.bytes[2], 7);
  ASSERT_EQ(rig.fake.boxes.size(), 1u);
  EXPECT_EQ(rig.fake.boxes[0].caption, "ERROR #0x04");
}

// However the record came to hold a read-back's block count, an upload block carries at most S
// data bytes: block 8 of 9 is not "the rest of the image".
TEST(OneTransferAtATime, UploadBlockNeverCarriesMoreThanOneBlockOfData) {
  Rig rig;
  rig.Identify(5, 2);
  rig.engine.B_FwTxClick();
  const FirmwareImage* image = FindFirmware(5);
  ASSERT_NE(image, nullptr);
  rig.engine.B_GetConfigClick();  // TotalBlocks 9, the upload's Data and Mode stay
  const std::uint8_t zeros[500] = {};
  for (std::uint32_t k = 1; k <= 7; ++k)
    rig.fake.DeliverNow(ReadData(0x81000 + (k - 1) * 500, 500, zeros));
  ASSERT_EQ(rig.engine.Transfer().CurrentBlock, 8u);
  rig.ClearRecords();
  rig.engine.SendPackage();
  ASSERT_EQ(rig.fake.writes.size(), 1u);
  const Bytes& b = rig.fake.writes[0].bytes;
  EXPECT_TRUE(WellFormedHostPackage(b));
  ASSERT_EQ(b.size(), 62u);
  EXPECT_EQ(Bytes(b.begin() + 11, b.begin() + 59),
            Bytes(image->data + 7 * 48, image->data + 8 * 48));
}

}  // namespace
}  // namespace wux::test
