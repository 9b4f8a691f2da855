#include "varrow/socket/remote_map/select_path.h"

#include <gtest/gtest.h>

#include "support/log.h"
#include "varrow/socket/testing/addrs.h"
#include "varrow/socket/testing/fake_connection.h"

namespace varrow::socket {
namespace {

using namespace std::chrono_literals;
using quic::PathStatus;
using testing::FakeConnection;
using testing::ip;
using testing::key;
using transports::FourTuple;

const FourTuple kRelay = FourTuple::relay(*RelayUrl::parse("https://relay.example/"), key(1));

// One remote with its connections, as a remote state actor holds them.
struct Remote {
  EndpointId id = key(2);
  BiasedRttPathSelector selector;
  ConnectionTable connections;
  std::optional<FourTuple> selected;
  std::vector<std::shared_ptr<FakeConnection>> fakes;
  std::vector<PathStateReceiver> watchers;
  std::vector<std::pair<ConnId, FourTuple>> open_requests;

  FakeConnection& add_conn(bool client) {
    fakes.push_back(std::make_shared<FakeConnection>(client));
    auto [tx, rx] = PathStateSender::make();
    watchers.push_back(rx);
    connections.emplace(ConnId{fakes.size()}, ConnectionState{fakes.back(), std::move(tx), {}, false});
    return *fakes.back();
  }
  // Registers a path on connection `n` (1-based), recorded in its watcher too.
  void add_path(std::uint64_t n, PathId id, const FourTuple& path, std::optional<std::chrono::nanoseconds> rtt) {
    auto& state = connections.at(ConnId{n});
    state.path_id_map.emplace(id, path);
    fakes[n - 1]->add_path(id, rtt);
    state.path_state.record_opened(WeakPathHandle{fakes[n - 1], id}, path);
  }
  PathSelectionState state() {
    return PathSelectionState{id, connections, selected, selector,
                              [this](ConnId c, ConnectionState&, const ConnHandle&, const FourTuple& p) {
                                open_requests.emplace_back(c, p);
                              }};
  }
  void select() {
    auto s = state();
    select_path(s);
  }
  PathStatus status(std::uint64_t n, PathId id) const { return fakes[n - 1]->paths.at(id).status; }
};

TEST(SelectPath, ClientKeepsOnlyTheSelectedDirectPath) {
  Remote r;
  auto& conn = r.add_conn(/*client=*/true);
  r.add_path(1, 0, ip("10.0.0.1:1"), 30ms);
  r.add_path(1, 1, ip("10.0.0.2:1"), 5ms);
  r.add_path(1, 2, ip("[2001:db8::1]:1"), 40ms);
  r.add_path(1, 3, kRelay, 1ms);
  r.select();
  EXPECT_EQ(r.selected, ip("10.0.0.2:1"));
  // Both other direct paths go in the same pass; the relay path stays, as backup.
  EXPECT_EQ(conn.closes, (std::vector<PathId>{0, 2}));
  EXPECT_EQ(r.status(1, 1), PathStatus::Available);
  EXPECT_EQ(r.status(1, 3), PathStatus::Backup);
  EXPECT_EQ(r.connections.at(ConnId{1}).path_id_map.size(), 4u) << "entries leave only with the abandon events";
  ASSERT_EQ(r.open_requests.size(), 1u);
  EXPECT_EQ(r.open_requests[0].second, ip("10.0.0.2:1"));
  EXPECT_EQ(r.watchers[0].get(r.fakes[0]).selected_id(), 1u);
}

TEST(SelectPath, ServerMarksStatusesAndClosesNothing) {
  Remote r;
  auto& conn = r.add_conn(/*client=*/false);
  r.add_path(1, 0, ip("10.0.0.1:1"), 30ms);
  r.add_path(1, 1, ip("10.0.0.2:1"), 5ms);
  conn.paths.at(0).status = PathStatus::Available;
  r.select();
  EXPECT_TRUE(conn.closes.empty());
  EXPECT_EQ(r.status(1, 0), PathStatus::Backup);
  EXPECT_EQ(r.status(1, 1), PathStatus::Available);
}

TEST(SelectPath, LoneDirectPathIsKeptAsBackup) {
  Remote r;
  auto& conn = r.add_conn(true);
  r.add_path(1, 0, ip("10.0.0.1:1"), std::nullopt);
  r.add_path(1, 1, kRelay, 5ms);
  r.selected = kRelay;
  r.select();
  EXPECT_EQ(r.selected, kRelay);
  EXPECT_TRUE(conn.closes.empty());
  EXPECT_EQ(r.status(1, 0), PathStatus::Backup);
  EXPECT_EQ(r.status(1, 1), PathStatus::Available);
}

TEST(SelectPath, NoStatisticsKeepsAndReassertsThePreviousPath) {
  Remote r;
  r.add_conn(true);
  r.add_path(1, 0, kRelay, std::nullopt);
  r.select();
  EXPECT_EQ(r.selected, std::nullopt);
  EXPECT_TRUE(r.open_requests.empty()) << "nothing selected: nothing applied";

  r.selected = ip("10.9.9.9:9");  // stale: that path is gone
  r.select();
  EXPECT_EQ(r.selected, ip("10.9.9.9:9"));
  ASSERT_EQ(r.open_requests.size(), 1u);
  EXPECT_EQ(r.open_requests[0].second, ip("10.9.9.9:9"));
  EXPECT_EQ(r.watchers[0].get(r.fakes[0]).selected_id(), std::nullopt);
}

TEST(SelectPath, EveryLiveConnectionGetsTheSelection) {
  Remote r;
  r.add_conn(true);
  r.add_conn(false);
  r.add_conn(true);
  r.add_path(1, 0, ip("10.0.0.1:1"), 10ms);
  r.add_path(2, 0, ip("10.0.0.1:1"), 12ms);
  r.add_path(3, 0, kRelay, 1ms);
  r.fakes[2].reset();  // connection 3 went away
  r.select();
  EXPECT_EQ(r.selected, ip("10.0.0.1:1"));
  EXPECT_EQ(r.open_requests.size(), 2u);
  EXPECT_EQ(r.status(1, 0), PathStatus::Available);
  EXPECT_EQ(r.status(2, 0), PathStatus::Available);
  EXPECT_EQ(r.watchers[1].get(r.fakes[1]).selected_id(), 0u);
}

TEST(SelectPath, EventsAndRefusalsAreLogged) {
  Remote r;
  auto& conn = r.add_conn(true);
  conn.multipath = false;
  r.add_path(1, 0, ip("10.0.0.1:1"), 30ms);
  r.add_path(1, 1, ip("10.0.0.2:1"), 5ms);
  support::log::install("varrow=trace");
  ::testing::internal::CaptureStderr();
  r.select();
  std::string first = ::testing::internal::GetCapturedStderr();
  ::testing::internal::CaptureStderr();
  r.select();  // nothing changes now
  std::string second = ::testing::internal::GetCapturedStderr();
  support::log::uninstall();

  EXPECT_NE(first.find("prev_network_path=None"), std::string::npos) << first;
  EXPECT_NE(first.find("multipath not negotiated"), std::string::npos) << first;
  EXPECT_NE(first.find("status=Available prev_status=Backup"), std::string::npos) << first;
  EXPECT_NE(second.find("keeping current path"), std::string::npos) << second;
  EXPECT_EQ(second.find("varrow::_events::path::set_status"), std::string::npos) << "an unchanged status logs nothing";
  EXPECT_EQ(second.find("varrow::_events::path::selected"), std::string::npos) << second;
}

TEST(SetPathStatus, FailureIsLoggedAndLeavesTheStatus) {
  FakeConnection conn;
  conn.add_path(0, 1ms);
  conn.paths.at(0).closed = true;
  support::log::install("varrow=warn");
  ::testing::internal::CaptureStderr();
  set_path_status(key(2), ip("10.0.0.1:1"), ConnId{1}, conn, 0, ip("10.0.0.1:1"));
  std::string log = ::testing::internal::GetCapturedStderr();
  support::log::uninstall();
  EXPECT_NE(log.find("set_status failed"), std::string::npos) << log;
  EXPECT_EQ(conn.paths.at(0).status, PathStatus::Backup);
}

// A dialed connection's first path goes to the remote's mapped address and
// is never registered: it steps back once the selected path is open on the
// connection, so that QUIC stops sending through the remote's actor.
TEST(SelectPath, MappedFirstPathStepsBackOnceTheSelectedPathIsOpen) {
  Remote r;
  auto& conn = r.add_conn(/*client=*/true);
  conn.add_path(0, std::nullopt);
  conn.paths.at(0).status = PathStatus::Available;
  r.select();  // nothing registered: nothing selected, the first path carries everything
  EXPECT_EQ(r.status(1, 0), PathStatus::Available);
  r.add_path(1, 1, ip("10.0.0.2:1"), 5ms);
  r.select();
  EXPECT_EQ(r.selected, ip("10.0.0.2:1"));
  EXPECT_EQ(r.status(1, 1), PathStatus::Available);
  EXPECT_EQ(r.status(1, 0), PathStatus::Backup);
  EXPECT_TRUE(conn.closes.empty());
}

}  // namespace
}  // namespace varrow::socket
