/*
 * Carries a handle's calls to the shared socket state behind it. Reads go straight to the socket's
 * watchables, while work for the actor, and closing, runs as a coroutine on the endpoint's strand.
 * The endpoint address is put together on demand from the id and two projections, and the same
 * projections serve the one-off read and the watcher. The relay map operations test for a closed
 * socket, change the map and only then notify on the strand.
 */
#include "varrow/endpoint/endpoint.h"

#include "support/async/spawn_on.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>

#include "support/log.h"
#include "varrow/socket/socket.h"

namespace varrow::endpoint {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "varrow::endpoint";

using TransportSet = std::set<TransportAddr>;

// The type of a direct address is dropped here, so a change of type alone gives an equal set and
// no news for watchers.
TransportSet direct_part(const std::set<socket::DirectAddr>& direct) {
  TransportSet out;
  for (const auto& d : direct) out.insert(TransportAddr(d.addr));
  return out;
}

// Only relay addresses count among the local addresses: IP and custom ones
// reach the endpoint address through the direct addresses, if at all.
TransportSet relay_part(const std::vector<socket::transports::Addr>& local) {
  TransportSet out;
  for (const auto& a : local)
    if (a.is_relay()) out.insert(TransportAddr(a.relay().url));
  return out;
}

// The parts are merged into a set: an address present in two of them appears once, and their order
// does not matter.
EndpointAddr compose(const EndpointId& id, const std::vector<TransportSet>& parts) {
  EndpointAddr addr(id);
  for (const auto& part : parts) addr.addrs.insert(part.begin(), part.end());
  return addr;
}

// Runs `op` on the endpoint's strand, keeping the endpoint alive meanwhile.
// The body and the spawned operation are named locals: g++ 12 destroys a
// lambda temporary inside a co_await expression twice.
template <class F>
auto on_inner_strand(std::shared_ptr<socket::EndpointInner> inner, F op) -> decltype(op(*inner)) {
  using Awaitable = decltype(op(*inner));
  using T = typename Awaitable::value_type;
  auto strand = inner->strand();
  // The coroutine reads `inner` and `op` through this closure, so the closure has to stay in the
  // frame until the await below is done.
  auto body = [inner, op]() -> asio::awaitable<T> { co_return co_await op(*inner); };
  auto spawned = support::async::spawn_on(strand, body());
  co_return co_await std::move(spawned);
}

}  // namespace

Endpoint::Endpoint(std::shared_ptr<socket::EndpointInner> inner) : inner_(std::move(inner)) {
  // Checked once here because the other methods dereference `inner_` without a test.
  if (!inner_) {
    std::fputs("Endpoint made without an endpoint\n", stderr);
    std::abort();
  }
}

const EndpointId& Endpoint::id() const {
  return inner_->id();
}
const SecretKey& Endpoint::secret_key() const {
  return inner_->secret_key();
}

EndpointAddr Endpoint::addr() const {
  const auto& sock = *inner_->socket();
  return compose(
      id(), {direct_part(sock.direct_addrs.addrs()), relay_part(sock.local_addrs_watch.get())});
}

support::async::Watcher<EndpointAddr> Endpoint::watch_addr() const {
  const auto& sock = *inner_->socket();
  // Reducing both watchers to a TransportSet first gives them one type, which lets them share a
  // vector and be joined. The id is captured by copy, so the watcher does not refer back to this
  // handle.
  std::vector<support::async::Watcher<TransportSet>> parts{
      sock.direct_addrs.watch().map(direct_part), sock.local_addrs_watch.map(relay_part)};
  return support::async::join(parts).map(
      [id = id()](const std::vector<TransportSet>& sets) { return compose(id, sets); });
}

std::vector<SocketAddr> Endpoint::bound_sockets() const {
  return inner_->bound_sockets();
}

support::async::Watcher<std::optional<socket::transports::RelayStatus>> Endpoint::home_relay() const {
  return inner_->socket()->home_relay_status();
}

support::async::Watcher<socket::NetReportUpdate> Endpoint::net_report() const {
  return inner_->socket()->net_report.watch();
}

asio::awaitable<support::Result<std::optional<SharedRelayConfig>>> Endpoint::insert_relay(
    RelayUrl url, SharedRelayConfig config) const {
  // The token is checked before the closed test: an overlong one is an error even on a closed
  // endpoint. A null configuration, or one without a token, passes.
  if (config && config->access_token) {
    if (auto ok = check_relay_access_token(*config->access_token); !ok)
      co_return std::unexpected(std::move(ok).error().context(fmt::format("relay {}", url.as_str())));
  }
  // From here the coroutine holds its own reference and no longer touches the handle, which may go
  // away while the work is suspended.
  auto inner = inner_;
  if (inner->socket()->is_closed()) co_return std::optional<SharedRelayConfig>();
  // The map changes before the actor hears of it, so it reads the new map.
  auto previous = inner->socket()->relay_map.insert(url, std::move(config));
  co_await on_inner_strand(inner,
                           [](socket::EndpointInner& i) { return i.send_relay_map_change(); });
  co_return previous;
}

asio::awaitable<std::optional<SharedRelayConfig>> Endpoint::remove_relay(RelayUrl url) const {
  auto inner = inner_;
  if (inner->socket()->is_closed()) co_return std::nullopt;
  auto removed = inner->socket()->relay_map.remove(url);
  // The actor is notified even when the map held nothing for `url`.
  co_await on_inner_strand(inner,
                           [](socket::EndpointInner& i) { return i.send_relay_map_change(); });
  co_return removed;
}

support::Result<socket::transports::relay::LentRelayTokens::Loan> Endpoint::lend_relay_token(
    RelayUrl url, std::string token) const {
  if (auto ok = check_relay_access_token(token); !ok)
    return std::unexpected(std::move(ok).error().context(fmt::format("pass for relay {}", url.as_str())));
  return socket::transports::relay::LentRelayTokens::lend(inner_->socket()->lent_relay_tokens, std::move(url),
                                                         std::move(token));
}

asio::awaitable<void> Endpoint::network_change() const {
  auto inner = inner_;
  if (inner->socket()->is_closed()) {
    QIV_DEBUG(kTarget, "Attempting to notify a closed endpoint about a network change. Ignoring.");
    co_return;
  }
  co_await on_inner_strand(inner, [](socket::EndpointInner& i) { return i.send_network_change(); });
}

// connect, connect_with_opts and accept live in connect.cc and accept.cc.

asio::awaitable<void> Endpoint::close() const {
  // No closed test comes first, unlike in the operations above: a repeated close is left to the
  // inner endpoint.
  co_await on_inner_strand(inner_, [](socket::EndpointInner& i) { return i.close(); });
}

bool Endpoint::is_closed() const {
  return inner_->socket()->is_closed();
}

}  // namespace varrow::endpoint
