#include "varrow/socket/four_tuple.h"

#include <unordered_set>

#include <gtest/gtest.h>

namespace varrow::socket::transports {
namespace {

EndpointId key(int n) { return SecretKey::from_bytes({static_cast<std::uint8_t>(n)}).public_key(); }
SocketAddr sa(const char* text) { return *SocketAddr::parse(text); }

TEST(TransportRecords, AddrFromSocketAddress) {
  EXPECT_EQ(Addr::from(sa("[::ffff:10.0.0.1]:5000")).ip(), sa("10.0.0.1:5000"));
  EXPECT_EQ(Addr::from(sa("[::10.0.0.1]:5000")).ip(), sa("[::10.0.0.1]:5000")) << "IPv4-compatible stays IPv6";
  EXPECT_NE(Addr::from(SocketAddr::v6(sa("[fe80::1]:1").ip().v6_octets(), 1, 0, 1)),
            Addr::from(SocketAddr::v6(sa("[fe80::1]:1").ip().v6_octets(), 1, 0, 2)));
  std::unordered_set<Addr> set{Addr::from(sa("1.2.3.4:5")), Addr::relay(*RelayUrl::parse("https://r.example"), key(1)),
                               Addr(CustomAddr{7, {1}})};
  EXPECT_TRUE(set.contains(Addr::from(sa("[::ffff:1.2.3.4]:5"))));
  EXPECT_FALSE(set.contains(Addr::relay(*RelayUrl::parse("https://r.example"), key(2))));
}

TEST(TransportRecords, FourTupleSidesKindsAndText) {
  auto plain = FourTuple::ip(sa("1.2.3.4:5"));
  auto local = FourTuple::ip(sa("1.2.3.4:5"), IpAddr::parse("10.0.0.2"));
  EXPECT_NE(plain, local);
  EXPECT_EQ(plain.remote(), local.remote());
  EXPECT_EQ(plain.to_string(), "Ip(1.2.3.4:5)");
  EXPECT_EQ(local.to_string(), "Ip(10.0.0.2->1.2.3.4:5)");
  EXPECT_EQ(plain.addr_kind(), AddrKind::ipv4());
  EXPECT_EQ(FourTuple::ip(sa("[::1]:5")).addr_kind(), AddrKind::ipv6());

  auto relay = FourTuple::relay(*RelayUrl::parse("https://r.example"), key(1));
  EXPECT_EQ(relay.addr_kind(), AddrKind::relay());
  EXPECT_EQ(relay.remote(), Addr::relay(*RelayUrl::parse("https://r.example/"), key(1)));
  EXPECT_EQ(relay.remote_transport_addr(), TransportAddr(*RelayUrl::parse("https://r.example/")));
  EXPECT_EQ(relay.to_string(), "Relay(https://r.example/, " + key(1).fmt_short() + ")");

  auto custom = FourTuple::custom(CustomAddr{42, {1, 2}}, CustomAddr{42, {3}});
  EXPECT_EQ(custom.addr_kind(), AddrKind::custom(42));
  EXPECT_NE(custom.addr_kind(), AddrKind::custom(43));
  EXPECT_EQ(custom.addr_kind().debug(), "Custom(42)");
  EXPECT_EQ(custom.to_string(), "Custom(2a_03->2a_0102)");
  EXPECT_EQ(custom.local_transport_addr(), (LocalTransportAddr{CustomAddr{42, {3}}}));
  EXPECT_EQ(plain.local_transport_addr(), LocalTransportAddr{});
}

}  // namespace
}  // namespace varrow::socket::transports
