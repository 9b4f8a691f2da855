// Byte mutations for fuzz-doc: a seeded generator, single edits of one
// input (bit flips, random and boundary bytes, boundary varints, insertions,
// deletions, truncations, repeated chunks) and splices of two inputs.
// Plain functions over a generator owned by one caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "support/xoshiro.h"

namespace vesk_fuzz {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

class Rng {
 public:
  explicit Rng(std::uint64_t seed) : g_(support::Xoshiro256PlusPlus::seed_from_u64(seed)) {}
  std::uint64_t next() { return g_.next_u64(); }
  // Uniform in [0, n); n > 0.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  bool one_in(std::size_t n) { return below(n) == 0; }

 private:
  support::Xoshiro256PlusPlus g_;
};

// One edit in place.
void mutate_once(Bytes& bytes, Rng& rng);
// One to four edits of `input`; sometimes first spliced with another
// member of `corpus`.
Bytes mutate_bytes(ByteView input, Rng& rng, std::span<const Bytes> corpus);

}  // namespace vesk_fuzz
