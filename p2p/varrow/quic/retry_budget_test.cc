#include "varrow/quic/retry_budget.h"

#include <gtest/gtest.h>

namespace varrow::quic {
namespace {

constexpr detail::Nanos kSecond = 1'000'000'000ull;

std::size_t taken(RetryBudget& b, const UdpAddr& from, std::size_t tries, detail::Nanos now) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < tries; ++i) n += b.take(from, now);
  return n;
}

TEST(RetryBudget, BoundsRetriesASecondInAllAndPerSourceAndRefillsWithTime) {
  // A fixed key, so the sources below fall in slots of their own.
  RetryBudget b({.per_second = 400, .burst = 100, .per_source_per_second = 50, .per_source_burst = 50},
                std::array<std::uint8_t, 16>{1, 2, 3});
  const auto flood = UdpAddr::v4({10, 0, 0, 1}, 4000);
  const detail::Nanos t0 = 10 * kSecond;
  // One source gets its burst, whatever port it sends from.
  EXPECT_EQ(taken(b, flood, 1000, t0), 50u);
  EXPECT_EQ(taken(b, UdpAddr::v4({10, 0, 0, 1}, 4001), 10, t0), 0u);
  // Another source still gets in: the first spent only its own share of
  // what was refused.
  const auto client = UdpAddr::v4({10, 0, 0, 2}, 5000);
  EXPECT_TRUE(b.take(client, t0));
  // The same /64 is one source; another /64 is another.
  Ip6 a{0x20, 0x01, 0x0d, 0xb8};
  Ip6 a2 = a;
  a2[15] = 7;
  EXPECT_EQ(taken(b, UdpAddr::v6(a, 1), 49, t0), 49u);  // 50 + 1 + 49 = 100: the burst is spent
  EXPECT_EQ(taken(b, UdpAddr::v6(a2, 1), 10, t0), 0u);
  // Many sources together stop at the endpoint's burst.
  std::size_t many = 0;
  for (std::uint8_t i = 0; i < 200; ++i) many += b.take(UdpAddr::v4({10, 1, 0, i}, 1), t0);
  EXPECT_EQ(many, 0u);
  // A tenth of a second gives the endpoint 40 and the source 5.
  EXPECT_EQ(taken(b, flood, 1000, t0 + kSecond / 10), 5u);
  many = 0;
  for (std::uint8_t i = 0; i < 200; ++i) many += b.take(UdpAddr::v4({10, 2, 0, i}, 1), t0 + kSecond / 10);
  EXPECT_EQ(many, 35u);
  // A long quiet spell fills the buckets to their bursts, no further.
  EXPECT_EQ(taken(b, flood, 1000, t0 + 1000 * kSecond), 50u);
}

}  // namespace
}  // namespace varrow::quic
