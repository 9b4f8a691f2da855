#include "varrow/address_lookup/endpoint_parts.h"

#include "varrow/address_lookup/error.h"
#include "varrow/endpoint/endpoint.h"
#include "varrow/socket/socket.h"

namespace varrow::address_lookup {

support::Result<std::shared_ptr<dns::DnsResolver>> endpoint_dns_resolver(
    const endpoint::Endpoint& endpoint) {
  if (endpoint.is_closed())
    return support::fail(builder_endpoint_closed(support::Error(endpoint::EndpointError::Closed)));
  auto resolver = endpoint.inner()->socket()->dns_resolver;
  if (!resolver) {
    return support::fail(
        builder_endpoint_closed(support::Error("the endpoint has no DNS resolver")));
  }
  return resolver;
}

boost::asio::any_io_executor endpoint_executor(const endpoint::Endpoint& endpoint) {
  return endpoint.inner()->strand();
}

std::optional<std::string> endpoint_proxy_url(const endpoint::Endpoint& endpoint) {
  return endpoint.inner()->socket()->proxy_url;
}

std::shared_ptr<const socket::transports::relay::RelayTlsConfig> endpoint_relay_tls(
    const endpoint::Endpoint& endpoint) {
  return endpoint.inner()->socket()->tls_config;
}

}  // namespace varrow::address_lookup
