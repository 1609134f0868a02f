// The simulator's random numbers: xoshiro256** seeded through splitmix64, and
// the few distributions built on it. Written out here rather than taken from
// <random> because the standard distributions differ between library
// implementations, and the simulated data must be the same everywhere.
#pragma once

#include <cmath>
#include <cstdint>

namespace kin::sim {

inline uint64_t splitmix64(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Independent streams of one seed: the stream kind and an index (a family,
// an individual) are mixed into the seed.
inline uint64_t stream_seed(uint64_t seed, uint64_t kind, uint64_t index) {
  uint64_t state = seed;
  uint64_t mixed = splitmix64(state) ^ (kind * 0xd1b54a32d192ed03ULL);
  state = mixed;
  mixed = splitmix64(state) ^ (index * 0x8cb92ba72f3d8dd7ULL);
  state = mixed;
  return splitmix64(state);
}

class Rng {
 public:
  explicit Rng(uint64_t seed) {
    for (uint64_t& word : s_) word = splitmix64(seed);
  }

  uint64_t next() {
    const uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }

  // Uniform on [0, 1), 53 random bits.
  double uniform() { return static_cast<double>(next() >> 11) * 0x1p-53; }

  // Standard normal, Box-Muller; the second value of each draw is kept.
  double normal() {
    if (has_spare_) {
      has_spare_ = false;
      return spare_;
    }
    const double u1 = 1.0 - uniform();  // in (0, 1], so the log is finite
    const double u2 = uniform();
    const double radius = std::sqrt(-2.0 * std::log(u1));
    const double angle = 2.0 * 3.14159265358979323846 * u2;
    spare_ = radius * std::sin(angle);
    has_spare_ = true;
    return radius * std::cos(angle);
  }

  // One fair bit, taken from a pool of 64 per draw.
  unsigned bit() {
    if (bit_ct_ == 0) {
      bits_ = next();
      bit_ct_ = 64;
    }
    const unsigned result = static_cast<unsigned>(bits_ & 1U);
    bits_ >>= 1;
    --bit_ct_;
    return result;
  }

 private:
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

  uint64_t s_[4];
  uint64_t bits_ = 0;
  int bit_ct_ = 0;
  double spare_ = 0.0;
  bool has_spare_ = false;
};

// A threshold t such that next() < t has probability rate, for rate in
// [0, 1). Rate 1 gives UINT64_MAX, short of certainty by 2^-64; callers that
// need certainty test for rate 1 themselves.
inline uint64_t chance_threshold(double rate) {
  if (rate <= 0.0) return 0;
  if (rate >= 1.0) return UINT64_MAX;
  return static_cast<uint64_t>(std::ldexp(rate, 64));
}

}  // namespace kin::sim
