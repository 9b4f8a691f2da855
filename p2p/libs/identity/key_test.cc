/*
 * Tests key text, the curve check, strict verification and agreement with an independent Ed25519
 * implementation. Fixed seeds make the keys and signatures repeatable. The strictness cases alter
 * a good signature by hand, so they depend on its layout: R in the first 32 bytes, S in the last
 * 32. The final test runs python3 with its cryptography package and fails where either is absent.
 */
#include "identity/key.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "support/encoding.h"

namespace qiv_identity {
namespace {

Secret::Seed seed_of(std::uint8_t b) {
  Secret::Seed s;
  s.fill(b);
  return s;
}

TEST(Key, TextFormsAndParseErrors) {
  Key k = Secret::from_bytes(seed_of(7)).public_key();
  std::string text = k.to_string();
  EXPECT_EQ(text.size(), 64u);
  EXPECT_EQ(Key::from_str(support::ascii_upper(text)).value(), k);
  EXPECT_EQ(k.short_form(), text.substr(0, 8));

  struct Case {
    std::string input;
    std::string error;
  };
  std::string with_g = text;
  // The length stays 64, so the failure must come from the hex decoding.
  with_g[10] = 'g';
  // 62 characters plus a two-byte one make 64 bytes: the length is counted in bytes and passes,
  // then decoding fails.
  std::string non_ascii = text.substr(0, 62) + "\xc3\xa9";
  const Case cases[] = {
      {text.substr(0, 63), "malformed: a key is 64 hex characters, this is 63"},
      {text + "0", "malformed: a key is 64 hex characters, this is 65"},
      {"", "malformed: a key is 64 hex characters, this is 0"},
      {with_g, "malformed: a key is hex"},
      {non_ascii, "malformed: a key is hex"},
  };
  for (const auto& c : cases) {
    auto r = Key::from_str(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_TRUE(r.error().is(ErrorCode::Malformed));
  }
  EXPECT_EQ(debug_form(Key::from_str("").error()), "Malformed(\"a key is 64 hex characters, this is 0\")");
}

TEST(Key, RefusesBytesThatAreNoPoint) {
  // y = 2 gives x^2 = 3 / (4d + 1), which is not a square mod p.
  Key::Bytes b{};
  // The encoding is little-endian, so byte 0 holds the lowest part of y.
  b[0] = 2;
  auto r = Key::from_bytes(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "malformed: not an ed25519 public key");
  // The identity point (y = 1) decompresses, though it has small order.
  b[0] = 1;
  EXPECT_TRUE(Key::from_bytes(b));
}

TEST(Key, SignAndVerifyStrictly) {
  Secret s = Secret::from_bytes(seed_of(1));
  std::string msg = "hello";
  Signature sig = s.sign(support::as_bytes(msg));
  EXPECT_TRUE(s.public_key().verify(support::as_bytes(msg), sig));
  // Ed25519 signing uses no fresh randomness, so the same seed and message give the same bytes.
  EXPECT_EQ(Secret::from_bytes(seed_of(1)).sign(support::as_bytes(msg)), sig);

  std::string changed = "hellp";
  auto r = s.public_key().verify(support::as_bytes(changed), sig);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "the signature doesn't match");

  // S + L (the group order) is the same scalar but not canonical.
  static const std::uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                     0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                     0, 0, 0, 0x10};
  // Adds L to S in place, lowest byte first. A byte sum of 0x1dd, say, stores 0xdd and carries 1.
  // S is below L, and L is below 2^253, so the sum fits in 32 bytes and no carry is left over.
  Signature big = sig;
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned v = big[32 + i] + L[i] + carry;
    big[32 + i] = static_cast<std::uint8_t>(v);
    carry = v >> 8;
  }
  // The curve equation alone can't tell S + L from S; only the range check on S refuses this.
  EXPECT_FALSE(s.public_key().verify(support::as_bytes(msg), big));

  // R of small order (the identity point).
  Signature small = sig;
  // A one followed by zeros encodes y = 1, the identity.
  std::fill(small.begin(), small.begin() + 32, 0);
  small[0] = 1;
  EXPECT_FALSE(s.public_key().verify(support::as_bytes(msg), small));
}

TEST(Key, SignatureAgreesWithPythonCryptography) {
  Secret s = Secret::from_bytes(seed_of(42));
  std::string msg = "a message for another implementation";
  // Prints the public key first and the signature second, one hex line each. The 42 must match the
  // seed above, and the message sits in single quotes for the shell, so it can't contain one.
  std::string script =
      "python3 -c \"import sys;from cryptography.hazmat.primitives.asymmetric.ed25519 import "
      "Ed25519PrivateKey as K;from cryptography.hazmat.primitives import serialization as S;"
      "k=K.from_private_bytes(bytes([42]*32));"
      "print(k.public_key().public_bytes(S.Encoding.Raw,S.PublicFormat.Raw).hex());"
      "print(k.sign(sys.argv[1].encode()).hex())\" '" +
      msg + "'";
  FILE* p = ::popen(script.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char pub[200] = {}, sig[300] = {};
  // A null here means the script printed nothing, for instance because the import failed.
  ASSERT_NE(std::fgets(pub, sizeof pub, p), nullptr);
  ASSERT_NE(std::fgets(sig, sizeof sig, p), nullptr);
  ::pclose(p);
  // Taking 64 and then 128 characters leaves out the line feed that fgets keeps.
  EXPECT_EQ(std::string(pub, 64), s.public_key().to_string());
  EXPECT_EQ(std::string(sig, 128), support::hex_encode(s.sign(support::as_bytes(msg))));
}

}  // namespace
}  // namespace qiv_identity
