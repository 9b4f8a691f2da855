/*
 * Holds the keys for signing short data and for sealing tokens. One key type computes and checks a
 * keyed BLAKE3 digest; the other encrypts a token as if it were a TLS 1.3 record, with the content
 * type appended to the plaintext and the record header as additional data. seal and open build
 * that header from the same body length, so a token opens only with the same key, cipher, nonce
 * and length.
 */
#include "varrow/tls/keys.h"

#include <cstdio>
#include <cstdlib>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <sodium.h>

#include "support/blake3.h"

namespace varrow::tls {

namespace {

class TokenKeyCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "varrow::tls::token"; }
  std::string message(int code) const override {
    switch (static_cast<TokenKeyError>(code)) {
      case TokenKeyError::SealFailed: return "token seal failed";
      case TokenKeyError::OpenFailed: return "token open failed";
    }
    return "token key error";
  }
};

// Any value other than Aes256Gcm selects ChaCha20-Poly1305.
gnutls_cipher_algorithm_t cipher_of(TokenAead aead) {
  return aead == TokenAead::Aes256Gcm ? GNUTLS_CIPHER_AES_256_GCM : GNUTLS_CIPHER_CHACHA20_POLY1305;
}

// The additional data of a TLS 1.3 application-data record whose protected
// body is `body_length` bytes long.
std::array<std::uint8_t, 5> record_header(std::size_t body_length) {
  // The length is big-endian: a body of 300 bytes, 0x012c, ends the header with 0x01, 0x2c. Higher
  // bits would be dropped, so both callers reject bodies above 0xffff first.
  return {0x17, 0x03, 0x03, static_cast<std::uint8_t>(body_length >> 8), static_cast<std::uint8_t>(body_length)};
}

// Releases the cipher context on every return path of seal and open.
struct AeadHandle {
  gnutls_aead_cipher_hd_t h = nullptr;
  ~AeadHandle() {
    if (h) gnutls_aead_cipher_deinit(h);
  }
};

}  // namespace

// Error categories are compared by address, so all callers must get this one instance.
const std::error_category& token_key_category() {
  static const TokenKeyCategory c;
  return c;
}

// The array starts uninitialised, so the callback has to fill all 32 bytes.
Blake3HmacKey Blake3HmacKey::create(const std::function<void(std::span<std::uint8_t>)>& random) {
  std::array<std::uint8_t, 32> key;
  random(key);
  return Blake3HmacKey(key);
}

// A wrong output size is a caller's mistake and ends the process; verify treats a wrong signature
// size as an ordinary mismatch.
void Blake3HmacKey::sign(std::span<const std::uint8_t> data, std::span<std::uint8_t> out) const {
  if (out.size() != kSignatureLength) {
    std::fputs("HMAC output buffer must be 32 bytes\n", stderr);
    std::abort();
  }
  auto digest = support::blake3_keyed(key_, data);
  std::copy(digest.begin(), digest.end(), out.begin());
}

bool Blake3HmacKey::verify(std::span<const std::uint8_t> data, std::span<const std::uint8_t> signature) const {
  if (signature.size() != kSignatureLength) return false;
  auto digest = support::blake3_keyed(key_, data);
  // Compares in constant time, so the duration does not reveal how many leading bytes matched.
  return sodium_memcmp(digest.data(), signature.data(), kSignatureLength) == 0;
}

TlsTokenKey TlsTokenKey::generate(TokenAead aead) {
  std::array<std::uint8_t, 32> key;
  randombytes_buf(key.data(), key.size());
  return TlsTokenKey(aead, key);
}

// Replaces data with ciphertext and tag, longer by kTagLength + 1 bytes. It works on a copy, so
// data is unchanged on failure. The caller must not use a nonce twice under one key, since both
// ciphers depend on that.
support::Status TlsTokenKey::seal(std::span<const std::uint8_t, kNonceLength> nonce,
                                  std::vector<std::uint8_t>& data) const {
  std::vector<std::uint8_t> plain(data.begin(), data.end());
  plain.push_back(0x17);  // inner content type
  const std::size_t body = plain.size() + kTagLength;
  if (body > 0xffff) return support::fail(TokenKeyError::SealFailed);
  auto aad = record_header(body);
  gnutls_datum_t k{const_cast<std::uint8_t*>(key_.data()), static_cast<unsigned>(key_.size())};
  AeadHandle hd;
  if (gnutls_aead_cipher_init(&hd.h, cipher_of(aead_), &k) < 0) return support::fail(TokenKeyError::SealFailed);
  std::vector<std::uint8_t> out(body);
  std::size_t out_len = out.size();
  if (gnutls_aead_cipher_encrypt(hd.h, nonce.data(), nonce.size(), aad.data(), aad.size(), kTagLength, plain.data(),
                                 plain.size(), out.data(), &out_len) < 0) {
    return support::fail(TokenKeyError::SealFailed);
  }
  out.resize(out_len);
  data = std::move(out);
  return {};
}

support::Result<std::vector<std::uint8_t>> TlsTokenKey::open(std::span<const std::uint8_t, kNonceLength> nonce,
                                                             std::span<const std::uint8_t> sealed) const {
  // The shortest valid input is sealed empty data: one content type byte and the tag. It opens to
  // an empty vector.
  if (sealed.size() < kTagLength + 1 || sealed.size() > 0xffff) return support::fail(TokenKeyError::OpenFailed);
  auto aad = record_header(sealed.size());
  gnutls_datum_t k{const_cast<std::uint8_t*>(key_.data()), static_cast<unsigned>(key_.size())};
  AeadHandle hd;
  if (gnutls_aead_cipher_init(&hd.h, cipher_of(aead_), &k) < 0) return support::fail(TokenKeyError::OpenFailed);
  std::vector<std::uint8_t> plain(sealed.size());
  std::size_t plain_len = plain.size();
  // The tag is checked here against the header too, so a truncated or altered token fails.
  // plain_len goes in as the buffer's capacity and comes back as the plaintext length.
  if (gnutls_aead_cipher_decrypt(hd.h, nonce.data(), nonce.size(), aad.data(), aad.size(), kTagLength, sealed.data(),
                                 sealed.size(), plain.data(), &plain_len) < 0) {
    return support::fail(TokenKeyError::OpenFailed);
  }
  plain.resize(plain_len);
  // TLS 1.3 strips zero padding before the content type; we never pad, so
  // the last byte must be the content type itself.
  if (plain.empty() || plain.back() != 0x17) return support::fail(TokenKeyError::OpenFailed);
  plain.pop_back();
  return plain;
}

}  // namespace varrow::tls
