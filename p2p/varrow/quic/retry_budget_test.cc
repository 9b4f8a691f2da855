#include "varrow/quic/retry_budget.h"

#include <gtest/gtest.h>

#include "varrow/quic/config.h"

namespace varrow::quic {
namespace {

constexpr detail::Nanos kSecond = 1'000'000'000ull;

std::size_t taken(RetryBudget& b, const UdpAddr& from, std::size_t tries, detail::Nanos now) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < tries; ++i) n += b.take(from, now);
  return n;
}

UdpAddr v4(std::uint32_t n, std::uint16_t port = 4433) {
  return UdpAddr::v4({10, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                      static_cast<std::uint8_t>(n)},
                     port);
}

TEST(RetryBudget, BoundsRetriesASecondInAllAndPerSourceAndRefillsWithTime) {
  RetryBudget b({.per_second = 400, .burst = 100, .per_source_per_second = 50, .per_source_burst = 50},
                std::array<std::uint8_t, 16>{1, 2, 3});
  const auto flood = UdpAddr::v4({10, 0, 0, 1}, 4000);
  const detail::Nanos t0 = 10 * kSecond;
  // One source gets its burst, whatever port it sends from.
  EXPECT_EQ(taken(b, flood, 1000, t0), 50u);
  EXPECT_EQ(taken(b, UdpAddr::v4({10, 0, 0, 1}, 4001), 10, t0), 0u);
  // Another source still gets in.
  EXPECT_TRUE(b.take(UdpAddr::v4({10, 0, 0, 2}, 5000), t0));
  // The same /64 is one source; another /64 is another. A source past its
  // first Retry leaves the endpoint's last quarter to others.
  Ip6 a{0x20, 0x01, 0x0d, 0xb8};
  Ip6 a2 = a;
  a2[15] = 7;
  EXPECT_EQ(taken(b, UdpAddr::v6(a, 1), 49, t0), 24u);  // 100 - 50 - 1 - 24: the last 25 are left
  EXPECT_EQ(taken(b, UdpAddr::v6(a2, 1), 10, t0), 0u);
  // Sources that have spent nothing of theirs take that quarter, and
  // together stop at the endpoint's burst.
  std::size_t many = 0;
  for (std::uint32_t i = 0; i < 200; ++i) many += b.take(v4(0x10000 + i), t0);
  EXPECT_EQ(many, 25u);
  // A tenth of a second gives the endpoint 40, but the first source
  // nothing: with 204 sources heard from, its share is one a second.
  EXPECT_EQ(taken(b, flood, 1000, t0 + kSecond / 10), 0u);
  many = 0;
  for (std::uint32_t i = 0; i < 200; ++i) many += b.take(v4(0x20000 + i), t0 + kSecond / 10);
  EXPECT_EQ(many, 40u);
  // Once the others are quiet for over a second, one source's share is
  // whole again, and a long quiet spell fills it to its burst, no further.
  EXPECT_EQ(taken(b, flood, 1000, t0 + 1000 * kSecond), 50u);
}

// A flood of first Initials far over the endpoint's budget, from few
// sources or many, sent evenly; clients that send one Initial (and one
// more a second later) come among it all along. Each of them gets its
// Retry both times, and the flood is still held to the endpoint's budget.
TEST(RetryBudget, ASourceThatSendsFewGetsItsRetryWhileFloodingSourcesShareTheRest) {
  const QuicTransportConfig cfg;
  const RetryBudget::Limits limits{cfg.max_retries_per_second, cfg.max_retries_per_second / 4,
                                   cfg.max_retries_per_source_per_second, cfg.max_retries_per_source_per_second};
  struct Flood {
    std::uint32_t sources;
    std::uint64_t per_second;
  };
  // Thousands of forged addresses; a few dozen relay identities, each under
  // the per-source limit; one address; more sources, faster.
  for (const Flood f : {Flood{2048, 60'000}, Flood{64, 60'000}, Flood{1, 60'000}, Flood{8000, 200'000}}) {
    SCOPED_TRACE(testing::Message() << f.sources << " sources, " << f.per_second << " a second");
    RetryBudget b(limits);
    const detail::Nanos t0 = 100 * kSecond, length = 6 * kSecond;
    const detail::Nanos gap = kSecond / f.per_second;
    std::uint64_t flood_got = 0, clients = 0, clients_got = 0;
    std::uint32_t next_client = 0;
    std::vector<std::pair<detail::Nanos, UdpAddr>> again;  // the clients' second Initials
    for (detail::Nanos t = t0, i = 0; t < t0 + length; t += gap, ++i) {
      flood_got += b.take(v4(static_cast<std::uint32_t>(i % f.sources)), t);
      // A client every 50 ms, from addresses none of the flood's.
      if (i % (f.per_second / 20) == 0) {
        const auto c = v4(0x800000 + next_client++, 999);
        ++clients;
        clients_got += b.take(c, t);
        again.emplace_back(t + kSecond, c);
      }
      if (!again.empty() && again.front().first <= t) {
        ++clients;
        clients_got += b.take(again.front().second, t);
        again.erase(again.begin());
      }
    }
    EXPECT_EQ(clients_got, clients);
    EXPECT_LE(flood_got + clients_got, limits.burst + limits.per_second * (length / kSecond));
    // The flood still gets most of what its sources' shares allow.
    const std::uint64_t shares = std::min<std::uint64_t>(limits.per_second * 3 / 4,
                                                         std::uint64_t{f.sources} * limits.per_source_per_second);
    EXPECT_GE(flood_got, shares * (length / kSecond) / 2);
  }
}

// Sources behind one relay share its link: a flood there from many
// identities is held to the link's rate, while clients that come behind the
// same relay once it runs (a client every 50 ms, each sending again a
// second later) get their Retries both times, and sources elsewhere keep
// theirs.
TEST(RetryBudget, SourcesBehindOneLinkShareItsRateAndItsNewcomersStillGetIn) {
  const QuicTransportConfig cfg;
  const RetryBudget::Limits limits{cfg.max_retries_per_second, cfg.max_retries_per_second / 4,
                                   cfg.max_retries_per_source_per_second, cfg.max_retries_per_source_per_second,
                                   cfg.max_retries_per_link_per_second, cfg.max_retries_per_link_per_second / 4};
  RetryBudget b(limits);
  const std::uint64_t relay = 7, other_relay = 8;
  const detail::Nanos t0 = 100 * kSecond, length = 6 * kSecond, gap = kSecond / 60'000;
  std::uint64_t flood_got = 0, clients = 0, clients_got = 0, elsewhere = 0, elsewhere_got = 0;
  std::uint32_t next_client = 0;
  std::vector<std::pair<detail::Nanos, UdpAddr>> again;
  for (detail::Nanos t = t0, i = 0; t < t0 + length; t += gap, ++i) {
    flood_got += b.take(v4(static_cast<std::uint32_t>(i % 64)), relay, t);
    if (i % 3000 == 0 && t >= t0 + 2 * kSecond) {
      const auto c = v4(0x800000 + next_client++, 999);
      ++clients;
      clients_got += b.take(c, relay, t);
      again.emplace_back(t + kSecond, c);
      // One source elsewhere, over another relay or a path of its own.
      elsewhere += 2;
      elsewhere_got += b.take(v4(0x900000), other_relay, t);
      elsewhere_got += b.take(v4(0x900001), std::nullopt, t);
    }
    if (!again.empty() && again.front().first <= t) {
      ++clients;
      clients_got += b.take(again.front().second, relay, t);
      again.erase(again.begin());
    }
  }
  EXPECT_EQ(clients_got, clients);
  EXPECT_LE(flood_got + clients_got,
            limits.per_link_burst + std::uint64_t{limits.per_link_per_second} * (length / kSecond));
  EXPECT_GE(flood_got, std::uint64_t{limits.per_link_per_second} * (length / kSecond) / 2);
  EXPECT_EQ(elsewhere_got, elsewhere);
}

}  // namespace
}  // namespace varrow::quic
