// Test helper: seeded random damage to a valid encoding, for tests that
// feed decoders bytes they must refuse without crashing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace support::testing {

// Whether the edits include runs of continuation bytes, which only matter
// to formats built on varints.
enum class VarintRuns { No, Yes };

// One to three edits of `b`: a bit flipped, a byte replaced, the tail cut,
// a byte inserted, and with `VarintRuns::Yes` up to 12 0xff bytes inserted.
inline std::vector<std::uint8_t> mutate_bytes(std::vector<std::uint8_t> b, std::mt19937_64& rng,
                                              VarintRuns runs) {
  const int edits = 1 + static_cast<int>(rng() % 3);
  for (int i = 0; i < edits; ++i) {
    const auto pos = b.empty() ? 0 : rng() % b.size();
    switch (rng() % (runs == VarintRuns::Yes ? 5 : 4)) {
      case 0:
        if (!b.empty()) b[pos] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        if (!b.empty()) b[pos] = static_cast<std::uint8_t>(rng());
        break;
      case 2: b.resize(pos); break;
      case 3: b.insert(b.begin() + static_cast<std::ptrdiff_t>(pos), static_cast<std::uint8_t>(rng())); break;
      case 4: b.insert(b.begin() + static_cast<std::ptrdiff_t>(pos), 1 + rng() % 12, 0xff); break;
    }
  }
  return b;
}

}  // namespace support::testing
