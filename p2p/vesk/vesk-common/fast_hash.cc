/*
 * Draws eight random bytes and copies them into one integer, the hash's starting seed for the
 * process.
 */
#include "vesk-common/fast_hash.h"

#include "support/crypto/ed25519.h"

namespace vesk_common::detail {

std::uint64_t random_fast_hash_seed() {
  std::uint8_t bytes[8];
  support::random_bytes(bytes);
  std::uint64_t seed = 0;
  std::memcpy(&seed, bytes, sizeof seed);
  return seed;
}

}  // namespace vesk_common::detail
