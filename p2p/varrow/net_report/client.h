// The network report client: each `get_report` answers what the network
// looks like now (UDP over IPv4 and IPv6, the public addresses the relays
// observe and whether they vary by destination, the latency to each relay,
// a captive portal) and picks the preferred relay from five minutes of
// reports, sticking to the previous one unless another is clearly faster.
// It runs the QUIC address discovery probes itself and one report
// generator per report for the HTTPS probes and the captive portal check.
//
// Thread-safety: one report at a time (the socket keeps the client behind
// an asynchronous mutex); every task it starts runs on the executor given
// to the constructor, which must be the QUIC endpoint's strand when QUIC
// address discovery is configured.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "support/async/cancellation_token.h"
#include "varrow/socket/transports/relay/relay_map.h"
#include "varrow/net_report/options.h"
#include "varrow/net_report/qad.h"
#include "varrow/net_report/report.h"
#include "varrow/socket/metrics.h"

namespace varrow::net_report {

inline constexpr auto kFullReportInterval = std::chrono::seconds(300);
inline constexpr auto kReportHistoryAge = std::chrono::seconds(300);

class Client {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using Clock = std::function<Instant()>;

  Client(boost::asio::any_io_executor ex, std::shared_ptr<dns::DnsResolver> resolver, RelayMap relay_map, Options options,
         std::shared_ptr<socket::NetReportMetrics> metrics, Clock clock = std::chrono::steady_clock::now);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs one report; never fails. `is_major`: a major link change or a
  // relay map change asked for it. Cancelling `cancel` ends the probes.
  boost::asio::awaitable<Report> get_report(IfStateDetails if_state, bool is_major,
                                            support::async::CancellationToken cancel);

  // Whether the report holds enough to stop (see the table in client.cc).
  static bool have_enough_reports(IfStateDetails if_state, bool do_full, std::size_t num_relays, const Report& report);
  // Stores the finished report in the history and sets its preferred relay.
  void add_report_history_and_set_preferred_relay(Report& report);

  const std::set<Probe>& protocols() const { return protocols_; }
  const std::optional<Report>& last() const { return reports_.last; }
  std::size_t history_size() const { return reports_.history.size(); }
  const QadConns& qad_conns() const { return qad_conns_; }

 private:
  struct Reports {
    bool next_full = true;
    std::map<Instant, Report> history;
    std::optional<Report> last;
    Instant last_full;
  };

  boost::asio::any_io_executor ex_;
  RelayMap relay_map_;
  std::set<Probe> protocols_;
  std::shared_ptr<socket::NetReportMetrics> metrics_;
  SocketState socket_state_;
  std::shared_ptr<const TlsClientConfig> tls_config_;
  bool captive_portal_check_;
  Reports reports_;
  QadConns qad_conns_;
  Clock clock_;
};

}  // namespace varrow::net_report
