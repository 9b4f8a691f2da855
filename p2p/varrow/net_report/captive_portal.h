// The captive portal check: one plain-HTTP GET of "/generate_204" at a
// relay with a challenge header; only a relay answers 204 and echoes the
// challenge in its response header, so anything else means a portal sits
// in the way.
#pragma once

#include <optional>
#include <system_error>

#include <boost/asio/awaitable.hpp>

#include "support/async/cancellation_token.h"
#include "support/error.h"
#include "varrow/socket/transports/relay/relay_map.h"
#include "varrow/net_report/options.h"

namespace varrow::net_report {

enum class CaptivePortalError {
  DnsLookup = 1,     // transparent: the DNS error (not produced)
  CreateHttpClient,  // "Creating HTTP client failed"
  HttpRequest,       // "HTTP request failed"
};
const std::error_category& captive_portal_category();
inline std::error_code make_error_code(CaptivePortalError e) { return {static_cast<int>(e), captive_portal_category()}; }

inline constexpr std::string_view kChallengeHeader = "X-Varrow-Challenge";
inline constexpr std::string_view kResponseHeader = "X-Varrow-Response";
inline constexpr auto kCaptivePortalDelay = std::chrono::milliseconds(200);
inline constexpr auto kCaptivePortalTimeout = std::chrono::seconds(2);

// True when a captive portal is assumed, false when a relay answered as
// expected or the map is empty. Errors: CaptivePortalError.
boost::asio::awaitable<support::Result<bool>> check_captive_portal(std::shared_ptr<dns::DnsResolver> resolver,
                                                                   RelayMap relay_map,
                                                                   std::shared_ptr<const TlsClientConfig> tls,
                                                                   std::optional<RelayUrl> proxy);

// The check as the report generator runs it: after its 200 ms wait, under a
// 2 s bound, cut short by `token`; the answer, or none after a failure.
boost::asio::awaitable<std::optional<bool>> captive_portal_task(support::async::CancellationToken token,
                                                                SocketState state, RelayMap relay_map,
                                                                std::shared_ptr<const TlsClientConfig> tls);

}  // namespace varrow::net_report

template <>
struct std::is_error_code_enum<varrow::net_report::CaptivePortalError> : std::true_type {};
