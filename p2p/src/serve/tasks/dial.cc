/*
 * Builds the address for an outgoing connection and judges whether a firewall explains a slow
 * relayed path. `dial` reads the fallback flag, lets `dial_address` merge the stored addresses
 * with the relay settings, and connects to the result. The hint takes a separate path:
 * `firewall_hint` collects the live inputs and `firewall_hint_at` decides from them alone, so the
 * decision can be tested with fixed times. The fallback flag is the only state kept here;
 * everything else is worked out per call.
 */
#include "serve/tasks/dial.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <set>
#include <string>

#include "serve/answer/peers.h"
#include "serve/relay_settings.h"
#include "serve/tasks/relayed.h"
#include "varrow/endpoint/default_relays.h"
#include "varrow/endpoint/presets.h"

namespace qiv_p2p::serve {

namespace {

// Relaxed order is enough for this flag, since no other data is published through it.
std::atomic<bool> fallback_on{false};

constexpr std::chrono::seconds kRelayedLongEnough{60};
constexpr double kSlowRttMs = 10;

// On the default relays' domain: the domain itself or a name under it.
bool on_default_domain(const varrow::RelayUrl& url) {
  if (url.host_kind() != varrow::RelayUrl::HostKind::Domain) return false;
  std::string_view host = url.host();
  if (host == kDefaultRelayDomain) return true;
  // The dot before the suffix marks a real subdomain: "eu.relay.qiv-p2p.invalid." passes, while
  // "evilqiv-p2p.invalid." has an "l" there and fails. The size test comes first, so the index
  // cannot wrap below zero.
  return host.size() > kDefaultRelayDomain.size() && host.ends_with(kDefaultRelayDomain) &&
         host[host.size() - kDefaultRelayDomain.size() - 1] == '.';
}

std::vector<varrow::RelayUrl> default_relays() {
  auto map = varrow::endpoint::force_staging_infra()
                 ? varrow::defaults::staging::default_relay_map()
                 : varrow::defaults::prod::default_relay_map();
  return map.urls();
}

bool private_v4(const varrow::Ipv4Bytes& o) {
  return o[0] == 10 || (o[0] == 192 && o[1] == 168) || (o[0] == 172 && o[1] >= 16 && o[1] <= 31);
}

// The own address on the same network as `theirs`, if any: the same /64
// for IPv6, the same first three octets of a private IPv4 address.
std::optional<varrow::SocketAddr> same_network(const std::vector<varrow::SocketAddr>& own,
                                               const varrow::SocketAddr& theirs) {
  if (theirs.is_v6()) {
    // A match on the prefix alone is not enough, because the caller needs the port of the own
    // address; the loop finds that address by its first 8 octets, which are 64 bits.
    if (!same_prefix(own, theirs.ip())) return std::nullopt;
    const auto& t = theirs.ip().v6_octets();
    for (const auto& mine : own) {
      if (mine.is_v6() && std::equal(t.begin(), t.begin() + 8, mine.ip().v6_octets().begin()))
        return mine;
    }
    return std::nullopt;
  }
  auto t = theirs.ip().v4_octets();
  if (!private_v4(t)) return std::nullopt;
  for (const auto& mine : own) {
    if (!mine.is_v4()) continue;
    auto m = mine.ip().v4_octets();
    if (m[0] == t[0] && m[1] == t[1] && m[2] == t[2]) return mine;
  }
  return std::nullopt;
}

// The step, naming the UDP ports the two devices use on this network.
std::string step_text(std::uint16_t here, std::uint16_t there, const std::string& name) {
  constexpr std::string_view kRest =
      " Mac: System Settings › Network › Firewall › Options, allow qiv-p2p. Windows: allow qiv-p2p "
      "when Windows "
      "asks, or in Windows Security › Firewall.";
  // With equal ports one command fits either device; otherwise the text must say which port
  // belongs to which device.
  if (here == there) {
    return fmt::format(
        "On the device with the firewall, let qiv-p2p in on UDP port {0}. Linux: sudo ufw allow "
        "{0}/udp.{1}",
        here, kRest);
  }
  return fmt::format(
      "On the device with the firewall, let qiv-p2p in on its UDP port: {0} on this device, {1} on "
      "{2}. Linux: sudo ufw allow {0}/udp on this device, sudo ufw allow {1}/udp on {2}.{3}",
      here, there, name, kRest);
}

}  // namespace

bool relay_fallback() {
  return fallback_on.load(std::memory_order_relaxed);
}

void set_relay_fallback(bool on) {
  fallback_on.store(on, std::memory_order_relaxed);
}

support::Result<varrow::EndpointAddr> dial_address(const qiv_p2p_base::store::Device& device,
                                                   bool fallback) {
  auto key = varrow::PublicKey::from_str(device.id);
  if (!key) return std::unexpected(std::move(key.error()));
  // The record's key decides whom we reach: a stored address is only where
  // to look for it.
  varrow::EndpointAddr addr(*key);
  if (device.addr) addr.addrs = device.addr->addrs;

  auto own = own_relays();
  if (!own) return std::unexpected(std::move(own.error()));
  // Without own relays the stored addresses go out unchanged, whatever the strict and fallback
  // settings say.
  if (own->empty()) return addr;

  const bool strict = relay_strict();
  // The additions do not depend on the strict setting: in fallback the defaults are added even
  // when strict drops every stored relay.
  std::vector<varrow::RelayUrl> to_add = fallback ? default_relays() : *own;
  // A set, so an own relay that was already stored appears once.
  std::set<varrow::TransportAddr> kept;
  for (const auto& t : addr.addrs) {
    if (t.is_relay()) {
      if (strict) continue;
      const auto& url = t.relay();
      bool own_relay = std::find(own->begin(), own->end(), url) != own->end();
      // Each mode drops the relays that the other one adds. With an own relay set and no fallback,
      // a stored default relay goes, while a relay on another domain and the IP addresses stay; in
      // fallback it is the own relays that go.
      if (fallback ? own_relay : on_default_domain(url)) continue;
    }
    kept.insert(t);
  }
  for (auto& url : to_add) kept.insert(varrow::TransportAddr(std::move(url)));
  addr.addrs = std::move(kept);
  return addr;
}

// The parameters are references and a view, which the coroutine does not keep alive, so the caller
// must hold what they refer to until the task ends.
Task<support::Result<varrow::endpoint::Connection>> dial(const varrow::endpoint::Endpoint& endpoint,
                                                         const qiv_p2p_base::store::Device& device,
                                                         std::string_view protocol) {
  auto addr = dial_address(device, relay_fallback());
  if (!addr) co_return std::unexpected(std::move(addr.error()));
  co_return co_await endpoint.connect(std::move(*addr), std::string(protocol));
}

std::optional<nlohmann::json> firewall_hint_at(
    const std::vector<varrow::SocketAddr>& own, const qiv_p2p_base::store::Device& device,
    const nlohmann::json& path, std::optional<std::chrono::steady_clock::time_point> relayed,
    std::chrono::steady_clock::time_point now) {
  // A missing or non-numeric round trip stays 0, which is below the threshold and so gives no
  // hint.
  double rtt = 0;
  if (path.is_object()) {
    auto it = path.find("rtt_ms");
    if (it != path.end() && it->is_number()) rtt = it->get<double>();
  }
  const bool via_relay = path.is_object() && path.value("via", nlohmann::json()) == "relay";
  // An instant in the future counts as not long enough.
  const bool long_enough = relayed && *relayed <= now && now - *relayed >= kRelayedLongEnough;
  // Written as a negated "greater than" so that NaN, which compares false, also gives no hint.
  // Exactly 10 ms is not slow enough, while exactly 60 s on the relay is long enough.
  if (!via_relay || !long_enough || !(rtt > kSlowRttMs) || !device.addr) return std::nullopt;

  // The first stored address that shares a network with this node decides the ports named in the
  // hint.
  for (const auto& theirs : device.addr->ip_addrs()) {
    auto mine = same_network(own, theirs);
    if (!mine) continue;
    nlohmann::json hint;
    hint["why"] =
        device.name +
        " is on this network but reached through a relay, slower than the about 1 ms a direct path "
        "takes: a firewall on one of the two is turning direct connections away";
    hint["step"] = step_text(mine->port(), theirs.port(), device.name);
    // Infinity passes the threshold above but has no JSON number, so it is reported as null.
    hint["rtt_ms"] = std::isfinite(rtt) ? nlohmann::json(rtt) : nlohmann::json(nullptr);
    return hint;
  }
  return std::nullopt;
}

std::optional<nlohmann::json> firewall_hint(const varrow::endpoint::Endpoint& endpoint,
                                            const qiv_p2p_base::store::Device& device,
                                            const nlohmann::json& path) {
  auto relayed = relayed_since(device.id);
  return firewall_hint_at(endpoint.addr().ip_addrs(), device, path, relayed,
                          std::chrono::steady_clock::now());
}

}  // namespace qiv_p2p::serve
