// The settings read-back: nine requests, the data placed by address, and what is not taken.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "tests/support/rig.hpp"

namespace wux::test {
namespace {

struct Base {
  std::uint8_t major, minor;
  std::uint32_t base;
};
const Base kBases[] = {{5, 3, 0x81000}, {3, 2, 0xF1000}};

TEST(ReadBack, NineRequestsFillTheImageAndOpenTheEditor) {
  for (const auto& b : kBases) {
    SCOPED_TRACE(b.base);
    Rig rig;
    ScriptedDevice device;
    device.base = b.base;
    device.sector = VariedSector(b.base);
    device.sector[1027] = 1;  // slot 0 in use: "Home" / "secret"
    std::memcpy(&device.sector[1028], "Home", 5);
    std::memcpy(&device.sector[1060], "secret", 7);
    rig.IdentifyAndReadBack(b.major, b.minor, device);

    std::vector<Bytes> expected;
    for (std::uint32_t k = 0; k < 9; ++k) {
      expected.push_back(ReadRequest(b.base + 500 * k, k < 8 ? 500 : 96));
    }
    std::vector<Bytes> sent;
    for (const auto& w : rig.fake.writes) sent.push_back(w.bytes);
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(rig.engine.SettingsImage(), device.sector);
    EXPECT_EQ(rig.fake.progressMax, 9u);
    EXPECT_EQ(rig.fake.progressHistory, (std::vector<unsigned>{2, 3, 4, 5, 6, 7, 8, 9, 0}));
    EXPECT_EQ(rig.fake.log.back(), "Current settings available");
    EXPECT_EQ(rig.fake.editor[0], (NetworkRow{"Home", "secret"}));
    EXPECT_TRUE(rig.fake.editorEnabled);
    EXPECT_TRUE(rig.fake.updateEnabled);
    EXPECT_FALSE(rig.ReadClock());
  }
}

TEST(ReadBack, FirstAndLastRequestBytes) {
  Rig rig;
  ScriptedDevice device;
  rig.IdentifyAndReadBack(5, 1, device);
  ASSERT_EQ(rig.fake.writes.size(), 9u);
  EXPECT_EQ(rig.fake.writes.front().bytes,
            (Bytes{0xBC, 0x21, 0x07, 0x00, 0x05, 0x08, 0x10, 0x00, 0x01, 0xF4, 0x00, 0x01, 0xF6}));
  EXPECT_EQ(rig.fake.writes.back().bytes,
            (Bytes{0xBC, 0x21, 0x07, 0x00, 0x05, 0x08, 0x1F, 0xA0, 0x00, 0x60, 0x00, 0x02, 0x10}));
}

// Started by hand with the port closed: the line is logged, then the closed-port box.
TEST(ReadBack, StartWithClosedPortLogsThenShowsTheBox) {
  Rig rig;
  rig.fake.connected = false;
  rig.engine.B_GetConfigClick();
  EXPECT_EQ(rig.fake.log, (std::vector<std::string>{"Checking current settings..."}));
  ASSERT_EQ(rig.fake.boxes.size(), 1u);
  EXPECT_EQ(rig.fake.boxes[0].caption, "ERROR #0x03");
}

// A rig in the middle of a read-back at block `current`, blocks before it answered.
struct MidReadBack : Rig {
  std::array<std::uint8_t, 4096> sector = VariedSector(7);
  explicit MidReadBack(std::uint32_t current) {
    Identify(5, 2);
    for (std::uint32_t k = 1; k < current; ++k) Answer(k);
    ClearRecords();
  }
  void Answer(std::uint32_t k, std::uint32_t count = 0) {
    if (count == 0) count = k < 9 ? 500 : 96;
    fake.DeliverNow(ReadData(0x81000 + (k - 1) * 500, count, sector.data() + (k - 1) * 500));
  }
};

TEST(ReadBack, OlderBlockIsCopiedAgainAndTheCurrentOneAskedFor) {
  MidReadBack rig(3);
  ASSERT_EQ(rig.engine.Transfer().CurrentBlock, 3u);
  rig.sector[10] ^= 0xFF;
  rig.Answer(1);
  EXPECT_EQ(rig.engine.SettingsImage()[10], rig.sector[10]);
  EXPECT_EQ(rig.engine.Transfer().AckedBlock, 1u);
  EXPECT_EQ(rig.fake.progress, 2u);
  ASSERT_EQ(rig.fake.writes.size(), 1u);
  EXPECT_EQ(rig.fake.writes[0].bytes, ReadRequest(0x81000 + 1000, 500));
  EXPECT_EQ(rig.engine.Transfer().CurrentBlock, 3u);
}

// A block counts as read only when all its bytes came; the delivered ones are copied anyway,
// and the clock asks for the block again.
TEST(ReadBack, ShortAnswerIsCopiedButNotConfirmed) {
  struct Case {
    const char* what;
    std::uint32_t block;
    Bytes payload;  // address, count, data
    std::size_t copied;
  };
  auto answer = [](std::uint32_t block, std::uint32_t count, std::size_t delivered) {
    const std::uint32_t address = 0x81000 + (block - 1) * 500;
    Bytes p = {static_cast<std::uint8_t>(address >> 16), static_cast<std::uint8_t>(address >> 8),
               static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(count >> 8),
               static_cast<std::uint8_t>(count)};
    for (std::size_t i = 0; i < delivered; ++i) p.push_back(static_cast<std::uint8_t>(0xA0 + i));
    return p;
  };
  const Case cases[] = {
      {"count 499", 1, answer(1, 499, 499), 499},
      {"count 500, 300 bytes delivered", 1, answer(1, 500, 300), 300},
      {"last block, count 95", 9, answer(9, 95, 95), 95},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MidReadBack rig(c.block);
    const auto before = rig.engine.SettingsImage();
    const std::uint32_t offset = (c.block - 1) * 500;
    rig.fake.DeliverNow(DevicePackage(7, c.payload));
    const auto& image = rig.engine.SettingsImage();
    for (std::size_t i = 0; i < 4096; ++i) {
      const bool inCopy = i >= offset && i < offset + c.copied;
      ASSERT_EQ(image[i], inCopy ? static_cast<std::uint8_t>(0xA0 + (i - offset)) : before[i])
          << "at " << i;
    }
    EXPECT_TRUE(rig.fake.writes.empty());
    EXPECT_EQ(rig.fake.loads, 0);
    rig.fake.Advance(300);  // third wait step: the same block again
    ASSERT_EQ(rig.fake.writes.size(), 1u);
    EXPECT_EQ(rig.fake.writes[0].bytes, ReadRequest(0x81000 + offset, c.block < 9 ? 500 : 96));
    EXPECT_EQ(rig.fake.writes[0].atMs, 300);
  }
}

// --- read data out of sequence ---

// Read data count only while a read-back runs.
TEST(ReadDataOutOfSequence, IgnoredWithoutARunningReadBack) {
  struct Case {
    const char* what;
    std::function<void(Rig&)> setup;
  };
  const Case cases[] = {
      {"before any read-back", [](Rig&) {}},
      {"after a settings upload, no read-back ever",
       [](Rig& rig) {
         rig.fake.editor[0] = {"Net", ""};
         rig.engine.B_SetConfigClick();
       }},
      {"while an upload runs",
       [](Rig& rig) {
         ScriptedDevice device;
         rig.IdentifyAndReadBack(5, 2, device);
         rig.engine.B_FwTxClick();
       }},
      {"after the read-back completed",
       [](Rig& rig) {
         ScriptedDevice device;
         rig.IdentifyAndReadBack(5, 2, device);
       }},
      {"after the read-back gave up",
       [](Rig& rig) {
         rig.Identify(5, 2);
         rig.fake.Advance(1000);
       }},
  };
  std::array<std::uint8_t, 500> data{};
  data.fill(0x5A);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    c.setup(rig);
    const int loads = rig.fake.loads;
    rig.fake.loads = 0;
    rig.ClearRecords();
    const TransferState before = rig.engine.Transfer();
    const std::uint32_t base = rig.engine.Device().SettingsBase;
    for (std::uint32_t offset : {0u, 500u, 4000u}) {
      rig.fake.DeliverNow(ReadData(base + offset, offset == 4000 ? 96 : 500, data.data()));
    }
    EXPECT_EQ(rig.engine.SettingsImage(), SectorImage{});
    EXPECT_TRUE(TransferUnchanged(before, rig.engine.Transfer()));
    EXPECT_TRUE(rig.fake.writes.empty());
    EXPECT_TRUE(rig.fake.progressHistory.empty());
    EXPECT_EQ(rig.fake.loads, 0);
    rig.fake.loads = loads;
  }
}

// The faults this prevents: an unasked block-1 answer after the read-back overwrote the first 500
// bytes of the image, which the next "UPDATE SETTINGS" then wrote to the device; a late block-9
// answer ran the completion again and replaced the networks the operator had typed.
TEST(ReadDataOutOfSequence, LateAnswersNeitherReachTheDeviceNorReplaceTheEdits) {
  Rig rig;
  ScriptedDevice device;
  for (std::size_t i = 0; i < device.sector.size(); ++i)
    device.sector[i] = static_cast<std::uint8_t>(i * 7);
  rig.IdentifyAndReadBack(5, 2, device);
  rig.fake.editor[0] = {"Typed", "by hand"};

  std::array<std::uint8_t, 500> stray{};
  stray.fill(0xEE);
  rig.fake.DeliverNow(ReadData(0x81000, 500, stray.data()));
  rig.fake.DeliverNow(ReadData(0x81000 + 4000, 96, stray.data()));
  EXPECT_EQ(rig.fake.editor[0], (NetworkRow{"Typed", "by hand"}));
  EXPECT_EQ(rig.CountLog("Current settings available"), 1);

  rig.fake.responder = [&device](const Bytes& b) { return device(b); };
  rig.engine.B_SetConfigClick();
  ASSERT_TRUE(rig.fake.RunUntil([&] { return !rig.UploadClock(); }, 60000));
  ASSERT_EQ(rig.CountLog("Update completed successfully!"), 1);
  // Every byte outside the network table went back as it was read.
  EXPECT_TRUE(std::equal(rig.engine.OutgoingImage().begin(),
                         rig.engine.OutgoingImage().begin() + 1027, device.sector.begin()));
}

// Only answers that start one of the nine blocks are taken; the rest are dropped whole.
TEST(ReadDataOutOfSequence, OnlyBlockOffsetsAreTaken) {
  for (std::uint32_t address :
       {0x81000u + 250, 0x81000u + 4001, 0x81000u + 4096, 0x81000u + 4500, 0x80FFFu, 0x00000u}) {
    SCOPED_TRACE(address);
    MidReadBack rig(2);
    const auto before = rig.engine.SettingsImage();
    const std::uint8_t data[500] = {0xEE};
    rig.fake.DeliverNow(ReadData(address, 500, data));
    EXPECT_EQ(rig.engine.SettingsImage(), before);
    EXPECT_EQ(rig.engine.Transfer().AckedBlock, 1u);
    EXPECT_EQ(rig.engine.Transfer().AckFlag, 0);
    EXPECT_TRUE(rig.fake.writes.empty());
    EXPECT_EQ(rig.fake.loads, 0);
  }
}

// Block 9 completes the read-back only when it is the block asked for, after blocks 1 to 8.
TEST(ReadDataOutOfSequence, LastBlockCompletesOnlyInTurn) {
  MidReadBack rig(4);
  rig.Answer(9);
  EXPECT_EQ(rig.fake.loads, 0);
  EXPECT_NE(rig.fake.log.back(), "Current settings available");
  EXPECT_TRUE(rig.ReadClock());
  ASSERT_EQ(rig.fake.writes.size(), 1u);  // block 4 asked for again
  EXPECT_EQ(rig.fake.writes[0].bytes, ReadRequest(0x81000 + 1500, 500));

  for (std::uint32_t k = 4; k <= 9; ++k) rig.Answer(k);
  EXPECT_EQ(rig.fake.loads, 1);
  EXPECT_EQ(rig.fake.log.back(), "Current settings available");
  EXPECT_EQ(rig.engine.SettingsImage(), rig.sector);
  EXPECT_FALSE(rig.ReadClock());
}

}  // namespace
}  // namespace wux::test
