// xoshiro256++: a small, fast pseudo-random generator for non-cryptographic
// uses (jitter of position keys, backoff). Never for secrets or keys.
//
// `next_u64` is the reference algorithm; `next_u32` is the upper half of one
// 64-bit output. Seeding from one number expands it with SplitMix64, which
// never yields the all-zero state. A generator is owned by one caller; not
// shared between threads.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

namespace support {

class Xoshiro256PlusPlus {
 public:
  // `state` must not be all zero (the generator would then stay at zero).
  explicit constexpr Xoshiro256PlusPlus(std::array<std::uint64_t, 4> state) : s_(state) {}

  static constexpr Xoshiro256PlusPlus seed_from_u64(std::uint64_t seed) {
    std::array<std::uint64_t, 4> s{};
    for (auto& word : s) {
      seed += 0x9E3779B97F4A7C15ULL;
      std::uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
      word = z ^ (z >> 31);
    }
    return Xoshiro256PlusPlus(s);
  }

  constexpr std::uint64_t next_u64() {
    const std::uint64_t result = std::rotl(s_[0] + s_[3], 23) + s_[0];
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = std::rotl(s_[3], 45);
    return result;
  }

  constexpr std::uint32_t next_u32() { return static_cast<std::uint32_t>(next_u64() >> 32); }

  constexpr const std::array<std::uint64_t, 4>& state() const { return s_; }

 private:
  std::array<std::uint64_t, 4> s_;
};

}  // namespace support
