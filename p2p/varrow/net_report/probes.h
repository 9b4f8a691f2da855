// The HTTPS latency probe: how long a relay takes to answer one GET of its
// "ping" address, and the errors of one probe.
#pragma once

#include <chrono>
#include <system_error>

#include <boost/asio/awaitable.hpp>

#include "support/error.h"
#include "varrow/socket/transports/relay/relay_map.h"
#include "varrow/net_report/options.h"

namespace varrow::net_report {

enum class ProbeError {
  ClientGone = 1,  // "Client is gone"
  NotUseful,       // "Probe is no longer useful"
  Https,           // "Failed to run HTTPS probe", a MeasureHttpsLatencyError as cause
};
const std::error_category& probe_error_category();
inline std::error_code make_error_code(ProbeError e) { return {static_cast<int>(e), probe_error_category()}; }

enum class MeasureHttpsLatencyError {
  InvalidUrl = 1,    // transparent: the URL parse error
  DnsLookup,         // transparent: the DNS error
  CreateHttpClient,  // "Creating HTTP client failed"
  HttpRequest,       // "HTTP request failed"
  InvalidResponse,   // "Error response from server {status}: {reason}"
};
const std::error_category& measure_https_latency_category();
inline std::error_code make_error_code(MeasureHttpsLatencyError e) {
  return {static_cast<int>(e), measure_https_latency_category()};
}

// The probe's answer is read only this far.
inline constexpr std::size_t kBodyLimit = 8192;

// The relay URL joined with the relative reference "ping".
support::Result<RelayUrl> ping_url(const RelayUrl& relay);

// Errors: MeasureHttpsLatencyError.
boost::asio::awaitable<support::Result<HttpsProbeReport>> run_https_probe(SharedRelayConfig relay, SocketState state,
                                                                          std::shared_ptr<const TlsClientConfig> tls);

// Runs one probe of `kind` after `delay`. Only Https is run here; a QUIC
// address discovery kind is a broken invariant. Errors: ProbeError.
boost::asio::awaitable<support::Result<ProbeReport>> run_probe(Probe kind, std::chrono::milliseconds delay,
                                                               SharedRelayConfig relay, SocketState state,
                                                               std::shared_ptr<const TlsClientConfig> tls);

}  // namespace varrow::net_report

template <>
struct std::is_error_code_enum<varrow::net_report::ProbeError> : std::true_type {};
template <>
struct std::is_error_code_enum<varrow::net_report::MeasureHttpsLatencyError> : std::true_type {};
