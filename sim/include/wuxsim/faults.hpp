// Faults the simulated device can inject into its answers, and the small deterministic
// generator that decides them, so that a seed reproduces a run exactly.
#pragma once

#include <cstdint>

namespace wuxsim {

// SplitMix64: tiny, fast, and the same sequence on every platform and compiler.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next();
  // Uniform in [0, 1).
  double Uniform();
  // Uniform in [0, n); 0 when n is 0.
  std::uint32_t Below(std::uint32_t n);
  // True with probability p (p <= 0 never, p >= 1 always; a draw is consumed either way).
  bool Chance(double p);

 private:
  std::uint64_t state_;
};

// Mixes a seed and an index into an independent seed (one generator per answer, so the
// faults of answer k depend only on the seed and k, never on what came before).
std::uint64_t MixSeed(std::uint64_t seed, std::uint64_t index);

struct FaultConfig {
  std::uint64_t seed = 1;
  double drop = 0;                // lose an answer (the package is still acted on)
  double corrupt = 0;             // change one byte of an answer
  double reject = 0;              // refuse the package with a reject instead of acting on it
  double wrongSender = 0;         // answer with address byte 0x11 (low nibble not 2)
  double garbage = 0;             // noise bytes before an answer, or in place of it
  double dupAck = 0;              // send an acknowledgement twice
  std::uint32_t splitBytes = 0;   // 0 = whole writes; otherwise chunks of this many bytes
  std::uint32_t splitGapMs = 0;   // pause between two chunks
  std::uint32_t latencyMs = 0;    // pause before each answer
  std::int64_t silentAfter = -1;  // >= 0: answer this many packages per connection, then nothing
  std::int64_t hangupAfter = -1;  // >= 0: hang up after answering this many packages
  // >= 0: a committed settings upload keeps this byte of the sector inverted: a device that
  // acknowledges the upload but holds something other than it was sent.
  std::int64_t commitFlip = -1;
  std::uint32_t announceDelayMs = 100;  // pause between the host opening the port and the
                                        // identification
};

}  // namespace wuxsim
