#include "varrow/socket/direct_addrs.h"

#include <gtest/gtest.h>

namespace varrow::socket {

void PrintTo(const DirectAddr& a, std::ostream* os) { *os << a.debug(); }

namespace {

IpAddr ip(std::string_view text) { return IpAddr::parse(text).value(); }
SocketAddr sa(std::string_view text) { return SocketAddr::parse(text).value(); }

netmon::InterfaceState interfaces(std::vector<IpAddr> regular, std::vector<IpAddr> loopback = {ip("127.0.0.1"), ip("::1")}) {
  netmon::InterfaceState st;
  netmon::Interface eth{"eth0", true, false, {}};
  for (auto& a : regular) eth.addrs.push_back({a, 64, a.is_v6() ? std::optional(netmon::Ipv6AddrFlags{}) : std::nullopt});
  st.interfaces.push_back(eth);
  st.local_addrs_regular = std::move(regular);
  st.local_addrs_loopback = std::move(loopback);
  return st;
}

void set_flags(netmon::InterfaceState& st, const IpAddr& a, netmon::Ipv6AddrFlags f) {
  for (auto& x : st.interfaces[0].addrs)
    if (x.addr == a) x.flags = f;
}

DirectAddr local(std::string_view a) { return {sa(a), DirectAddrType::Local}; }

TEST(DirectAddrs, UnspecifiedBindsReportInterfaceAddressesWithTheirSocketsPorts) {
  DirectAddrSources s;
  s.ip_local_addrs = {{sa("0.0.0.0:0"), sa("0.0.0.0:4100")}, {sa("[::]:0"), sa("[::]:4200")}};
  auto st = interfaces({ip("192.0.2.2"), ip("fd00::2")});
  EXPECT_EQ(compute_direct_addrs(s, st), (std::set<DirectAddr>{local("192.0.2.2:4100"), local("[fd00::2]:4200")}));

  // No regular address and nothing else known: the loopback addresses.
  EXPECT_EQ(compute_direct_addrs(s, interfaces({})),
            (std::set<DirectAddr>{local("127.0.0.1:4100"), local("[::1]:4200")}));
  // An address known before the local ones: no loopback fallback.
  s.global_v4 = sa("198.51.100.9:7");
  EXPECT_EQ(compute_direct_addrs(s, interfaces({})),
            (std::set<DirectAddr>{{sa("198.51.100.9:7"), DirectAddrType::Qad}}));
  // Configured addresses come later and do not count.
  s.global_v4.reset();
  s.configured = {sa("198.51.100.9:7")};
  EXPECT_EQ(compute_direct_addrs(s, interfaces({})).size(), 3u);
}

TEST(DirectAddrs, AnIPv4OnlyUnspecifiedBindSkipsIPv6InterfaceAddresses) {
  DirectAddrSources s;
  s.ip_local_addrs = {{sa("0.0.0.0:0"), sa("0.0.0.0:4100")}};
  EXPECT_EQ(compute_direct_addrs(s, interfaces({ip("192.0.2.2"), ip("fd00::2")})),
            (std::set<DirectAddr>{local("192.0.2.2:4100")}));
}

TEST(DirectAddrs, DeprecatedIPv6AddressesAreLeftOutTemporaryOnesStay) {
  DirectAddrSources s;
  s.ip_local_addrs = {{sa("[::]:0"), sa("[::]:4200")}};
  auto st = interfaces({ip("fd00::2"), ip("fd00::3")});
  set_flags(st, ip("fd00::2"), {.temporary = false, .deprecated = true, .tentative = false});
  set_flags(st, ip("fd00::3"), {.temporary = true, .deprecated = false, .tentative = false});
  EXPECT_EQ(compute_direct_addrs(s, st), (std::set<DirectAddr>{local("[fd00::3]:4200")}));
}

TEST(DirectAddrs, SpecificBindsReportTheirLocalAddress) {
  DirectAddrSources s;
  s.ip_local_addrs = {{sa("127.0.0.1:0"), sa("127.0.0.1:5000")}, {sa("[::1]:0"), sa("[::1]:5001")}};
  // Interface addresses are not read when no socket is bound unspecified.
  EXPECT_EQ(compute_direct_addrs(s, interfaces({ip("192.0.2.2")})),
            (std::set<DirectAddr>{local("127.0.0.1:5000"), local("[::1]:5001")}));
}

TEST(DirectAddrs, TheFirstSourceDecidesTheType) {
  DirectAddrSources s;
  s.portmapped = sa("203.0.113.5:6000");
  s.global_v4 = sa("203.0.113.5:6000");
  s.ip_local_addrs = {{sa("127.0.0.1:0"), sa("127.0.0.1:5000")}};
  s.configured = {sa("127.0.0.1:5000"), sa("203.0.113.5:6000"), sa("198.51.100.1:1")};
  EXPECT_EQ(compute_direct_addrs(s, interfaces({})),
            (std::set<DirectAddr>{{sa("203.0.113.5:6000"), DirectAddrType::Portmapped},
                                  local("127.0.0.1:5000"),
                                  {sa("198.51.100.1:1"), DirectAddrType::Config}}));
}

TEST(DirectAddrs, ObservedIPv4WithTheFirstFixedBindPort) {
  DirectAddrSources s;
  s.global_v4 = sa("203.0.113.5:6000");
  s.mapping_varies_by_dest = true;
  s.ip_bind_addrs = {sa("0.0.0.0:0"), sa("0.0.0.0:7000")};
  EXPECT_EQ(compute_direct_addrs(s, interfaces({})),
            (std::set<DirectAddr>{{sa("203.0.113.5:6000"), DirectAddrType::Qad},
                                  {sa("203.0.113.5:7000"), DirectAddrType::Qad4LocalPort}}));
  s.ip_bind_addrs = {sa("0.0.0.0:0")};
  EXPECT_EQ(compute_direct_addrs(s, interfaces({})).size(), 1u);
}

TEST(DiscoveredDirectAddrs, AnEqualSetTouchesTheTimeButIsNoChange) {
  DiscoveredDirectAddrs d;
  auto watcher = d.watch();
  auto sockets = d.watch_sockets();
  EXPECT_FALSE(d.updated_at());
  EXPECT_TRUE(d.update({local("127.0.0.1:1")}));
  const auto first = d.updated_at();
  ASSERT_TRUE(first);
  EXPECT_TRUE(watcher.has_changed());
  EXPECT_TRUE(sockets.has_changed());
  EXPECT_EQ(sockets.get(), (std::set<SocketAddr>{sa("127.0.0.1:1")}));

  DiscoveredDirectAddrs copy = d;  // shares the set and the time
  auto w2 = copy.watch();
  EXPECT_FALSE(copy.update({local("127.0.0.1:1")}));
  EXPECT_GE(*d.updated_at(), *first);
  EXPECT_FALSE(w2.has_changed());
  EXPECT_EQ(debug(DirectAddrType::Qad4LocalPort), "Qad4LocalPort");
  EXPECT_EQ(local("1.2.3.4:5").debug(), "DirectAddr { addr: 1.2.3.4:5, typ: Local }");
  EXPECT_TRUE(is_major(UpdateReason::RelayMapChange));
  EXPECT_FALSE(is_major(UpdateReason::LinkChangeMinor));
}

}  // namespace
}  // namespace varrow::socket
