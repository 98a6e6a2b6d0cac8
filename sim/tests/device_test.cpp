// The simulated device's behaviour without faults: identification, read-back, settings
// and firmware uploads, driven by packages built from the documented layout.
#include <gtest/gtest.h>

#include <numeric>

#include "host_side.hpp"
#include "wuxsim/device.hpp"

namespace wuxsim {
namespace {

using hostside::DevicePackage;

std::vector<DevicePackage> Answers(const Output& out) {
  return hostside::Split(out.Joined());
}

// Sends one package and expects exactly one answer package.
DevicePackage Exchange(Device& dev, const Bytes& pkg) {
  // On a wrong count the test goes on: EXPECT_EQ records the failure, and an empty package stands
  // in for a missing answer so that front() is not called on an empty vector.
  const auto answers = Answers(dev.Receive(pkg));
  EXPECT_EQ(answers.size(), 1u);
  return answers.empty() ? DevicePackage{} : answers.front();
}

// An acknowledgement carries the 1-based number of its block in two bytes; the size is tested
// before U16() reads them.
bool IsAckOf(const DevicePackage& p, std::uint32_t block) {
  return p.address == 0x12 && p.command == 2 && p.payload.size() == 2 && p.U16(0) == block;
}

bool IsReject(const DevicePackage& p) {
  return p.address == 0x12 && p.command == 3;
}

// A sector the way a host writes it back: the default one with the first three
// networks changed.
Sector EditedSector() {
  Sector s = DefaultSector();
  WriteNetwork(s, 0, 1, "Field-Van-7", "s3cret-van");
  WriteNetwork(s, 1, 1, "Yard", "");
  // An empty text writes just a terminator, so the rest of the field keeps its old bytes: after
  // the zero the name field still holds "ld-Office".
  WriteNetwork(s, 2, 0, "", "");
  // Zeroes one byte per remaining slot; the others stay as DefaultSector() left them.
  for (std::size_t slot = 3; slot < kNetworkSlotCount; ++slot) s[SlotOffset(slot)] = 0;
  return s;
}

// Firmware-like filler, deterministic.
Bytes FirmwareImage(std::size_t size) {
  Bytes image(size);
  std::uint32_t x = 0x1234567;
  for (auto& b : image) {
    // A linear congruential step. Unsigned arithmetic wraps and the start value is fixed, so a
    // given size yields the same bytes in every run.
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return image;
}

TEST(SimDevice, AnnouncesItselfAfterTheAnnounceDelay) {
  Identity id;
  id.words = {0x11223344, 0x55667788, 0x99AABBCC};
  id.nameA = "WUX";
  id.nameB = "TRK-5";
  id.version = {3, 2, 7, 1};
  id.imei = 356938035643809ull;
  Device dev(id);
  EXPECT_FALSE(dev.connected());
  const Output out = dev.Connect();
  EXPECT_TRUE(dev.connected());
  ASSERT_EQ(out.chunks.size(), 1u);
  EXPECT_EQ(out.chunks[0].delayMs, 100u);
  EXPECT_FALSE(out.hangUp);

  const auto pkgs = Answers(out);
  ASSERT_EQ(pkgs.size(), 1u);
  const DevicePackage& p = pkgs[0];
  EXPECT_EQ(p.address, 0x12);
  EXPECT_EQ(p.command, 4);
  // The payload is packed without gaps: three 4-byte words from 0, two 12-byte names at 12 and 24,
  // four version bytes at 36 and the 8-byte IMEI at 40, together 48.
  ASSERT_EQ(p.payload.size(), 48u);
  // U24() takes three bytes and the fourth is joined by hand, most significant first: 0x112233
  // shifted by 8, with 0x44 added, gives 0x11223344.
  EXPECT_EQ(p.U24(0) << 8 | p.payload[3], 0x11223344u);
  EXPECT_EQ(p.U24(8) << 8 | p.payload[11], 0x99AABBCCu);
  // A string built from a pointer ends at the first zero byte, so this also needs the device to
  // end a short name with one inside its 12 bytes.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&p.payload[12])), "WUX");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&p.payload[24])), "TRK-5");
  EXPECT_EQ(Bytes(p.payload.begin() + 36, p.payload.begin() + 40), (Bytes{3, 2, 7, 1}));
  std::uint64_t imei = 0;
  for (std::size_t i = 40; i < 48; ++i) imei = imei << 8 | p.payload[i];
  EXPECT_EQ(imei, 356938035643809ull);
  EXPECT_EQ(dev.settingsBase(), 0xF1000u);

  // A new connection announces again.
  dev.Disconnect();
  EXPECT_EQ(Answers(dev.Connect()).size(), 1u);
  EXPECT_EQ(dev.counters().identifications, 2u);
}

TEST(SimDevice, ReadBackAnswersAllNineBlocks) {
  for (std::uint8_t major : {5, 3}) {
    Identity id;
    id.version = {major, 2, 0, 17};
    Device dev(id);
    const std::uint32_t base = major == 5 ? 0x81000 : 0xF1000;
    ASSERT_EQ(dev.settingsBase(), base);
    for (std::uint32_t block = 1; block <= 9; ++block) {
      const std::uint32_t offset = (block - 1) * 500;
      // Eight blocks of 500 cover 4000 bytes, which leaves 96 of the 4096 for the ninth.
      const std::uint16_t count = block == 9 ? 96 : 500;
      const DevicePackage p = Exchange(dev, hostside::ReadRequest(base + offset, count));
      ASSERT_EQ(p.command, 7) << "block " << block;
      EXPECT_EQ(p.address, 0x12);
      // The answer repeats the 3-byte address and the 2-byte count of the request in front of the
      // data, hence the 5.
      ASSERT_EQ(p.payload.size(), 5u + count);
      EXPECT_EQ(p.U24(0), base + offset);
      EXPECT_EQ(p.U16(3), count);
      EXPECT_TRUE(std::equal(p.payload.begin() + 5, p.payload.end(), dev.sector().begin() + offset))
          << "block " << block;
    }
    EXPECT_EQ(dev.counters().readAnswers, 9u);
  }
}

TEST(SimDevice, ReadAnswersToTheDocumentedRequestsStartWithExactHeaders) {
  Device dev;
  // Spelled out byte by byte instead of built by ReadRequest(), which checks the wire format
  // independently of the helpers. 08 10 00 is the address 0x81000 and 01 F4 the count 500.
  const Bytes first = dev.Receive(Bytes{0xBC, 0x21, 0x07, 0x00, 0x05, 0x08, 0x10, 0x00, 0x01, 0xF4,
                                        0x00, 0x01, 0xF6})
                          .Joined();
  // 5 bytes in front, a payload of 5 + 500 and 3 closing bytes make 513. The length field counts
  // the payload alone: 0x01F9 is 505.
  ASSERT_EQ(first.size(), 513u);
  EXPECT_EQ(Bytes(first.begin(), first.begin() + 10),
            (Bytes{0xBC, 0x12, 0x07, 0x01, 0xF9, 0x08, 0x10, 0x00, 0x01, 0xF4}));
  const Bytes last = dev.Receive(Bytes{0xBC, 0x21, 0x07, 0x00, 0x05, 0x08, 0x1F, 0xA0, 0x00, 0x60,
                                       0x00, 0x02, 0x10})
                         .Joined();
  // The same sum for 96 data bytes: 5 + 101 + 3, with 0x65 (101) as the length.
  ASSERT_EQ(last.size(), 109u);
  EXPECT_EQ(Bytes(last.begin(), last.begin() + 10),
            (Bytes{0xBC, 0x12, 0x07, 0x00, 0x65, 0x08, 0x1F, 0xA0, 0x00, 0x60}));
}

TEST(SimDevice, RejectsReadsOutsideTheSector) {
  struct Case {
    const char* what;
    Bytes pkg;
  };
  // The default device answers for 0x81000 to 0x81FFF, and several cases miss that by one byte:
  // 0x81FA0 is offset 4000, and 97 bytes from there end at 4097. The whole-sector case stays
  // inside the range, so it is refused for its count alone.
  const Case cases[] = {
      {"below the base", hostside::ReadRequest(0x80FFF, 10)},
      {"other sector", hostside::ReadRequest(0xF1000, 10)},
      {"past the end", hostside::ReadRequest(0x81FA0, 97)},
      {"at the end", hostside::ReadRequest(0x82000, 1)},
      {"count zero", hostside::ReadRequest(0x81000, 0)},
      {"whole sector in one answer", hostside::ReadRequest(0x81000, 4096)},
      {"short payload", hostside::HostPackage(7, Bytes{0x08, 0x10, 0x00, 0x01})},
      {"unknown command", hostside::HostPackage(5, Bytes{})},
  };
  // One device takes the cases in turn, so the good read at the end also shows that refusals leave
  // it working.
  Device dev;
  for (const Case& c : cases) {
    EXPECT_TRUE(IsReject(Exchange(dev, c.pkg))) << c.what;
  }
  // The last byte of the sector is readable.
  EXPECT_EQ(Exchange(dev, hostside::ReadRequest(0x81FFF, 1)).command, 7);
}

TEST(SimDevice, ReassemblesSplitInputAndIgnoresOtherAddresses) {
  Device dev;
  const Bytes req = hostside::ReadRequest(0x81000, 500);
  // Stops before the last byte: an incomplete package must produce no output, and the final byte
  // then brings the one answer.
  for (std::size_t i = 0; i + 1 < req.size(); ++i) {
    EXPECT_TRUE(dev.Receive(std::span(req).subspan(i, 1)).chunks.empty());
  }
  EXPECT_EQ(Answers(dev.Receive(std::span(req).last(1))).size(), 1u);

  // Two requests in one write, noise in front: two answers.
  Bytes two = {0x55, 0xAA};
  // 0x813E8 is 0x81000 + 1000. The different address lets the check below tell that the second
  // answer belongs to this request.
  const Bytes req2 = hostside::ReadRequest(0x813E8, 500);
  two.insert(two.end(), req.begin(), req.end());
  two.insert(two.end(), req2.begin(), req2.end());
  const auto answers = Answers(dev.Receive(two));
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1].U24(0), 0x813E8u);

  // A package addressed to another node is not answered.
  EXPECT_TRUE(dev.Receive(hostside::HostPackage(7, Bytes{0x08, 0x10, 0x00, 0x01, 0xF4}, 0x31))
                  .chunks.empty());
  EXPECT_EQ(dev.counters().foreignPackages, 1u);
}

TEST(SimDevice, SettingsUploadIsCommittedOnlyWithTheClosingBlock) {
  Device dev;
  const Sector before = dev.sector();
  const Sector image = EditedSector();
  const auto pkgs = hostside::SettingsUpload(image, 0xC0DE, 0x81000);
  // The 4096 bytes go out 45 at a time: 91 full blocks carry 4095, block 92 the last byte and
  // block 93 the trailer. A package has 8 bytes of framing and 9 payload bytes before the data, so
  // a full one is 8 + 9 + 45 = 62.
  ASSERT_EQ(pkgs.size(), 93u);
  for (std::size_t i = 0; i < 91; ++i) ASSERT_EQ(pkgs[i].size(), 62u);
  EXPECT_EQ(pkgs[91].size(), 18u);  // the single last byte
  EXPECT_EQ(pkgs[92].size(), 22u);  // the trailer

  // 99 cannot be a real count here, so a hook that never ran fails the check for 0 below.
  std::size_t commitsSeenByHook = 99;
  int hookCalls = 0;
  // The return value matters: true lets the commit go on, while false makes the device refuse the
  // closing block, as StorageFailureRefusesTheClosingBlock shows.
  dev.OnCommit([&](const Sector& s) {
    ++hookCalls;
    commitsSeenByHook = dev.commitCount();
    EXPECT_EQ(s, image);
    return true;
  });

  for (std::size_t i = 0; i < pkgs.size(); ++i) {
    const DevicePackage ack = Exchange(dev, pkgs[i]);
    ASSERT_TRUE(IsAckOf(ack, static_cast<std::uint32_t>(i + 1))) << "block " << i + 1;
    if (i + 1 < pkgs.size()) {
      // Uploaded blocks must gather apart from the sector, so that an upload broken off half-way
      // leaves the old settings whole.
      ASSERT_FALSE(dev.committed());
      ASSERT_EQ(dev.sector(), before);
    }
  }
  EXPECT_TRUE(dev.committed());
  EXPECT_EQ(dev.commitCount(), 1u);
  EXPECT_EQ(dev.sector(), image);
  EXPECT_EQ(hookCalls, 1);
  EXPECT_EQ(commitsSeenByHook, 0u) << "the file must be written before the commit and ack";

  // The read-back now returns the new networks.
  const DevicePackage p = Exchange(dev, hostside::ReadRequest(0x81000 + 1000, 500));
  // Sector offset 1000 + 28 is where the first network's name starts; the 5 skips the address and
  // count in front of the data.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&p.payload[5 + 28])), "Field-Van-7");

  // The closing block again (its ack was lost): acknowledged again, not committed twice.
  EXPECT_TRUE(IsAckOf(Exchange(dev, pkgs[92]), 93));
  EXPECT_EQ(dev.commitCount(), 1u);
  EXPECT_EQ(hookCalls, 1);
}

// The commit fault: the upload is acknowledged as usual, but the sector the device keeps (and
// hands to its storage and to later read requests) has the one byte inverted.
TEST(SimDevice, CommitFlipKeepsOneByteOtherThanSent) {
  FaultConfig faults;
  // Offset 1160 falls in the read that starts at 1000, at position 160 of its data, which is where
  // the last check looks.
  faults.commitFlip = 1160;
  Device dev({}, faults);
  const Sector image = EditedSector();
  Sector stored{};
  dev.OnCommit([&](const Sector& s) {
    stored = s;
    return true;
  });
  const auto pkgs = hostside::SettingsUpload(image, 0xC0DE, 0x81000);
  for (std::size_t i = 0; i < pkgs.size(); ++i) {
    ASSERT_TRUE(IsAckOf(Exchange(dev, pkgs[i]), static_cast<std::uint32_t>(i + 1)));
  }
  Sector expected = image;
  expected[1160] ^= 0xFF;
  EXPECT_EQ(dev.sector(), expected);
  EXPECT_EQ(stored, expected);
  const DevicePackage p = Exchange(dev, hostside::ReadRequest(0x81000 + 1000, 500));
  ASSERT_GE(p.payload.size(), 5u + 161u);
  EXPECT_EQ(p.payload[5 + 160], expected[1160]);
}

TEST(SimDevice, RepeatedBlockIsAcknowledgedAgainAndBlockOneRestarts) {
  Device dev;
  const Sector image = EditedSector();
  // Broken off after 40 of its 93 blocks, so the second upload begins while this one is still
  // open.
  const auto oldUpload = hostside::SettingsUpload(DefaultSector(), 0x1111, 0x81000);
  for (std::size_t i = 0; i < 40; ++i) ASSERT_TRUE(IsAckOf(Exchange(dev, oldUpload[i]), i + 1));
  EXPECT_TRUE(IsAckOf(Exchange(dev, oldUpload[39]), 40));  // repeat of the last acked
  EXPECT_EQ(dev.counters().repeatedAcks, 1u);
  EXPECT_TRUE(IsReject(Exchange(dev, oldUpload[38])));  // an older block is out of order

  // A new upload with a new token starts over from block 1.
  const auto upload = hostside::SettingsUpload(image, 0x2222, 0x81000);
  for (std::size_t i = 0; i < upload.size(); ++i) {
    ASSERT_TRUE(IsAckOf(Exchange(dev, upload[i]), i + 1)) << "block " << i + 1;
  }
  // Equality over the whole sector shows that nothing of the 40 abandoned blocks got mixed in.
  EXPECT_EQ(dev.sector(), image);
  // The old token is no longer accepted.
  EXPECT_TRUE(IsReject(Exchange(dev, oldUpload[40])));
}

// Each case breaks one package of an otherwise good upload; the device must refuse that
// package and never commit, whatever follows.
struct BrokenUpload {
  const char* name;
  std::size_t block;  // 1-based block to replace
  // Receives the complete upload, so a case can alter a package or send a different one in its
  // place.
  std::function<Bytes(const std::vector<Bytes>&)> replacement;
};
// A case is named by its name in test lists, not shown as its bytes.
void PrintTo(const BrokenUpload& c, std::ostream* os) {
  *os << c.name;
}

class SimDeviceBrokenUpload : public ::testing::TestWithParam<BrokenUpload> {};

TEST_P(SimDeviceBrokenUpload, IsRejectedAndNotCommitted) {
  const BrokenUpload& c = GetParam();
  Device dev;
  const Sector before = dev.sector();
  bool hookCalled = false;
  // The hook would agree to a commit, so it is the device's own checks that have to prevent one.
  dev.OnCommit([&](const Sector&) { return hookCalled = true; });
  const auto pkgs = hostside::SettingsUpload(EditedSector(), 0xBEEF, 0x81000);
  // The bad package replaces the good one, which is not sent at that point. Answers to the other
  // blocks go unchecked; what counts is that the blocks after the bad one, up to the closing
  // block, lead to no commit.
  for (std::size_t b = 1; b <= pkgs.size(); ++b) {
    if (b == c.block) {
      EXPECT_TRUE(IsReject(Exchange(dev, c.replacement(pkgs)))) << c.name;
    } else {
      dev.Receive(pkgs[b - 1]);
    }
  }
  EXPECT_FALSE(dev.committed());
  EXPECT_FALSE(hookCalled);
  EXPECT_EQ(dev.sector(), before);
}

// payloadAt counts from the start of the payload, 5 less than the index in the package: payload
// byte 9 is pkg[14]. The changed payload is wrapped anew by HostPackage(), so that the refusal
// comes from its content and not from its framing.
Bytes Rebuild(const Bytes& pkg, std::size_t payloadAt, std::uint8_t value) {
  Bytes payload(pkg.begin() + 5, pkg.end() - 3);
  payload[payloadAt] = value;
  return hostside::HostPackage(pkg[2], payload);
}

// In these payloads byte 0 belongs to the token, 5 to the total and 6 to the device address, and
// data or trailer starts at 9. The trailer's XOR is therefore byte 9 and the low byte of its sum
// byte 13. Blocks count from 1 but the vector from 0: "block skipped" sends p[5], which is block
// 6, where block 5 is due.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimDeviceBrokenUpload,
    ::testing::Values(
        BrokenUpload{"wrong trailer XOR", 93,
                     [](const auto& p) { return Rebuild(p[92], 9, p[92][14] ^ 0x01); }},
        BrokenUpload{"wrong trailer sum", 93,
                     [](const auto& p) { return Rebuild(p[92], 13, p[92][18] + 1); }},
        BrokenUpload{"block skipped", 5, [](const auto& p) { return p[5]; }},
        BrokenUpload{"wrong token", 10, [](const auto& p) { return Rebuild(p[9], 0, 0x12); }},
        BrokenUpload{"wrong total", 10, [](const auto& p) { return Rebuild(p[9], 5, 94); }},
        BrokenUpload{"wrong device address", 10,
                     [](const auto& p) { return Rebuild(p[9], 6, 0x0F); }},
        BrokenUpload{"short data block", 20,
                     [](const auto& p) {
                       // Cuts 4 bytes off the end instead of the 3 of framing, which leaves 44
                       // data bytes in a block that should carry 45.
                       Bytes payload(p[19].begin() + 5, p[19].end() - 4);
                       return hostside::HostPackage(6, payload);
                     }}),
    [](const auto& info) {
      // GoogleTest allows letters, digits and underscores in these names, so "block skipped"
      // becomes block_skipped. The cast is needed because isalnum() is undefined for negative char
      // values.
      std::string n = info.param.name;
      for (char& ch : n) {
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return n;
    });

TEST(SimDevice, SettingsUploadToTheWrongBaseIsRejectedFromBlockOne) {
  Device dev;  // major 5: 0x81000
  // 0xF1000 is the base for major 3, so the address is the one thing wrong for this device.
  const auto pkgs = hostside::SettingsUpload(EditedSector(), 1, 0xF1000);
  EXPECT_TRUE(IsReject(Exchange(dev, pkgs[0])));
  EXPECT_TRUE(IsReject(Exchange(dev, pkgs[1])));
}

TEST(SimDevice, StorageFailureRefusesTheClosingBlock) {
  Device dev;
  dev.OnCommit([](const Sector&) { return false; });
  const auto pkgs = hostside::SettingsUpload(EditedSector(), 7, 0x81000);
  for (std::size_t i = 0; i + 1 < pkgs.size(); ++i) dev.Receive(pkgs[i]);
  // An acknowledgement here would tell the host that settings were saved although the storage
  // refused them.
  EXPECT_TRUE(IsReject(Exchange(dev, pkgs.back())));
  EXPECT_FALSE(dev.committed());
  EXPECT_EQ(dev.sector(), DefaultSector());
}

TEST(SimDevice, FirmwareUploadIsRecordedExactly) {
  struct Case {
    std::size_t size;
    std::size_t blocks;
    std::size_t lastDataBytes;
    std::array<std::uint8_t, 5> trailer;
  };
  // A block carries 48 image bytes and the trailer gets a block of its own: 101456 is 2113 * 48 +
  // 32, which makes 2114 data blocks and 2115 in total. No expected trailer is set on the device,
  // so it records these fixed bytes without comparing them.
  const Case cases[] = {
      {101456, 2115, 32, {0x29, 0x00, 0x91, 0x8A, 0xD5}},
      {114616, 2389, 40, {0x1C, 0x00, 0xA2, 0xCB, 0xE4}},
  };
  for (const Case& c : cases) {
    Device dev;
    const Bytes image = FirmwareImage(c.size);
    const auto pkgs = hostside::FirmwareUpload(image, 0x5A5A, c.trailer);
    ASSERT_EQ(pkgs.size(), c.blocks);
    EXPECT_EQ(pkgs[0].size(), 62u);
    // Index blocks - 2 is the last data block. Firmware payloads have 6 bytes before the data,
    // against 9 in a settings upload, within the same 8 bytes of framing.
    EXPECT_EQ(pkgs[c.blocks - 2].size(), 8u + 6u + c.lastDataBytes);
    EXPECT_EQ(pkgs.back().size(), 19u);

    int hookCalls = 0;
    dev.OnFirmware([&](const FirmwareRecord& r) {
      ++hookCalls;
      EXPECT_FALSE(dev.firmware().has_value()) << "hook runs before the record is kept";
      EXPECT_EQ(r.image.size(), c.size);
      return true;
    });
    for (std::size_t i = 0; i < pkgs.size(); ++i) {
      ASSERT_TRUE(IsAckOf(Exchange(dev, pkgs[i]), i + 1)) << "block " << i + 1;
      if (i + 1 < pkgs.size()) {
        ASSERT_FALSE(dev.firmware().has_value());
      }
    }
    ASSERT_TRUE(dev.firmware().has_value());
    EXPECT_EQ(dev.firmware()->image, image);
    EXPECT_EQ(dev.firmware()->trailer, (Trailer{c.trailer}));
    EXPECT_EQ(dev.firmware()->totalBlocks, c.blocks);
    EXPECT_EQ(dev.firmware()->token, 0x5A5A);
    EXPECT_EQ(hookCalls, 1);
    EXPECT_FALSE(dev.committed()) << "firmware never touches the settings sector";
  }
}

TEST(SimDevice, FirmwareChecksOrderTokenAndOptionalTrailer) {
  // 1000 is 20 * 48 + 40, so this makes 21 data blocks and a closing one, enough to send blocks
  // out of order.
  const Bytes image = FirmwareImage(1000);
  const std::array<std::uint8_t, 5> trailer{1, 2, 3, 4, 5};
  {
    Device dev;
    const auto pkgs = hostside::FirmwareUpload(image, 9, trailer);
    dev.Receive(pkgs[0]);
    EXPECT_TRUE(IsReject(Exchange(dev, pkgs[2])));  // block 3 after 1
    // other[1] is block 2, the one due after block 1, so its order is right and just the token is
    // wrong.
    const auto other = hostside::FirmwareUpload(image, 10, trailer);
    EXPECT_TRUE(IsReject(Exchange(dev, other[1])));   // wrong token
    EXPECT_TRUE(IsAckOf(Exchange(dev, pkgs[0]), 1));  // block 1 again
  }
  {
    Device dev;
    // Differs from the trailer sent in the last byte, 6 against 5. The closing block is the one
    // that carries the trailer, so the mismatch cannot show earlier.
    dev.SetExpectedFirmwareTrailer(Trailer{1, 2, 3, 4, 6});
    const auto pkgs = hostside::FirmwareUpload(image, 9, trailer);
    for (std::size_t i = 0; i + 1 < pkgs.size(); ++i) dev.Receive(pkgs[i]);
    EXPECT_TRUE(IsReject(Exchange(dev, pkgs.back())));
    EXPECT_FALSE(dev.firmware().has_value());
  }
  {  // An empty image: the closing block alone.
    Device dev;
    const auto pkgs = hostside::FirmwareUpload(Bytes{}, 3, trailer);
    // With no data the closing block is also block 1, so it has to open and finish the upload in
    // one step.
    ASSERT_EQ(pkgs.size(), 1u);
    EXPECT_TRUE(IsAckOf(Exchange(dev, pkgs[0]), 1));
    ASSERT_TRUE(dev.firmware().has_value());
    EXPECT_TRUE(dev.firmware()->image.empty());
  }
}

TEST(SimDevice, ANewConnectionForgetsAPartialUpload) {
  Device dev;
  dev.Connect();
  const auto pkgs = hostside::SettingsUpload(EditedSector(), 4, 0x81000);
  // Ten blocks are in, so pkgs[10], block 11, would be the next one due if the upload had survived
  // the reconnect.
  for (std::size_t i = 0; i < 10; ++i) dev.Receive(pkgs[i]);
  dev.Disconnect();
  dev.Connect();
  EXPECT_TRUE(IsReject(Exchange(dev, pkgs[10])));
}

}  // namespace
}  // namespace wuxsim
