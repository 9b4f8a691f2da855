// What the lookup services take from the bound endpoint when bind makes
// them: its DNS resolver, its proxy URL and its TLS client configuration
// for relay servers (which carries the certificate roots).
//
// Thread-safety: reads the endpoint's shared state; any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <optional>
#include <string>

#include "support/error.h"
#include "varrow/dns/resolver.h"

namespace varrow::endpoint {
class Endpoint;
}
namespace varrow::socket::transports::relay {
struct RelayTlsConfig;
}

namespace varrow::address_lookup {

// The endpoint's resolver. Errors: builder_endpoint_closed once the
// endpoint is closed, or when it has no resolver.
support::Result<std::shared_ptr<dns::DnsResolver>> endpoint_dns_resolver(
    const endpoint::Endpoint& endpoint);
// The executor the endpoint's tasks run on.
boost::asio::any_io_executor endpoint_executor(const endpoint::Endpoint& endpoint);
// The endpoint's proxy URL; none while the endpoint has no proxy setting.
std::optional<std::string> endpoint_proxy_url(const endpoint::Endpoint& endpoint);
// The endpoint's TLS client configuration for relay servers; null: the
// system's roots only.
std::shared_ptr<const socket::transports::relay::RelayTlsConfig> endpoint_relay_tls(
    const endpoint::Endpoint& endpoint);

}  // namespace varrow::address_lookup
