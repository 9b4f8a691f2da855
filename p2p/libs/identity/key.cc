/*
 * Builds keys from bytes, text or seeds, and signs and verifies with them. Text is decoded and
 * then handed to from_bytes, where the curve check sits, so neither route can skip it. A Secret
 * derives its public key once, when it is made, and keeps both together.
 */
#include "identity/key.h"

#include "support/crypto/ed25519.h"
#include "support/encoding.h"

namespace qiv_identity {

support::Result<Key> Key::from_bytes(std::span<const std::uint8_t, 32> bytes) {
  if (!support::is_curve_point(bytes)) return std::unexpected(malformed("not an ed25519 public key"));
  Bytes b;
  std::copy(bytes.begin(), bytes.end(), b.begin());
  return Key(b);
}

support::Result<Key> Key::from_str(std::string_view text) {
  // Checked before decoding: 64 characters decode to exactly 32 bytes, which the fixed-size span
  // below depends on.
  if (text.size() != 64) {
    return std::unexpected(malformed(fmt::format("a key is 64 hex characters, this is {}", text.size())));
  }
  auto decoded = support::hex_decode(text);
  if (!decoded) return std::unexpected(malformed("a key is hex"));
  return from_bytes(std::span<const std::uint8_t, 32>(decoded->data(), 32));
}

std::string Key::to_string() const { return support::hex_encode(bytes_); }

std::string Key::short_form() const { return to_string().substr(0, 8); }

support::Status Key::verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const {
  if (!support::ed25519_verify(bytes_, message, signature)) return std::unexpected(bad_signature());
  return {};
}

Secret Secret::from_bytes(const Seed& seed) {
  // A derived public key is always a curve point.
  return Secret(seed, *Key::from_bytes(support::ed25519_public_of(seed)));
}

Secret Secret::generate() {
  Seed seed;
  support::random_bytes(seed);
  Secret s = from_bytes(seed);
  // The Secret holds its own copy of the seed, so this local one has to be cleared separately.
  support::wipe(seed);
  return s;
}

Secret::Secret(const Secret& other) = default;
Secret& Secret::operator=(const Secret& other) = default;

// Runs for each copy, as every Secret owns its seed bytes.
Secret::~Secret() { support::wipe(seed_); }

Signature Secret::sign(std::span<const std::uint8_t> message) const { return support::ed25519_sign(seed_, message); }

}  // namespace qiv_identity
