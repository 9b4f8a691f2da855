// The records of the network report: the finished `Report` with its
// `RelayLatencies`, the interface state a report is asked for
// (`IfStateDetails`), the probe kinds (`Probe`) and the unit in which one
// measurement reaches a report (`ProbeReport`).
//
// Plain values; safe to copy and to share between threads for reading.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "varrow/addr/relay_url.h"
#include "varrow/addr/socket_addr.h"

namespace varrow::net_report {

using Duration = std::chrono::nanoseconds;

// A duration as the logs write it: "200ms", "2.6s", "1.5µs", "0ns".
std::string debug_duration(Duration d);

struct RelayLatencies {
  std::map<RelayUrl, Duration> ipv4;   // QUIC address discovery over IPv4
  std::map<RelayUrl, Duration> ipv6;   // over IPv6
  std::map<RelayUrl, Duration> https;  // HTTPS probes

  // Keeps, per map and relay, the smaller of the two durations.
  void merge(const RelayLatencies& other);
  // The smallest duration recorded for `relay` in any map.
  std::optional<Duration> get(const RelayUrl& relay) const;
  bool empty() const { return ipv4.empty() && ipv6.empty() && https.empty(); }
  bool operator==(const RelayLatencies&) const = default;
  // "RelayLatencies { ipv4: {..}, ipv6: {..}, https: {..} }"
  std::string debug() const;
};

struct IfStateDetails {
  bool have_v4 = false;
  bool have_v6 = false;
  std::string debug() const;
};

// Probe kinds, in their order.
enum class Probe : std::uint8_t { Https, QadIpv4, QadIpv6 };
std::string_view to_string(Probe p);  // "Https", "QadIpv4", "QadIpv6"

struct QadProbeReport {
  RelayUrl relay;
  Duration latency{0};
  SocketAddr addr;  // what the relay observed, in canonical form
  bool operator==(const QadProbeReport&) const = default;
  std::string debug() const;
};

struct HttpsProbeReport {
  RelayUrl relay;
  Duration latency{0};
  std::string debug() const;
};

struct ProbeReport {
  struct QadIpv4 {
    QadProbeReport r;
  };
  struct QadIpv6 {
    QadProbeReport r;
  };
  struct Https {
    HttpsProbeReport r;
  };
  std::variant<QadIpv4, QadIpv6, Https> v;
  std::string debug() const;
};

struct Report {
  bool udp_v4 = false;
  bool udp_v6 = false;
  std::optional<bool> mapping_varies_by_dest_ipv4;
  std::optional<bool> mapping_varies_by_dest_ipv6;
  std::optional<RelayUrl> preferred_relay;
  RelayLatencies relay_latency;
  std::optional<SocketAddr> global_v4;
  std::optional<SocketAddr> global_v6;
  std::optional<bool> captive_portal;

  // Folds one measurement into the report.
  void update(const ProbeReport& probe);
  bool operator==(const Report&) const = default;
  // "Report { udp_v4: .., ..., captive_portal: .. }"
  std::string debug() const;
};

// An IPv4-mapped IPv6 address becomes the plain IPv4 address, same port.
SocketAddr canonical(const SocketAddr& a);

}  // namespace varrow::net_report
