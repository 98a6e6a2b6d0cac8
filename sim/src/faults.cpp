/*
 * Supplies repeatable pseudo-random draws, so a fault decision depends only on the seed and the
 * package's index.
 */
#include "wuxsim/faults.hpp"

namespace wuxsim {

std::uint64_t Rng::Next() {
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

double Rng::Uniform() {
  return static_cast<double>(Next() >> 11) * 0x1.0p-53;
}

std::uint32_t Rng::Below(std::uint32_t n) {
  return n == 0 ? 0 : static_cast<std::uint32_t>((Next() >> 32) % n);
}

// Uniform is below 1, so 0 never hits and 1 always does, each costing one draw.
bool Rng::Chance(double p) {
  const double u = Uniform();
  return u < p;
}

std::uint64_t MixSeed(std::uint64_t seed, std::uint64_t index) {
  Rng r(seed ^ (index * 0xD1B54A32D192ED03ull));
  r.Next();
  return r.Next();
}

}  // namespace wuxsim
