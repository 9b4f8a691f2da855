/*
 * Makes one token, opens it a second later with matching arguments, then changes one thing in each
 * case and expects nothing back.
 */
#include "varrow/quic/retry_token.h"

#include <gtest/gtest.h>

namespace varrow::quic::retry_token {
namespace {

constexpr Nanos kSecond = 1'000'000'000ull;

TEST(RetryToken, OpensOnlyForItsClientRetryVersionAndTime) {
  const auto key = tls::TlsTokenKey::generate(tls::TokenAead::Aes256Gcm);
  const auto client = UdpAddr::v4({10, 0, 0, 1}, 4000);
  const auto odcid = Cid::random(), scid = Cid::random();
  const Nanos t0 = 100 * kSecond;
  auto token = make(key, client, odcid, scid, 1, t0).value();
  ASSERT_TRUE(is_ours(token));
  // The Retry's id goes in as `dcid`, since the client's next Initial is sent there; the original
  // id comes out of the token.
  auto opened = open(key, token, client, scid, 1, t0 + kSecond);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, odcid);

  auto altered = token;
  altered[20] ^= 1;
  // The first byte lies outside the sealed body, so only the magic check refuses this one.
  auto other_magic = token;
  other_magic[0] ^= 1;
  const auto other_key = tls::TlsTokenKey::generate(tls::TokenAead::Aes256Gcm);
  // At `t0` the token's age is zero, so time refuses just the two cases that move it. The last
  // case passes the magic check and stops at the length check.
  struct Case {
    const char* what;
    std::optional<Cid> got;
  } cases[] = {
      {"another port", open(key, token, UdpAddr::v4({10, 0, 0, 1}, 4001), scid, 1, t0)},
      {"another address", open(key, token, UdpAddr::v4({10, 0, 0, 2}, 4000), scid, 1, t0)},
      {"another Retry id", open(key, token, client, Cid::random(), 1, t0)},
      {"another version", open(key, token, client, scid, 2, t0)},
      {"too old", open(key, token, client, scid, 1, t0 + kLifetime + 1)},
      {"from the future", open(key, token, client, scid, 1, t0 - 1)},
      {"altered", open(key, altered, client, scid, 1, t0)},
      {"not ours", open(key, other_magic, client, scid, 1, t0)},
      {"another key", open(other_key, token, client, scid, 1, t0)},
      {"cut short", open(key, std::span(token).first(token.size() - 1), client, scid, 1, t0)},
      {"only the magic", open(key, std::span(token).first(1), client, scid, 1, t0)},
  };
  for (auto& c : cases) EXPECT_FALSE(c.got) << c.what;
}

}  // namespace
}  // namespace varrow::quic::retry_token
