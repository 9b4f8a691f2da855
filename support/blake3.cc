/*
 * Wraps the C hasher state so that hashing reads as a chain: start in one of three modes, feed
 * input with update, then read the digest. The mode is fixed at the start, and finalizing leaves
 * the state as it was, so more input or further reads may follow.
 */
#include "support/blake3.h"

namespace support {

Blake3::Blake3() { blake3_hasher_init(&h_); }

Blake3 Blake3::keyed(const Digest& key) {
  Blake3 b;
  // Replaces the plain-mode state the constructor has just set up.
  blake3_hasher_init_keyed(&b.h_, key.data());
  return b;
}

Blake3 Blake3::derive_key(std::string_view context) {
  Blake3 b;
  // The raw form takes a length, so the context needs no terminating NUL.
  blake3_hasher_init_derive_key_raw(&b.h_, context.data(), context.size());
  return b;
}

Blake3& Blake3::update(std::span<const std::uint8_t> bytes) {
  blake3_hasher_update(&h_, bytes.data(), bytes.size());
  return *this;
}

Blake3& Blake3::update(std::string_view text) {
  blake3_hasher_update(&h_, text.data(), text.size());
  return *this;
}

Digest Blake3::finalize() const {
  Digest d;
  blake3_hasher_finalize(&h_, d.data(), d.size());
  return d;
}

void Blake3::finalize_xof(std::span<std::uint8_t> out, std::uint64_t seek) const {
  blake3_hasher_finalize_seek(&h_, seek, out.data(), out.size());
}

Digest blake3(std::span<const std::uint8_t> bytes) { return Blake3().update(bytes).finalize(); }

Digest blake3_keyed(const Digest& key, std::span<const std::uint8_t> bytes) {
  return Blake3::keyed(key).update(bytes).finalize();
}

Digest blake3_derive_key(std::string_view context, std::span<const std::uint8_t> material) {
  return Blake3::derive_key(context).update(material).finalize();
}

}  // namespace support
