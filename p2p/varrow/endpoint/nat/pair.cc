/*
 * Joins two peers through the relay and streams patterned bytes between them, with each step run
 * as a coroutine on the thread of the peer it concerns. Short steps are called and waited for;
 * accepting and the two halves of a transfer are spawned, so they run while the caller goes on. A
 * pair must be connected before its paths are queried or a transfer is started, because both use
 * its two connections.
 */
#include "varrow/endpoint/nat/pair.h"

#include <boost/asio/co_spawn.hpp>

namespace varrow::endpoint::nat {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<std::optional<TransportAddr>> selected_on(Connection c) { co_return selected_remote(c); }

asio::awaitable<void> close_on(Connection c) {
  c.close(0, "done");
  co_return;
}

asio::awaitable<support::Result<std::uint64_t>> receive(Connection c, std::uint8_t seed,
                                                        std::shared_ptr<Transfer> t) {
  auto id = co_await c.accept_bi();
  if (!id) co_return std::unexpected(id.error());
  co_return co_await read_pattern(c, *id, seed, &t->received);
}

asio::awaitable<support::Result<std::uint64_t>> send(Connection c, std::uint64_t n, std::uint8_t seed,
                                                     std::shared_ptr<Transfer> t) {
  auto id = co_await c.open_bi();
  if (!id) co_return std::unexpected(id.error());
  co_return co_await write_pattern(c, *id, n, seed, &t->stop);
}

}  // namespace

ConnectedPair::~ConnectedPair() {
  // A pair that connect_pair gave up halfway is destroyed here too, so either connection may be
  // unset.
  if (at_dialing) (void)dialing->thread().call(close_on(*at_dialing));
  if (at_accepting) (void)accepting->thread().call(close_on(*at_accepting));
  // The handles go before the peers, whose destructors end the threads they were used on.
  at_dialing.reset();
  at_accepting.reset();
  dialing.reset();
  accepting.reset();
}

std::optional<TransportAddr> ConnectedPair::selected_at_dialing() {
  // A call that failed or timed out reads the same as no path selected.
  return dialing->thread().call(selected_on(*at_dialing)).value_or(std::nullopt);
}
std::optional<TransportAddr> ConnectedPair::selected_at_accepting() {
  return accepting->thread().call(selected_on(*at_accepting)).value_or(std::nullopt);
}

support::Result<std::unique_ptr<ConnectedPair>> connect_pair(const Side& accepting, const Side& dialing,
                                                             const LabRelay& relay, PeerOptions accepting_options,
                                                             PeerOptions dialing_options) {
  auto pair = std::make_unique<ConnectedPair>();
  QIV_TRY(pair->accepting, NatPeer::bind(accepting, relay, accepting_options));
  QIV_TRY(pair->dialing, NatPeer::bind(dialing, relay, dialing_options));
  // Spawned, not called: the dial below blocks this thread, and both ends have to make progress
  // meanwhile.
  auto accepted = pair->accepting->thread().spawn(accept_one(pair->accepting->endpoint()));
  const Endpoint& ep = pair->dialing->endpoint();
  auto dialed = pair->dialing->thread().call(ep.connect(pair->accepting->relay_addr(), kLabAlpn));
  if (!dialed) return support::fail(std::move(dialed).error().context("dialing through the relay"));
  pair->at_dialing = std::move(*dialed);
  if (accepted.wait_for(30s) != std::future_status::ready) return support::fail("no connection accepted in 30 s");
  auto got = accepted.get();
  if (!got) return support::fail(std::move(got).error().context("accepting"));
  pair->at_accepting = std::move(*got);
  return pair;
}

std::shared_ptr<Transfer> start_transfer(ConnectedPair& pair, std::uint64_t n, std::uint8_t seed) {
  auto t = std::make_shared<Transfer>();
  // Both ends need the same seed, or the reader's check fails at the first byte.
  t->read = pair.accepting->thread().spawn(receive(*pair.at_accepting, seed, t));
  t->written = pair.dialing->thread().spawn(send(*pair.at_dialing, n, seed, t));
  return t;
}

}  // namespace varrow::endpoint::nat
