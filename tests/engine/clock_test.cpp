// The transfer clocks on the virtual clock: resends, give-up, closed port, re-entrant
// confirmations, and one transfer at a time.
#include <gtest/gtest.h>

#include <functional>
#include <map>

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

// A confirmation of another block sends the current block again at once, but only once until
// the next progress, and it never restarts the count: only progress does. (Restarting the count
// on every stale confirmation let a device that keeps confirming an older block hold the
// transfer open for ever.)
TEST(TransferClock, ConfirmationOfAnotherBlockResendsTheCurrentOnceAndNeverPostponesTheGiveUp) {
  Rig rig;
  rig.fake.editor[0] = {"Net", "pw"};
  rig.engine.B_SetConfigClick();
  rig.fake.DeliverNow(Ack(1));
  rig.fake.DeliverNow(Ack(2));
  const std::int64_t progressAt = rig.fake.Now();
  rig.fake.Advance(1000);  // two wait steps
  ASSERT_EQ(rig.engine.Transfer().RetryTicks, 2);
  rig.ClearRecords();
  for (std::uint32_t other : {1u, 2u, 7u, 2u}) {
    SCOPED_TRACE(other);
    rig.fake.DeliverNow(Ack(other));
    EXPECT_EQ(rig.engine.Transfer().CurrentBlock, 3u);
    EXPECT_EQ(rig.engine.Transfer().RetryTicks, 2);
    EXPECT_EQ(rig.engine.Transfer().AckFlag, 0);
  }
  ASSERT_EQ(rig.fake.writes.size(), 1u);
  EXPECT_EQ(BlockOf(rig.fake.writes[0].bytes), 3u);

  // The clock goes on counting from the last progress: resends at the 3rd, 5th and 7th tick, the
  // give-up at the 10th, 5 s after the progress, as without the stale confirmations.
  rig.fake.Advance(5000 - (rig.fake.Now() - progressAt) - 1);
  EXPECT_TRUE(rig.fake.boxes.empty());
  EXPECT_EQ(rig.fake.writes.size(), 4u);
  rig.fake.Advance(1);
  ASSERT_EQ(rig.fake.boxes.size(), 1u);
  EXPECT_EQ(rig.fake.boxes[0].caption, "ERROR #0x02");
}

// Progress renews the one early resend.
TEST(TransferClock, ProgressRenewsTheEarlyResend) {
  Rig rig;
  rig.fake.editor[0] = {"Net", "pw"};
  rig.engine.B_SetConfigClick();
  for (std::uint32_t block = 1; block <= 4; ++block) {
    SCOPED_TRACE(block);
    rig.fake.DeliverNow(Ack(block));  // progress: block + 1 goes out
    rig.ClearRecords();
    rig.fake.DeliverNow(Ack(block));  // the same acknowledgement again
    rig.fake.DeliverNow(Ack(block));
    ASSERT_EQ(rig.fake.writes.size(), 1u);
    EXPECT_EQ(BlockOf(rig.fake.writes[0].bytes), block + 1);
  }
}

// The early resend is granted to a new block before it goes out: one used up by a stale
// confirmation handled inside that send's yield stays used. (A restart while the clock runs sends
// block 1 from the top level, so a receive event can come inside its send.)
TEST(TransferClock, EarlyResendUsedInsideTheSendStaysUsed) {
  Rig rig;
  rig.fake.editor[0] = {"Net", "pw"};
  rig.engine.B_SetConfigClick();
  rig.fake.Advance(500);  // the clock runs
  rig.fake.DeliverNow(Ack(1));
  ASSERT_TRUE(rig.UploadClock());
  rig.ClearRecords();
  rig.fake.OnYield(1, [&] { rig.fake.DeliverNow(Ack(5)); });  // inside the send of block 1
  rig.engine.B_SetConfigClick();
  rig.fake.DeliverNow(Ack(5));
  rig.fake.DeliverNow(Ack(7));
  std::vector<std::uint32_t> blocks;
  for (const auto& w : rig.fake.writes) blocks.push_back(BlockOf(w.bytes));
  EXPECT_EQ(blocks, (std::vector<std::uint32_t>{1, 1}));
}

// The count starts with the block, before its send: a reject handled inside the send of a new
// block counts from zero, not on from the wait steps of the block before (which resent the new
// block at once), and it is not forgotten when the send returns.
TEST(TransferClock, WaitStepsInsideASendCountForTheNewBlock) {
  Rig rig;
  rig.fake.editor[0] = {"Net", "pw"};
  rig.engine.B_SetConfigClick();
  rig.fake.Advance(1000);  // two wait steps
  ASSERT_EQ(rig.engine.Transfer().RetryTicks, 2);
  rig.ClearRecords();
  rig.fake.OnYield(1, [&] { rig.fake.DeliverNow(Reject()); });  // inside the send of block 1
  rig.engine.B_SetConfigClick();                                // a restart
  EXPECT_EQ(rig.fake.writes.size(), 1u);
  EXPECT_EQ(rig.engine.Transfer().RetryTicks, 1);
  rig.fake.DeliverNow(Reject());
  EXPECT_EQ(rig.fake.writes.size(), 1u);
  rig.fake.DeliverNow(Reject());  // the third wait step resends
  EXPECT_EQ(rig.fake.writes.size(), 2u);
}

// Time that passes inside a send (a box shown from a handler run there) counts: the give-up
// comes ten ticks after the progress, not ten ticks after the send returned.
TEST(TransferClock, TicksInsideASendBringTheGiveUpNoLater) {
  Rig rig;
  rig.fake.editor[0] = {"Net", "pw"};
  rig.engine.B_SetConfigClick();
  rig.fake.Advance(250);  // the clock runs from 0: it ticks at 500, 1000, ...
  rig.ClearRecords();
  const std::int64_t progressAt = rig.fake.Now();
  rig.fake.OnYield(2, [&] { rig.fake.Advance(1500); });  // inside the send of block 2
  rig.fake.DeliverNow(Ack(1));
  ASSERT_EQ(rig.engine.Transfer().CurrentBlock, 2u);
  EXPECT_EQ(rig.fake.Now(), 1750);
  EXPECT_EQ(rig.engine.Transfer().RetryTicks, 3);
  rig.fake.RunUntil([&] { return !rig.fake.boxes.empty(); }, 10000);
  ASSERT_EQ(rig.fake.boxes.size(), 1u);
  EXPECT_EQ(rig.fake.boxes[0].caption, "ERROR #0x02");
  // The clock's tenth tick after the progress at 250 is at 5000.
  EXPECT_EQ(rig.fake.boxes[0].atMs, 5000);
  EXPECT_EQ(progressAt, 250);
}

// Devices that repeat themselves. With every stale confirmation drawing a request whose answer
// is stale in turn, traffic grew without bound: requests per block went 2, 5, 11, 25, 54, 122 in
// a read-back with 400 ms answers, and a settings upload with duplicated acknowledgements sent
// one block 1,778 times and never ended. Now each transfer ends, within these bounds, on the
// virtual clock: a block costs at most its first send, one early resend and the clock's three.
TEST(TransferClock, DuplicatedAndLateConfirmationsCannotMultiplyTraffic) {
  struct Case {
    const char* what;
    std::int64_t latencyMs;  // before each answer
    int copies;              // answers per package, 5 ms apart
    bool readBack;
    std::size_t maxPerBlock;
    std::int64_t withinMs;
  };
  const Case cases[] = {
      {"upload, every acknowledgement twice", 0, 2, false, 2, 93 * 20},
      {"upload, every acknowledgement three times, 200 ms late", 200, 3, false, 2, 93 * 450},
      {"upload, answers slower than the first resend", 1600, 1, false, 3, 93 * 3300},
      {"read-back, answers at 400 ms", 400, 1, true, 3, 9 * 820},
      {"read-back, answers at 250 ms and twice", 250, 2, true, 3, 9 * 520},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    ScriptedDevice device;
    for (std::size_t i = 0; i < device.sector.size(); ++i)
      device.sector[i] = static_cast<std::uint8_t>(i);
    if (!c.readBack) rig.IdentifyAndReadBack(5, 2, device);
    rig.ClearRecords();
    rig.fake.responder = [&](const Bytes& pkg) {
      for (Bytes& answer : device(pkg)) {
        for (int k = 0; k < c.copies; ++k)
          rig.fake.DeliverAt(rig.fake.Now() + c.latencyMs + 5 * k, answer);
      }
      return std::vector<Bytes>{};
    };
    const std::int64_t start = rig.fake.Now();
    if (c.readBack) {
      rig.Identify(5, 2);
    } else {
      rig.fake.editor[0] = {"Net", "pw"};
      rig.engine.B_SetConfigClick();
    }
    ASSERT_TRUE(rig.fake.RunUntil([&] { return rig.engine.Running() == TransferKind::None; },
                                  c.withinMs + 1000));
    EXPECT_LE(rig.fake.Now() - start, c.withinMs);
    EXPECT_TRUE(rig.fake.boxes.empty());
    EXPECT_EQ(rig.fake.reports.back().outcome, Outcome::Completed);
    std::map<std::uint32_t, std::size_t> sends;
    for (const auto& w : rig.fake.writes) {
      sends[c.readBack ? (Get24(w.bytes, 5) - 0x81000) / 500 + 1 : BlockOf(w.bytes)]++;
    }
    EXPECT_EQ(sends.size(), c.readBack ? 9u : 93u);
    for (const auto& [block, n] : sends) {
      EXPECT_LE(n, c.maxPerBlock) << "block " << block;
    }
    if (c.readBack) {
      EXPECT_EQ(rig.engine.SettingsImage(), device.sector);
    }
  }
}

// A device that only ever confirms an older block, however fast, gives up on time.
TEST(TransferClock, DeviceStuckOnAnOlderBlockGivesUp) {
  Rig rig;
  rig.fake.editor[0] = {"Net", "pw"};
  rig.engine.B_SetConfigClick();
  rig.fake.DeliverNow(Ack(1));
  rig.fake.responder = [](const Bytes&) { return std::vector<Bytes>{Ack(1), Ack(1)}; };
  rig.fake.Advance(5000);
  ASSERT_EQ(rig.fake.boxes.size(), 1u);
  EXPECT_EQ(rig.fake.boxes[0].caption, "ERROR #0x02");
  EXPECT_EQ(rig.fake.boxes[0].atMs, 5000);
  EXPECT_LE(rig.fake.WritesOf(6).size(), 2u + 1u + 3u);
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

// While a transfer runs, a start of another kind is refused: the running one goes on undisturbed,
// one log line says why, and the host hears of it. Without this the firmware upload stopped half
// way and the settings upload that took its record over ended in "Update completed successfully!".
TEST(OneTransferAtATime, StartOfAnotherKindIsRefusedAndTheRunningOneGoesOn) {
  struct Case {
    const char* what;
    std::function<void(Rig&)> first;
    std::function<void(Rig&)> second;
    Clock runs;
    std::uint8_t command;
    TransferKind kind, refused;
    const char* line;
  };
  auto settings = [](Rig& r) { r.engine.B_SetConfigClick(); };
  auto firmware = [](Rig& r) { r.engine.B_FwTxClick(); };
  auto readBack = [](Rig& r) { r.engine.B_GetConfigClick(); };
  const Case cases[] = {
      {"settings during firmware", firmware, settings, Clock::Upload, 1, TransferKind::Firmware,
       TransferKind::Settings, "Settings upload not started: a firmware upload is running."},
      {"read-back during firmware", firmware, readBack, Clock::Upload, 1, TransferKind::Firmware,
       TransferKind::ReadBack, "Settings read-back not started: a firmware upload is running."},
      {"firmware during settings", settings, firmware, Clock::Upload, 6, TransferKind::Settings,
       TransferKind::Firmware, "Firmware upload not started: a settings upload is running."},
      {"read-back during settings", settings, readBack, Clock::Upload, 6, TransferKind::Settings,
       TransferKind::ReadBack, "Settings read-back not started: a settings upload is running."},
      {"settings during the read-back", readBack, settings, Clock::ReadBack, 7,
       TransferKind::ReadBack, TransferKind::Settings,
       "Settings upload not started: a settings read-back is running."},
      {"firmware during the read-back", readBack, firmware, Clock::ReadBack, 7,
       TransferKind::ReadBack, TransferKind::Firmware,
       "Firmware upload not started: a settings read-back is running."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    ScriptedDevice device;
    rig.IdentifyAndReadBack(5, 2, device);
    rig.fake.editor[0] = {"Net", "pw"};
    c.first(rig);
    ASSERT_EQ(rig.engine.Running(), c.kind);
    rig.fake.DeliverNow(c.command == 7 ? ReadData(0x81000, 500, device.sector.data()) : Ack(1));
    const TransferState before = rig.engine.Transfer();
    rig.ClearRecords();
    rig.fake.log.clear();
    rig.fake.reports.clear();
    rig.fake.questions.clear();

    c.second(rig);
    EXPECT_EQ(rig.fake.log, std::vector<std::string>{c.line});
    EXPECT_EQ(
        rig.fake.reports,
        (std::vector<FakePlatform::Reported>{
            {Outcome::StartRefused, c.refused,
             rig.fake.log[0].substr(rig.fake.log[0].find(": ") + 2,
                                    rig.fake.log[0].size() - rig.fake.log[0].find(": ") - 3)}}));
    EXPECT_TRUE(rig.fake.writes.empty());
    EXPECT_TRUE(rig.fake.questions.empty());
    EXPECT_EQ(rig.engine.Running(), c.kind);
    EXPECT_EQ(rig.engine.Transfer().CurrentBlock, before.CurrentBlock);
    EXPECT_EQ(rig.engine.Transfer().TotalBlocks, before.TotalBlocks);
    EXPECT_EQ(rig.engine.Transfer().Token, before.Token);
    EXPECT_EQ(rig.engine.Transfer().Mode, before.Mode);

    // The running transfer goes on with its own clock and its own packages: its first resend.
    rig.fake.Advance(c.runs == Clock::Upload ? 1500 : 300);
    EXPECT_TRUE(rig.fake.ClockOn(c.runs));
    ASSERT_FALSE(rig.fake.writes.empty());
    for (const auto& w : rig.fake.writes) EXPECT_EQ(w.bytes[2], c.command);
  }
}

// A start of the same kind is a restart: from block 1, with a new token for an upload.
TEST(OneTransferAtATime, SameKindRestartsFromTheFirstBlock) {
  Rig rig;
  ScriptedDevice device;
  rig.IdentifyAndReadBack(5, 2, device);
  rig.fake.editor[0] = {"Net", "pw"};
  rig.engine.B_SetConfigClick();
  rig.fake.DeliverNow(Ack(1));
  rig.fake.DeliverNow(Ack(2));
  ASSERT_EQ(rig.engine.Transfer().CurrentBlock, 3u);
  rig.ClearRecords();
  rig.engine.B_SetConfigClick();
  ASSERT_EQ(rig.fake.writes.size(), 1u);
  EXPECT_EQ(BlockOf(rig.fake.writes[0].bytes), 1u);
  EXPECT_EQ(rig.engine.Running(), TransferKind::Settings);
  EXPECT_EQ(rig.CountLog("Starting update..."), 2);
}

// The refusal lasts exactly as long as the transfer runs: after it completes, gives up or finds
// the port closed, any transfer may start.
TEST(OneTransferAtATime, EveryEndLetsTheNextStart) {
  struct Case {
    const char* what;
    std::function<void(Rig&)> end;
    Outcome outcome;
  };
  const Case cases[] = {
      {"completion", [](Rig& r) { AckEveryBlock(r); }, Outcome::Completed},
      {"give-up", [](Rig& r) { r.fake.Advance(5000); }, Outcome::GaveUp},
      {"port closed",
       [](Rig& r) {
         r.fake.connected = false;
         r.fake.Advance(500);
         r.fake.connected = true;
       },
       Outcome::PortClosed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    ScriptedDevice device;
    rig.IdentifyAndReadBack(5, 2, device);
    rig.fake.editor[0] = {"Net", "pw"};
    rig.engine.B_SetConfigClick();
    rig.fake.reports.clear();
    c.end(rig);
    EXPECT_EQ(rig.engine.Running(), TransferKind::None);
    ASSERT_FALSE(rig.fake.reports.empty());
    EXPECT_EQ(rig.fake.reports.back().outcome, c.outcome);
    EXPECT_EQ(rig.fake.reports.back().kind, TransferKind::Settings);
    rig.ClearRecords();
    rig.engine.B_GetConfigClick();
    EXPECT_EQ(rig.engine.Running(), TransferKind::ReadBack);
    ASSERT_EQ(rig.fake.writes.size(), 1u);
    EXPECT_EQ(rig.fake.writes[0].bytes[2], 7);
  }
}

// A read-back asked for inside the yield of an upload block's send is refused like any other:
// the upload's clock still comes on and the upload goes on.
TEST(OneTransferAtATime, ReadBackAskedForInsideAnUploadSendIsRefused) {
  Rig rig;
  rig.fake.editor[0] = {"Net", "pw"};
  rig.fake.OnYield(1, [&] { rig.engine.B_GetConfigClick(); });  // SendPackage's yield
  rig.engine.B_SetConfigClick();
  EXPECT_TRUE(rig.UploadClock());
  EXPECT_FALSE(rig.ReadClock());
  EXPECT_EQ(rig.CountLog("Settings read-back not started: a settings upload is running."), 1);
  rig.ClearRecords();
  rig.fake.Advance(10000);
  for (const auto& w : rig.fake.writes) EXPECT_EQ(w.bytes[2], 6);
  ASSERT_EQ(rig.fake.boxes.size(), 1u);
  EXPECT_EQ(rig.fake.boxes[0].caption, "ERROR #0x02");
}

// However the record came to hold a read-back's block count, an upload block carries at most S
// data bytes: block 8 of 9 is not "the rest of the image".
TEST(OneTransferAtATime, UploadBlockNeverCarriesMoreThanOneBlockOfData) {
  Rig rig;
  ScriptedDevice device;
  rig.IdentifyAndReadBack(5, 2, device);
  rig.engine.B_FwTxClick();
  const FirmwareImage* image = FindFirmware(5);
  ASSERT_NE(image, nullptr);
  rig.fake.Advance(5000);         // the upload gives up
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
