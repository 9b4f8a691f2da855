/*
 * Builds an `InterfaceState` from `getifaddrs` and three /proc texts, and keeps it current from a
 * netlink socket. Parsing is apart from reading: `build_interface_state` sees only its arguments,
 * so it can be run on fixed text. `Monitor::create` binds the socket, reads a first state and
 * spawns a coroutine, which waits for a notice, lets the burst settle, empties the socket and
 * reads everything again. The notices are never parsed; they only say that something changed. The
 * coroutine and the monitor share `Impl`, and the cancellation token ends the coroutine.
 */
#include "varrow/socket/network_monitor.h"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/log.h"

namespace varrow::socket::netmon {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "varrow::socket::netmon";
// Kernel notices come in bursts (an address and its routes); one re-read
// after a short quiet spell covers the burst.
constexpr auto kSettle = std::chrono::milliseconds(50);

// Bit masks for the hexadecimal flags columns of the /proc files. An address flags column of 60,
// for example, means deprecated (20) and tentative (40) but not temporary.
constexpr unsigned kIfaFlagTemporary = 0x01;
constexpr unsigned kIfaFlagDeprecated = 0x20;
constexpr unsigned kIfaFlagTentative = 0x40;
constexpr unsigned kRtfUp = 0x0001;
constexpr unsigned kRtfReject = 0x0200;

// Splits on runs of blanks and tabs, so padded columns give no empty fields. The views point into
// `line`, whose text must outlive them.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

template <class F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    f(text.substr(0, nl));
    // Without this break, `npos + 1` would wrap to 0, nothing would be removed, and a last line
    // without a newline would repeat forever.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

std::optional<unsigned long> hex_number(std::string_view s) {
  unsigned long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  // The whole field must be hexadecimal digits that fit the type. This is how a word such as
  // "Flags" in a header line is refused.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// 32 hex digits, network order.
std::optional<Ipv6Bytes> hex_ipv6(std::string_view s) {
  if (s.size() != 32) return std::nullopt;
  Ipv6Bytes b{};
  for (std::size_t i = 0; i < 16; ++i) {
    // Two digits make one byte: "fe80..." gives 0xfe in `b[0]` and 0x80 in `b[1]`.
    auto v = hex_number(s.substr(i * 2, 2));
    if (!v) return std::nullopt;
    b[i] = static_cast<std::uint8_t>(*v);
  }
  return b;
}

bool is_link_local(const IpAddr& ip) {
  if (ip.is_v4()) {
    auto o = ip.v4_octets();
    return o[0] == 169 && o[1] == 254;
  }
  const auto& b = ip.v6_octets();
  // fe80::/10 fixes only the top two bits of the second byte, so fe80 to febf match and fec0 does
  // not.
  return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

std::string read_file(const char* path) {
  std::ifstream in(path);
  // A file that cannot be opened reads as empty text, which the parsers treat as no entries, so a
  // host without the IPv6 files still gets a state.
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<Interface> read_interfaces() {
  // `getifaddrs` gives an entry per address, so an interface can come up several times; the map
  // merges them by name. It also fixes the order, so two states do not differ just because the
  // kernel listed interfaces differently.
  std::map<std::string, Interface> by_name;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    QIV_WARN(kTarget, "getifaddrs failed: {}", support::Error::from_errno(errno));
    return {};
  }
  for (auto* ifa = list; ifa; ifa = ifa->ifa_next) {
    auto& iface = by_name[ifa->ifa_name];
    iface.name = ifa->ifa_name;
    iface.is_up = (ifa->ifa_flags & IFF_UP) != 0;
    iface.is_loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
    // The interface is already recorded at this point, so one without any address still appears in
    // the result.
    if (!ifa->ifa_addr) continue;
    if (ifa->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
      Ipv4Bytes o;
      std::memcpy(o.data(), &sin->sin_addr, 4);
      std::uint8_t prefix = 0;
      if (ifa->ifa_netmask) {
        const auto* m = reinterpret_cast<const sockaddr_in*>(ifa->ifa_netmask);
        prefix = static_cast<std::uint8_t>(__builtin_popcount(m->sin_addr.s_addr));
      }
      iface.addrs.push_back({IpAddr::v4(o), prefix, std::nullopt});
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
      Ipv6Bytes b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      std::uint8_t prefix = 0;
      if (ifa->ifa_netmask) {
        const auto* m = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_netmask);
        for (auto byte : m->sin6_addr.s6_addr) prefix = static_cast<std::uint8_t>(prefix + __builtin_popcount(byte));
      }
      // The IPv6 flags are not known here; `build_interface_state` fills them in from
      // /proc/net/if_inet6.
      iface.addrs.push_back({IpAddr::v6(b), prefix, std::nullopt});
    }
  }
  ::freeifaddrs(list);
  std::vector<Interface> out;
  for (auto& [_, iface] : by_name) out.push_back(std::move(iface));
  return out;
}

}  // namespace

std::optional<Ipv6AddrFlags> InterfaceState::ipv6_flags_of(const IpAddr& ip) const {
  for (const auto& iface : interfaces) {
    for (const auto& a : iface.addrs) {
      // An empty result means that no flags were listed for the address, not that they are all
      // clear.
      if (a.addr == ip && a.flags) return a.flags;
    }
  }
  return std::nullopt;
}

bool InterfaceState::is_major_change(const InterfaceState& old) const {
  if (default_route_interface != old.default_route_interface) return true;
  if (have_v4 != old.have_v4 || have_v6 != old.have_v6) return true;
  // Sorts copies, so a mere reordering is no major change. Duplicates stay: an address that goes
  // from two interfaces to one does count.
  auto sorted = [](std::vector<IpAddr> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  return sorted(local_addrs_regular) != sorted(old.local_addrs_regular);
}

std::string InterfaceState::debug() const {
  std::vector<std::string> ifs, regular, loopback;
  for (const auto& i : interfaces) {
    std::vector<std::string> addrs;
    for (const auto& a : i.addrs) addrs.push_back(fmt::format("{}/{}", a.addr, a.prefix_len));
    ifs.push_back(fmt::format("{}{} [{}]", i.name, i.is_up ? "" : " (down)", fmt::join(addrs, ", ")));
  }
  for (const auto& a : local_addrs_regular) regular.push_back(a.to_string());
  for (const auto& a : local_addrs_loopback) loopback.push_back(a.to_string());
  return fmt::format("InterfaceState {{ interfaces: [{}], regular: [{}], loopback: [{}], v4: {}, v6: {}, default_route: {} }}",
                     fmt::join(ifs, "; "), fmt::join(regular, ", "), fmt::join(loopback, ", "), have_v4, have_v6,
                     default_route_interface ? *default_route_interface : std::string("None"));
}

InterfaceState build_interface_state(std::vector<Interface> interfaces, std::string_view if_inet6,
                                     std::string_view route_v4, std::string_view route_v6) {
  InterfaceState st;
  // /proc/net/if_inet6: address, index, prefix, scope, flags, name.
  for_each_line(if_inet6, [&](std::string_view line) {
    auto f = fields_of(line);
    if (f.size() < 6) return;
    auto addr = hex_ipv6(f[0]);
    auto flags = hex_number(f[4]);
    if (!addr || !flags) return;
    for (auto& iface : interfaces) {
      // The name has to match as well as the address, because the same link-local address can
      // exist on several interfaces.
      if (iface.name != f[5]) continue;
      for (auto& a : iface.addrs) {
        if (a.addr == IpAddr::v6(*addr)) {
          a.flags = Ipv6AddrFlags{(*flags & kIfaFlagTemporary) != 0, (*flags & kIfaFlagDeprecated) != 0,
                                  (*flags & kIfaFlagTentative) != 0};
        }
      }
    }
  });
  for (const auto& iface : interfaces) {
    // Down interfaces add nothing to the address lists or to `have_v4` and `have_v6`, but they
    // stay in `interfaces`.
    if (!iface.is_up) continue;
    for (const auto& a : iface.addrs) {
      if (iface.is_loopback) {
        st.local_addrs_loopback.push_back(a.addr);
        continue;
      }
      if (is_link_local(a.addr) || a.addr.is_unspecified()) continue;
      st.local_addrs_regular.push_back(a.addr);
      (a.addr.is_v4() ? st.have_v4 : st.have_v6) = true;
    }
  }
  // /proc/net/route: Iface Destination Gateway Flags RefCnt Use Metric Mask ...
  std::optional<std::string> v4_default, v6_default;
  for_each_line(route_v4, [&](std::string_view line) {
    auto f = fields_of(line);
    // The first default route found is kept and later lines are ignored.
    if (v4_default || f.size() < 8) return;
    auto dst = hex_number(f[1]), flags = hex_number(f[3]), mask = hex_number(f[7]);
    if (!dst || !flags || !mask) return;  // the header line too
    if (*dst == 0 && *mask == 0 && (*flags & kRtfUp) && !(*flags & kRtfReject)) v4_default = std::string(f[0]);
  });
  // /proc/net/ipv6_route: dst dst_len src src_len next_hop metric refcnt use flags iface
  for_each_line(route_v6, [&](std::string_view line) {
    auto f = fields_of(line);
    if (v6_default || f.size() < 10) return;
    auto dst = hex_ipv6(f[0]);
    // The prefix length is hexadecimal here as well: 40 means 64.
    auto len = hex_number(f[1]), flags = hex_number(f[8]);
    if (!dst || !len || !flags) return;
    if (*dst == Ipv6Bytes{} && *len == 0 && (*flags & kRtfUp) && !(*flags & kRtfReject) && f[9] != "lo") {
      v6_default = std::string(f[9]);
    }
  });
  // The IPv4 default wins: with IPv4 on eth0 and IPv6 on wlan0 the result is eth0, and a change of
  // the IPv6 route alone does not show.
  st.default_route_interface = v4_default ? v4_default : v6_default;
  // Moved last, because the loops above still read `interfaces`.
  st.interfaces = std::move(interfaces);
  return st;
}

InterfaceState read_interface_state() {
  // The sources are read one after another, not as one snapshot. A change in between raises a new
  // notice, and the monitor then reads again.
  return build_interface_state(read_interfaces(), read_file("/proc/net/if_inet6"), read_file("/proc/net/route"),
                               read_file("/proc/net/ipv6_route"));
}

struct Monitor::Impl {
  asio::any_io_executor ex;
  support::async::CancellationToken cancel;
  Monitor::StateReader reader;
  int fd = -1;
  // Runs when both the monitor and the coroutine have let go, so the descriptor stays open while
  // either can use it.
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

// Waits for kernel notices and re-reads the state after each burst.
asio::awaitable<void> watch_routes(std::shared_ptr<Monitor::Impl> impl,
                                   support::async::Watchable<InterfaceState> state) {
  // The stream descriptor closes what it holds, so it gets a duplicate and `Impl` closes its own.
  // Both refer to the same socket, so draining `impl->fd` also clears the readiness awaited here.
  asio::posix::stream_descriptor d(impl->ex, ::dup(impl->fd));
  std::array<char, 8192> buf;
  for (;;) {
    boost::system::error_code ec;
    co_await d.async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    asio::steady_timer settle(impl->ex, kSettle);
    co_await settle.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // Emptying the queue comes before the read: a change that arrives during the read leaves a
    // notice behind and wakes the next round. In the other order it could be thrown away unseen.
    while (::recv(impl->fd, buf.data(), buf.size(), MSG_DONTWAIT) > 0) {
    }
    if (state.set_if_changed(impl->reader())) QIV_DEBUG(kTarget, "interface state changed");
  }
}

// Owns the token for as long as the wait on it runs.
asio::awaitable<void> watch_until(support::async::CancellationToken cancel, std::shared_ptr<Monitor::Impl> impl,
                                  support::async::Watchable<InterfaceState> state) {
  (void)co_await cancel.run_until_cancelled(watch_routes(std::move(impl), std::move(state)));
}

}  // namespace

support::Result<std::shared_ptr<Monitor>> Monitor::create(asio::any_io_executor ex,
                                                          support::async::CancellationToken cancel,
                                                          StateReader reader) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return support::fail(support::Error::from_errno(errno).context("cannot open the routing socket"));
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  // Links, addresses and routes of both families, which are what the state is built from.
  sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // The error is built before `close`, which may overwrite `errno`.
    auto e = support::Error::from_errno(errno).context("cannot bind the routing socket");
    ::close(fd);
    return support::fail(std::move(e));
  }
  auto impl = std::make_shared<Impl>();
  impl->ex = ex;
  impl->cancel = cancel;
  impl->fd = fd;
  impl->reader = std::move(reader);
  // The socket is already bound, so a change during this first read is queued and picked up once
  // the coroutine runs.
  support::async::Watchable<InterfaceState> state(impl->reader());
  asio::co_spawn(ex, watch_until(cancel, impl, state), asio::detached);
  return std::shared_ptr<Monitor>(new Monitor(std::move(impl), std::move(state)));
}

// The coroutine holds `Impl` but not the monitor. If it held the monitor, this destructor could
// not run while the coroutine waits, and nothing here would cancel it.
Monitor::~Monitor() { impl_->cancel.cancel(); }

// Runs the reader on the calling thread at once, without the settle delay.
void Monitor::check_now() { state_.set_if_changed(impl_->reader()); }

}  // namespace varrow::socket::netmon
