// The path code over real QUIC connections on IPv4 and IPv6 loopback.
#include "varrow/socket/quic_path_connection.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "varrow/socket/remote_map/holepunch.h"
#include "varrow/socket/remote_map/path_events.h"
#include "varrow/testing/coroutine_test.h"
#include "varrow/tls/name.h"
#include "varrow/tls/session.h"

namespace varrow::socket {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using quic::UdpEndpoint;

using varrow::testing::Keys;

template <class F>
void run(F body, std::chrono::seconds limit = std::chrono::seconds(15)) {
  varrow::testing::run(std::move(body), limit);
}

std::vector<UdpEndpoint> both_loopbacks() {
  return {UdpEndpoint(asio::ip::address_v4::loopback(), 0),
          UdpEndpoint(asio::ip::address_v6::loopback(), 0)};
}

CandidateSet candidates_of(const quic::Endpoint& e) {
  CandidateSet out;
  for (const auto& a : e.local_addrs()) out.insert(quic::to_udp_addr(a).to_socket_addr());
  return out;
}

// A connection that starts on IPv4 gains its IPv6 path through a round
// that holepunching starts on the client side; the server side never starts
// one, and a dropped adapter leaves nothing to punch on.
awaitable<void> holepunch_opens_other_family(asio::any_io_executor ex, const Keys& k) {
  auto cfg = quic::QuicTransportConfig::endpoint_default();
  auto server = quic::Endpoint::bind(ex, both_loopbacks(), cfg, k.server_config()).value();
  auto client = quic::Endpoint::bind(ex, both_loopbacks(), cfg, std::nullopt).value();
  auto c = (co_await client->connect(k.client_config(), server->local_addrs()[0],
                                     tls::name::encode(k.server.public_key())))
               .value();
  auto s = (co_await server->accept()).value();
  ConnHandle client_conn = make_path_connection(c);
  ConnHandle server_conn = make_path_connection(s);
  EXPECT_TRUE(client_conn->is_client());
  EXPECT_FALSE(server_conn->is_client());

  update_qnt_candidates(*client_conn, candidates_of(*client));
  update_qnt_candidates(*server_conn, candidates_of(*server));
  EXPECT_EQ(client_conn->local_nat_candidates().value().size(), 2u);
  for (int added = 0; added < 2;)
    if ((co_await c.next_nat_traversal_event()).kind == quic::NatTraversalEvent::Kind::AddressAdded)
      ++added;

  EndpointId remote = k.server.public_key();
  SocketMetrics metrics;
  std::optional<HolepunchAttempt> last;
  std::optional<Instant> scheduled;
  auto punch = [&](const ConnHandle& conn) {
    ConnectionTable table;
    table.emplace(ConnId{1}, ConnectionState{conn, PathStateSender::make().first, {}, false});
    HolepunchState st{remote,
                      table,
                      last,
                      scheduled,
                      metrics,
                      [&] { return candidates_of(*client); },
                      &std::chrono::steady_clock::now};
    trigger_holepunching(st);
  };
  punch(server_conn);
  EXPECT_EQ(metrics.holepunch_attempts.get(), 0u);
  punch(client_conn);
  EXPECT_EQ(metrics.holepunch_attempts.get(), 1u);
  EXPECT_TRUE(last && last->remote_candidates == candidates_of(*server));

  // The path events of the round reach the bookkeeping: the IPv6 path is
  // registered, and abandoning it takes the address out of the open ones.
  ConnectionTable table;
  auto [tx, watcher] = PathStateSender::make();
  table.emplace(ConnId{1}, ConnectionState{client_conn, std::move(tx), {}, false});
  std::optional<transports::FourTuple> selected;
  std::deque<transports::FourTuple> pending;
  std::optional<Instant> open_retry;
  auto shared_metrics = std::make_shared<SocketMetrics>();
  MappedAddrs mapped;
  RemotePathState remote_paths(shared_metrics);
  OpenPathState paths{remote,  table,        selected,
                      pending, open_retry,   *shared_metrics,
                      mapped,  remote_paths, &std::chrono::steady_clock::now};
  // Counts the selections that registering and abandoning paths ask for. A
  // path's first round trip, measured after it was reported, asks for one
  // too, at a moment this test does not control: it is not counted.
  int selections = 0;
  auto handle = [&](const PathEventItem& item) {
    const auto* e = std::get_if<quic::PathEvent>(&item);
    const bool counted = !e || e->kind != quic::PathEvent::Kind::RttKnown;
    handle_path_event(
        paths, [&] { selections += counted ? 1 : 0; }, ConnId{1}, item);
  };
  auto events = c.subscribe_path_events();
  EXPECT_TRUE(register_and_configure_path(paths, ConnId{1}, table.at(ConnId{1}), *client_conn, 0));

  const auto v6 = quic::to_udp_addr(server->local_addrs()[1]);
  const auto v6_path = transports::FourTuple::ip(v6.to_socket_addr());
  std::optional<PathId> v6_id;
  while (!v6_id) {
    handle((co_await events.recv()).value());
    for (const auto& [id, tuple] : table.at(ConnId{1}).path_id_map)
      if (tuple.remote() == v6_path.remote()) v6_id = id;
  }
  EXPECT_EQ(selections, 1);
  EXPECT_EQ(shared_metrics->paths_direct.get(), 2u);
  EXPECT_EQ(shared_metrics->num_conns_direct.get(), 1u);
  EXPECT_EQ(watcher.get(client_conn).size(), 2u);
  EXPECT_EQ(remote_paths.paths().at(v6_path.remote()).status.kind, PathStateStatus::Kind::Open);

  // Already open: asking again opens nothing new.
  open_path_on_conn(paths, ConnId{1}, table.at(ConnId{1}), client_conn, v6_path);
  EXPECT_TRUE(pending.empty());

  EXPECT_TRUE(client_conn->close_path(*v6_id));
  while (table.at(ConnId{1}).path_id_map.contains(*v6_id)) {
    handle((co_await events.recv()).value());
  }
  EXPECT_EQ(selections, 2);
  EXPECT_EQ(remote_paths.paths().at(v6_path.remote()).status.kind, PathStateStatus::Kind::Inactive);
  EXPECT_EQ(watcher.get(client_conn).size(), 1u);
  // Same candidates right after: deferred, not started.
  punch(client_conn);
  EXPECT_EQ(metrics.holepunch_attempts.get(), 1u);
  EXPECT_TRUE(scheduled.has_value());

  WeakConnHandle weak = client_conn;
  client_conn.reset();
  EXPECT_TRUE(weak.expired()) << "the weak handle must not keep the adapter alive";
  client->close(0, "");
  server->close(0, "");
}

TEST(QuicPathConnection, HolepunchedPathIsRegisteredAndForgotten) {
  Keys k;
  run([&](asio::any_io_executor ex) { return holepunch_opens_other_family(ex, k); });
}

}  // namespace
}  // namespace varrow::socket
