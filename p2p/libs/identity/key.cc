#include "identity/key.h"

#include <mutex>

#include <sodium.h>

#include "support/crypto/ed25519.h"
#include "support/encoding.h"

namespace qiv_identity {

namespace {

void sodium_ready() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) {
      fmt::print(stderr, "libsodium could not start\n");
      std::abort();
    }
  });
}

}  // namespace

support::Result<Key> Key::from_bytes(std::span<const std::uint8_t, 32> bytes) {
  if (!support::is_curve_point(bytes)) return std::unexpected(malformed("not an ed25519 public key"));
  Bytes b;
  std::copy(bytes.begin(), bytes.end(), b.begin());
  return Key(b);
}

support::Result<Key> Key::from_str(std::string_view text) {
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
  sodium_ready();
  if (signature.size() != crypto_sign_BYTES) return std::unexpected(bad_signature());
  if (crypto_sign_verify_detached(signature.data(), message.data(), message.size(), bytes_.data()) != 0) {
    return std::unexpected(bad_signature());
  }
  return {};
}

Secret Secret::from_bytes(const Seed& seed) {
  sodium_ready();
  std::uint8_t pk[crypto_sign_PUBLICKEYBYTES];
  std::uint8_t sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, seed.data());
  sodium_memzero(sk, sizeof sk);
  Key::Bytes pub;
  std::copy(std::begin(pk), std::end(pk), pub.begin());
  // A derived public key is always a curve point.
  return Secret(seed, *Key::from_bytes(pub));
}

Secret Secret::generate() {
  sodium_ready();
  Seed seed;
  randombytes_buf(seed.data(), seed.size());
  Secret s = from_bytes(seed);
  sodium_memzero(seed.data(), seed.size());
  return s;
}

Secret::Secret(const Secret& other) = default;
Secret& Secret::operator=(const Secret& other) = default;

Secret::~Secret() { sodium_memzero(seed_.data(), seed_.size()); }

Signature Secret::sign(std::span<const std::uint8_t> message) const {
  std::uint8_t pk[crypto_sign_PUBLICKEYBYTES];
  std::uint8_t sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, seed_.data());
  Signature sig;
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk);
  sodium_memzero(sk, sizeof sk);
  return sig;
}

}  // namespace qiv_identity
