/*
 * Takes connection attempts from the QUIC endpoint and turns them into Connections. Accept::wait
 * yields an Incoming, and Incoming::wait passes its QUIC connection on to finish_handshake; both
 * run their work on the host's strand, whichever executor awaits them. An Incoming holds its
 * connection and host until it is waited for, and these two fields decide whether its destructor
 * still has something to close.
 */
#include "varrow/endpoint/accept.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>

#include "support/log.h"
#include "varrow/endpoint/connection_host.h"
#include "varrow/endpoint/endpoint.h"
#include "varrow/endpoint/inner_host.h"
#include "varrow/endpoint/on_strand.h"

namespace varrow::endpoint {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "varrow::endpoint::connection";
constexpr std::string_view kIncomingEvent = "varrow::_events::conn::incoming";

asio::awaitable<std::optional<Incoming>> accept_on_strand(std::shared_ptr<ConnectionHost> host) {
  auto next = co_await host->quic_endpoint().accept_incoming();
  if (!next) co_return std::nullopt;  // the QUIC endpoint is closed
  Incoming in(std::move(*next), host);
  // Checked first so that the address is looked up and formatted only when the event is logged.
  if (support::log::enabled(support::log::Level::Debug, kIncomingEvent)) {
    QIV_DEBUG(kIncomingEvent, "remote_addr={}", in.remote_addr().debug());
  }
  co_return std::optional<Incoming>(std::move(in));
}

}  // namespace

std::string IncomingAddr::debug() const {
  switch (addr.kind()) {
    case socket::transports::Addr::Kind::Ip:
      return fmt::format("Ip({})", addr.ip().to_string());
    case socket::transports::Addr::Kind::Relay:
      return fmt::format("Relay {{ url: {}, endpoint_id: {} }}", addr.relay().url.as_str(),
                         addr.relay().endpoint_id.fmt_short());
    case socket::transports::Addr::Kind::Custom:
      return fmt::format("Custom({})", addr.custom().to_string());
  }
  return "?";
}

IncomingAddr incoming_addr_of(const ConnectionHost& endpoint, const SocketAddr& quic_remote) {
  if (auto a = endpoint.to_transport_addr(quic_remote)) return IncomingAddr{*a};
  QIV_ERROR(kTarget, "Incoming::remote_addr: invalid mapped address mapped_addr={}",
            quic_remote.to_string());
  return IncomingAddr{socket::transports::Addr::from(quic_remote)};
}

Incoming::Incoming(quic::Connection quic_incoming, std::shared_ptr<ConnectionHost> endpoint)
    : quic_incoming_(std::move(quic_incoming)), endpoint_(std::move(endpoint)) {}

Incoming::~Incoming() {
  // Nothing to close after `wait`, which empties both fields, or after a move: a moved-from
  // optional still holds a value, but the moved-from host pointer is null.
  if (!quic_incoming_ || !endpoint_) return;
  // The connection moves into the handler, so it outlives this object until the strand runs the
  // close. On the strand already, dispatch may run it at once.
  asio::dispatch(endpoint_->strand(), [q = std::move(*quic_incoming_)]() mutable {
    if (!q.close_reason()) q.close(0, "");
  });
}

IncomingAddr Incoming::remote_addr() const {
  if (!quic_incoming_ || !endpoint_) {
    std::fprintf(stderr, "Incoming::remote_addr on an attempt already waited for\n");
    std::abort();
  }
  // Path 0 is the path the attempt arrived on.
  auto path = quic_incoming_->network_path(0);
  // Without a path 0 the default address is used and goes through the same mapping.
  SocketAddr remote = path ? path->remote.to_socket_addr() : SocketAddr();
  return incoming_addr_of(*endpoint_, remote);
}

asio::awaitable<support::Result<Connection>> Incoming::wait() && {
  auto conn = std::move(*quic_incoming_);
  // Moving out of an optional leaves it engaged, so it is reset for the destructor and
  // `remote_addr` to see it as gone.
  quic_incoming_.reset();
  auto host = std::move(endpoint_);
  // Read before the call below: the order in which arguments are evaluated is unspecified, and one
  // of them moves `host` away.
  auto strand = host->strand();
  co_return co_await detail::on_strand(strand, finish_handshake(std::move(conn), std::move(host)));
}

asio::awaitable<std::optional<Incoming>> Accept::wait() && {
  // This empties the Accept, so each one serves a single wait.
  auto host = std::move(endpoint_);
  auto strand = host->strand();
  co_return co_await detail::on_strand(strand, accept_on_strand(std::move(host)));
}

Accept Endpoint::accept() const {
  return Accept(host_of(inner_));
}

}  // namespace varrow::endpoint
