// A QUIC connection stand-in for the path code's tests: paths with settable
// statistics and statuses, a side, and a log of the closes it was asked for.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <vector>

#include "varrow/quic/error.h"
#include "varrow/socket/path_connection.h"

namespace varrow::socket::testing {

class FakeConnection final : public PathConnection {
 public:
  struct FakePath {
    std::optional<quic::PathStats> stats;  // none: no statistics yet
    quic::PathStatus status = quic::PathStatus::Backup;
    bool closed = false;
  };

  explicit FakeConnection(bool client = true) : client_(client) {}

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

  static quic::PathStats stats_with(std::chrono::nanoseconds rtt) {
    quic::PathStats s;
    s.rtt = rtt;
    s.rtt_known = true;
    return s;
  }

  std::map<PathId, FakePath> paths;
  std::vector<PathId> closes;
  bool multipath = true;

 private:
  bool client_;
};

}  // namespace varrow::socket::testing
