/*
 * Checks the building blocks of the QUIC handshake one by one, with no connection made. Key
 * material comes either from a fixed seed, where a result is compared across calls or with known
 * bytes, or from a random source, where only relations such as seal then open are tested. Most
 * tests pair an accepted input with near misses that differ in one respect, so a refusal points at
 * a single rule. The tests share no fixture.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include "support/encoding.h"
#include "varrow/tls/keys.h"
#include "varrow/tls/name.h"
#include "varrow/tls/session_store.h"
#include "varrow/tls/tls_config.h"
#include "varrow/tls/web_pki.h"

namespace varrow::tls {
namespace {

// Fills the whole secret with one byte, so the same seed yields the same id in every call and run.
EndpointId some_id(std::uint8_t seed) {
  SecretKey::Bytes b{};
  b.fill(seed);
  return SecretKey::from_bytes(b).public_key();
}

TEST(ServerName, EncodeDecodeRoundTrip) {
  auto id = some_id(7);
  auto n = name::encode(id);
  // 32 bytes are 256 bits; at 5 bits a character that takes 51 characters and one bit of a 52nd.
  ASSERT_EQ(n.size(), 52 + name::kSuffix.size());
  for (char c : n.substr(0, 52)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'v')) << c;
  EXPECT_EQ(name::decode(n), id);
  // Upper-case first label is accepted.
  EXPECT_EQ(name::decode(support::ascii_upper(n.substr(0, 52)) + std::string(name::kSuffix)), id);
}

TEST(ServerName, RefusesMalformedNames) {
  auto good = name::encode(some_id(9));
  auto label = good.substr(0, 52);
  // 31 and 33 bytes, non-zero trailing bits, a small-order point (identity).
  std::vector<std::uint8_t> b31(31, 1), b33(33, 1), identity(32, 0);
  identity[0] = 1;
  // The last character holds one key bit and four zero padding bits, so it is '0' or 'g'; the next
  // character, '1' or 'h', keeps the key bit and sets a padding bit.
  auto trailing = label;
  trailing.back() = trailing.back() == 'v' ? 'u' : static_cast<char>(trailing.back() + 1);
  // Only the label may change case: the suffix must match exactly. The 'w' entry uses the first
  // letter past the alphabet's end at 'v'.
  const std::vector<std::string> bad = {
      label + ".varrow.invalid.x",
      label + ".VARROW.invalid",
      label + ".other.invalid",
      label + ".varrow",
      support::base32_encode(b31, support::Base32::HexLower) + ".varrow.invalid",
      support::base32_encode(b33, support::Base32::HexLower) + ".varrow.invalid",
      trailing + ".varrow.invalid",
      support::base32_encode(identity, support::Base32::HexLower) + ".varrow.invalid",
      "w" + label.substr(1) + ".varrow.invalid",
      "",
  };
  for (const auto& n : bad) EXPECT_FALSE(name::decode(n).has_value()) << n;
}

// Remembering the keys that passed must never let one through that fails,
// nor hand back another key than the one asked about, also once more keys
// passed than are remembered.
TEST(CheckedKey, RemembersOnlyKeysThatPass) {
  std::array<std::uint8_t, 32> identity{};
  identity[0] = 1;
  EXPECT_FALSE(name::checked_key(identity).has_value());
  // The second round asks for the same 20 keys again, so an answer must be the same whether the
  // key is still remembered or checked afresh.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 20; ++i) {
      auto id = some_id(static_cast<std::uint8_t>(100 + i));
      EXPECT_EQ(name::checked_key(id.bytes()), id);
    }
  }
  EXPECT_FALSE(name::checked_key(identity).has_value());
}

TEST(Blake3HmacKey, SignsAndVerifies) {
  auto key = Blake3HmacKey::create([](std::span<std::uint8_t> out) { randombytes_buf(out.data(), out.size()); });
  const std::vector<std::uint8_t> data = {1, 2, 3};
  std::array<std::uint8_t, 32> sig;
  key.sign(data, sig);
  EXPECT_TRUE(key.verify(data, sig));
  EXPECT_FALSE(key.verify(std::span(sig).first(31), std::span(sig).first(31)));
  // The first 32 bytes are still the right signature, so only the extra length can cause the
  // refusal.
  std::vector<std::uint8_t> longer(sig.begin(), sig.end());
  longer.push_back(0);
  EXPECT_FALSE(key.verify(data, longer));
  // Steps through bits 0, 37, 74 and so on to 222: seven different bytes, each with a different
  // bit position flipped.
  for (int bit = 0; bit < 256; bit += 37) {
    auto flipped = sig;
    flipped[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
    EXPECT_FALSE(key.verify(data, flipped));
  }
}

TEST(TlsTokenKey, SealOpenAndRefusals) {
  for (auto aead : {TokenAead::Aes256Gcm, TokenAead::ChaCha20Poly1305}) {
    auto a = TlsTokenKey::generate(aead);
    auto b = TlsTokenKey::generate(aead);
    std::array<std::uint8_t, 12> nonce{};
    nonce[3] = 9;
    std::vector<std::uint8_t> data = {'t', 'o', 'k', 'e', 'n'};
    ASSERT_TRUE(a.seal(nonce, data));
    // Sealing grows the buffer in place: 5 bytes of data, 1 content type byte and a 16-byte tag.
    EXPECT_EQ(data.size(), 5u + 1 + 16);
    auto opened = a.open(nonce, data);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, (std::vector<std::uint8_t>{'t', 'o', 'k', 'e', 'n'}));
    EXPECT_TRUE(b.open(nonce, data).error().is(TokenKeyError::OpenFailed));
    auto other_nonce = nonce;
    other_nonce[0] ^= 1;
    EXPECT_FALSE(a.open(other_nonce, data));
    // The sealed bytes are reused after several opens, so open must leave its input unchanged.
    auto tampered = data;
    tampered[2] ^= 0x80;
    EXPECT_FALSE(a.open(nonce, tampered));
    // Ten bytes cannot even hold the tag, so this must be refused before any length is subtracted.
    EXPECT_FALSE(a.open(nonce, std::span(data).first(10)));
  }
}

// The record layout is TLS 1.3's: AES-256-GCM over data || 0x17 with the
// record header 17 03 03 <len> as additional data. Expected bytes computed
// with python3-cryptography's AESGCM.
TEST(TlsTokenKey, MatchesTls13RecordProtection) {
  std::array<std::uint8_t, 32> k{};
  k[0] = 1;
  auto key = TlsTokenKey::from_bytes(TokenAead::Aes256Gcm, k);
  std::array<std::uint8_t, 12> nonce{};
  std::vector<std::uint8_t> d = {1, 2, 3};
  ASSERT_TRUE(key.seal(nonce, d));
  // 3 + 1 + 16 gives 20 bytes, so the length in the authenticated header is 00 14.
  EXPECT_EQ(support::hex_encode(d), "1467c35407d758f987927b276242c0530d9cfad5");
}

TEST(SessionStore, EvictsOldestAndHandsTicketsOutOnce) {
  SessionStore store(2);
  store.put(some_id(1), {1});
  store.put(some_id(2), {2});
  store.put(some_id(3), {3});
  EXPECT_EQ(store.size(), 2u);
  EXPECT_FALSE(store.take(some_id(1)));
  // Taking a ticket removes it, so the same id finds nothing the second time.
  EXPECT_EQ(store.take(some_id(3)), std::vector<std::uint8_t>{3});
  EXPECT_FALSE(store.take(some_id(3)));
}

TEST(TlsConfig, ProviderChecks) {
  auto secret = SecretKey::generate();
  auto ok = TlsConfig::create(secret, 4, CryptoProvider::default_provider());
  EXPECT_TRUE(ok->make_client_config());
  EXPECT_TRUE(ok->make_server_config());
  EXPECT_EQ(CryptoProvider::default_provider()->first_suite_aead(), TokenAead::Aes256Gcm);

  // QUIC protects its Initial packets with AES-128-GCM whatever suite is negotiated, so a provider
  // lacking it is refused even though its priority string is valid for TLS 1.3.
  auto no_aes128 = std::make_shared<const CryptoProvider>(
      CryptoProvider{"NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-256-GCM:-SIGN-ALL:+SIGN-EDDSA-ED25519"});
  auto c = TlsConfig::create(secret, 4, no_aes128);
  EXPECT_TRUE(c->make_client_config().error().is(TlsConfigError::CryptoProviderNoInitialCipherSuite));
  // This string parses but leaves no TLS 1.3, while the next one does not parse; both end in the
  // same error, and only when a configuration is made.
  auto tls12 = std::make_shared<const CryptoProvider>(CryptoProvider{"NORMAL:-VERS-ALL:+VERS-TLS1.2"});
  EXPECT_TRUE(TlsConfig::create(secret, 4, tls12)->make_server_config().error().is(
      TlsConfigError::CryptoProviderIncompatible));
  auto garbage = std::make_shared<const CryptoProvider>(CryptoProvider{"NOT-A-PRIORITY"});
  EXPECT_TRUE(TlsConfig::create(secret, 4, garbage)->make_client_config().error().is(
      TlsConfigError::CryptoProviderIncompatible));
}

// The roots parsed once serve every client of the same roots while any
// holds them; other roots get credentials of their own.
TEST(WebPkiClient, ClientsOfTheSameRootsShareTheirCredentials) {
  // The cache holds weak references, so the first result must stay alive for the second call to
  // find its credentials. The protocols are not part of the cache key and stay separate for each
  // client.
  auto a = make_web_pki_client_config({}, {"a"});
  auto b = make_web_pki_client_config({}, {"b"});
  auto other = make_web_pki_client_config({.system_roots = false}, {"a"});
  ASSERT_TRUE(a && b && other);
  EXPECT_EQ(a->creds, b->creds);
  EXPECT_NE(a->creds, other->creds);
  EXPECT_EQ(b->alpn_protocols, std::vector<std::string>{"b"});
}

}  // namespace
}  // namespace varrow::tls
