/*
 * Checks the typed mapped addresses first, for byte layout, text and classification, and then the
 * maps that hand them out for keys. The map tests rest on one contract: `get` or `for_source`
 * yields an address for a key, and `lookup` leads back from that address to the key. The last two
 * tests cover the limits `RelayAddrMap` puts on source pairs. They pass the time in as `t0` plus
 * an offset, so ageing is checked without sleeping.
 */
#include "varrow/socket/mapped_addr.h"
#include "varrow/socket/relay_addr_map.h"

#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace varrow::socket {
namespace {

// Gives the same id for the same `n`, so a test can name a key again instead of storing it. `n` is
// cut to one byte: 1 and 257 would be the same key.
EndpointId key(int n) { return SecretKey::from_bytes({static_cast<std::uint8_t>(n)}).public_key(); }

// Takes IPv4 text as well, as the classification cases do. The parse result is dereferenced
// unchecked, so `text` must be a valid address with a port.
SocketAddr v6(std::string_view text) { return *SocketAddr::parse(text); }

// Pins the first eight octets, fd15:70a:510b plus a 16-bit subnet whose low byte is `subnet_low`.
// The types differ only in that subnet, so `expect_layout<CustomMappedAddr>(3)` expects
// fd15:70a:510b:3 in front of the tail.
template <class T>
void expect_layout(std::uint8_t subnet_low) {
  auto a = T::generate();
  const auto& b = a.octets();
  EXPECT_EQ(b[0], 0xfd);
  EXPECT_EQ(b[1], 0x15);
  EXPECT_EQ(b[2], 0x07);
  EXPECT_EQ(b[3], 0x0a);
  EXPECT_EQ(b[4], 0x51);
  EXPECT_EQ(b[5], 0x0b);
  EXPECT_EQ(b[6], 0x00);
  EXPECT_EQ(b[7], subnet_low);
  EXPECT_NE(T::generate(), a) << "the random tail repeats";
  auto sa = a.socket_addr();
  EXPECT_TRUE(sa.is_v6());
  EXPECT_EQ(sa.port(), 12345);
  EXPECT_EQ(sa.flowinfo(), 0u);
  EXPECT_EQ(sa.scope_id(), 0u);
}

TEST(MappedAddr, GeneratedLayoutPerType) {
  expect_layout<EndpointIdMappedAddr>(0);
  expect_layout<RelayMappedAddr>(1);
  expect_layout<CustomMappedAddr>(3);
}

TEST(MappedAddr, DebugTextNamesTheType) {
  auto a = *CustomMappedAddr::from_ip(*IpAddr::parse("fd15:70a:510b:3::1"));
  EXPECT_EQ(a.debug(), "CustomMappedAddr(fd15:70a:510b:3::1)");
  auto e = *EndpointIdMappedAddr::from_ip(*IpAddr::parse("fd15:70a:510b::2"));
  EXPECT_EQ(e.debug(), "EndpointIdMappedAddr(fd15:70a:510b::2)");
  // The worked example of the header.
  Ipv6Bytes b = {0xfd, 0x15, 0x07, 0x0a, 0x51, 0x0b, 0x00, 0x01, 0x8c, 0x3e, 0x00, 0x12, 0x9a, 0x07, 0xb1, 0x44};
  // Octets 6 and 7 are 00 01, the relay subnet, so the relay type accepts these bytes and the
  // endpoint id type, which needs 00 00, refuses the same array.
  auto r = RelayMappedAddr::from_bytes(b);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->socket_addr().to_string(), "[fd15:70a:510b:1:8c3e:12:9a07:b144]:12345");
  EXPECT_FALSE(EndpointIdMappedAddr::from_bytes(b).has_value());
}

TEST(MultipathMappedAddr, Classification) {
  using K = MultipathMappedAddr::Kind;
  struct Case {
    const char* addr;
    K kind;
  } cases[] = {
      {"[fd15:70a:510b::1]:1", K::Mixed},
      {"[fd15:70a:510b:0:ffff:ffff:ffff:ffff]:0", K::Mixed},
      {"[fd15:70a:510b:1::9]:12345", K::Relay},
      {"[fd15:70a:510b:3::9]:7", K::Custom},
      {"[fd15:70a:510b:2::1]:12345", K::Ip},   // unassigned subnet
      {"[fd15:70a:510b:4::1]:12345", K::Ip},
      {"[fd15:70a:510c::1]:12345", K::Ip},     // another prefix
      {"[fd15:70a:510b:100::1]:12345", K::Ip},  // subnet 0x0100, not 0x0001
      {"[::ffff:10.0.0.1]:5", K::Ip},
      {"10.0.0.1:12345", K::Ip},
      {"127.0.0.1:0", K::Ip},
  };
  // The mapped cases use ports 1, 0, 12345 and 7, so the kind has to come from the prefix and
  // subnet and not from the port.
  for (const auto& c : cases) {
    auto sa = v6(c.addr);
    auto m = MultipathMappedAddr::from(sa);
    EXPECT_EQ(m.kind(), c.kind) << c.addr;
    if (c.kind == K::Ip) {
      EXPECT_EQ(m.ip(), sa) << "an IP address is kept whole, port included";
    }
  }
  // The mapped alternatives carry the address bytes unchanged.
  auto r = RelayMappedAddr::generate();
  // The port 999 and the nonzero values after it have no place in a `RelayMappedAddr`, so the
  // result equals `r` although this socket address differs from `r.socket_addr()`.
  auto m = MultipathMappedAddr::from(SocketAddr::v6(r.octets(), 999, 7, 3));
  ASSERT_EQ(m.kind(), K::Relay);
  EXPECT_EQ(m.relay(), r);
}

TEST(CustomMappedAddr, FromIpRefusesOtherAddresses) {
  EXPECT_FALSE(CustomMappedAddr::from_ip(*IpAddr::parse("10.1.2.3")));
  // The prefix is right here and on the next line, but the subnets are 1 and 0 instead of 3. The
  // fourth case has subnet 3 under a foreign prefix, so both parts must match.
  EXPECT_FALSE(CustomMappedAddr::from_ip(RelayMappedAddr::generate().ip()));
  EXPECT_FALSE(CustomMappedAddr::from_ip(EndpointIdMappedAddr::generate().ip()));
  EXPECT_FALSE(CustomMappedAddr::from_ip(*IpAddr::parse("fd15:70a:510c:3::1")));
  auto c = CustomMappedAddr::generate();
  EXPECT_EQ(CustomMappedAddr::from_ip(c.ip()), c);
}

TEST(AddrMap, GetIsStableAndLookupInvertsIt) {
  EndpointIdAddrMap map;
  auto a = map.get(key(1));
  auto b = map.get(key(2));
  EXPECT_EQ(map.get(key(1)), a);
  EXPECT_NE(a, b);
  EXPECT_EQ(map.lookup(a), key(1));
  EXPECT_EQ(map.lookup(b), key(2));
  // A newly generated address is well formed but was never handed out by this map, so it has no
  // key.
  EXPECT_EQ(map.lookup(EndpointIdMappedAddr::generate()), std::nullopt);
  EXPECT_EQ(map.size(), 2u) << "lookup never creates entries";

  // Copies of the handle share one map.
  EndpointIdAddrMap copy = map;
  EXPECT_EQ(copy.get(key(2)), b);
  // Whichever side is evaluated first creates the entry and the other finds it, so the check holds
  // for both orders.
  EXPECT_EQ(copy.get(key(3)), map.get(key(3)));
}

TEST(AddrMap, RelayAndCustomKeys) {
  RelayAddrMap relays;
  auto url_a = *RelayUrl::parse("https://a.example/");
  auto url_b = *RelayUrl::parse("https://b.example/");
  auto ra = relays.get({url_a, key(1)});
  // The key is the whole pair: changing the relay alone or the endpoint alone gives another
  // address.
  EXPECT_NE(relays.get({url_b, key(1)}), ra);
  EXPECT_NE(relays.get({url_a, key(2)}), ra);
  // Scheme and host case, the default port 443 and the missing slash vanish in parsing, so this
  // spelling is the same key as `url_a`.
  EXPECT_EQ(relays.get({*RelayUrl::parse("HTTPS://A.example:443"), key(1)}), ra);
  EXPECT_EQ(relays.lookup(ra), (std::pair{url_a, key(1)}));

  CustomAddrMap customs;
  CustomAddr c1{7, {1, 2}}, c2{7, {1, 3}};
  auto m1 = customs.get(c1);
  EXPECT_NE(customs.get(c2), m1);
  EXPECT_EQ(customs.lookup(m1), c1);
  EXPECT_EQ(MultipathMappedAddr::from(m1.socket_addr()).kind(), MultipathMappedAddr::Kind::Custom);
}

TEST(AddrMap, ConcurrentFirstCallsAgree) {
  EndpointIdAddrMap map;
  // The slots start as copies of one placeholder. Each thread writes only its own slot, and they
  // are read after the joins, so `seen` needs no lock.
  std::vector<EndpointIdMappedAddr> seen(8, EndpointIdMappedAddr::generate());
  std::vector<std::thread> threads;
  // `i` is captured by value because the loop goes on changing it while the threads run.
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = map.get(key(9)); });
  for (auto& t : threads) t.join();
  for (const auto& a : seen) EXPECT_EQ(a, seen[0]);
  EXPECT_EQ(map.size(), 1u);
}

}  // namespace
}  // namespace varrow::socket

namespace varrow::socket {
namespace {

using Clock = RelayAddrMap::Clock;

TEST(RelayAddrMap, SourcesStayBoundedAndPairsInUseSurvive) {
  const auto relay = *RelayUrl::parse("https://r.example/");
  const auto other_relay = *RelayUrl::parse("https://other.example/");
  RelayAddrMap map(64, std::chrono::seconds(60));
  const auto live = key(1);
  // Marks `live` as the only remote with state, so each of the generated ids below may be evicted.
  auto has_state = [&](const EndpointId& id) { return id == live; };
  auto yes = [] { return true; };
  const auto t0 = Clock::now();

  const auto live_addr = map.for_source({relay, live}, yes, has_state, t0);
  ASSERT_TRUE(live_addr);
  const auto path_addr = map.get({other_relay, key(2)});  // another relay keeps its own room
  // Every call passes `t0`, so no pair grows old and only the limit of 64 can push entries out.
  // Each newcomer must still get an address, so a full relay has to evict a pair without state and
  // not refuse.
  for (int i = 0; i < 10'000; ++i) {
    auto fake = SecretKey::generate().public_key();
    ASSERT_TRUE(map.for_source({relay, fake}, yes, has_state, t0));
  }
  // 64 is the limit for `relay`; the 1 is the pair that `get` made under `other_relay`.
  EXPECT_LE(map.size(), 64u + 1u);
  EXPECT_EQ(map.lookup(*live_addr), (std::pair{relay, live})) << "a remote with state keeps its address";
  EXPECT_EQ(map.for_source({relay, live}, yes, has_state, t0), live_addr);
  EXPECT_EQ(map.lookup(path_addr), (std::pair{other_relay, key(2)}));
}

TEST(RelayAddrMap, OnlyTakenDatagramsMakeAddressesAndUnusedOnesAgeOut) {
  const auto relay = *RelayUrl::parse("https://r.example/");
  RelayAddrMap map(64, std::chrono::seconds(60));
  auto none = [](const EndpointId&) { return false; };
  const auto t0 = Clock::now();

  EXPECT_FALSE(map.for_source({relay, key(1)}, [] { return false; }, none, t0));
  EXPECT_EQ(map.size(), 0u);

  const auto a = map.for_source({relay, key(1)}, [] { return true; }, none, t0);
  ASSERT_TRUE(a);
  // Known pairs need no permission; use keeps them.
  EXPECT_EQ(map.for_source({relay, key(1)}, [] { return false; }, none, t0 + std::chrono::seconds(50)), a);
  // This lookup counts as a use at 100 s. Without it the last use would be at 50 s, and the pair
  // would be 109 s idle at the 159 s call, past the lifetime of 60.
  EXPECT_TRUE(map.lookup(*a, t0 + std::chrono::seconds(100)));
  // The next newcomer of the relay finds it unused for the lifetime.
  ASSERT_TRUE(map.for_source({relay, key(2)}, [] { return true; }, none, t0 + std::chrono::seconds(159)));
  EXPECT_EQ(map.size(), 2u) << "used 59 s ago, the first pair stays";
  // The first pair is now 101 s idle and is dropped. The second, made at 159 s, is 42 s old and
  // stays, so with the newcomer the size is 2 again.
  ASSERT_TRUE(map.for_source({relay, key(3)}, [] { return true; }, none, t0 + std::chrono::seconds(201)));
  EXPECT_FALSE(map.lookup(*a, t0 + std::chrono::seconds(201)));
  EXPECT_EQ(map.size(), 2u);
  // Seen again, the pair gets a fresh address.
  EXPECT_NE(map.for_source({relay, key(1)}, [] { return true; }, none, t0 + std::chrono::seconds(202)), a);
}

}  // namespace
}  // namespace varrow::socket
