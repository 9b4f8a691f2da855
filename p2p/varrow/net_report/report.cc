#include "varrow/net_report/report.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/log.h"

namespace varrow::net_report {

namespace {

constexpr std::string_view kTarget = "varrow::net_report::report";

std::string opt_text(const std::optional<bool>& b) { return b ? fmt::format("Some({})", *b) : "None"; }
template <class T>
std::string opt_addr(const std::optional<T>& a) {
  return a ? fmt::format("Some({})", *a) : "None";
}

std::string map_text(const std::map<RelayUrl, Duration>& m) {
  std::vector<std::string> items;
  for (const auto& [url, d] : m) items.push_back(fmt::format("\"{}\": {}", url, debug_duration(d)));
  return fmt::format("{{{}}}", fmt::join(items, ", "));
}

void keep_min(std::map<RelayUrl, Duration>& m, const RelayUrl& url, Duration d) {
  auto [it, inserted] = m.emplace(url, d);
  if (!inserted) it->second = std::min(it->second, d);
}

}  // namespace

std::string debug_duration(Duration d) {
  const auto ns = static_cast<std::uint64_t>(std::max<Duration::rep>(d.count(), 0));
  struct Unit {
    std::uint64_t size;
    std::string_view name;
  };
  constexpr Unit kUnits[] = {{1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "µs"}};
  for (const auto& u : kUnits) {
    if (ns < u.size) continue;
    std::string frac = fmt::format("{:0{}}", ns % u.size, u.size == 1'000'000'000 ? 9 : u.size == 1'000'000 ? 6 : 3);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    return frac.empty() ? fmt::format("{}{}", ns / u.size, u.name) : fmt::format("{}.{}{}", ns / u.size, frac, u.name);
  }
  return fmt::format("{}ns", ns);
}

void RelayLatencies::merge(const RelayLatencies& other) {
  for (const auto& [u, d] : other.ipv4) keep_min(ipv4, u, d);
  for (const auto& [u, d] : other.ipv6) keep_min(ipv6, u, d);
  for (const auto& [u, d] : other.https) keep_min(https, u, d);
}

std::optional<Duration> RelayLatencies::get(const RelayUrl& relay) const {
  std::optional<Duration> best;
  for (const auto* m : {&ipv4, &ipv6, &https}) {
    if (auto it = m->find(relay); it != m->end()) best = best ? std::min(*best, it->second) : it->second;
  }
  return best;
}

std::string RelayLatencies::debug() const {
  return fmt::format("RelayLatencies {{ ipv4: {}, ipv6: {}, https: {} }}", map_text(ipv4), map_text(ipv6),
                     map_text(https));
}

std::string IfStateDetails::debug() const {
  return fmt::format("IfStateDetails {{ have_v4: {}, have_v6: {} }}", have_v4, have_v6);
}

std::string_view to_string(Probe p) {
  switch (p) {
    case Probe::Https: return "Https";
    case Probe::QadIpv4: return "QadIpv4";
    case Probe::QadIpv6: return "QadIpv6";
  }
  return "Https";
}

std::string QadProbeReport::debug() const {
  return fmt::format("QadProbeReport {{ relay: \"{}\", latency: {}, addr: {} }}", relay, debug_duration(latency), addr);
}

std::string HttpsProbeReport::debug() const {
  return fmt::format("HttpsProbeReport {{ relay: \"{}\", latency: {} }}", relay, debug_duration(latency));
}

std::string ProbeReport::debug() const {
  struct V {
    std::string operator()(const QadIpv4& q) const { return fmt::format("QadIpv4({})", q.r.debug()); }
    std::string operator()(const QadIpv6& q) const { return fmt::format("QadIpv6({})", q.r.debug()); }
    std::string operator()(const Https& h) const { return fmt::format("Https({})", h.r.debug()); }
  };
  return std::visit(V{}, v);
}

SocketAddr canonical(const SocketAddr& a) {
  if (!a.is_v6()) return a;
  const auto& b = a.ip().v6_octets();
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0) return a;
  }
  if (b[10] != 0xff || b[11] != 0xff) return a;
  return SocketAddr::v4({b[12], b[13], b[14], b[15]}, a.port());
}

void Report::update(const ProbeReport& probe) {
  if (const auto* h = std::get_if<ProbeReport::Https>(&probe.v)) {
    keep_min(relay_latency.https, h->r.relay, h->r.latency);
    return;
  }
  const bool v4 = std::holds_alternative<ProbeReport::QadIpv4>(probe.v);
  const auto& r = v4 ? std::get<ProbeReport::QadIpv4>(probe.v).r : std::get<ProbeReport::QadIpv6>(probe.v).r;
  keep_min(v4 ? relay_latency.ipv4 : relay_latency.ipv6, r.relay, r.latency);
  if (v4 && r.addr.is_v6()) {
    QIV_WARN(kTarget, "received IPv6 address from IPv4 QAD: {}", r.addr);
    return;
  }
  if (!v4 && r.addr.is_v4()) {
    QIV_WARN(kTarget, "received IPv4 address from IPv6 QAD: {}", r.addr);
    return;
  }
  auto& udp = v4 ? udp_v4 : udp_v6;
  auto& global = v4 ? global_v4 : global_v6;
  auto& varies = v4 ? mapping_varies_by_dest_ipv4 : mapping_varies_by_dest_ipv6;
  udp = true;
  if (!global) {
    global = r.addr;
  } else if (*global != r.addr) {
    // SocketAddr compares address, port, flow information and scope.
    varies = true;
    QIV_WARN(kTarget, "{} address detected by QAD varies by destination", v4 ? "IPv4" : "IPv6");
  } else if (!varies) {
    varies = false;
  }
  QIV_TRACE(kTarget, "stored report global={} mapping_varies_by_dest={}", opt_addr(global), opt_text(varies));
}

std::string Report::debug() const {
  return fmt::format(
      "Report {{ udp_v4: {}, udp_v6: {}, mapping_varies_by_dest_ipv4: {}, mapping_varies_by_dest_ipv6: {}, "
      "preferred_relay: {}, relay_latency: {}, global_v4: {}, global_v6: {}, captive_portal: {} }}",
      udp_v4, udp_v6, opt_text(mapping_varies_by_dest_ipv4), opt_text(mapping_varies_by_dest_ipv6),
      preferred_relay ? fmt::format("Some(\"{}\")", *preferred_relay) : std::string("None"), relay_latency.debug(),
      opt_addr(global_v4), opt_addr(global_v6), opt_text(captive_portal));
}

}  // namespace varrow::net_report
