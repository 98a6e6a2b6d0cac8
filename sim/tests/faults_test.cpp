// Faults on demand: what each one does to the answers, and that a seed reproduces a run.
#include <gtest/gtest.h>

#include "host_side.hpp"
#include "wuxsim/device.hpp"
#include "wuxsim/faults.hpp"
#include "wuxsim/frame.hpp"

namespace wuxsim {
namespace {

// Pins the generator to the known SplitMix64 outputs for seed 0, so a change that would alter
// every seeded run fails here first. The two generators seeded with 42 share nothing and must stay
// in step for 100 draws.
TEST(SimRng, MatchesTheSplitMix64Reference) {
  Rng r(0);
  EXPECT_EQ(r.Next(), 0xE220A8397B1DCDAFull);
  EXPECT_EQ(r.Next(), 0x6E789E6AA1B965F4ull);
  Rng a(42), b(42);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(a.Next(), b.Next());
  Rng c(7);
  for (int i = 0; i < 1000; ++i) {
    const double u = c.Uniform();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
    ASSERT_LT(c.Below(9), 9u);
  }
  // The two ends must be exact, because the tests below use a rate of 1.0 to mean that every
  // package is hit. Uniform() stays below 1.0, so comparing a draw with the rate can give both
  // results.
  EXPECT_FALSE(c.Chance(0.0));
  EXPECT_TRUE(c.Chance(1.0));
}

// A whole session: connect, read the sector, upload new settings.
struct Session {
  // Index 0 holds the answer to Connect(), 1 to 9 the nine reads, and the rest one output per
  // upload package. The tests below therefore start at 1 when they look at package answers.
  std::vector<Output> outputs;
  Counters counters;
  bool committed = false;
};

// Sends the same packages whatever comes back: it never waits for an ack or repeats a block. That
// keeps index i comparable between two sessions run with different faults.
Session RunSession(const FaultConfig& faults) {
  Device dev(Identity{}, faults);
  Session s;
  s.outputs.push_back(dev.Connect());
  // Eight reads of 500 bytes and one of 96 make 4096; the ninth starts at 0x81000 + 4000 =
  // 0x81FA0.
  for (std::uint32_t block = 1; block <= 9; ++block) {
    s.outputs.push_back(
        dev.Receive(hostside::ReadRequest(0x81000 + (block - 1) * 500, block == 9 ? 96 : 500)));
  }
  Sector image = DefaultSector();
  WriteNetwork(image, 0, 1, "Seeded", "pw");
  for (const Bytes& pkg : hostside::SettingsUpload(image, 0x7777, 0x81000)) {
    s.outputs.push_back(dev.Receive(pkg));
  }
  // The device lives only as long as this call, so its final state is copied out after the last
  // package.
  s.counters = dev.counters();
  s.committed = dev.committed();
  return s;
}

// Compares chunk borders and delays as well as bytes, so two runs that deliver the same bytes cut
// differently count as different. The size checks come first and keep the indexing in range.
bool SameOutputs(const Session& a, const Session& b) {
  if (a.outputs.size() != b.outputs.size()) return false;
  for (std::size_t i = 0; i < a.outputs.size(); ++i) {
    const Output& x = a.outputs[i];
    const Output& y = b.outputs[i];
    if (x.hangUp != y.hangUp || x.chunks.size() != y.chunks.size()) return false;
    for (std::size_t j = 0; j < x.chunks.size(); ++j) {
      if (x.chunks[j].delayMs != y.chunks[j].delayMs || x.chunks[j].bytes != y.chunks[j].bytes) {
        return false;
      }
    }
  }
  return true;
}

// A rate of 0.1 should hit about ten times in a hundred draws, enough for each counter checked
// below to leave zero. Splitting and latency are fixed values, not chances.
FaultConfig Mixed(std::uint64_t seed) {
  FaultConfig f;
  f.seed = seed;
  f.drop = 0.1;
  f.corrupt = 0.1;
  f.reject = 0.1;
  f.wrongSender = 0.1;
  f.garbage = 0.1;
  f.dupAck = 0.1;
  f.splitBytes = 16;
  f.splitGapMs = 3;
  f.latencyMs = 2;
  return f;
}

TEST(SimFaults, TheSameSeedGivesTheSameRun) {
  // The seeds are constants, so the counter checks below give the same result on each run.
  // Changing a seed or a rate means checking again that every fault still occurs.
  const Session a = RunSession(Mixed(1234));
  const Session b = RunSession(Mixed(1234));
  EXPECT_TRUE(SameOutputs(a, b));
  EXPECT_EQ(a.counters.droppedAnswers, b.counters.droppedAnswers);
  EXPECT_EQ(a.counters.injectedRejects, b.counters.injectedRejects);
  // Some of every fault actually happened over ~100 packages.
  EXPECT_GT(a.counters.droppedAnswers, 0u);
  EXPECT_GT(a.counters.corruptedAnswers, 0u);
  EXPECT_GT(a.counters.injectedRejects, 0u);
  EXPECT_GT(a.counters.wrongSenderAnswers, 0u);
  EXPECT_GT(a.counters.garbageBursts, 0u);
  EXPECT_GT(a.counters.duplicatedAcks, 0u);

  const Session c = RunSession(Mixed(1235));
  EXPECT_FALSE(SameOutputs(a, c));
}

TEST(SimFaults, DecisionsForAPackageDoNotDependOnOtherFaultSettings) {
  // Turning one more fault on must not reshuffle which answers another fault hits.
  FaultConfig onlyDrop;
  onlyDrop.seed = 99;
  onlyDrop.drop = 0.3;
  FaultConfig dropAndSplit = onlyDrop;
  dropAndSplit.splitBytes = 5;
  const Session a = RunSession(onlyDrop);
  const Session b = RunSession(dropAndSplit);
  ASSERT_EQ(a.outputs.size(), b.outputs.size());
  for (std::size_t i = 0; i < a.outputs.size(); ++i) {
    // Joined() drops the chunk borders, which differ here because only one run splits. If
    // splitting used up a draw, the drops would move and an empty answer would face a full one.
    EXPECT_EQ(a.outputs[i].Joined(), b.outputs[i].Joined()) << "output " << i;
  }
}

// Since the host side ignores missing acks, the whole upload still arrives and must be committed.
// A drop removes the answer, not the effect of the package.
TEST(SimFaults, DroppedAnswersStillActOnThePackage) {
  FaultConfig f;
  f.drop = 1.0;
  const Session s = RunSession(f);
  EXPECT_FALSE(s.outputs[0].chunks.empty()) << "the identification is never dropped";
  for (std::size_t i = 1; i < s.outputs.size(); ++i) EXPECT_TRUE(s.outputs[i].chunks.empty());
  EXPECT_TRUE(s.committed);
}

TEST(SimFaults, InjectedRejectsRefuseEverything) {
  FaultConfig f;
  f.reject = 1.0;
  const Session s = RunSession(f);
  for (std::size_t i = 1; i < s.outputs.size(); ++i) {
    const auto pkgs = hostside::Split(s.outputs[i].Joined());
    ASSERT_EQ(pkgs.size(), 1u);
    EXPECT_EQ(pkgs[0].command, 3);
    EXPECT_EQ(pkgs[0].payload, (Bytes{kRejectInjected}));
  }
  // A rejected package must have no effect, in contrast to a dropped answer, so the upload never
  // completes.
  EXPECT_FALSE(s.committed);
}

TEST(SimFaults, CorruptionAndWrongSenderChangeTheAnswerAsDescribed) {
  // The run without faults is the reference: both others send identical packages, so their answers
  // can be compared index by index.
  const Session clean = RunSession(FaultConfig{});
  FaultConfig corrupt;
  corrupt.corrupt = 1.0;
  const Session c = RunSession(corrupt);
  FaultConfig sender;
  sender.wrongSender = 1.0;
  const Session w = RunSession(sender);
  ASSERT_EQ(clean.outputs.size(), c.outputs.size());
  for (std::size_t i = 1; i < clean.outputs.size(); ++i) {
    const Bytes ok = clean.outputs[i].Joined();
    const Bytes bad = c.outputs[i].Joined();
    ASSERT_EQ(ok.size(), bad.size());
    // Exactly one byte may differ, whichever it is; the equal sizes asserted above make the
    // byte-by-byte walk valid.
    std::size_t differing = 0;
    for (std::size_t k = 0; k < ok.size(); ++k) differing += ok[k] != bad[k];
    EXPECT_EQ(differing, 1u) << "answer " << i;

    Bytes wrong = w.outputs[i].Joined();
    ASSERT_EQ(wrong.size(), ok.size());
    EXPECT_EQ(wrong[1], 0x11);
    // The normal address byte is 0x12, with the receiver in the high half and the sender in the
    // low half. Only the sender changes, from 2 to 1.
    EXPECT_NE(wrong[1] & 0x0F, 2);
    // The package stays well formed: its checksum covers the new address byte.
    const std::size_t body = wrong.size() - 3;
    EXPECT_EQ(Checksum24(std::span<const std::uint8_t>(wrong.data(), body)),
              (std::uint32_t{wrong[body]} << 16) | (std::uint32_t{wrong[body + 1]} << 8) |
                  wrong[body + 2]);
    // Undo the address change and cut off the three checksum bytes, which differ because they
    // cover the address. What remains must match the reference.
    wrong[1] = ok[1];
    wrong.resize(body);
    EXPECT_TRUE(std::equal(wrong.begin(), wrong.end(), ok.begin())) << "only the sender differs";
  }
  EXPECT_TRUE(c.committed) << "corruption happens on the way out, the device acted";
}

TEST(SimFaults, GarbageComesBeforeOrInsteadOfTheAnswer) {
  const Session clean = RunSession(FaultConfig{});
  FaultConfig f;
  f.garbage = 1.0;
  const Session g = RunSession(f);
  std::size_t before = 0, instead = 0;
  for (std::size_t i = 1; i < clean.outputs.size(); ++i) {
    const Bytes ok = clean.outputs[i].Joined();
    const Bytes out = g.outputs[i].Joined();
    ASSERT_FALSE(out.empty());
    EXPECT_NE(out[0], kStartByte);
    // Length tells the two cases apart. Noise is at most 8 bytes and even an ack has 10, so noise
    // alone is always shorter than the real answer.
    if (out.size() > ok.size()) {
      const std::size_t noise = out.size() - ok.size();
      EXPECT_LE(noise, 8u);
      EXPECT_TRUE(std::equal(ok.begin(), ok.end(), out.begin() + noise));
      ++before;
    } else {
      EXPECT_LE(out.size(), 8u);
      ++instead;
    }
  }
  // Both forms must turn up within one session, otherwise one branch above would have checked
  // nothing.
  EXPECT_GT(before, 0u);
  EXPECT_GT(instead, 0u);
}

TEST(SimFaults, DuplicateAcksOnlyForAcknowledgements) {
  FaultConfig f;
  f.dupAck = 1.0;
  Device dev(Identity{}, f);
  const Output read = dev.Receive(hostside::ReadRequest(0x81000, 10));
  EXPECT_EQ(read.chunks.size(), 1u);
  const auto pkgs = hostside::SettingsUpload(DefaultSector(), 1, 0x81000);
  const Output ack = dev.Receive(pkgs[0]);
  ASSERT_EQ(ack.chunks.size(), 2u);
  EXPECT_EQ(ack.chunks[0].bytes, EncodeAck(1));
  EXPECT_EQ(ack.chunks[1].bytes, EncodeAck(1));
  // With no delay the two acks could reach the host in a single read.
  EXPECT_GT(ack.chunks[1].delayMs, 0u) << "the copy must arrive as a delivery of its own";
}

TEST(SimFaults, SplitAndLatencyShapeTheChunks) {
  FaultConfig f;
  f.splitBytes = 7;
  f.splitGapMs = 15;
  f.latencyMs = 250;
  f.announceDelayMs = 30;
  Device dev(Identity{}, f);
  const Output hello = dev.Connect();
  ASSERT_EQ(hello.chunks.size(), 8u);  // 56 bytes in sevens
  // The identification waits for the announce delay alone: 30, not 250 or 280.
  EXPECT_EQ(hello.chunks[0].delayMs, 30u);
  EXPECT_EQ(hello.Joined(), EncodeIdentification(Identity{}));

  const Output out = dev.Receive(hostside::ReadRequest(0x81000, 20));
  ASSERT_EQ(out.chunks.size(), 5u);  // 33 bytes: four sevens and a five
  EXPECT_EQ(out.chunks[0].delayMs, 250u);
  // Latency is charged once, to the first chunk; the later ones carry only the gap of 15, not 265.
  for (std::size_t i = 1; i < out.chunks.size(); ++i) EXPECT_EQ(out.chunks[i].delayMs, 15u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(out.chunks[i].bytes.size(), 7u);
  EXPECT_EQ(out.chunks[4].bytes.size(), 5u);
  const auto pkgs = hostside::Split(out.Joined());
  ASSERT_EQ(pkgs.size(), 1u);
  EXPECT_EQ(pkgs[0].command, 7);
}

TEST(SimFaults, SilenceAfterNPackagesPerConnection) {
  // Zero is a real limit that silences the device from the first package, so it is tested beside
  // 3.
  for (std::int64_t n : {0, 3}) {
    FaultConfig f;
    f.silentAfter = n;
    Device dev(Identity{}, f);
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(hostside::Split(dev.Connect().Joined()).size(), 1u) << "always announces";
      for (std::int64_t i = 0; i < 6; ++i) {
        const Output out = dev.Receive(hostside::ReadRequest(0x81000, 4));
        EXPECT_EQ(!out.chunks.empty(), i < n) << "n=" << n << " package " << i;
      }
      dev.Disconnect();
    }
    // The counter runs on across connections while the package limit starts afresh: 2 * 6 = 12 for
    // n = 0 and 2 * 3 = 6 for n = 3.
    EXPECT_EQ(dev.counters().ignoredWhileSilent, static_cast<std::uint64_t>(2 * (6 - n)));
  }
}

TEST(SimFaults, HangUpAfterNPackages) {
  FaultConfig f;
  f.hangupAfter = 2;
  Device dev(Identity{}, f);
  EXPECT_FALSE(dev.Connect().hangUp);
  const Bytes req = hostside::ReadRequest(0x81000, 4);
  EXPECT_FALSE(dev.Receive(req).hangUp);
  // The second package is answered and then the line goes down; a third one in the same
  // write is not looked at.
  Bytes two = req;
  two.insert(two.end(), req.begin(), req.end());
  const Output last = dev.Receive(two);
  EXPECT_TRUE(last.hangUp);
  EXPECT_EQ(hostside::Split(last.Joined()).size(), 1u);
  // Once hung up, the device stays mute until Disconnect() and Connect(), and the extra request
  // does not count as another hang-up.
  EXPECT_TRUE(dev.Receive(req).chunks.empty());
  EXPECT_EQ(dev.counters().hangUps, 1u);

  dev.Disconnect();
  EXPECT_FALSE(dev.Connect().hangUp) << "a fresh connection counts again";
  EXPECT_FALSE(dev.Receive(req).hangUp);

  FaultConfig atOnce;
  // With a limit of 0 the hang-up is already due at Connect(), before any package has come in.
  atOnce.hangupAfter = 0;
  Device quick(Identity{}, atOnce);
  const Output hello = quick.Connect();
  EXPECT_TRUE(hello.hangUp);
  EXPECT_EQ(hostside::Split(hello.Joined()).size(), 1u) << "identification still goes out";
}

}  // namespace
}  // namespace wuxsim
