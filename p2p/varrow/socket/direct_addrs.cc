/*
 * Gathers the addresses at which this endpoint might be reached and publishes them to watchers. A
 * network report is first copied into the sources, then compute_direct_addrs merges these with the
 * interface state into a typed set, and update stores such a set with the time of the attempt. The
 * time has its own lock, separate from the watched set.
 */
#include "varrow/socket/direct_addrs.h"

#include <map>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace varrow::socket {

std::string_view debug(DirectAddrType t) {
  switch (t) {
    case DirectAddrType::Unknown: return "Unknown";
    case DirectAddrType::Local: return "Local";
    case DirectAddrType::Qad: return "Qad";
    case DirectAddrType::Portmapped: return "Portmapped";
    case DirectAddrType::Qad4LocalPort: return "Qad4LocalPort";
    case DirectAddrType::Config: return "Config";
  }
  // Reached only by a value outside the enumerators; a switch without a default lets the compiler
  // warn when a new one is not handled.
  return "Unknown";
}

std::string_view debug(UpdateReason r) {
  switch (r) {
    case UpdateReason::None: return "None";
    case UpdateReason::Periodic: return "Periodic";
    case UpdateReason::PortmapUpdated: return "PortmapUpdated";
    case UpdateReason::LinkChangeMajor: return "LinkChangeMajor";
    case UpdateReason::LinkChangeMinor: return "LinkChangeMinor";
    case UpdateReason::RelayMapChange: return "RelayMapChange";
  }
  return "None";
}

std::string DirectAddr::debug() const {
  return fmt::format("DirectAddr {{ addr: {}, typ: {} }}", addr, socket::debug(typ));
}

bool DiscoveredDirectAddrs::update(std::set<DirectAddr> addrs) {
  {
    std::unique_lock lock(time_->mutex);
    // The time moves even when the set turns out unchanged. It is written before the set is
    // published, so whoever reacts to the new set finds the time already updated.
    time_->updated_at = std::chrono::steady_clock::now();
  }
  return addrs_.set_if_changed(std::move(addrs));
}

// Types are dropped here, so a set in which only a type differs maps to the same sockets.
support::async::Watcher<std::set<SocketAddr>> DiscoveredDirectAddrs::watch_sockets() const {
  return addrs_.watch().map([](const std::set<DirectAddr>& addrs) {
    std::set<SocketAddr> out;
    for (const auto& a : addrs) out.insert(a.addr);
    return out;
  });
}

std::optional<DiscoveredDirectAddrs::Instant> DiscoveredDirectAddrs::updated_at() const {
  std::shared_lock lock(time_->mutex);
  return time_->updated_at;
}

std::string DiscoveredDirectAddrs::debug() const {
  std::vector<std::string> items;
  for (const auto& a : addrs()) items.push_back(a.debug());
  auto at = updated_at();
  return fmt::format("DiscoveredDirectAddrs {{ addrs: [{}], updated_at: {} }}", fmt::join(items, ", "),
                     at ? fmt::format("Some({}ns)", at->time_since_epoch().count()) : std::string("None"));
}

void DirectAddrSources::take_report(const net_report::Report& r) {
  global_v4 = r.global_v4;
  global_v6 = r.global_v6;
  // An unknown result counts as not varying, and either family is enough to set the flag.
  mapping_varies_by_dest = r.mapping_varies_by_dest_ipv4.value_or(false) || r.mapping_varies_by_dest_ipv6.value_or(false);
}

// The order of the add calls is the order of priority, because emplace leaves an existing entry
// alone: an address both port-mapped and configured stays Portmapped.
std::set<DirectAddr> compute_direct_addrs(const DirectAddrSources& sources, const netmon::InterfaceState& interfaces) {
  struct Entry {
    DirectAddrType typ;
    std::optional<netmon::Ipv6AddrFlags> flags;
  };
  // The first source to name an address decides its type.
  std::map<SocketAddr, Entry> found;
  auto add = [&](const SocketAddr& a, DirectAddrType t, std::optional<netmon::Ipv6AddrFlags> flags = std::nullopt) {
    found.emplace(a, Entry{t, flags});
  };
  auto flags_of = [&](const IpAddr& ip) -> std::optional<netmon::Ipv6AddrFlags> {
    if (!ip.is_v6()) return std::nullopt;
    return interfaces.ipv6_flags_of(ip);
  };

  if (sources.portmapped) add(*sources.portmapped, DirectAddrType::Portmapped);
  if (sources.global_v4) {
    add(*sources.global_v4, DirectAddrType::Qad);
    // Only the first bind address with a fixed port counts. If the mapping varies, the port seen
    // by one destination may not hold for another, so the public IP is also offered with the local
    // port: public port 40001 and bind port 7000 add the same IP with 7000.
    for (const auto& b : sources.ip_bind_addrs) {
      if (b.port() == 0) continue;
      if (sources.mapping_varies_by_dest) add(SocketAddr(sources.global_v4->ip(), b.port()), DirectAddrType::Qad4LocalPort);
      break;
    }
  }
  if (sources.global_v6) add(*sources.global_v6, DirectAddrType::Qad);

  std::optional<std::uint16_t> v4_port, v6_port;
  bool any_unspecified = false;
  for (const auto& [bind, local] : sources.ip_local_addrs) {
    (void)bind;
    if (!local.ip().is_unspecified()) continue;
    any_unspecified = true;
    auto& port = local.is_v4() ? v4_port : v6_port;
    // The first wildcard socket of each family supplies the port that is paired with the interface
    // addresses below.
    if (!port) port = local.port();
  }
  if (any_unspecified) {
    // Loopback is a last resort, used only when there is no regular address and nothing was found
    // above. With a public address but no regular ones, the list is empty.
    const auto& ips = !interfaces.local_addrs_regular.empty() || !found.empty() ? interfaces.local_addrs_regular
                                                                                 : interfaces.local_addrs_loopback;
    for (const auto& ip : ips) {
      if (ip.is_v4() && v4_port) add(SocketAddr(ip, *v4_port), DirectAddrType::Local);
      if (ip.is_v6() && v6_port) add(SocketAddr(ip, *v6_port, 0, 0), DirectAddrType::Local, flags_of(ip));
    }
  }
  for (const auto& [bind, local] : sources.ip_local_addrs) {
    // Wildcard binds were expanded above. For the others local is added, as it carries the actual
    // port.
    if (bind.ip().is_unspecified()) continue;
    add(local, DirectAddrType::Local, flags_of(local.ip()));
  }
  for (const auto& c : sources.configured) add(c, DirectAddrType::Config);

  std::set<DirectAddr> out;
  for (const auto& [addr, e] : found) {
    // Flags come from the entry that won, so an address first found as Qad has none and stays,
    // even if its interface marks it deprecated.
    if (e.flags && e.flags->deprecated) continue;
    out.insert(DirectAddr{addr, e.typ});
  }
  return out;
}

}  // namespace varrow::socket
