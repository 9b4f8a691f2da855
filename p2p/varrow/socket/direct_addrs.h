// The endpoint's direct addresses: the socket addresses at which it can be
// reached without a relay, each tagged with how it was learned, kept as one
// watchable ordered set (`DiscoveredDirectAddrs`), and the reasons for
// which the socket recomputes them (`UpdateReason`).
//
// `compute_direct_addrs` is the pure half of an update: it merges the
// sources in their order of precedence (port mapping, observed public
// addresses, local interfaces and bound sockets, configured addresses);
// the first source that names an address decides its type.
//
// Thread-safety: DiscoveredDirectAddrs is a shared handle (copies share the
// set and the time); it may be read and updated from any thread (its set is
// a watchable value, its time is under a lock).
#pragma once

#include <chrono>
#include <memory>
#include <cstdint>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/async/watchable.h"
#include "varrow/addr/socket_addr.h"
#include "varrow/net_report/report.h"
#include "varrow/socket/network_monitor.h"

namespace varrow::socket {

enum class DirectAddrType : std::uint8_t {
  Unknown = 0,
  Local = 1,          // a local interface or a bound socket
  Qad = 2,            // the public address a relay observed
  Portmapped = 3,     // the router's port mapping
  Qad4LocalPort = 4,  // the observed public IPv4 with the socket's own port
  Config = 5,         // configured by the user
};
std::string_view debug(DirectAddrType t);  // the variant name

struct DirectAddr {
  SocketAddr addr;
  DirectAddrType typ = DirectAddrType::Unknown;
  auto operator<=>(const DirectAddr&) const = default;
  // "DirectAddr { addr: 1.2.3.4:5, typ: Local }"
  std::string debug() const;
};

// Why the direct addresses are recomputed (why a report is asked for).
enum class UpdateReason : std::uint8_t {
  None = 0,  // no report yet
  Periodic = 1,
  PortmapUpdated = 2,
  LinkChangeMajor = 3,
  LinkChangeMinor = 4,
  RelayMapChange = 5,
};
std::string_view debug(UpdateReason r);  // the variant name
inline bool is_major(UpdateReason r) { return r == UpdateReason::LinkChangeMajor || r == UpdateReason::RelayMapChange; }

// The socket's latest network report and why it was asked for; no report
// when none was made (nothing yet, an empty relay map).
struct NetReportUpdate {
  std::optional<net_report::Report> report;
  UpdateReason why = UpdateReason::None;
  bool operator==(const NetReportUpdate&) const = default;
};

class DiscoveredDirectAddrs {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // Sets `updated_at` to now (always), then the set; true when it changed.
  bool update(std::set<DirectAddr> addrs);
  std::set<DirectAddr> addrs() const { return addrs_.get(); }
  support::async::Watcher<std::set<DirectAddr>> watch() const { return addrs_.watch(); }
  // The socket addresses alone, as the remote state actors watch them.
  support::async::Watcher<std::set<SocketAddr>> watch_sockets() const;
  std::optional<Instant> updated_at() const;
  // "DiscoveredDirectAddrs { addrs: [..], updated_at: .. }"
  std::string debug() const;

 private:
  struct Time {
    std::shared_mutex mutex;
    std::optional<Instant> updated_at;
  };
  support::async::Watchable<std::set<DirectAddr>> addrs_;
  std::shared_ptr<Time> time_ = std::make_shared<Time>();
};

// The known sources of one update: the port mapping's external address,
// what the latest network report observed, the sockets and the user.
struct DirectAddrSources {
  std::optional<SocketAddr> portmapped;
  std::optional<SocketAddr> global_v4, global_v6;
  bool mapping_varies_by_dest = false;  // for either family

  // Fills the report's part.
  void take_report(const net_report::Report& r);
  // (bind address, current local address) per IP socket.
  std::vector<std::pair<SocketAddr, SocketAddr>> ip_local_addrs;
  std::vector<SocketAddr> ip_bind_addrs;
  std::set<SocketAddr> configured;
};

// The new set; `interfaces` is read when a socket is bound to an
// unspecified address. Deprecated IPv6 interface addresses are left out.
std::set<DirectAddr> compute_direct_addrs(const DirectAddrSources& sources, const netmon::InterfaceState& interfaces);

}  // namespace varrow::socket
