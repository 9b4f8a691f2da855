/*
 * Turns keys into text and back, and signs and verifies with them. Public keys built from raw
 * bytes, from text or from a secret all pass through PublicKey::from_bytes(), so its curve check
 * covers every one of them.
 */
#include "varrow/key.h"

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

}  // namespace

const std::error_category& key_error_category() {
  // Error categories are compared by address, so all codes must refer to this single instance.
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
  // The length alone selects the encoding, so a wrong length is reported before any character is
  // looked at.
  if (text.size() == 64) {
    decoded = support::hex_decode(text);
  } else if (text.size() == 52) {
    // The decoder is given the upper-case alphabet while to_base32() writes lower case; without
    // the conversion a key's own output would not parse.
    decoded = support::base32_decode(support::ascii_upper(text), support::Base32::Rfc4648Upper);
  } else {
    return support::fail(KeyParseError::Length);
  }
  if (!decoded) {
    return std::unexpected(support::Error(KeyParseError::Encoding).caused_by(support::Error(decoded.error().to_string())));
  }
  // The fixed-size span needs 32 bytes behind it: 64 hex digits make 64 / 2 = 32, and 52 base32
  // characters carry 260 bits, which is 32 bytes and 4 spare bits.
  return from_bytes(std::span<const std::uint8_t, 32>(decoded->data(), 32));
}

std::string PublicKey::to_string() const { return support::hex_encode(bytes_); }
std::string PublicKey::fmt_short() const { return to_string().substr(0, 10); }
std::string PublicKey::to_base32() const { return support::base32_encode(bytes_, support::Base32::Rfc4648Lower); }

bool PublicKey::verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t, 64> signature) const {
  return support::ed25519_verify(bytes_, message, signature);
}

SecretKey SecretKey::from_bytes(const Bytes& secret) {
  // The result is dereferenced unchecked because a public key derived from a secret is a curve
  // point.
  return SecretKey(secret, *PublicKey::from_bytes(support::ed25519_public_of(secret)));
}

SecretKey SecretKey::generate() {
  Bytes b;
  support::random_bytes(b);
  SecretKey k = from_bytes(b);
  // The key holds its own copy by now, and a plain array would leave the secret on the stack.
  support::wipe(b);
  return k;
}

SecretKey::~SecretKey() { support::wipe(secret_); }

Signature SecretKey::sign(std::span<const std::uint8_t> message) const { return support::ed25519_sign(secret_, message); }

}  // namespace varrow
