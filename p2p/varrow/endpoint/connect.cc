/*
 * Carries a dial from request to established Connection in two stages, both run on the endpoint's
 * strand. connect_with_opts runs the checks and the before_connect hooks, waits for the remote to
 * be resolved, then starts QUIC and wraps the result in a Connecting. Connecting::wait passes that
 * QUIC connection to finish_handshake, and connect chains the two stages, wrapping the error of
 * whichever fails. The ConnectionHost pointer travels with the dial, so the host stays alive
 * meanwhile.
 */
#include "varrow/endpoint/connect.h"

#include <fmt/ranges.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/log.h"
#include "varrow/endpoint/connection_host.h"
#include "varrow/endpoint/endpoint.h"
#include "varrow/endpoint/hooks.h"
#include "varrow/endpoint/inner_host.h"
#include "varrow/endpoint/on_strand.h"
#include "varrow/tls/name.h"

namespace varrow::endpoint {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "varrow::endpoint";

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

asio::awaitable<support::Result<Connecting>> connect_with_opts_on_strand(
    std::shared_ptr<ConnectionHost> host, EndpointAddr addr, std::string alpn,
    ConnectOptions options) {
  // 1-5: checks and hooks; nothing is sent before they pass.
  if (host->is_closed()) co_return support::fail(ConnectWithOptsError::EndpointClosed);
  // Hooks run before the own-id and empty-ALPN checks, so they can be handed such requests, and a
  // rejection here hides SelfConnect or InvalidAlpn. The first rejection ends the loop and later
  // hooks are not asked.
  for (const auto& hook : host->hooks().inner) {
    if (co_await hook->before_connect(addr, bytes_of(alpn)) == socket::BeforeConnectOutcome::Reject) {
      co_return support::fail(ConnectWithOptsError::LocallyRejected);
    }
  }
  if (addr.id == host->own_id()) co_return support::fail(ConnectWithOptsError::SelfConnect);
  if (alpn.empty()) co_return support::fail(ConnectWithOptsError::InvalidAlpn);

  QIV_DEBUG("varrow::_events::conn::connecting", "remote_id={} alpn={}", short_id(addr.id),
            alpn_text(alpn));
  if (support::log::enabled(support::log::Level::Debug, kTarget)) {
    const RelayUrl* relay = addr.relay_url();
    std::vector<std::string> ips;
    for (const auto& ip : addr.ip_addrs()) ips.push_back(ip.to_string());
    QIV_DEBUG(kTarget, "connecting relay_url={} ip_addresses=[{}]",
              relay ? fmt::format("Some({})", relay->as_str()) : std::string("None"),
              fmt::join(ips, ", "));
  }

  // 8: the remote's state actor learns the addresses and answers once it
  // knows one (or address lookup failed).
  auto reply_rx = co_await host->resolve_remote(addr);
  // Two failures are kept apart: an empty reply means the channel ended without an answer and
  // becomes InternalConsistencyError, while a reply that carries an error becomes NoAddress with
  // that error as its cause.
  auto reply = co_await reply_rx.recv();
  if (!reply) {
    co_return std::unexpected(
        support::Error(make_error_code(ConnectWithOptsError::InternalConsistencyError))
            .caused_by(remote_state_actor_stopped()));
  }
  if (!reply->has_value()) {
    co_return std::unexpected(support::Error(make_error_code(ConnectWithOptsError::NoAddress))
                                  .caused_by(reply->error().to_error()));
  }
  const SocketAddr mapped = host->quic_dial_addr(addr.id);

  // 9-13: QUIC dials the mapped address, expecting the remote's key.
  auto transport = options.transport_config ? options.transport_config : host->transport_config();
  // The dial's own ALPN leads: with alpn "a" and additional_alpns {"b", "c"} the list is a, b, c.
  // Duplicates are not removed here.
  std::vector<std::string> alpns{alpn};
  alpns.insert(alpns.end(), options.additional_alpns.begin(), options.additional_alpns.end());
  auto client = host->create_client_config(std::move(alpns));
  if (!client) {
    co_return std::unexpected(support::Error(make_error_code(ConnectWithOptsError::Quic))
                                  .caused_by(std::move(client.error())));
  }
  const std::string server_name = tls::name::encode(addr.id);
  // When neither the options nor the host supply a transport configuration, transport is null and
  // nullopt is passed instead of dereferencing it.
  auto started = host->quic_endpoint().start_connect(
      *client, quic::to_endpoint(quic::UdpAddr::from(mapped)), server_name,
      transport ? std::optional<quic::QuicTransportConfig>(*transport) : std::nullopt);
  if (!started) {
    co_return std::unexpected(support::Error(make_error_code(ConnectWithOptsError::Quic))
                                  .caused_by(std::move(started.error())));
  }
  co_return Connecting(std::move(*started), std::move(host));
}

}  // namespace

Connecting::Connecting(quic::Connection quic_connecting, std::shared_ptr<ConnectionHost> endpoint)
    : quic_connecting_(std::move(quic_connecting)), endpoint_(std::move(endpoint)) {}

Connecting::~Connecting() {
  // A moved-from Connecting still has an engaged quic_connecting_, but its endpoint_ is null, so
  // this test also keeps it from closing the connection its successor owns.
  if (!quic_connecting_ || !endpoint_) return;
  // Abandoned before the handshake was waited for: nobody will use it.
  asio::dispatch(endpoint_->strand(), [q = std::move(*quic_connecting_)]() mutable {
    if (!q.close_reason()) q.close(0, "");
  });
}

asio::awaitable<support::Result<Connection>> Connecting::wait() && {
  if (!quic_connecting_ || !endpoint_)
    co_return support::fail(ConnectingError::InternalConsistencyError);
  // Both members are emptied before the first await. The destructor then finds nothing to close,
  // and a second wait() gets InternalConsistencyError instead of a moved-from connection.
  auto conn = std::move(*quic_connecting_);
  quic_connecting_.reset();
  auto host = std::move(endpoint_);
  auto strand = host->strand();
  co_return co_await detail::on_strand(strand, finish_handshake(std::move(conn), std::move(host)));
}

asio::awaitable<support::Result<Connecting>> connect_with_opts(
    std::shared_ptr<ConnectionHost> endpoint, EndpointAddr addr, std::string alpn,
    ConnectOptions options) {
  // Taken before endpoint is moved: argument evaluation order is unspecified, so
  // endpoint->strand() inside the call below could read an already null pointer.
  auto strand = endpoint->strand();
  co_return co_await detail::on_strand(
      strand, connect_with_opts_on_strand(std::move(endpoint), std::move(addr), std::move(alpn),
                                          std::move(options)));
}

asio::awaitable<support::Result<Connection>> connect(std::shared_ptr<ConnectionHost> endpoint,
                                                     EndpointAddr addr, std::string alpn) {
  // Both ids are read before endpoint and addr are moved away, and alpn is passed as a copy
  // because the final log line needs it.
  const std::string me = short_id(endpoint->own_id());
  const std::string remote = short_id(addr.id);
  auto connecting =
      co_await connect_with_opts(std::move(endpoint), std::move(addr), alpn, ConnectOptions{});
  if (!connecting)
    co_return std::unexpected(
        wrap_connect_error(ConnectError::Connect, std::move(connecting.error())));
  auto conn = co_await std::move(*connecting).wait();
  if (!conn)
    co_return std::unexpected(
        wrap_connect_error(ConnectError::Connecting, std::move(conn.error())));
  QIV_DEBUG(kTarget, "Connection established. me={} remote={} alpn={}", me, remote,
            alpn_text(alpn));
  co_return conn;
}

// -- the endpoint handle's dialing

asio::awaitable<support::Result<Connection>> Endpoint::connect(EndpointAddr addr,
                                                               std::string alpn) const {
  // The endpoint:: qualifier is needed: plain connect would find this member function rather than
  // the free one.
  co_return co_await endpoint::connect(host_of(inner_), std::move(addr), std::move(alpn));
}

asio::awaitable<support::Result<Connecting>> Endpoint::connect_with_opts(
    EndpointAddr addr, std::string alpn, ConnectOptions options) const {
  co_return co_await endpoint::connect_with_opts(host_of(inner_), std::move(addr), std::move(alpn),
                                                 std::move(options));
}

}  // namespace varrow::endpoint
