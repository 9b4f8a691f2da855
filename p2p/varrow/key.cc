#include "varrow/key.h"

#include <cstdlib>
#include <mutex>

#include <sodium.h>

#include "support/crypto/ed25519.h"
#include "support/encoding.h"

namespace varrow {

namespace {

class KeyCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "varrow::key"; }
  std::string message(int code) const override {
    switch (static_cast<KeyParseError>(code)) {
      case KeyParseError::Length: return "invalid length";
      case KeyParseError::Encoding: return "invalid encoding";
      case KeyParseError::NotAPoint: return "invalid public key";
    }
    return "invalid key";
  }
};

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

const std::error_category& key_error_category() {
  static const KeyCategory c;
  return c;
}

support::Result<PublicKey> PublicKey::from_bytes(std::span<const std::uint8_t, 32> bytes) {
  if (!support::is_curve_point(bytes)) return support::fail(KeyParseError::NotAPoint);
  Bytes b;
  std::memcpy(b.data(), bytes.data(), 32);
  return PublicKey(b);
}

support::Result<PublicKey> PublicKey::from_str(std::string_view text) {
  std::expected<support::Bytes, support::DecodeError> decoded;
  if (text.size() == 64) {
    decoded = support::hex_decode(text);
  } else if (text.size() == 52) {
    decoded = support::base32_decode(support::ascii_upper(text), support::Base32::Rfc4648Upper);
  } else {
    return support::fail(KeyParseError::Length);
  }
  if (!decoded) {
    return std::unexpected(support::Error(KeyParseError::Encoding).caused_by(support::Error(decoded.error().to_string())));
  }
  return from_bytes(std::span<const std::uint8_t, 32>(decoded->data(), 32));
}

std::string PublicKey::to_string() const { return support::hex_encode(bytes_); }
std::string PublicKey::fmt_short() const { return to_string().substr(0, 10); }
std::string PublicKey::to_base32() const { return support::base32_encode(bytes_, support::Base32::Rfc4648Lower); }

bool PublicKey::verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t, 64> signature) const {
  sodium_ready();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), bytes_.data()) == 0;
}

SecretKey SecretKey::from_bytes(const Bytes& secret) {
  sodium_ready();
  std::uint8_t pk[crypto_sign_PUBLICKEYBYTES];
  std::uint8_t sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, secret.data());
  sodium_memzero(sk, sizeof sk);
  PublicKey::Bytes pub;
  std::memcpy(pub.data(), pk, 32);
  return SecretKey(secret, *PublicKey::from_bytes(pub));
}

SecretKey SecretKey::generate() {
  sodium_ready();
  Bytes b;
  randombytes_buf(b.data(), b.size());
  SecretKey k = from_bytes(b);
  sodium_memzero(b.data(), b.size());
  return k;
}

SecretKey::~SecretKey() { sodium_memzero(secret_.data(), secret_.size()); }

Signature SecretKey::sign(std::span<const std::uint8_t> message) const {
  std::uint8_t pk[crypto_sign_PUBLICKEYBYTES];
  std::uint8_t sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, secret_.data());
  Signature sig;
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk);
  sodium_memzero(sk, sizeof sk);
  return sig;
}

}  // namespace varrow
