// The firmware uploads: the image chosen by the major version, sent block by block as carried.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/support/rig.hpp"

namespace wux::test {
namespace {

const std::filesystem::path kFirmwareDir = WUX_FIRMWARE_DIR;

Bytes FileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(FirmwareUpload, EachImageBlockByBlock) {
  struct Case {
    std::uint8_t major, minor;
    const char* file;
    std::size_t size;
    std::uint32_t blocks;
    std::size_t lastData;
    Bytes trailer;
  };
  const Case cases[] = {
      {3, 2, "v3.bin", 101456, 2115, 32, {0x29, 0x00, 0x91, 0x8A, 0xD5}},
      {5, 1, "v5.bin", 114616, 2389, 40, {0x1C, 0x00, 0xA2, 0xCB, 0xE4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Bytes file = FileBytes(kFirmwareDir / c.file);
    ASSERT_EQ(file.size(), c.size);

    Rig rig;
    ScriptedDevice device;
    device.base = c.major == 3 ? 0xF1000 : 0x81000;
    rig.IdentifyAndReadBack(c.major, c.minor, device);
    rig.fake.updateEnabled = false;  // to see that the completion leaves it alone
    rig.ClearRecords();
    rig.fake.log.clear();
    rig.engine.B_FwTxClick();
    EXPECT_EQ(rig.fake.progressMax, c.blocks);
    AckEveryBlock(rig);
    ASSERT_EQ(rig.fake.writes.size(), c.blocks);

    const std::uint32_t token = Get16(rig.fake.writes[0].bytes, 5);
    Bytes data;
    for (std::uint32_t k = 1; k <= c.blocks; ++k) {
      const Bytes& b = rig.fake.writes[k - 1].bytes;
      const std::size_t carried = k < c.blocks - 1 ? 48 : k == c.blocks - 1 ? c.lastData : 5;
      // Checked block by block, stopping at the first fault.
      ASSERT_TRUE(WellFormedHostPackage(b)) << "block " << k;
      ASSERT_EQ(b.size(), 11 + carried + 3) << "block " << k;
      ASSERT_EQ(b[2], 1) << "block " << k;
      ASSERT_EQ(Get16(b, 5), token) << "block " << k;
      ASSERT_EQ(BlockOf(b), k);
      ASSERT_EQ(Get16(b, 9), c.blocks) << "block " << k;
      if (k < c.blocks) data.insert(data.end(), b.begin() + 11, b.end() - 3);
    }
    EXPECT_EQ(data, file);
    const FirmwareImage* image = FindFirmware(c.major);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(data, Bytes(image->data, image->data + image->size));
    const Bytes& closing = rig.fake.writes.back().bytes;
    EXPECT_EQ(Bytes(closing.begin() + 11, closing.begin() + 16), c.trailer);

    // Completion closes the port a moment later.
    EXPECT_EQ(rig.fake.log, (std::vector<std::string>{"Starting update...", "Updating firmware...",
                                                      "Update completed successfully!"}));
    EXPECT_TRUE(rig.fake.ClockOn(Clock::Deferred));
    EXPECT_FALSE(rig.fake.updateEnabled);
    rig.fake.Advance(50);
    EXPECT_FALSE(rig.fake.connected);
    EXPECT_EQ(rig.fake.log.back(), "COM Port closed");
  }
}

// Images of sizes around the block size of 48 bytes, supplied as the engine's catalog: every data
// block but the last carries 48 bytes, the last carries the rest (a whole block when the size is
// a multiple of 48, never an empty block), and the closing block follows it.
TEST(FirmwareUpload, SizesAroundTheBlockSize) {
  struct Case {
    std::uint32_t size;
    std::uint32_t blocks;  // the closing block included
    std::size_t lastData;  // bytes in the last data block
  };
  const Case cases[] = {
      {0, 1, 0},  {1, 2, 1},   {47, 2, 47}, {48, 2, 48},
      {49, 3, 1}, {95, 3, 47}, {96, 3, 48}, {97, 4, 1},
  };
  const Bytes source = [] {
    const auto sector = VariedSector(3);
    return Bytes(sector.begin(), sector.begin() + 97);
  }();
  const Trailer trailer{0x11, 0x22, 0x33, 0x44, 0x55};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const FirmwareImage images[] = {
        {3, source.data(), source.size(), Trailer{}},  // another major, never chosen
        {5, c.size == 0 ? nullptr : source.data(), c.size, trailer},
    };
    Rig rig(images);
    ScriptedDevice device;
    rig.IdentifyAndReadBack(5, 1, device);
    rig.ClearRecords();
    rig.fake.log.clear();
    rig.engine.B_FwTxClick();
    EXPECT_EQ(rig.fake.progressMax, c.blocks);
    AckEveryBlock(rig);
    ASSERT_EQ(rig.fake.writes.size(), c.blocks);
    for (std::uint32_t k = 1; k <= c.blocks; ++k) {
      SCOPED_TRACE(k);
      const Bytes& b = rig.fake.writes[k - 1].bytes;
      ASSERT_TRUE(WellFormedHostPackage(b));
      EXPECT_EQ(BlockOf(b), k);
      EXPECT_EQ(Get16(b, 9), c.blocks);
      const Bytes carried(b.begin() + 11, b.end() - 3);
      if (k == c.blocks) {
        EXPECT_EQ(carried, Bytes(trailer.begin(), trailer.end()));
      } else {
        const std::size_t length = k == c.blocks - 1 ? c.lastData : 48;
        const auto from = source.begin() + (k - 1) * 48;
        EXPECT_EQ(carried, Bytes(from, from + static_cast<std::ptrdiff_t>(length)));
      }
    }
    EXPECT_EQ(rig.fake.log.back(), "Update completed successfully!");
  }
}

// The stored trailer beside each image is the one the program carries.
TEST(FirmwareUpload, StoredTrailersAreTheCarriedOnes) {
  for (std::uint8_t major : {3, 5}) {
    SCOPED_TRACE(int{major});
    std::ifstream in(kFirmwareDir / ("v" + std::to_string(major) + ".trailer"));
    Bytes stored;
    unsigned v;
    while (in >> std::hex >> v) stored.push_back(static_cast<std::uint8_t>(v));
    const FirmwareImage* image = FindFirmware(major);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(stored, Bytes(image->trailer.begin(), image->trailer.end()));
  }
}

TEST(FirmwareUpload, PortClosedAtTheStartSendsNothing) {
  Rig rig;
  ScriptedDevice device;
  rig.IdentifyAndReadBack(5, 2, device);
  rig.fake.connected = false;
  rig.ClearRecords();
  rig.fake.log.clear();
  rig.engine.B_FwTxClick();
  EXPECT_TRUE(rig.fake.writes.empty());
  EXPECT_TRUE(rig.fake.log.empty());
  ASSERT_EQ(rig.fake.boxes.size(), 1u);
  EXPECT_EQ(rig.fake.boxes[0].caption, "ERROR #0x01");
  EXPECT_EQ(rig.fake.boxes[0].text, "No connection established!");
  rig.fake.Advance(5000);
  EXPECT_EQ(rig.fake.boxes.size(), 1u);
}

// --- the operator confirms what goes to which device ---

// The upload replaces the device's firmware and closes the port; a stray Enter on the focused
// service button must not do that. The question names both versions and the image's size, and
// only "Upload" starts it.
TEST(FirmwareConfirmation, AskedWhereAnUploadWouldStartAndCancelSendsNothing) {
  for (bool upload : {false, true}) {
    SCOPED_TRACE(upload);
    Rig rig;
    ScriptedDevice device;
    rig.IdentifyAndReadBack(5, 2, device);
    rig.ClearRecords();
    rig.fake.log.clear();
    rig.fake.confirmAnswer = upload;
    rig.engine.B_FwTxClick();
    ASSERT_EQ(rig.fake.questions.size(), 1u);
    EXPECT_EQ(rig.fake.questions[0].caption, "Firmware upload");
    EXPECT_NE(rig.fake.questions[0].text.find("version 5 (114616 bytes)"), std::string::npos);
    EXPECT_NE(rig.fake.questions[0].text.find("5.2.0.0"), std::string::npos);
    if (upload) {
      EXPECT_EQ(rig.fake.log, std::vector<std::string>{"Starting update..."});
      EXPECT_EQ(rig.fake.WritesOf(1).size(), 1u);
      EXPECT_EQ(rig.engine.Running(), TransferKind::Firmware);
    } else {
      EXPECT_TRUE(rig.fake.log.empty());
      EXPECT_TRUE(rig.fake.writes.empty());
      EXPECT_EQ(rig.engine.Running(), TransferKind::None);
      EXPECT_FALSE(rig.UploadClock());
      EXPECT_EQ(rig.engine.Transfer().Mode, 0);
    }
  }
}

// Every other outcome of the button stays as it was, without a question: a closed port gets its
// box, a version without an image its log line, a running transfer its refusal.
TEST(FirmwareConfirmation, NotAskedWhereNothingWouldStart) {
  struct Case {
    const char* what;
    std::function<void(Rig&)> setup;
    std::string line;     // logged, if any
    std::string caption;  // box, if any
  };
  const Case cases[] = {
      {"port closed",
       [](Rig& r) {
         ScriptedDevice device;
         r.IdentifyAndReadBack(5, 2, device);
         r.fake.connected = false;
       },
       "", "ERROR #0x01"},
      {"no image for the version", [](Rig&) {}, "No firmware for this device version!", ""},
      {"a read-back runs", [](Rig& r) { r.Identify(5, 2); },
       "Firmware upload not started: a settings read-back is running.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    c.setup(rig);
    rig.ClearRecords();
    rig.fake.log.clear();
    rig.engine.B_FwTxClick();
    EXPECT_TRUE(rig.fake.questions.empty());
    EXPECT_EQ(rig.fake.log,
              c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    ASSERT_EQ(rig.fake.boxes.size(), c.caption.empty() ? 0u : 1u);
    if (!c.caption.empty()) {
      EXPECT_EQ(rig.fake.boxes[0].caption, c.caption);
    }
    EXPECT_TRUE(rig.fake.WritesOf(1).empty());
  }
}

// The question lets other events run. What was confirmed is what starts: a device that changed
// meanwhile, or a transfer that started meanwhile, stops it.
TEST(FirmwareConfirmation, LooksAgainAfterTheQuestion) {
  {
    Rig rig;
    ScriptedDevice device;
    rig.IdentifyAndReadBack(5, 2, device);
    rig.fake.onConfirm = [&](const Box&) {
      // The port was closed and opened on a version-3 device while the question was up.
      rig.fake.connected = false;
      rig.engine.ButtonVCPClick();  // opens it again
      device.base = 0xF1000;
      rig.fake.responder = [&device](const Bytes& b) { return device(b); };
      rig.Identify(3, 1);
      return true;
    };
    rig.engine.B_FwTxClick();
    rig.fake.RunUntil([&] { return rig.engine.Running() == TransferKind::None; }, 5000);
    EXPECT_EQ(rig.CountLog("Firmware upload not started: the device changed while the question "
                           "was shown."),
              1);
    EXPECT_TRUE(rig.fake.WritesOf(1).empty());
  }
  {
    Rig rig;
    ScriptedDevice device;
    rig.IdentifyAndReadBack(5, 2, device);
    rig.fake.onConfirm = [&](const Box&) {
      rig.engine.B_GetConfigClick();
      return true;
    };
    rig.engine.B_FwTxClick();
    EXPECT_EQ(rig.CountLog("Firmware upload not started: a settings read-back is running."), 1);
    EXPECT_TRUE(rig.fake.WritesOf(1).empty());
    EXPECT_EQ(rig.engine.Running(), TransferKind::ReadBack);
  }
}

// --- firmware for an unknown version ---

// Without an image for the device's major version nothing starts: no package, no clock, no
// change to the record, one log line.
TEST(FirmwareForUnknownVersion, SendsNothingAndSaysSo) {
  struct Case {
    const char* what;
    std::function<void(Rig&)> setup;
  };
  const Case cases[] = {
      {"no device since start", [](Rig&) {}},
      {"a refused device after a firmware upload",
       [](Rig& rig) {
         rig.Identify(5, 2);
         rig.fake.Advance(1000);  // the unanswered read-back gives up
         rig.engine.B_FwTxClick();
         rig.fake.Advance(6000);  // gives up
         rig.fake.connected = false;
         rig.engine.ButtonVCPClick();
         rig.Identify(4, 1);
       }},
      {"a refused device after a settings upload",
       [](Rig& rig) {
         rig.Identify(3, 1);
         rig.fake.Advance(1000);
         rig.fake.editor[0] = {"Net", "pw"};
         rig.engine.B_SetConfigClick();
         rig.fake.Advance(6000);
         rig.fake.connected = false;
         rig.engine.ButtonVCPClick();
         rig.Identify(7, 1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    c.setup(rig);
    rig.ClearRecords();
    const TransferState before = rig.engine.Transfer();
    const auto lines = rig.fake.log.size();
    rig.engine.B_FwTxClick();
    EXPECT_TRUE(rig.fake.writes.empty());
    EXPECT_TRUE(rig.fake.boxes.empty());
    EXPECT_FALSE(rig.UploadClock());
    ASSERT_EQ(rig.fake.log.size(), lines + 1);
    EXPECT_EQ(rig.fake.log.back(), "No firmware for this device version!");
    EXPECT_TRUE(TransferUnchanged(before, rig.engine.Transfer()));
    rig.fake.Advance(6000);
    EXPECT_TRUE(rig.fake.writes.empty());
  }
}

}  // namespace
}  // namespace wux::test
