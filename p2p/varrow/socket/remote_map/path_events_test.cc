#include "varrow/socket/remote_map/path_events.h"

#include <gtest/gtest.h>

#include "support/log.h"
#include "varrow/socket/testing/addrs.h"
#include "varrow/socket/testing/fake_connection.h"

namespace varrow::socket {
namespace {

using namespace std::chrono_literals;
using quic::PathEvent;
using testing::FakeConnection;
using testing::ip;
using testing::key;
using testing::sa;
using transports::FourTuple;
using Kind = PathStateStatus::Kind;


PathEvent event(PathEvent::Kind kind, PathId id) {
  PathEvent e{};
  e.kind = kind;
  e.path_id = id;
  return e;
}

// One remote with one client connection whose paths are registered through
// the events under test.
struct Remote {
  EndpointId id = key(2);
  ConnectionTable connections;
  std::optional<FourTuple> selected;
  std::deque<FourTuple> pending;
  std::optional<Instant> scheduled;
  std::shared_ptr<SocketMetrics> metrics = std::make_shared<SocketMetrics>();
  MappedAddrs mapped;
  RemotePathState remote_paths{metrics};
  std::shared_ptr<FakeConnection> conn = std::make_shared<FakeConnection>();
  PathStateReceiver watcher = add();
  int selections = 0;

  PathStateReceiver add() {
    auto [tx, rx] = PathStateSender::make();
    connections.emplace(ConnId{1}, ConnectionState{conn, std::move(tx), {}, false});
    return rx;
  }
  ConnectionState& cs() { return connections.at(ConnId{1}); }
  void handle(const PathEventItem& item, ConnId c = ConnId{1}) {
    OpenPathState s{id,      connections,  selected,
                    pending, scheduled,    *metrics,
                    mapped,  remote_paths, &std::chrono::steady_clock::now};
    handle_path_event(
        s, [this] { ++selections; }, c, item);
  }
  void establish(PathId pid, const FourTuple& path) {
    conn->add_path(pid, 1ms);
    conn->paths[pid].net = mapped.to_mapped_tuple(path);
    handle(event(PathEvent::Kind::Established, pid));
  }
  Kind status_of(const char* addr) const {
    return remote_paths.paths().at(transports::Addr::from(sa(addr))).status.kind;
  }
};

std::string captured(const std::function<void()>& f) {
  support::log::install("varrow=trace");
  ::testing::internal::CaptureStderr();
  f();
  std::string out = ::testing::internal::GetCapturedStderr();
  support::log::uninstall();
  return out;
}

TEST(PathEvents, EstablishedRegistersAndSelects) {
  Remote r;
  r.establish(0, ip("10.0.0.1:1"));
  EXPECT_EQ(r.cs().path_id_map.at(0), ip("10.0.0.1:1"));
  EXPECT_EQ(r.watcher.get(r.conn).size(), 1u);
  EXPECT_EQ(r.status_of("10.0.0.1:1"), Kind::Open);
  EXPECT_EQ(r.selections, 1);

  // The path went away before its event was handled.
  std::string log = captured([&] { r.handle(event(PathEvent::Kind::Established, 7)); });
  EXPECT_NE(log.find("path open event for unknown path"), std::string::npos);
  EXPECT_EQ(r.cs().path_id_map.size(), 1u);
  EXPECT_EQ(r.selections, 1);
}

TEST(PathEvents, AbandonedForgetsTheAddressOnlyWithItsLastPath) {
  Remote r;
  r.establish(0, ip("10.0.0.1:1"));
  r.establish(1, FourTuple::ip(sa("10.0.0.1:1"), IpAddr::parse("10.0.0.9")));
  r.establish(2, ip("10.0.0.2:1"));
  ASSERT_EQ(r.selections, 3);

  auto abandoned = event(PathEvent::Kind::Abandoned, 0);
  r.handle(abandoned);
  EXPECT_FALSE(r.cs().path_id_map.contains(0));
  EXPECT_EQ(r.watcher.get(r.conn).size(), 2u);
  EXPECT_EQ(r.status_of("10.0.0.1:1"), Kind::Open) << "path 1 still reaches it";
  EXPECT_EQ(r.selections, 4);

  std::string log = captured([&] { r.handle(event(PathEvent::Kind::Abandoned, 2)); });
  EXPECT_EQ(r.status_of("10.0.0.2:1"), Kind::Inactive);
  EXPECT_NE(log.find("varrow::_events::path::abandoned"), std::string::npos) << log;
  EXPECT_EQ(r.selections, 5);

  log = captured([&] { r.handle(event(PathEvent::Kind::Abandoned, 2)); });
  EXPECT_NE(log.find("path not in path_id_map id=2"), std::string::npos) << log;
  EXPECT_EQ(r.selections, 5);
}

TEST(PathEvents, OtherEventsAndStaleOnesChangeNothing) {
  Remote r;
  r.establish(0, ip("10.0.0.1:1"));
  auto before = r.cs().path_id_map;
  auto status = event(PathEvent::Kind::RemoteStatus, 0);
  auto observed = event(PathEvent::Kind::ObservedAddr, 0);
  observed.addr = quic::UdpAddr::from(sa("203.0.113.1:5"));
  auto discarded = event(PathEvent::Kind::Discarded, 0);
  std::string log = captured([&] {
    r.handle(status);
    r.handle(observed);
    r.handle(discarded);
    r.handle(PathEventItem(support::async::Lagged{3}));
    r.handle(event(PathEvent::Kind::Abandoned, 0), ConnId{9});
  });
  EXPECT_NE(log.find("path discarded id=0"), std::string::npos);
  EXPECT_NE(log.find("missed a PathEvent, RemoteStateActor lagging"), std::string::npos);
  EXPECT_NE(log.find("event for removed connection"), std::string::npos);
  EXPECT_EQ(r.cs().path_id_map, before);
  EXPECT_EQ(r.selections, 1);

  // The connection closed after the event was queued; its entry remains.
  r.conn.reset();
  log = captured([&] { r.handle(event(PathEvent::Kind::Abandoned, 0)); });
  EXPECT_NE(log.find("event for closed connection"), std::string::npos);
  EXPECT_EQ(r.cs().path_id_map, before);
  EXPECT_EQ(r.selections, 1);
}

}  // namespace
}  // namespace varrow::socket
