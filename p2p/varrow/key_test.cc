/*
 * Covers key text in both encodings, each of the three parse errors, and a signature that stops
 * verifying once altered.
 */
#include "varrow/key.h"

#include <gtest/gtest.h>

#include "support/encoding.h"

namespace varrow {
namespace {

TEST(PublicKey, ParsesHexAndBase32InEitherCase) {
  // Sets the first byte to 9 and the other 31 to zero, so the key is the same in every run.
  SecretKey s = SecretKey::from_bytes(SecretKey::Bytes{9});
  const PublicKey& k = s.public_key();
  EXPECT_EQ(PublicKey::from_str(k.to_string()).value(), k);
  EXPECT_EQ(PublicKey::from_str(support::ascii_upper(k.to_string())).value(), k);
  EXPECT_EQ(k.to_base32().size(), 52u);
  EXPECT_EQ(PublicKey::from_str(k.to_base32()).value(), k);
  EXPECT_EQ(PublicKey::from_str(support::ascii_upper(k.to_base32())).value(), k);
  EXPECT_TRUE(PublicKey::from_str("abc").error().is(KeyParseError::Length));
  // The length is right for hex, so the failure comes from the decoder and not from the length
  // check.
  EXPECT_TRUE(PublicKey::from_str(std::string(64, 'z')).error().is(KeyParseError::Encoding));
  // Read as a little-endian number this is y = 2, which has no matching x on the curve.
  PublicKey::Bytes no_point{2};
  EXPECT_TRUE(PublicKey::from_bytes(no_point).error().is(KeyParseError::NotAPoint));
}

TEST(SecretKey, SignsAndVerifies) {
  SecretKey s = SecretKey::generate();
  std::string msg = "m";
  Signature sig = s.sign(support::as_bytes(msg));
  EXPECT_TRUE(s.public_key().verify(support::as_bytes(msg), sig));
  sig[0] ^= 1;
  EXPECT_FALSE(s.public_key().verify(support::as_bytes(msg), sig));
}

}  // namespace
}  // namespace varrow
