#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "support/async/channel.h"
#include "varrow/socket/transports/relay/client.h"

namespace varrow::socket::transports::relay {
namespace {

EndpointId key(std::uint32_t i) {
  SecretKey::Bytes seed{};
  for (std::size_t b = 0; b < 4; ++b) seed[b] = static_cast<std::uint8_t>(i >> (8 * b));
  seed[31] = 0x5a;
  return SecretKey::from_bytes(seed).public_key();
}

// A hostile relay names a fresh source on every datagram: the peers the
// route keeps stay at its bound, the most recently heard, while one heard
// again stays and one the relay said is gone goes.
TEST(DatagramRoute, PeersHeardFromAreBoundedToTheMostRecent) {
  constexpr std::size_t kMax = 64, kFresh = 5 * kMax;
  auto [tx, rx] = support::async::channel<RelayRecvDatagram>(kFresh * 2);
  DatagramRoute route(RelayUrl::parse("https://relay.example./").value(), tx, nullptr, kMax);
  const std::array<std::uint8_t, 4> payload{1, 2, 3, 4};
  const auto kept = key(0);
  auto hear = [&](const EndpointId& peer) {
    route.deliver(DatagramsView{FrameType::RecvDatagrams, peer, std::nullopt, std::nullopt, payload});
  };
  for (std::uint32_t i = 1; i <= kFresh; ++i) {
    hear(key(i));
    if (i % 16 == 0) hear(kept);  // a peer this node talks with
  }
  EXPECT_EQ(route.peers_seen(), kMax);
  EXPECT_TRUE(route.has_seen(kept));
  EXPECT_TRUE(route.has_seen(key(kFresh)));
  EXPECT_FALSE(route.has_seen(key(1)));
  EXPECT_FALSE(route.has_seen(key(kFresh - kMax)));
  route.forget(kept);
  EXPECT_FALSE(route.has_seen(kept));
  EXPECT_EQ(route.peers_seen(), kMax - 1);
  // Every datagram was delivered all the same.
  std::size_t delivered = 0;
  while (rx.try_recv()) ++delivered;
  EXPECT_EQ(delivered, kFresh + kFresh / 16);
}

}  // namespace
}  // namespace varrow::socket::transports::relay
