/*
 * Makes a pass with a fixed key and has the identity library check it for signer, lifetime and
 * expiry.
 */
#include "base/pass.h"

#include <gtest/gtest.h>

#include "base/store.h"
#include "identity/pass.h"

namespace qiv_p2p_base::pass {
namespace {

TEST(DevicePass, SignedByThisDeviceAndGoodFromNow) {
  auto key = varrow::SecretKey::from_bytes(varrow::SecretKey::Bytes{9, 9, 9});
  std::uint64_t now = store::now_ms() / 1000;
  std::string text = make(key, "relay.example", 3600);
  auto p = qiv_identity::pass::check(text, "relay.example", now);
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(p->by, key.public_key().to_string());
  // `now` was read before make read the clock, so exp may lie a little later; two seconds are
  // allowed.
  EXPECT_GE(p->exp, now + 3600);
  EXPECT_LE(p->exp, now + 3602);
  EXPECT_EQ(qiv_identity::pass::check(text, "relay.example", p->exp + 1).error().to_string(), "expired");
}

}  // namespace
}  // namespace qiv_p2p_base::pass
