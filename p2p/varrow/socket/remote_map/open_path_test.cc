#include "varrow/socket/remote_map/open_path.h"

#include <gtest/gtest.h>

#include "varrow/quic/error.h"
#include "varrow/socket/testing/addrs.h"
#include "varrow/socket/testing/fake_connection.h"

namespace varrow::socket {
namespace {

using namespace std::chrono_literals;
using quic::PathError;
using quic::PathStatus;
using testing::FakeConnection;
using testing::ip;
using testing::key;
using testing::sa;
using transports::FourTuple;

const FourTuple kRelay = FourTuple::relay(*RelayUrl::parse("https://relay.example/"), key(1));

// One remote's path bookkeeping on a clock the test moves.
struct Remote {
  EndpointId id = key(2);
  ConnectionTable connections;
  std::optional<FourTuple> selected;
  std::deque<FourTuple> pending;
  std::optional<Instant> scheduled;
  std::shared_ptr<SocketMetrics> metrics = std::make_shared<SocketMetrics>();
  MappedAddrs mapped;
  Instant now = Instant{} + 10s;
  RemotePathState remote_paths{metrics, [this] { return now; }};
  std::vector<std::shared_ptr<FakeConnection>> fakes;
  std::vector<PathStateReceiver> watchers;

  FakeConnection& add_conn(bool client = true) {
    fakes.push_back(std::make_shared<FakeConnection>(client));
    auto [tx, rx] = PathStateSender::make();
    watchers.push_back(rx);
    connections.emplace(ConnId{fakes.size()},
                        ConnectionState{fakes.back(), std::move(tx), {}, false});
    return *fakes.back();
  }
  ConnectionState& cs(std::uint64_t n) { return connections.at(ConnId{n}); }
  OpenPathState state() {
    return OpenPathState{id,      connections,  selected,
                         pending, scheduled,    *metrics,
                         mapped,  remote_paths, [this] { return now; }};
  }
  void open(std::uint64_t n, const FourTuple& path) {
    auto s = state();
    open_path_on_conn(s, ConnId{n}, cs(n), fakes[n - 1], path);
  }
  // Puts a path with the QUIC view of `path` on connection n and registers it.
  std::optional<FourTuple> add_and_register(std::uint64_t n, PathId id, const FourTuple& path) {
    fakes[n - 1]->add_path(id, 1ms);
    fakes[n - 1]->paths[id].net = mapped.to_mapped_tuple(path);
    auto s = state();
    return register_and_configure_path(s, ConnId{n}, cs(n), *fakes[n - 1], id);
  }
};

TEST(OpenPath, OnlyClientsOpenAndOnlyPathsTheyLack) {
  Remote r;
  auto& server = r.add_conn(/*client=*/false);
  r.open(1, ip("10.0.0.1:1"));
  EXPECT_TRUE(server.opens.empty());

  auto& client = r.add_conn();
  r.cs(2).path_id_map.emplace(0, ip("10.0.0.1:1"));
  r.open(2, ip("10.0.0.1:1"));
  EXPECT_TRUE(client.opens.empty()) << "already registered, selected or not";

  r.open(2, ip("10.0.0.2:1"));
  r.selected = kRelay;
  r.open(2, kRelay);
  ASSERT_EQ(client.opens.size(), 2u);
  EXPECT_EQ(client.opens[0].status, PathStatus::Backup) << "nothing selected: backup";
  EXPECT_EQ(client.opens[0].path.remote, quic::UdpAddr::from(sa("10.0.0.2:1")));
  EXPECT_EQ(client.opens[1].status, PathStatus::Available);
  EXPECT_EQ(client.opens[1].path.remote.port, kMappedAddrPort)
      << "relays are opened by their mapped address";
}

TEST(OpenPath, RetryableRefusalsQueueOnceAndRestartTheTimer) {
  Remote r;
  auto& conn = r.add_conn();
  conn.open_refusal = PathError::MaxPathIdReached;
  r.now = Instant{} + 10'100ms;
  r.open(1, ip("10.0.0.1:1"));
  EXPECT_EQ(r.scheduled, Instant{} + 10'433ms);
  r.now += 200ms;
  r.open(1, ip("10.0.0.1:1"));
  conn.open_refusal = PathError::RemoteCidsExhausted;
  r.now = Instant{} + 10'700ms;
  r.open(1, ip("10.0.0.2:1"));
  EXPECT_EQ(r.pending, (std::deque<FourTuple>{ip("10.0.0.1:1"), ip("10.0.0.2:1")}));
  EXPECT_EQ(r.scheduled, Instant{} + 11'033ms);

  for (auto final_refusal : {PathError::InvalidRemoteAddress, PathError::MultipathNotNegotiated,
                             PathError::ServerSideNotAllowed, PathError::ValidationFailed}) {
    conn.open_refusal = final_refusal;
    r.now += 1s;
    r.open(1, ip("10.0.0.3:1"));
    EXPECT_EQ(r.pending.size(), 2u);
    EXPECT_EQ(r.scheduled, Instant{} + 11'033ms);
  }
}

TEST(OpenPath, AllConnsSkipsTheDeadOnes) {
  Remote r;
  auto& a = r.add_conn();
  r.add_conn();
  r.fakes[1].reset();
  auto& c = r.add_conn();
  auto s = r.state();
  open_path_on_all_conns(s, ip("10.0.0.9:1"));
  EXPECT_EQ(a.opens.size(), 1u);
  EXPECT_EQ(c.opens.size(), 1u);
}

TEST(RegisterPath, CountsMapsWatchesAndRecordsTheRemote) {
  Remote r;
  auto& conn = r.add_conn();
  r.selected = ip("10.0.0.1:1");
  EXPECT_EQ(r.add_and_register(1, 0, ip("10.0.0.1:1")), ip("10.0.0.1:1"));
  EXPECT_EQ(r.add_and_register(1, 1, ip("[2001:db8::1]:1")), ip("[2001:db8::1]:1"));
  EXPECT_EQ(r.metrics->paths_direct.get(), 2u);
  EXPECT_EQ(r.metrics->num_conns_direct.get(), 1u) << "once per connection";
  EXPECT_EQ(r.metrics->transport_ip_paths_added.get(), 2u);
  EXPECT_EQ(conn.paths[0].status, PathStatus::Available);
  EXPECT_EQ(conn.paths[1].status, PathStatus::Backup);
  EXPECT_FALSE(conn.paths[0].idle_timeout) << "direct paths keep the transport's idle time";
  EXPECT_EQ(r.watchers[0].get(r.fakes[0]).size(), 2u);
  EXPECT_EQ(r.remote_paths.paths().at(transports::Addr::from(sa("10.0.0.1:1"))).status.kind,
            PathStateStatus::Kind::Open);

  EXPECT_EQ(r.add_and_register(1, 2, kRelay), kRelay);
  EXPECT_EQ(conn.paths[2].idle_timeout, 30s);
  EXPECT_EQ(r.metrics->paths_relay.get(), 1u);
  EXPECT_EQ(r.metrics->transport_relay_paths_added.get(), 1u);

  // A reused path id replaces its four-tuple.
  r.add_and_register(1, 1, ip("10.0.0.7:1"));
  EXPECT_EQ(r.cs(1).path_id_map.at(1), ip("10.0.0.7:1"));
  EXPECT_EQ(r.cs(1).path_id_map.size(), 3u);
}

TEST(RegisterPath, UntranslatablePathsChangeNothing) {
  Remote r;
  auto& conn = r.add_conn();
  conn.add_path(0);  // no network path any more
  conn.add_path(1);
  RelayAddrMap other;  // a mapped address this remote map never handed out
  conn.paths[1].net = quic::NetworkPath{
      quic::UdpAddr::from(
          other.get({*RelayUrl::parse("https://x.example/"), key(3)}).socket_addr()),
      std::nullopt};
  auto s = r.state();
  EXPECT_FALSE(register_and_configure_path(s, ConnId{1}, r.cs(1), conn, 0));
  EXPECT_FALSE(register_and_configure_path(s, ConnId{1}, r.cs(1), conn, 1));
  EXPECT_TRUE(r.cs(1).path_id_map.empty());
  EXPECT_EQ(r.metrics->paths_direct.get() + r.metrics->paths_relay.get(), 0u);
  EXPECT_TRUE(r.remote_paths.paths().empty());
}

TEST(RegisterPath, GoneConnectionStillRegistersWithoutTheWatcher) {
  Remote r;
  r.add_conn();
  auto keep = r.fakes[0];
  keep->add_path(0);
  keep->paths[0].net = r.mapped.to_mapped_tuple(ip("10.0.0.1:1"));
  r.cs(1).handle = std::make_shared<FakeConnection>();  // an expired weak handle
  auto s = r.state();
  EXPECT_TRUE(register_and_configure_path(s, ConnId{1}, r.cs(1), *keep, 0));
  EXPECT_EQ(r.cs(1).path_id_map.size(), 1u);
  EXPECT_EQ(r.metrics->paths_direct.get(), 1u);
  EXPECT_TRUE(r.watchers[0].get(keep).empty());
}

TEST(MappedAddrs, TuplesTranslateBothWays) {
  MappedAddrs m;
  CustomAddr remote{42, {1, 2}}, local{42, {9}};
  struct Case {
    FourTuple path;
    FourTuple back;
  };
  for (const auto& [path, back] :
       {Case{ip("10.0.0.1:5"), ip("10.0.0.1:5")},
        Case{FourTuple::ip(sa("10.0.0.1:5"), IpAddr::parse("10.0.0.2")),
             FourTuple::ip(sa("10.0.0.1:5"), IpAddr::parse("10.0.0.2"))},
        Case{FourTuple::ip(SocketAddr(*IpAddr::parse("2001:db8::1"), 5, 7, 3)),
             ip("[2001:db8::1]:5")},
        Case{FourTuple::ip(SocketAddr(*IpAddr::parse("fe80::1"), 5, 7, 3)),
             FourTuple::ip(SocketAddr(*IpAddr::parse("fe80::1"), 5, 0, 3))},
        Case{kRelay, kRelay},
        Case{FourTuple::custom(remote, local), FourTuple::custom(remote, local)},
        Case{FourTuple::custom(remote), FourTuple::custom(remote)}}) {
    SCOPED_TRACE(path.to_string());
    EXPECT_EQ(m.to_transport_tuple(m.to_mapped_tuple(path)), back);
  }
  EXPECT_EQ(m.to_mapped_tuple(kRelay), m.to_mapped_tuple(kRelay))
      << "a relay keeps its mapped address";
  EXPECT_FALSE(m.to_transport_tuple(
      {quic::UdpAddr::from(m.endpoint_addrs.get(key(4)).socket_addr()), std::nullopt}));
}

}  // namespace
}  // namespace varrow::socket
