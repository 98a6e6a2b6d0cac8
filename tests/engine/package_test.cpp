// The package frame: encoding of host packages and validation of device deliveries.
#include <gtest/gtest.h>

#include "protocol/package.hpp"
#include "tests/support/rig.hpp"

namespace wux::test {
namespace {

// Checks both directions of the package frame: FinishPackage and PackageBuilder complete outgoing
// packages, and CheckPackage classifies incoming deliveries. A frame has five header bytes, N
// payload bytes and a three-byte checksum, so it is N + 8 bytes long. Small helpers damage,
// shorten or join valid packages, which lets each case break chosen rules and show which one is
// reported first.
TEST(FinishPackage, WritesLengthAndChecksumOfTheReadRequestExamples) {
  struct Case {
    Bytes payload;
    Bytes expected;
  };
  // The checksum is the plain sum of header and payload, stored big-endian. In the first example
  // the bytes from BC to F4 add up to 502, or 0x1F6, giving 00 01 F6.
  const Case cases[] = {
      {{0x08, 0x10, 0x00, 0x01, 0xF4},
       {0xBC, 0x21, 0x07, 0x00, 0x05, 0x08, 0x10, 0x00, 0x01, 0xF4, 0x00, 0x01, 0xF6}},
      {{0x08, 0x1F, 0xA0, 0x00, 0x60},
       {0xBC, 0x21, 0x07, 0x00, 0x05, 0x08, 0x1F, 0xA0, 0x00, 0x60, 0x00, 0x02, 0x10}},
  };
  for (const auto& c : cases) {
    std::uint8_t buf[kBuildBuffer] = {0xBC, 0x21, 0x07, 0xEE, 0xEE};  // length left for Finish
    std::copy(c.payload.begin(), c.payload.end(), buf + 5);
    // The returned length covers the whole frame: 5 header + 5 payload + 3 checksum = 13 bytes.
    const std::size_t len = FinishPackage(buf, c.payload.size());
    EXPECT_EQ(Bytes(buf, buf + len), c.expected);
  }
}

TEST(FinishPackage, BuilderStaysInsideItsBuffer) {
  PackageBuilder pkg(cmd::kSettingsBlock);
  const Bytes lots(200, 0x5A);
  pkg.Put16(0x1234);
  // With the two bytes before it, this asks for 202 payload bytes, or 210 with the frame. Finish
  // must still return a well-formed package that ends with the buffer.
  pkg.PutBytes(lots);
  const auto bytes = pkg.Finish();
  ASSERT_EQ(bytes.size(), kBuildBuffer);
  EXPECT_TRUE(WellFormedHostPackage(Bytes(bytes.begin(), bytes.end())));
}

// A package of N payload bytes from the device, with a correct checksum.
Bytes OfSize(std::size_t n, std::uint8_t address = 0x12) {
  return DevicePackage(9, Bytes(n, 0x01), address);
}
// Flips the lowest bit of the checksum and keeps the length, so no other rule is broken. The
// package must not be empty.
Bytes Corrupt(Bytes b) {
  b.back() ^= 0x01;
  return b;
}
// The drop must not exceed the size, or the unsigned subtraction wraps to a huge length.
Bytes Cut(Bytes b, std::size_t drop) {
  b.resize(b.size() - drop);
  return b;
}
Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The order is short, no start byte, too long, bad checksum, wrong sender. Cases that break
// several rules prove it, and an incomplete package counts as a bad checksum.
TEST(CheckPackage, TestsInOrderAndStopsAtTheFirstThatApplies) {
  struct Case {
    const char* what;
    Bytes delivery;
    CheckOutcome outcome;
  };
  Bytes tooLongOfEverything = Corrupt(OfSize(1020, 0x21));
  const Case cases[] = {
      {"7 bytes without a start byte", {0, 1, 2, 3, 4, 5, 6}, CheckOutcome::Short},
      {"7 bytes of a valid package", Cut(Ack(1), 3), CheckOutcome::Short},
      {"no start byte, huge N, wrong sender",
       {0x00, 0x21, 2, 0xFF, 0xFF, 0, 0, 0},
       CheckOutcome::NoStart},
      {"a garbage byte before a whole package", Concat({0x00}, Ack(1)), CheckOutcome::NoStart},
      {"N = 1020, bad checksum, wrong sender", tooLongOfEverything, CheckOutcome::TooLong},
      {"N = 1020, complete and right", OfSize(1020), CheckOutcome::TooLong},
      {"N = 1019, complete and right", OfSize(1019), CheckOutcome::Valid},
      {"incomplete and wrong sender", Cut(OfSize(20, 0x21), 1), CheckOutcome::BadChecksum},
      {"announces more than delivered", Cut(OfSize(20), 4), CheckOutcome::BadChecksum},
      {"bad checksum and wrong sender", Corrupt(OfSize(3, 0x21)), CheckOutcome::BadChecksum},
      {"address 0x21", OfSize(3, 0x21), CheckOutcome::WrongSender},
      {"address 0x12", OfSize(3, 0x12), CheckOutcome::Valid},
      {"address 0x02", OfSize(3, 0x02), CheckOutcome::Valid},
      {"address 0xF2", OfSize(3, 0xF2), CheckOutcome::Valid},
      {"8 bytes with N = 0", OfSize(0), CheckOutcome::Valid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CheckPackage(c.delivery).outcome, c.outcome);
  }
}

TEST(CheckPackage, ValidCarriesTheFirstPackageAlone) {
  const Bytes first = DevicePackage(2, {0x00, 0x07, 0x99});
  // N = 3 ends the first package after 11 bytes; the acknowledgement and the lone start byte
  // behind it must affect neither the outcome nor the payload.
  const Bytes delivery = Concat(Concat(first, Ack(42)), {0xBC});
  const CheckedPackage pkg = CheckPackage(delivery);
  ASSERT_EQ(pkg.outcome, CheckOutcome::Valid);
  EXPECT_EQ(pkg.command, 2);
  EXPECT_EQ(pkg.n, 3u);
  EXPECT_EQ(Bytes(pkg.payload.begin(), pkg.payload.end()), (Bytes{0x00, 0x07, 0x99}));
}

}  // namespace
}  // namespace wux::test
