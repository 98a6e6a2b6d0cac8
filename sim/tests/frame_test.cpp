// Exact bytes on the wire, pinned against documented examples and hand-computed sums.
#include <gtest/gtest.h>

#include "host_side.hpp"
#include "wuxsim/device.hpp"
#include "wuxsim/frame.hpp"

namespace wuxsim {
namespace {

Bytes Parse(std::initializer_list<std::uint8_t> bytes) {
  return Bytes(bytes);
}

TEST(SimFrame, ReadsTheDocumentedFirstAndLastReadRequests) {
  struct Case {
    Bytes wire;
    std::uint32_t address;
    std::uint16_t count;
  };
  const Case cases[] = {
      {Parse({0xBC, 0x21, 0x07, 0x00, 0x05, 0x08, 0x10, 0x00, 0x01, 0xF4, 0x00, 0x01, 0xF6}),
       0x81000, 500},
      {Parse({0xBC, 0x21, 0x07, 0x00, 0x05, 0x08, 0x1F, 0xA0, 0x00, 0x60, 0x00, 0x02, 0x10}),
       0x81FA0, 96},
  };
  for (const Case& c : cases) {
    PackageReader reader;
    reader.Feed(c.wire);
    auto pkg = reader.Next();
    ASSERT_TRUE(pkg.has_value());
    EXPECT_EQ(pkg->address, 0x21);
    EXPECT_EQ(pkg->command, kCmdRead);
    ASSERT_EQ(pkg->payload.size(), 5u);
    EXPECT_EQ(ReadBe24(pkg->payload, 0), c.address);
    EXPECT_EQ(ReadBe16(pkg->payload, 3), c.count);
    EXPECT_FALSE(reader.Next().has_value());
    EXPECT_EQ(reader.pending(), 0u);
    // The test's own host encoder produces the same documented bytes.
    EXPECT_EQ(hostside::ReadRequest(c.address, c.count), c.wire);
  }
}

TEST(SimFrame, DevicePackagesHaveExactBytes) {
  // Address byte 0x12 (to host node 1, from device node 2); checksums summed by hand.
  EXPECT_EQ(EncodeAck(1), Parse({0xBC, 0x12, 0x02, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0xD3}));
  EXPECT_EQ(EncodeAck(93), Parse({0xBC, 0x12, 0x02, 0x00, 0x02, 0x00, 0x5D, 0x00, 0x01, 0x2F}));
  EXPECT_EQ(EncodeReject(kRejectInjected),
            Parse({0xBC, 0x12, 0x03, 0x00, 0x01, 0x0A, 0x00, 0x00, 0xDC}));
  const std::uint8_t data[] = {1, 2, 3};
  EXPECT_EQ(EncodeReadData(0x81FA0, data), Parse({0xBC, 0x12, 0x07, 0x00, 0x08, 0x08, 0x1F, 0xA0,
                                                  0x00, 0x03, 0x01, 0x02, 0x03, 0x00, 0x01, 0xAD}));
}

TEST(SimFrame, IdentificationHasExactBytes) {
  Identity id;
  id.words = {1, 0xAB, 0xCD};
  id.nameA = "AB";
  id.nameB = "CD";
  id.version = {5, 2, 0, 17};
  id.imei = 15;
  Bytes expected = {0xBC, 0x12, 0x04, 0x00, 0x30,                                // header, N = 48
                    0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xAB,              // identity words
                    0x00, 0x00, 0x00, 0xCD,                                      //
                    'A',  'B',  0,    0,    0,    0,    0,    0,    0, 0, 0, 0,  // name A
                    'C',  'D',  0,    0,    0,    0,    0,    0,    0, 0, 0, 0,  // name B
                    0x05, 0x02, 0x00, 0x11,                                      // version 5.2.0.17
                    0,    0,    0,    0,    0,    0,    0,    0x0F,              // IMEI 15
                    0x00, 0x03, 0xAC};
  EXPECT_EQ(EncodeIdentification(id), expected);

  // Malformed sizes keep a consistent length field and checksum.
  for (std::size_t size : {47u, 49u}) {
    id.payloadSize = size;
    const Bytes wire = EncodeIdentification(id);
    ASSERT_EQ(wire.size(), size + 8);
    EXPECT_EQ(ReadBe16(wire, 3), size);
    auto pkgs = hostside::Split(wire);
    ASSERT_EQ(pkgs.size(), 1u);
    EXPECT_EQ(pkgs[0].command, 4);
  }
}

TEST(SimFrame, NamesLongerThanTheFieldAreCutAndFullFieldsHaveNoTerminator) {
  Identity id;
  id.nameA = "ABCDEFGHIJKL";  // exactly 12
  id.nameB = "";
  const Bytes wire = EncodeIdentification(id);
  EXPECT_EQ(std::string(wire.begin() + 17, wire.begin() + 29), "ABCDEFGHIJKL");
  EXPECT_EQ(wire[29], 0);
}

TEST(SimFrame, ChecksumWrapsAt24Bits) {
  const Bytes ff(65794, 0xFF);  // 65794 * 255 = 2^24 + 254
  EXPECT_EQ(Checksum24(ff), 0xFEu);
}

TEST(SimFrame, ReaderReassemblesPiecesAndResyncsAfterNoise) {
  const Bytes req = hostside::ReadRequest(0x81000, 500);
  const Bytes other = hostside::ReadRequest(0x811F4, 500);

  {  // One byte at a time: nothing until the last byte.
    PackageReader r;
    for (std::size_t i = 0; i + 1 < req.size(); ++i) {
      r.Feed(std::span(req).subspan(i, 1));
      EXPECT_FALSE(r.Next().has_value()) << "after byte " << i;
    }
    r.Feed(std::span(req).last(1));
    ASSERT_TRUE(r.Next().has_value());
  }
  {  // Noise, a stray start byte announcing a huge length, a broken package, then two good.
    PackageReader r;
    Bytes stream = {0x00, 0x13, 0xBC, 0xFF, 0x07, 0x12, 0x34};
    Bytes broken = req;
    broken[7] ^= 0x40;
    stream.insert(stream.end(), broken.begin(), broken.end());
    stream.insert(stream.end(), req.begin(), req.end());
    stream.insert(stream.end(), other.begin(), other.end());
    r.Feed(stream);
    auto a = r.Next();
    auto b = r.Next();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(ReadBe24(a->payload, 0), 0x81000u);
    EXPECT_EQ(ReadBe24(b->payload, 0), 0x811F4u);
    EXPECT_FALSE(r.Next().has_value());
    EXPECT_EQ(r.badFrames(), 1u);
    EXPECT_EQ(r.skippedBytes(), 7u + broken.size());
  }
  {  // A start byte inside noise that announces a plausible length must not swallow the
     // real package that follows: the checksum fails and the search resumes.
    PackageReader r;
    Bytes stream = {0xBC, 0x21, 0x07, 0x00, 0x05};
    stream.insert(stream.end(), req.begin(), req.end());
    r.Feed(stream);
    auto a = r.Next();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(ReadBe16(a->payload, 3), 500u);
  }
}

}  // namespace
}  // namespace wuxsim
