// Test helper: seeded random damage to encoded block bytes, for the tests
// that feed the block decoders input they must refuse without crashing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace vesk_internal::testing {

// A copy of `good` after one to `max_edits` edits, each a byte replaced, a
// bit flipped, the tail cut or a byte inserted; no further edits once the
// bytes are empty.
inline std::vector<std::uint8_t> damaged(const std::vector<std::uint8_t>& good, std::mt19937& rng,
                                         unsigned max_edits) {
  std::vector<std::uint8_t> m = good;
  const int edits = 1 + static_cast<int>(rng() % max_edits);
  for (int e = 0; e < edits && !m.empty(); ++e) {
    switch (rng() % 4) {
      case 0: m[rng() % m.size()] = static_cast<std::uint8_t>(rng()); break;
      case 1: m[rng() % m.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
      case 2: m.resize(rng() % m.size()); break;
      default: m.insert(m.begin() + static_cast<std::ptrdiff_t>(rng() % m.size()), static_cast<std::uint8_t>(rng()));
    }
  }
  return m;
}

}  // namespace vesk_internal::testing
