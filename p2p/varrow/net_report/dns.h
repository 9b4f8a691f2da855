// What the network report asks of the endpoint's DNS resolver: staggered
// lookups of one address family. The resolver itself belongs to the DNS
// layer; it is handed in by whoever makes the report client.
//
// Thread-safety: a resolver is shared by every probe of a report; its
// lookups may run concurrently.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "support/error.h"
#include "varrow/addr/socket_addr.h"

namespace varrow::net_report {

enum class IpFamily : std::uint8_t { V4, V6 };

// The delays after which the further attempts of a staggered lookup start,
// counted from its start.
inline constexpr std::chrono::milliseconds kStaggerDelays[] = {
    std::chrono::milliseconds(200),  std::chrono::milliseconds(300),  std::chrono::milliseconds(600),
    std::chrono::milliseconds(1000), std::chrono::milliseconds(2000), std::chrono::milliseconds(3000)};
inline constexpr std::chrono::seconds kDnsAttemptTimeout{3};

class DnsResolver {
 public:
  virtual ~DnsResolver() = default;
  // The addresses of `host` in `family`: one attempt at once and one after
  // each of `delays`, each bounded by `attempt_timeout`; the answer of the
  // first attempt that succeeds, the others dropped. When every attempt
  // fails, the error carries each attempt's error as a cause.
  virtual boost::asio::awaitable<support::Result<std::vector<IpAddr>>> lookup_staggered(
      std::string host, IpFamily family, std::chrono::milliseconds attempt_timeout,
      std::vector<std::chrono::milliseconds> delays) = 0;
};

// What an HTTP client of the report asks for a host: its IPv4 and then its
// IPv6 addresses, each family looked up staggered; an error only when both
// failed or found nothing.
boost::asio::awaitable<support::Result<std::vector<IpAddr>>> resolve_for_http(std::shared_ptr<DnsResolver> resolver,
                                                                              std::string host);

}  // namespace varrow::net_report
