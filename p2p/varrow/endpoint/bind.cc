// Builder::bind: from the gathered options to a running endpoint.
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "support/log.h"
#include "varrow/endpoint/builder.h"
#include "varrow/endpoint/on_strand.h"
#include "varrow/socket/socket.h"

namespace varrow::endpoint {
namespace {

namespace asio = boost::asio;
using socket::BindError;

constexpr std::string_view kTarget = "varrow::endpoint";
constexpr std::string_view kVersion = "1.5.0";

support::Error bind_error(BindError code) {
  return support::Error(std::error_code(code));
}
support::Error bind_error(BindError code, support::Error cause) {
  return support::Error(std::error_code(code)).caused_by(std::move(cause));
}

// The socket's share of the options: the IP entries, and a relay transport
// per relay entry (the socket refuses more than one). Errors:
// InvalidCaRootConfig when an extra certificate root does not parse.
support::Result<socket::SocketOptions> socket_options(BuilderOptions& o, SecretKey key) {
  socket::SocketOptions s(std::move(key));
  for (auto& entry : o.transports) {
    if (auto* ip = std::get_if<IpTransportEntry>(&entry)) {
      s.transports.push_back(socket::transports::TransportConfig{ip->config, ip->user_defined});
      continue;
    }
    s.relay_transports.push_back(std::get<RelayTransportEntry>(entry).map);
  }
  auto tls = socket::transports::relay::make_tls_config(o.ca_roots_config.value_or(socket::transports::relay::CaRootsConfig{}));
  if (!tls) return support::fail(bind_error(BindError::InvalidCaRootConfig, std::move(tls).error()));
  s.relay_tls = std::move(*tls);
  s.proxy_url = o.proxy_url;
  s.address_lookup_user_data = std::move(o.address_lookup_user_data);
  s.hooks = std::make_shared<const socket::EndpointHooksList>(std::move(o.hooks));
  s.path_selector = o.path_selector;
  s.configured_addrs = std::move(o.configured_addrs);
  s.portmapper_enabled = o.portmapper_config == PortmapperConfig::Enabled;
  s.net_report_https_probes = o.net_report_https_probes;
  s.net_report_captive_portal_check = o.net_report_captive_portal_check;
  return s;
}

// The TLS and QUIC material every connection of the endpoint reuses.
support::Result<socket::StaticConfig> static_config(const BuilderOptions& o, const SecretKey& key) {
  if (!o.crypto_provider) return support::fail(bind_error(BindError::InvalidCryptoProvider));
  auto aead = o.crypto_provider->first_suite_aead();
  if (!aead) return support::fail(bind_error(BindError::InvalidCryptoProvider));
  // Seals the Retry tokens with which the QUIC endpoint validates clients'
  // addresses once many handshakes run at once.
  auto token_key = std::make_shared<const tls::TlsTokenKey>(tls::TlsTokenKey::generate(*aead));

  auto tls_config = tls::TlsConfig::create(key, o.max_tls_tickets, o.crypto_provider);
  auto server = tls_config->make_server_config();
  if (!server)
    return support::fail(bind_error(BindError::TlsConfigError, std::move(server).error()));
  auto client = tls_config->make_client_config();
  if (!client)
    return support::fail(bind_error(BindError::TlsConfigError, std::move(client).error()));

  socket::StaticConfig sc;
  sc.tls_config = tls_config;
  sc.server_crypto = std::move(*server);
  sc.client_crypto = std::move(*client);
  sc.token_key = std::move(token_key);
  // A client keeps no address-validation tokens (a Retry's serves one
  // dial); what servers hand the client are resumption tickets, held up
  // to `max_tls_tickets`.
  sc.token_store = tls_config->sessions();
  sc.transport_config = o.transport_config;
  return sc;
}

asio::awaitable<void> close_on_strand(std::shared_ptr<socket::EndpointInner> inner) {
  auto strand = inner->strand();
  // A named body: see on_inner_strand in endpoint.cc.
  auto body = [inner]() -> asio::awaitable<void> { co_await inner->close(); };
  auto spawned = support::async::spawn_on(strand, body());
  co_await std::move(spawned);
}

}  // namespace

asio::awaitable<support::Result<Endpoint>> Builder::bind() && {
  Builder self = std::move(*this);
  auto& o = self.options_;
  SecretKey key = o.secret_key ? *o.secret_key : SecretKey::generate();
  const auto id = key.public_key();
  QIV_TRACE(kTarget, "endpoint id={}: binding", id.fmt_short());

  QIV_CO_TRY(auto sc, static_config(o, key));
  QIV_CO_TRY(auto opts, socket_options(o, key));
  opts.server_config = sc.create_server_config(o.alpn_protocols);
  opts.static_config = std::move(sc);
  opts.metrics = EndpointMetrics{};

  // One statement per await: g++ 12 mishandles temporaries around co_await.
  asio::any_io_executor caller = co_await asio::this_coro::executor;
  asio::any_io_executor strand = asio::make_strand(caller);
  if (!o.dns_resolver) {
    auto made = dns::DnsResolver::create(caller);
    if (!made) co_return support::fail(std::move(made).error().context("DNS resolver"));
    o.dns_resolver = std::move(*made);
  }
  opts.dns_resolver = o.dns_resolver;
  auto bound =
      co_await detail::on_strand(strand, socket::EndpointInner::bind(strand, std::move(opts)));
  QIV_CO_TRY(auto inner, std::move(bound));
  QIV_DEBUG(kTarget, "varrow endpoint bound id={} varrow_version={}", id, kVersion);

  Endpoint endpoint(inner);
  inner->socket()->dns_resolver = o.dns_resolver;
  if (o.addr_filter) inner->socket()->address_lookup->set_addr_filter(std::move(o.addr_filter));

  auto builders = std::move(o.address_lookup);
  for (auto& builder : builders) {
    auto service = std::move(*builder).into_address_lookup(endpoint);
    if (!service) {
      auto error = bind_error(BindError::AddressLookup, std::move(service).error());
      builders.clear();
      // Close rather than drop: the endpoint's tasks have ended when bind
      // returns, so releasing it frees the sockets at once, and no "dropped
      // without close" error is logged for an endpoint the caller never saw.
      co_await close_on_strand(std::move(inner));
      co_return support::fail(std::move(error));
    }
    inner->socket()->address_lookup->add_boxed(std::move(*service));
  }
  co_return endpoint;
}

}  // namespace varrow::endpoint
