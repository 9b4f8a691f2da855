// QUIC address discovery: the endpoint dials a relay's discovery port from
// its own QUIC endpoint and the relay reports the source address it sees
// (the path layer's observed address) and, through the pings behind it,
// the round-trip time. `spawn_qad_probes` runs the probes of one report and
// keeps one live connection per address family for later reports, whose
// observer task keeps that connection's latest report current.
//
// Thread-safety: everything here runs on the executor of the QUIC endpoint
// (its strand); a QadConns belongs to the report client.
#pragma once

#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "support/async/cancellation_token.h"
#include "support/async/task_handle.h"
#include "support/async/watchable.h"
#include "support/error.h"
#include "varrow/socket/transports/relay/relay_map.h"
#include "varrow/net_report/options.h"
#include "varrow/net_report/relay_addr.h"
#include "varrow/net_report/report.h"
#include "varrow/quic/endpoint.h"

namespace varrow::net_report {

enum class QadProbeError {
  GetRelayAddr = 1,  // "Failed to resolve relay address", a GetRelayAddrError as cause
  MissingHost,       // "Missing host in relay URL"
  Quic,              // "QUIC connection failed", the connection's error as cause
  ReceiverDropped,   // "Receiver dropped"
};
const std::error_category& qad_probe_category();
inline std::error_code make_error_code(QadProbeError e) { return {static_cast<int>(e), qad_probe_category()}; }

inline constexpr auto kQadProbeTimeout = std::chrono::seconds(3);
inline constexpr std::size_t kMaxQadRelays = 5;

// One live address discovery connection. Dropping it aborts its observer.
struct QadConn {
  quic::Connection conn;
  support::async::Watcher<std::optional<QadProbeReport>> observer;
  std::optional<support::async::TaskHandle<void>> observer_task;
};

struct QadConns {
  std::optional<std::pair<RelayUrl, QadConn>> v4_conn;
  std::optional<std::pair<RelayUrl, QadConn>> v6_conn;
  // Closes both connections with code 1 and "finished" and drops them.
  void clear();
};

// The TLS server name of a relay: its domain, dotted IPv4 or IPv6 text
// without brackets; none without a host.
std::optional<std::string> relay_tls_server_name(const RelayUrl& url);

// One probe of `family`. Errors: QadProbeError.
boost::asio::awaitable<support::Result<std::pair<QadProbeReport, QadConn>>> run_qad_probe(
    SharedRelayConfig relay, IpFamily family, std::shared_ptr<dns::DnsResolver> resolver, QuicClient quic,
    support::async::CancellationToken observer_token);

// The initial probes of one report (see the header comment); never fails.
boost::asio::awaitable<std::vector<ProbeReport>> spawn_qad_probes(QadConns& conns, const SocketState& state,
                                                                  const RelayMap& relay_map, IfStateDetails if_state,
                                                                  std::size_t enough_relays, bool do_full,
                                                                  support::async::CancellationToken cancel);

}  // namespace varrow::net_report

template <>
struct std::is_error_code_enum<varrow::net_report::QadProbeError> : std::true_type {};
