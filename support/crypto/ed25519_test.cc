#include "support/crypto/ed25519.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <algorithm>
#include <memory>

namespace support {
namespace {

// Euler's criterion, the textbook way: y is a point's when
// ((y^2 - 1) / (d y^2 + 1))^((p - 1) / 2) is 0 or 1 mod p.
bool on_curve_by_euler(std::array<std::uint8_t, 32> bytes) {
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  auto bn = [] { return std::unique_ptr<BIGNUM, decltype(&BN_free)>(BN_new(), BN_free); };
  auto p = bn(), d = bn(), e = bn(), y = bn(), y2 = bn(), u = bn(), v = bn(), t = bn();
  BIGNUM* raw = p.get();
  BN_hex2bn(&raw, "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed");
  raw = d.get();
  BN_hex2bn(&raw, "52036cee2b6ffe738cc740797779e89800700a4d4141d8ab75eb4dca135978a3");
  BN_rshift1(e.get(), p.get());  // (p - 1) / 2: p is odd
  bytes[31] &= 0x7f;
  std::reverse(bytes.begin(), bytes.end());
  BN_bin2bn(bytes.data(), 32, y.get());
  BN_nnmod(y.get(), y.get(), p.get(), ctx.get());
  BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
  BN_mod_sub(u.get(), y2.get(), BN_value_one(), p.get(), ctx.get());
  BN_mod_mul(v.get(), y2.get(), d.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), BN_value_one(), p.get(), ctx.get());
  BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get());
  BN_mod_mul(t.get(), u.get(), v.get(), p.get(), ctx.get());
  BN_mod_exp(t.get(), t.get(), e.get(), p.get(), ctx.get());
  return BN_is_zero(t.get()) || BN_is_one(t.get());
}

TEST(Ed25519, CurvePointsAreThoseEulersCriterionFinds) {
  // Keys are points; about half of all strings are, and the two checks
  // agree on every one, among them y = 1 (x = 0) and y >= p.
  std::array<std::uint8_t, 32> seed{};
  for (std::uint8_t i = 0; i < 16; ++i) {
    seed[0] = i;
    EXPECT_TRUE(is_curve_point(ed25519_public_of(seed)));
  }
  std::array<std::uint8_t, 32> one{1};
  EXPECT_TRUE(is_curve_point(one));
  std::array<std::uint8_t, 32> over;
  over.fill(0xff);
  over[31] = 0x7f;  // 2^255 - 1, which reduces to 18
  EXPECT_EQ(is_curve_point(over), on_curve_by_euler(over));
  std::size_t points = 0;
  for (int i = 0; i < 2000; ++i) {
    std::array<std::uint8_t, 32> b;
    random_bytes(b);
    const bool got = is_curve_point(b);
    ASSERT_EQ(got, on_curve_by_euler(b)) << "string " << i;
    points += got;
  }
  EXPECT_GT(points, 800u);
  EXPECT_LT(points, 1200u);
}

}  // namespace
}  // namespace support
