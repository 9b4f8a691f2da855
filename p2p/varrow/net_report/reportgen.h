// The report generator: a short-lived actor, one per report, that runs the
// HTTPS latency probes of a probe plan and the captive portal check and
// sends each result, as it arrives, on a channel to the report that
// started it. It lives at most 5 seconds and ends when all its probes have
// ended; dropping its handle aborts it and every probe.
//
// Thread-safety: the actor and its probes run on the executor given to
// `start`; the handle and the receiver may be used from one other task.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "support/async/cancellation_token.h"
#include "support/async/channel.h"
#include "support/async/task_handle.h"
#include "support/error.h"
#include "varrow/socket/transports/relay/relay_map.h"
#include "varrow/net_report/options.h"
#include "varrow/net_report/report.h"

namespace varrow::net_report {

enum class ProbesError {
  ProbeFailure = 1,  // "Probe failed", the ProbeError as cause
  AllProbesFailed,   // "All probes failed"
  Cancelled,         // "Probe cancelled"
  Timeout,           // "Probe timed out"
};
const std::error_category& probes_error_category();
inline std::error_code make_error_code(ProbesError e) { return {static_cast<int>(e), probes_error_category()}; }

// One result sent to the report.
struct ProbeFinished {
  struct Regular {
    support::Result<ProbeReport> result;  // errors: ProbesError
  };
  struct CaptivePortal {
    std::optional<bool> answer;
  };
  std::variant<Regular, CaptivePortal> v;
  // "Regular(Ok(..))", "Regular(Err(..))", "CaptivePortal(Some(true))"
  std::string debug() const;
};

struct ProbeSet {
  Probe proto = Probe::Https;
  std::vector<std::pair<std::chrono::milliseconds, SharedRelayConfig>> probes;
};

struct ProbePlan {
  std::vector<ProbeSet> sets;
  // For each relay in map order, an Https set of three probes after 200,
  // 300 and 400 ms, when Https is enabled; otherwise empty.
  static ProbePlan initial(const RelayMap& relays, const std::set<Probe>& protocols);
  std::size_t probe_count() const;
  // "ProbePlan {\n    ProbeSet(\"Https\") {\n        200ms to URL,\n ..."
  std::string display() const;
};

inline constexpr std::size_t kReportChannelCapacity = 32;
inline constexpr auto kActorTimeout = std::chrono::seconds(5);
inline constexpr auto kProbeTimeout = std::chrono::seconds(3);

struct ReportGenArgs {
  std::optional<Report> last_report;
  RelayMap relay_map;
  std::set<Probe> protocols;
  bool captive_portal_check = false;
  bool have_v4 = false;
  bool have_v6 = false;
  support::async::CancellationToken cancel;
  SocketState socket_state;
  std::shared_ptr<const TlsClientConfig> tls_config;
};

struct ReportGen {
  support::async::TaskHandle<void> task;  // aborts the actor when dropped
  support::async::Receiver<ProbeFinished> results;
};

// Starts the actor's task on `ex`. Never fails.
ReportGen start_reportgen(const boost::asio::any_io_executor& ex, ReportGenArgs args);

}  // namespace varrow::net_report

template <>
struct std::is_error_code_enum<varrow::net_report::ProbesError> : std::true_type {};
