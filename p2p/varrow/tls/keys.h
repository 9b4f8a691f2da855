// The two keys the QUIC transport needs for its own integrity, made once per
// bind and immutable afterwards (safe to share between threads):
// - Blake3HmacKey: keyed BLAKE3 as the endpoint's HMAC (stateless-reset
//   tokens and the like);
// - TlsTokenKey: an AEAD key that seals and opens handshake tokens, each
//   protected as one TLS 1.3 application-data record with sequence number 0.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "support/error.h"

namespace varrow::tls {

class Blake3HmacKey {
 public:
  static constexpr std::size_t kSignatureLength = 32;
  // Draws the 32 key bytes from `random` (the endpoint passes its secure
  // per-thread generator).
  static Blake3HmacKey create(const std::function<void(std::span<std::uint8_t>)>& random);
  static Blake3HmacKey from_bytes(const std::array<std::uint8_t, 32>& key) { return Blake3HmacKey(key); }

  std::size_t signature_length() const { return kSignatureLength; }
  // REQUIRES: out.size() == signature_length(); anything else aborts.
  void sign(std::span<const std::uint8_t> data, std::span<std::uint8_t> out) const;
  // Constant-time comparison; a signature of another length never verifies.
  bool verify(std::span<const std::uint8_t> data, std::span<const std::uint8_t> signature) const;

 private:
  explicit Blake3HmacKey(const std::array<std::uint8_t, 32>& key) : key_(key) {}
  std::array<std::uint8_t, 32> key_;
};

// The AEADs a token key can use: those of the TLS 1.3 suites with 32-byte keys.
enum class TokenAead : std::uint8_t { Aes256Gcm, ChaCha20Poly1305 };

enum class TokenKeyError {
  SealFailed = 1,  // "token seal failed"
  OpenFailed,      // "token open failed"
};
const std::error_category& token_key_category();
inline std::error_code make_error_code(TokenKeyError e) { return {static_cast<int>(e), token_key_category()}; }

class TlsTokenKey {
 public:
  static constexpr std::size_t kNonceLength = 12;
  static constexpr std::size_t kTagLength = 16;
  // A fresh random key.
  static TlsTokenKey generate(TokenAead aead);
  static TlsTokenKey from_bytes(TokenAead aead, const std::array<std::uint8_t, 32>& key) { return {aead, key}; }

  TokenAead aead() const { return aead_; }
  // Replaces `data` with its ciphertext and tag.
  support::Status seal(std::span<const std::uint8_t, kNonceLength> nonce, std::vector<std::uint8_t>& data) const;
  // The plaintext of a sealed token; OpenFailed when it does not authenticate
  // (another key, another nonce, altered bytes, too short).
  support::Result<std::vector<std::uint8_t>> open(std::span<const std::uint8_t, kNonceLength> nonce,
                                                  std::span<const std::uint8_t> sealed) const;

 private:
  TlsTokenKey(TokenAead aead, const std::array<std::uint8_t, 32>& key) : aead_(aead), key_(key) {}
  TokenAead aead_;
  std::array<std::uint8_t, 32> key_;
};

}  // namespace varrow::tls

template <>
struct std::is_error_code_enum<varrow::tls::TokenKeyError> : std::true_type {};
