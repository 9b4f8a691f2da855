// How a network report client is set up: its options, the QUIC address
// discovery configuration, and `SocketState`, what every probe needs of the
// endpoint's sockets.
//
// Plain values; the shared parts (resolver, QUIC client, TLS configuration)
// are read-only and may be shared between threads.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "varrow/addr/relay_url.h"
#include "varrow/dns/resolver.h"
#include "varrow/net_report/http_client.h"
#include "varrow/net_report/report.h"
#include "varrow/tls/tls_config.h"

namespace varrow::quic {
class Endpoint;
}

namespace varrow::net_report {

// The protocol identifier of QUIC address discovery connections to relays.
inline constexpr std::string_view kQadAlpn = "varrow/qad/1";

struct QuicConfig {
  // The endpoint's own QUIC endpoint, so that relays see the address of the
  // socket peers reach; it runs on the executor given to the client.
  std::weak_ptr<quic::Endpoint> endpoint;
  // Verifies relays by their host names (web PKI); offers kQadAlpn.
  tls::ClientConfig client_config;
  bool ipv4 = true;
  bool ipv6 = false;
};

struct Options {
  std::shared_ptr<const TlsClientConfig> tls_config;
  std::optional<QuicConfig> quic_config;
  std::optional<RelayUrl> proxy_url;
  bool enable_https = true;
  bool captive_portal_check = true;

  // The enabled probe kinds, in their order.
  std::set<Probe> as_protocols() const;
};

// The QUIC client of address discovery: dials relays from the endpoint's
// QUIC endpoint.
struct QuicClient {
  std::weak_ptr<quic::Endpoint> endpoint;
  tls::ClientConfig client_config;
};

struct SocketState {
  std::optional<RelayUrl> proxy_url;
  std::shared_ptr<dns::DnsResolver> dns_resolver;
  std::optional<QuicClient> quic_client;
};

}  // namespace varrow::net_report
