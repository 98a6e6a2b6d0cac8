// The block upload of settings, the transfer token, and which acknowledgements complete it.
#include <gtest/gtest.h>

#include <functional>

#include "tests/support/rig.hpp"

namespace wux::test {
namespace {

TEST(SettingsUpload, WholeUploadBlockByBlock) {
  struct Case {
    std::uint8_t major, minor;
    std::uint32_t base;
  };
  for (const Case& c : {Case{5, 4, 0x81000}, Case{3, 3, 0xF1000}}) {
    SCOPED_TRACE(c.base);
    Rig rig;
    ScriptedDevice device;
    device.base = c.base;
    device.sector = VariedSector(c.major);
    rig.IdentifyAndReadBack(c.major, c.minor, device);
    rig.ClearRecords();
    rig.fake.log.clear();
    rig.fake.editor = {NetworkRow{"Office", "pw"}, NetworkRow{}, NetworkRow{}};
    rig.engine.B_SetConfigClick();
    EXPECT_EQ(rig.fake.log, (std::vector<std::string>{"Starting update..."}));
    EXPECT_EQ(rig.fake.progressMax, 93u);
    AckEveryBlock(rig);

    const auto& image = rig.engine.OutgoingImage();
    ASSERT_EQ(rig.fake.writes.size(), 93u);
    const std::uint32_t token = Get16(rig.fake.writes[0].bytes, 5);
    EXPECT_EQ(token, 51200u);  // the first token of the date text
    Bytes data;
    for (std::uint32_t k = 1; k <= 93; ++k) {
      SCOPED_TRACE(k);
      const Bytes& b = rig.fake.writes[k - 1].bytes;
      ASSERT_TRUE(WellFormedHostPackage(b));
      EXPECT_EQ(b.size(), k <= 91 ? 62u : k == 92 ? 18u : 22u);
      EXPECT_EQ(b[2], 6);
      EXPECT_EQ(Get16(b, 5), token);
      EXPECT_EQ(BlockOf(b), k);
      EXPECT_EQ(Get16(b, 9), 93u);
      EXPECT_EQ(Get24(b, 11), c.base);
      if (k < 93) data.insert(data.end(), b.begin() + 14, b.end() - 3);
    }
    EXPECT_EQ(data, Bytes(image.begin(), image.end()));
    std::uint8_t x = 0;
    std::uint32_t sum = 0;
    for (auto v : image) {
      x ^= v;
      sum += v;
    }
    const Bytes& closing = rig.fake.writes.back().bytes;
    EXPECT_EQ(Bytes(closing.begin() + 14, closing.begin() + 19),
              (Bytes{x, 0, static_cast<std::uint8_t>(sum >> 16),
                     static_cast<std::uint8_t>(sum >> 8), static_cast<std::uint8_t>(sum)}));
    EXPECT_EQ(ReadSlot(image, 0).ssid, "Office");

    EXPECT_EQ(rig.fake.log, (std::vector<std::string>{"Starting update...", "Updating settings...",
                                                      "Update completed successfully!"}));
    EXPECT_FALSE(rig.UploadClock());
    EXPECT_EQ(rig.fake.progress, 0u);
    EXPECT_TRUE(rig.fake.updateEnabled);
    EXPECT_FALSE(rig.fake.ClockOn(Clock::Deferred));
  }
}

// A restore sends the image exactly as given: slots 3 to 9, texts behind their zero byte and
// the editor's rows play no part, and the trailer covers those very bytes.
TEST(SettingsUpload, AnImageGoesOutByteForByte) {
  Rig rig;
  ScriptedDevice device;
  device.sector = VariedSector(5);
  rig.IdentifyAndReadBack(5, 4, device);
  rig.ClearRecords();
  rig.fake.editor = {NetworkRow{"Editor row", "pw"}, NetworkRow{}, NetworkRow{}};
  SectorImage image{};
  for (std::size_t i = 0; i < image.size(); ++i)
    image[i] = static_cast<std::uint8_t>(255 - i % 251);
  image[NetworkSlot::Offset(5)] = 1;  // a slot beyond the editor's rows stays in use
  rig.engine.UploadSettingsImage(image);
  AckEveryBlock(rig);
  ASSERT_EQ(rig.fake.writes.size(), 93u);
  Bytes data;
  for (std::size_t k = 0; k < 92; ++k) {
    const Bytes& b = rig.fake.writes[k].bytes;
    data.insert(data.end(), b.begin() + 14, b.end() - 3);
  }
  EXPECT_EQ(data, Bytes(image.begin(), image.end()));
  EXPECT_EQ(rig.engine.OutgoingImage(), image);
  const Trailer trailer = ComputeTrailer(image.data(), image.size());
  const Bytes& closing = rig.fake.writes.back().bytes;
  EXPECT_EQ(Bytes(closing.begin() + 14, closing.begin() + 19),
            Bytes(trailer.begin(), trailer.end()));
  EXPECT_EQ(rig.fake.log.back(), "Update completed successfully!");
}

// Pressing "UPDATE SETTINGS" again mid-upload starts over at block 1 with the next token.
TEST(SettingsUpload, RestartBeginsAtBlockOneWithANewToken) {
  Rig rig;
  rig.fake.editor[0] = {"Net", "pw"};
  rig.engine.B_SetConfigClick();
  for (std::uint32_t k = 1; k <= 5; ++k) rig.fake.DeliverNow(Ack(k));
  ASSERT_EQ(rig.engine.Transfer().CurrentBlock, 6u);
  rig.ClearRecords();
  rig.fake.editor[0] = {"Other", "pw"};
  rig.engine.B_SetConfigClick();
  ASSERT_EQ(rig.fake.writes.size(), 1u);
  EXPECT_EQ(BlockOf(rig.fake.writes[0].bytes), 1u);
  EXPECT_EQ(Get16(rig.fake.writes[0].bytes, 5), 58368u);  // the second token of the text
  EXPECT_TRUE(rig.UploadClock());
  EXPECT_EQ(ReadSlot(rig.engine.OutgoingImage(), 0).ssid, "Other");
}

TEST(TransferToken, DateTextExampleAndTheShiftCounter) {
  Rig rig;
  ASSERT_EQ(rig.fake.dateTimeText, "14/12/202407:38:00");
  std::vector<unsigned> shifts;
  std::vector<std::uint32_t> tokens;
  for (int i = 0; i < 9; ++i) {
    shifts.push_back(rig.engine.TokenShift());
    tokens.push_back(rig.engine.TransferToken(0xFFFF));
  }
  EXPECT_EQ(shifts, (std::vector<unsigned>{5, 6, 7, 8, 9, 10, 11, 5, 6}));
  EXPECT_EQ(tokens[0], 51200u);
  EXPECT_EQ(tokens[1], 58368u);
  EXPECT_EQ(tokens[7], 51200u);
  EXPECT_EQ(tokens[8], 58368u);
}

TEST(TransferToken, TextsThatGiveNoValueFallBackToTheRandomNumber) {
  struct Case {
    const char* what;
    std::string text;
    std::uint32_t mask;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"13 characters", "1/2/2412:00:0", 0xFFFF, 70000 % 0xFFFF},
      {"empty", "", 0xFFFF, 70000 % 0xFFFF},
      {"product wraps to zero", std::string(14, '@'), 0xFFFF, 70000 % 0xFFFF},
      {"mask 0", "1/2/24", 0, 0},
      // Characters are signed: 0xFF counts as -1, so the product is all ones.
      {"signed characters", std::string(13, '\x01') + '\xFF', 0xFFFF, 0xFFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.fake.dateTimeText = c.text;
    rig.fake.randomValue = 70000;
    EXPECT_EQ(rig.engine.TransferToken(c.mask), c.expected);
    EXPECT_EQ(rig.engine.TokenShift(), 6);
  }
}

// --- stray acknowledgements ---

struct StrayCase {
  const char* what;
  std::function<void(Rig&)> setup;
  std::vector<std::uint32_t> blocks;
};

// An acknowledgement completes only an upload that is the transfer last started and whose
// closing block went out; any other changes nothing at all.
TEST(StrayAcknowledgements, ChangeNothing) {
  const StrayCase cases[] = {
      {"before any transfer", [](Rig&) {}, {0, 1, 9, 93, 0xFFFF}},
      {"after a completed read-back",
       [](Rig& rig) {
         ScriptedDevice device;
         rig.IdentifyAndReadBack(5, 2, device);
       },
       {1, 3, 9, 10, 93}},
      {"while a read-back runs", [](Rig& rig) { rig.Identify(5, 2); }, {1, 2, 9, 10}},
      {"a read-back started after an upload",
       [](Rig& rig) {
         rig.fake.editor[0] = {"Net", "pw"};
         rig.engine.B_SetConfigClick();
         for (std::uint32_t k = 1; k <= 92; ++k) rig.fake.DeliverNow(Ack(k));
         rig.fake.Advance(5000);  // the closing block is never acknowledged: it gives up
         rig.engine.B_GetConfigClick();
       },
       {1, 9, 93}},
      {"an upload whose closing block has not gone out",
       [](Rig& rig) {
         rig.fake.editor[0] = {"Net", "pw"};
         rig.engine.B_SetConfigClick();
         rig.fake.DeliverNow(Ack(1));
       },
       {93, 94, 0xFFFF}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    c.setup(rig);
    rig.ClearRecords();
    const TransferState before = rig.engine.Transfer();
    const auto log = rig.fake.allLog;
    const bool upload = rig.UploadClock(), read = rig.ReadClock(), update = rig.fake.updateEnabled;
    for (std::uint32_t b : c.blocks) {
      SCOPED_TRACE(b);
      rig.fake.DeliverNow(Ack(b));
      EXPECT_EQ(rig.fake.allLog, log);
      EXPECT_TRUE(TransferUnchanged(before, rig.engine.Transfer()));
      EXPECT_TRUE(rig.fake.writes.empty());
      EXPECT_TRUE(rig.fake.progressHistory.empty());
      EXPECT_EQ(rig.UploadClock(), upload);
      EXPECT_EQ(rig.ReadClock(), read);
      EXPECT_EQ(rig.fake.updateEnabled, update);
      EXPECT_FALSE(rig.fake.ClockOn(Clock::Deferred));
    }
  }
}

// Once the closing block went out, its acknowledgement completes the upload, also after the
// upload gave up, and again for every further one.
TEST(StrayAcknowledgements, ClosingBlockAcknowledgedAfterAGiveUpStillCompletes) {
  Rig rig;
  rig.fake.editor[0] = {"Net", "pw"};
  rig.engine.B_SetConfigClick();
  for (std::uint32_t k = 1; k <= 92; ++k) rig.fake.DeliverNow(Ack(k));
  ASSERT_EQ(rig.engine.Transfer().CurrentBlock, 93u);
  rig.fake.Advance(5000);
  ASSERT_EQ(rig.fake.boxes.size(), 1u);
  rig.fake.updateEnabled = false;
  rig.fake.DeliverNow(Ack(93));
  EXPECT_EQ(rig.fake.log.back(), "Update completed successfully!");
  EXPECT_TRUE(rig.fake.updateEnabled);
  rig.fake.DeliverNow(Ack(200));
  EXPECT_EQ(rig.CountLog("Update completed successfully!"), 2);
  EXPECT_EQ(rig.engine.Transfer().AckedBlock, 200u);
}

// A repeated acknowledgement of the closing block yields before it logs the completion; an upload
// started in that yield has sent only its first block, and must not be reported done.
TEST(StrayAcknowledgements, CompletionDoesNotPassToAnUploadStartedInItsYield) {
  Rig rig;
  rig.fake.editor[0] = {"Net", "pw"};
  rig.engine.B_SetConfigClick();
  for (std::uint32_t k = 1; k <= 93; ++k) rig.fake.DeliverNow(Ack(k));
  ASSERT_EQ(rig.CountLog("Update completed successfully!"), 1);
  rig.fake.reports.clear();
  rig.fake.OnYield(2, [&] { rig.engine.B_SetConfigClick(); });  // the completion's yield
  rig.fake.DeliverNow(Ack(93));
  EXPECT_EQ(rig.CountLog("Update completed successfully!"), 1);
  EXPECT_EQ(rig.engine.Running(), TransferKind::Settings);
  EXPECT_EQ(rig.engine.Transfer().CurrentBlock, 1u);
  for (const auto& r : rig.fake.reports) EXPECT_NE(r.outcome, Outcome::Completed);
}

}  // namespace
}  // namespace wux::test
