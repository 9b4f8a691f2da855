#include "varrow/socket/network_monitor.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace varrow::socket::netmon {
namespace {

IpAddr ip(std::string_view text) { return IpAddr::parse(text).value(); }

// Flags are left unset here, so the IPv6 flags a test finds later come from the if_inet6 text.
// Interface takes up before loopback, the reverse of the parameter order.
Interface iface(std::string name, bool loopback, std::vector<IpAddr> addrs, bool up = true) {
  Interface i{std::move(name), up, loopback, {}};
  for (auto& a : addrs) i.addrs.push_back({a, static_cast<std::uint8_t>(a.is_v4() ? 24 : 64), std::nullopt});
  return i;
}

// Lines as the kernel writes them; the header of /proc/net/route included.
constexpr std::string_view kIfInet6 =
    "fd000000000000000000000000000002 04 40 00 80     eth0\n"
    "fd000000000000000000000000000003 04 40 00 21     eth0\n"  // temporary, deprecated
    "fe8000000000000000fc00fffe000001 04 40 20 80     eth0\n"
    "00000000000000000000000000000001 01 80 10 80       lo\n"
    "garbage line\n";
constexpr std::string_view kRouteV4 =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
    "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
    "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
// Both rows are default routes. The one on lo comes first and has to be passed over for eth1 to be
// found.
constexpr std::string_view kRouteV6 =
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n"
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
    "fd000000000000000000000000000001 00000400 00000002 00000000 00000003     eth1\n";

// Mixes addresses that count with ones that must not: eth0 also carries link-local addresses of
// both families, and down0 has an ordinary address but is down.
InterfaceState sample() {
  return build_interface_state({iface("eth0", false,
                                      {ip("192.0.2.2"), ip("fd00::2"), ip("fd00::3"), ip("fe80::fc:ff:fe00:1"),
                                       ip("169.254.1.1")}),
                                iface("lo", true, {ip("127.0.0.1"), ip("::1")}), iface("down0", false, {ip("10.9.9.9")}, false)},
                               kIfInet6, kRouteV4, kRouteV6);
}

TEST(InterfaceState, ReadsAddressesFlagsAndDefaultRoute) {
  auto st = sample();
  // Link-local addresses and down interfaces are not regular addresses.
  EXPECT_EQ(st.local_addrs_regular, (std::vector<IpAddr>{ip("192.0.2.2"), ip("fd00::2"), ip("fd00::3")}));
  EXPECT_EQ(st.local_addrs_loopback, (std::vector<IpAddr>{ip("127.0.0.1"), ip("::1")}));
  EXPECT_TRUE(st.have_v4);
  EXPECT_TRUE(st.have_v6);
  EXPECT_EQ(st.default_route_interface, "eth0");  // IPv4's, the unreachable IPv6 default via lo is not one
  EXPECT_TRUE(st.has_default_route());

  // The rows of kIfInet6 differ in their flag byte, 21 for fd00::3 and 80 for fd00::2, so the two
  // lookups also show that flags are matched to the right address.
  auto temp = st.ipv6_flags_of(ip("fd00::3"));
  ASSERT_TRUE(temp);
  EXPECT_TRUE(temp->temporary);
  EXPECT_TRUE(temp->deprecated);
  EXPECT_FALSE(temp->tentative);
  auto permanent = st.ipv6_flags_of(ip("fd00::2"));
  ASSERT_TRUE(permanent);
  EXPECT_FALSE(permanent->deprecated);
  // The if_inet6 table lists IPv6 only, so an IPv4 address has no flags to return.
  EXPECT_FALSE(st.ipv6_flags_of(ip("192.0.2.2")));
}

TEST(InterfaceState, IPv6DefaultRouteCountsWithoutAnIPv4One) {
  auto st = build_interface_state({iface("eth1", false, {ip("fd00::5")})}, "", "", kRouteV6);
  EXPECT_EQ(st.default_route_interface, "eth1");
  EXPECT_FALSE(st.have_v4);
  EXPECT_TRUE(st.have_v6);
  // Text that cannot be read as a route table gives no default route instead of a failure.
  auto none = build_interface_state({iface("eth1", false, {ip("fd00::5")})}, "", "not a route table", "");
  EXPECT_FALSE(none.default_route_interface);
  EXPECT_FALSE(none.has_default_route());
}

TEST(InterfaceState, MajorChanges) {
  const auto base = sample();
  struct Case {
    const char* what;
    std::function<void(InterfaceState&)> change;
    bool major;
  };
  const std::vector<Case> cases = {
      {"nothing", [](InterfaceState&) {}, false},
      {"default route moved", [](InterfaceState& s) { s.default_route_interface = "wlan0"; }, true},
      {"default route lost", [](InterfaceState& s) { s.default_route_interface.reset(); }, true},
      {"IPv6 gone", [](InterfaceState& s) { s.have_v6 = false; }, true},
      {"new regular address", [](InterfaceState& s) { s.local_addrs_regular.push_back(ip("198.51.100.7")); }, true},
      {"regular addresses reordered",
       [](InterfaceState& s) { std::reverse(s.local_addrs_regular.begin(), s.local_addrs_regular.end()); }, false},
      {"loopback address added", [](InterfaceState& s) { s.local_addrs_loopback.push_back(ip("127.0.0.2")); }, false},
      {"flags changed", [](InterfaceState& s) { s.interfaces[0].addrs[1].flags = Ipv6AddrFlags{false, true, false}; },
       false},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one change from leaking into the next comparison.
    auto next = base;
    c.change(next);
    EXPECT_EQ(next.is_major_change(base), c.major) << c.what;
  }
}

TEST(Monitor, ReadsTheHostAndChecksOnDemand) {
  boost::asio::io_context ioc;
  support::async::CancellationToken cancel;
  auto monitor = Monitor::create(boost::asio::make_strand(ioc), cancel).value();
  // The io_context has not run yet, so create() must already have taken the first reading.
  auto st = monitor->current();
  EXPECT_NE(std::find(st.local_addrs_loopback.begin(), st.local_addrs_loopback.end(), ip("127.0.0.1")),
            st.local_addrs_loopback.end())
      << st.debug();
  auto watcher = monitor->interface_state();
  monitor->check_now();  // nothing changed: watchers hear nothing
  EXPECT_FALSE(watcher.has_changed());
  monitor.reset();  // ends its task
  // Returns early once no work is left, and only then is the context stopped. A monitor task still
  // pending after 2 seconds would leave stopped() false.
  ioc.run_for(std::chrono::seconds(2));
  EXPECT_TRUE(ioc.stopped());
}

}  // namespace
}  // namespace varrow::socket::netmon
