// The network monitor: the endpoint's view of the host's network
// configuration (interfaces with their addresses and IPv6 address flags,
// the regular and loopback local addresses, IPv4/IPv6 availability and
// the default route interface), kept current from the kernel's routing
// socket, with a major-change test and an on-demand check.
//
// Linux only: interfaces come from getifaddrs, IPv6 address flags from
// /proc/net/if_inet6, default routes from /proc/net/route and
// /proc/net/ipv6_route, change notices from a NETLINK_ROUTE socket.
//
// Thread-safety: InterfaceState is a plain value. A Monitor runs its task
// on the executor given to `create` (the endpoint's strand); its watcher
// and `check_now` may be used from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "support/async/cancellation_token.h"
#include "support/async/watchable.h"
#include "support/error.h"
#include "varrow/addr/socket_addr.h"

namespace varrow::socket::netmon {

// The kernel's flags of one IPv6 interface address.
struct Ipv6AddrFlags {
  bool temporary = false;   // a privacy address
  bool deprecated = false;  // may still receive, should not be used for new traffic
  bool tentative = false;   // duplicate detection still running
  bool operator==(const Ipv6AddrFlags&) const = default;
};

struct InterfaceAddr {
  IpAddr addr;
  std::uint8_t prefix_len = 0;
  std::optional<Ipv6AddrFlags> flags;  // IPv6 only, when the kernel lists them
  bool operator==(const InterfaceAddr&) const = default;
};

struct Interface {
  std::string name;
  bool is_up = false;
  bool is_loopback = false;
  std::vector<InterfaceAddr> addrs;
  bool operator==(const Interface&) const = default;
};

struct InterfaceState {
  std::vector<Interface> interfaces;  // by name
  // Addresses of up interfaces: loopback ones apart; IPv6 link-local
  // addresses are in neither list (they need a scope to be reached).
  std::vector<IpAddr> local_addrs_regular;
  std::vector<IpAddr> local_addrs_loopback;
  bool have_v4 = false;  // a regular IPv4 address exists
  bool have_v6 = false;  // a regular global-scope IPv6 address exists
  std::optional<std::string> default_route_interface;

  bool operator==(const InterfaceState&) const = default;
  // The flags of the interface address equal to `ip`, when one lists them.
  std::optional<Ipv6AddrFlags> ipv6_flags_of(const IpAddr& ip) const;
  // Whether moving from `old` to this state is a major change: the default
  // route interface, the IPv4/IPv6 availability or the regular addresses
  // differ. A change of flags or of loopback addresses alone is minor.
  bool is_major_change(const InterfaceState& old) const;
  bool has_default_route() const { return default_route_interface.has_value() && (have_v4 || have_v6); }
  // "InterfaceState { interfaces: [..], regular: [..], loopback: [..], v4: .., v6: .., default_route: .. }"
  std::string debug() const;
};

// Builds the state from its sources' contents (the texts of the /proc files);
// the parsers skip lines they cannot read.
InterfaceState build_interface_state(std::vector<Interface> interfaces, std::string_view if_inet6,
                                     std::string_view route_v4, std::string_view route_v6);
// Reads the host's current state.
InterfaceState read_interface_state();

class Monitor {
 public:
  using StateReader = std::function<InterfaceState()>;

  // Opens the routing socket and starts the task that re-reads the state
  // (with `reader`; tests give their own) after each burst of kernel
  // notices; it ends with `cancel` or with the monitor. Errors: the routing
  // socket cannot be opened or bound.
  static support::Result<std::shared_ptr<Monitor>> create(boost::asio::any_io_executor ex,
                                                          support::async::CancellationToken cancel,
                                                          StateReader reader = read_interface_state);
  ~Monitor();

  support::async::Watcher<InterfaceState> interface_state() const { return state_.watch(); }
  InterfaceState current() const { return state_.get(); }
  // Re-reads the state now; watchers hear of it only when it differs.
  void check_now();

  struct Impl;

 private:
  explicit Monitor(std::shared_ptr<Impl> impl, support::async::Watchable<InterfaceState> state)
      : impl_(std::move(impl)), state_(std::move(state)) {}
  std::shared_ptr<Impl> impl_;
  support::async::Watchable<InterfaceState> state_;
};

}  // namespace varrow::socket::netmon
