/*
 * Checks how ParseOptions turns a command line into SimOptions, and what it says when it refuses
 * one. Each test passes a plain list of strings without a program name and reads the ParseResult:
 * ok, then either the parsed options or the error text. Accepted input is compared field by field,
 * including the defaults and values at the edge of their range. Refused input comes in tables,
 * where the error must begin with the option at fault. The last test covers the rules between
 * options once --tty is given.
 */
#include <gtest/gtest.h>

#include "printers.hpp"
#include "wuxsim/options.hpp"

namespace wuxsim {
namespace {

TEST(SimOptions, DefaultsWithoutArguments) {
  const ParseResult r = ParseOptions({});
  // ASSERT rather than EXPECT: after a failed parse the field checks below would only add noise,
  // so the test stops here and prints the parser's error.
  ASSERT_TRUE(r.ok) << r.error;
  // The extra parentheses are needed because the preprocessor would otherwise split the macro's
  // arguments at the commas inside the template arguments and braces.
  EXPECT_EQ(r.options.identity.version, (std::array<std::uint8_t, 4>{5, 2, 0, 17}));
  EXPECT_EQ(r.options.identity.payloadSize, 48u);
  EXPECT_EQ(r.options.faults.announceDelayMs, 100u);
  // The default has to differ from 0, because 0 is a value the command line can give, as the next
  // test does with --silent-after.
  EXPECT_EQ(r.options.faults.silentAfter, -1);
  EXPECT_EQ(r.options.faults.hangupAfter, -1);
  EXPECT_FALSE(r.options.verbose);
  EXPECT_FALSE(r.options.version);
}

TEST(SimOptions, ParsesEveryOption) {
  // One call mixes both spellings, "--name=value" and name and value as separate strings. An empty
  // string after --name-b still counts as its value, so the parser must not take it for an absent
  // one.
  const ParseResult r = ParseOptions({"--link",
                                      "/tmp/ttyWUX0",
                                      "--firmware-version=3.1.4.200",
                                      "--id",
                                      "1,ab,0xCD",
                                      "--name-a",
                                      "ABCDEFGHIJKL",
                                      "--name-b",
                                      "",
                                      "--imei",
                                      "18446744073709551615",
                                      "--ident-size",
                                      "47",
                                      "--sector-in",
                                      "in.bin",
                                      "--sector-out",
                                      "out.bin",
                                      "--firmware-out",
                                      "fw.bin",
                                      "--firmware-trailer",
                                      "29 00 91 8A D5",
                                      "--seed",
                                      "77",
                                      "--drop",
                                      "0.25",
                                      "--corrupt",
                                      "1",
                                      "--split",
                                      "9:40",
                                      "--latency",
                                      "12",
                                      "--reject",
                                      "0",
                                      "--silent-after",
                                      "0",
                                      "--wrong-sender",
                                      "0.5",
                                      "--garbage",
                                      ".1",
                                      "--dup-ack",
                                      "1e-1",
                                      "--hangup-after",
                                      "4",
                                      "--announce-delay",
                                      "0",
                                      "--commit-flip",
                                      "4095",
                                      "--restart-link",
                                      "/tmp/ttyWUX1",
                                      "--verbose",
                                      "--hup-only",
                                      "--version"});
  ASSERT_TRUE(r.ok) << r.error;
  const SimOptions& o = r.options;
  EXPECT_EQ(o.link, "/tmp/ttyWUX0");
  EXPECT_TRUE(o.version);
  EXPECT_EQ(o.restartLink, "/tmp/ttyWUX1");
  EXPECT_EQ(o.identity.version, (std::array<std::uint8_t, 4>{3, 1, 4, 200}));
  // The words are read as hexadecimal, in either case and with or without 0x: "ab" gives 0xAB and
  // "0xCD" gives 0xCD.
  EXPECT_EQ(o.identity.words, (std::array<std::uint32_t, 3>{1, 0xAB, 0xCD}));
  EXPECT_EQ(o.identity.nameA, "ABCDEFGHIJKL");
  EXPECT_EQ(o.identity.nameB, "");
  // This is 2^64 - 1, the largest value the field can hold, so parsing through a signed or
  // narrower type would break here.
  EXPECT_EQ(o.identity.imei, 18446744073709551615ull);
  EXPECT_EQ(o.identity.payloadSize, 47u);
  EXPECT_EQ(o.sectorIn, "in.bin");
  EXPECT_EQ(o.sectorOut, "out.bin");
  EXPECT_EQ(o.firmwareOut, "fw.bin");
  ASSERT_TRUE(o.firmwareTrailer.has_value());
  EXPECT_EQ(*o.firmwareTrailer, (Trailer{0x29, 0x00, 0x91, 0x8A, 0xD5}));
  EXPECT_EQ(o.faults.seed, 77u);
  EXPECT_DOUBLE_EQ(o.faults.drop, 0.25);
  EXPECT_DOUBLE_EQ(o.faults.corrupt, 1.0);
  // "9:40" is cut at the colon: 9 goes to splitBytes and 40 to splitGapMs.
  EXPECT_EQ(o.faults.splitBytes, 9u);
  EXPECT_EQ(o.faults.splitGapMs, 40u);
  EXPECT_EQ(o.faults.latencyMs, 12u);
  EXPECT_EQ(o.faults.silentAfter, 0);
  EXPECT_DOUBLE_EQ(o.faults.wrongSender, 0.5);
  EXPECT_DOUBLE_EQ(o.faults.garbage, 0.1);
  EXPECT_DOUBLE_EQ(o.faults.dupAck, 0.1);
  EXPECT_EQ(o.faults.hangupAfter, 4);
  EXPECT_EQ(o.faults.announceDelayMs, 0u);
  EXPECT_EQ(o.faults.commitFlip, 4095);
  EXPECT_TRUE(o.verbose);
  EXPECT_TRUE(o.hupOnly);

  // The gap is optional: "5" alone sets the byte count and leaves the gap at 0.
  const ParseResult split = ParseOptions({"--split", "5"});
  ASSERT_TRUE(split.ok);
  EXPECT_EQ(split.options.faults.splitBytes, 5u);
  EXPECT_EQ(split.options.faults.splitGapMs, 0u);
}

TEST(SimOptions, RefusesBadOptionsNamingThem) {
  // Several rows sit just past a limit that the previous test accepts: 13 letters against 12 for
  // --name-a, and 4096 against 4095 for --commit-flip. The id word 100000000 is hexadecimal, so it
  // needs 33 bits and does not fit. "nan" has its own row because it compares false with both ends
  // of a range, so a check for "below 0 or above 1" alone would let it pass.
  const std::vector<std::vector<std::string>> bad = {
      {"--bogus"},
      {"--drop"},
      {"--drop", "1.5"},
      {"--drop", "-0.1"},
      {"--corrupt", "nan"},
      {"--firmware-version", "5.2.0"},
      {"--firmware-version", "5.2.0.256"},
      // The announced version has its own option now; --version alone asks for the program's.
      {"--version", "5.2.0.17"},
      {"--version=5.2.0.17"},
      {"--id", "1,2"},
      {"--id", "1,2,xyz"},
      {"--id", "1,2,100000000"},
      {"--ident-size", "50"},
      {"--imei", "12a"},
      {"--imei", "-1"},
      {"--name-a", "ABCDEFGHIJKLM"},
      {"--split", "0"},
      {"--split", "5:x"},
      {"--split", "5:1:2"},
      {"--latency", "-3"},
      {"--silent-after", "two"},
      {"--firmware-trailer", "2900918A"},
      {"--link", ""},
      {"--verbose=1"},
      {"--commit-flip", "4096"},
      {"--commit-flip", "-1"},
      {"--restart-link", "/tmp/b"},  // no --link to restart from
  };
  for (const auto& args : bad) {
    const ParseResult r = ParseOptions(args);
    EXPECT_FALSE(r.ok) << args[0];
    // rfind with position 0 can only match at the start, so a result of 0 means the error begins
    // with the option. The name is cut at '=', so "--verbose=1" is looked up as "--verbose";
    // without '=', find returns npos and substr keeps the whole string.
    EXPECT_EQ(r.error.rfind(args[0].substr(0, args[0].find('=')), 0), 0u) << r.error;
  }
  // Beyond naming --version, the refusal must point to the option that does take a version number.
  EXPECT_NE(ParseOptions({"--version", "5.2.0.17"}).error.find("--firmware-version"),
            std::string::npos);
  const std::string usage = UsageText("wuxsim");
  for (const char* option : {"--link", "--hangup-after", "--split", "--ident-size", "--seed",
                             "--firmware-version", "--version", "--commit-flip", "--restart-link",
                             "--tty", "--watch-open", "--restart-command", "--restart-watch"}) {
    EXPECT_NE(usage.find(option), std::string::npos) << option;
  }
}

// A serial device of its own changes what goes with what: each refusal names the option that
// does not fit and what it needs.
TEST(SimOptions, TheSerialDeviceModeTakesItsOwnOptions) {
  const ParseResult full =
      ParseOptions({"--tty", "/dev/ttyGS0", "--watch-open", "/dev/ttyACM0", "--restart-command",
                    "sh restart.sh", "--restart-watch=/dev/ttyACM1"});
  ASSERT_TRUE(full.ok) << full.error;
  EXPECT_EQ(full.options.tty, "/dev/ttyGS0");
  EXPECT_EQ(full.options.watchOpen, "/dev/ttyACM0");
  EXPECT_EQ(full.options.restartCommand, "sh restart.sh");
  EXPECT_EQ(full.options.restartWatch, "/dev/ttyACM1");
  // --tty is enough by itself; the other options here build on it.
  EXPECT_TRUE(ParseOptions({"--tty", "/dev/ttyUSB0"}).ok) << "a watch is not needed";

  struct Case {
    std::vector<std::string> args;
    std::string named;  // the option the error starts with
    std::string says;   // and a word of why
  };
  // The two --restart-watch rows each leave out one of the two options it depends on, so both
  // halves of that rule are tested separately. A row's culprit need not come first: with --tty and
  // --link together, --link is the one blamed.
  const std::vector<Case> bad = {
      {{"--watch-open", "/dev/ttyACM0"}, "--watch-open", "--tty"},
      {{"--restart-command", "true"}, "--restart-command", "--tty"},
      {{"--tty", "/dev/ttyGS0", "--link", "ComWuxSim"}, "--link", "own name"},
      {{"--tty", "/dev/ttyGS0", "--hup-only"}, "--hup-only", "--tty"},
      {{"--tty", "/dev/ttyGS0", "--hangup-after", "3"}, "--hangup-after", "--restart-command"},
      {{"--tty", "/dev/ttyGS0", "--restart-command", "true", "--restart-watch", "/dev/ttyACM1"},
       "--restart-watch",
       "--watch-open"},
      {{"--tty", "/dev/ttyGS0", "--watch-open", "/dev/ttyACM0", "--restart-watch", "/dev/x"},
       "--restart-watch",
       "--restart-command"},
      {{"--tty", ""}, "--tty", "empty"},
  };
  for (const Case& c : bad) {
    const ParseResult r = ParseOptions(c.args);
    EXPECT_FALSE(r.ok) << c.named;
    // The expected name is stored per row because args[0] is often the valid --tty. The added
    // colon makes the match exact, so a longer option name with the same beginning cannot pass.
    EXPECT_EQ(r.error.rfind(c.named + ":", 0), 0u) << r.error;
    EXPECT_NE(r.error.find(c.says), std::string::npos) << r.error;
  }
}

}  // namespace
}  // namespace wuxsim
