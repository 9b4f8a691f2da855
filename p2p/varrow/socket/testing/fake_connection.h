// A QUIC connection stand-in for the path code's tests: paths with settable
// statistics and statuses, a side, and a log of the closes it was asked for.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/async/watchable.h"
#include "varrow/quic/error.h"
#include "varrow/socket/path_connection.h"

namespace varrow::socket::testing {

class FakeConnection final : public PathConnection {
 public:
  struct FakePath {
    std::optional<quic::PathStats> stats;  // none: no statistics yet
    quic::PathStatus status = quic::PathStatus::Backup;
    bool closed = false;
    std::optional<quic::NetworkPath> net;  // none: the path has lost its network path
    std::optional<std::chrono::milliseconds> idle_timeout;
  };

  explicit FakeConnection(bool client = true) : client_(client), id_(next_id()) {}

  // Adds (or resets) a path; `rtt` none means no statistics.
  void add_path(PathId id, std::optional<std::chrono::nanoseconds> rtt = std::nullopt) {
    FakePath p;
    if (rtt) p.stats = stats_with(*rtt);
    paths[id] = p;
  }
  void set_rtt(PathId id, std::chrono::nanoseconds rtt) { paths.at(id).stats = stats_with(rtt); }
  void forget(PathId id) { paths.erase(id); }

  bool is_client() const override { return client_; }
  bool has_path(PathId id) const override { return paths.contains(id); }
  std::optional<quic::PathStats> path_stats(PathId id) const override {
    auto it = paths.find(id);
    if (it == paths.end()) return std::nullopt;
    return it->second.stats;
  }
  support::Status close_path(PathId id) override {
    closes.push_back(id);
    if (!multipath) return support::fail(quic::PathOpError::MultipathNotNegotiated);
    auto& p = paths.at(id);
    if (p.closed) return support::fail(quic::PathOpError::ClosedPath);
    std::size_t open = 0;
    for (const auto& [_, q] : paths) open += q.closed ? 0 : 1;
    if (open == 1) return support::fail(quic::PathOpError::LastOpenPath);
    p.closed = true;
    return {};
  }
  support::Result<quic::PathStatus> set_path_status(PathId id, quic::PathStatus status) override {
    auto it = paths.find(id);
    if (it == paths.end() || it->second.closed) return support::fail(quic::PathOpError::ClosedPath);
    return std::exchange(it->second.status, status);
  }

  support::Result<PathId> open_path(const quic::NetworkPath& path,
                                    quic::PathStatus status) override {
    opens.push_back({path, status});
    if (open_refusal) return support::fail(*open_refusal);
    for (const auto& [id, p] : paths)
      if (p.net == path) return id;
    PathId id = paths.empty() ? 0 : paths.rbegin()->first + 1;
    paths[id].net = path;
    paths[id].status = status;
    return id;
  }
  std::optional<quic::NetworkPath> network_path(PathId id) const override {
    auto it = paths.find(id);
    if (it == paths.end()) return std::nullopt;
    return it->second.net;
  }
  support::Status set_path_max_idle_timeout(PathId id, std::chrono::milliseconds t) override {
    auto it = paths.find(id);
    if (it == paths.end() || it->second.closed) return support::fail(quic::PathOpError::ClosedPath);
    it->second.idle_timeout = t;
    return {};
  }

  support::Result<std::vector<quic::UdpAddr>> local_nat_candidates() const override {
    if (nat_error) return support::fail(*nat_error);
    return local_candidates;
  }
  support::Result<std::vector<quic::UdpAddr>> remote_nat_candidates() const override {
    if (nat_error) return support::fail(*nat_error);
    return remote_candidates;
  }
  support::Status add_nat_candidate(const quic::UdpAddr& a) override {
    nat_calls.push_back("add " + a.to_string());
    if (nat_error || failing_candidate == a)
      return support::fail(quic::NatTraversalError::TooManyAddresses);
    local_candidates.push_back(a);
    return {};
  }
  support::Status remove_nat_candidate(const quic::UdpAddr& a) override {
    nat_calls.push_back("remove " + a.to_string());
    if (nat_error || failing_candidate == a) return support::fail(quic::NatTraversalError::Closed);
    std::erase(local_candidates, a);
    return {};
  }
  support::Result<std::vector<quic::UdpAddr>> initiate_nat_traversal_round() override {
    ++rounds;
    if (round_error) return support::fail(*round_error);
    return remote_candidates;
  }

  std::uint64_t stable_id() const override { return id_; }
  support::async::BroadcastReceiver<quic::PathEvent> subscribe_path_events() const override {
    return path_events.subscribe();
  }
  support::async::BroadcastReceiver<quic::NatTraversalEvent> subscribe_nat_traversal_events() const override {
    return nat_events.subscribe();
  }
  boost::asio::awaitable<ConnectionClosed> closed() const override { return wait_closed(close_state.watch()); }
  support::Status ping_path(PathId id) override {
    pings.push_back(id);
    auto it = paths.find(id);
    if (it == paths.end() || it->second.closed) return support::fail(quic::PathOpError::ClosedPath);
    return {};
  }
  // Closes the connection: its close wait completes with `info` and the
  // statistics its paths have now.
  void close(quic::CloseInfo info = {}) {
    ConnectionClosed c{std::move(info), {}};
    for (const auto& [id, p] : paths)
      if (p.stats) c.report.path_stats.emplace(id, *p.stats);
    close_state.set(std::move(c));
  }

  static quic::PathStats stats_with(std::chrono::nanoseconds rtt) {
    quic::PathStats s;
    s.rtt = rtt;
    s.rtt_known = true;
    return s;
  }

  std::map<PathId, FakePath> paths;
  std::vector<PathId> closes;
  bool multipath = true;

  struct Open {
    quic::NetworkPath path;
    quic::PathStatus status;
  };
  std::vector<Open> opens;
  std::optional<quic::PathError> open_refusal;
  std::vector<quic::UdpAddr> local_candidates, remote_candidates;
  std::vector<std::string> nat_calls;  // "add A" / "remove A", in call order
  std::optional<quic::NatTraversalError> nat_error;
  std::optional<quic::UdpAddr> failing_candidate;  // adding or removing it fails
  std::optional<quic::NatTraversalError> round_error;
  int rounds = 0;
  std::vector<PathId> pings;
  support::async::Broadcast<quic::PathEvent> path_events{8};
  support::async::Broadcast<quic::NatTraversalEvent> nat_events{8};

 private:
  static std::uint64_t next_id() {
    static std::atomic<std::uint64_t> n{0};
    return ++n;
  }
  // A fake dropped without a close ends its waits as a local close.
  static boost::asio::awaitable<ConnectionClosed> wait_closed(
      support::async::Watcher<std::optional<ConnectionClosed>> w) {
    for (;;) {
      if (auto c = w.get()) co_return *c;
      if (!co_await w.changed()) co_return ConnectionClosed{};
    }
  }

  bool client_;
  std::uint64_t id_;
  support::async::Watchable<std::optional<ConnectionClosed>> close_state;
};

}  // namespace varrow::socket::testing
