// The path watcher of one QUIC connection: which paths are open and which
// of them is the remote's selected path, readable from outside the remote
// state actor at any time, and a stream of path events (opened, selected,
// abandoned).
//
// The actor writes through the connection's PathStateSender; the
// application's connection object keeps the PathStateReceiver. The writer
// never waits for readers: snapshots are taken under a short lock, and
// events go to a broadcast of 8 that drops what a slow subscriber misses
// (the subscriber is told how many it lost).
//
// Thread-safety: a sender is used on its actor's task only; receivers,
// snapshots and event streams may be used from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "support/async/broadcast.h"
#include "support/error.h"
#include "support/small_vec.h"
#include "varrow/addr/transport_addr.h"
#include "varrow/socket/four_tuple.h"
#include "varrow/socket/path_connection.h"

namespace varrow::socket {

inline constexpr std::size_t kPathEventCapacity = 8;

struct PathData {
  TransportAddr remote;
  transports::LocalTransportAddr local;
  WeakPathHandle handle;
  PathId id() const { return handle.id; }
};

struct PathEvent {
  enum class Kind : std::uint8_t { Opened, Abandoned, Selected };
  Kind kind;
  PathId id;
  TransportAddr remote;
  transports::LocalTransportAddr local;
  // The path's final statistics; Abandoned only, and none when the QUIC
  // layer no longer reported the path.
  std::optional<quic::PathStats> stats;
};

namespace detail {
struct PathWatchShared;
}

// One recorded path of a snapshot. Valid while its snapshot lives.
class Path {
 public:
  PathId id() const { return data_->id(); }
  const TransportAddr& remote() const { return data_->remote; }
  const transports::LocalTransportAddr& local() const { return data_->local; }
  // The latest round-trip time estimate, from any thread; none once the
  // connection dropped the path. Aborts when the record belongs to another
  // connection.
  std::optional<std::chrono::nanoseconds> rtt() const;

 private:
  friend class PathSnapshot;
  Path(const PathData* d, const ConnHandle* c) : data_(d), conn_(c) {}
  const PathData* data_;
  const ConnHandle* conn_;
};

// A consistent copy of the recorded paths, read through a live connection.
class PathSnapshot {
 public:
  std::size_t size() const { return paths_.size(); }
  bool empty() const { return paths_.empty(); }
  Path operator[](std::size_t i) const { return Path(&paths_.begin()[i], &conn_); }
  std::optional<PathId> selected_id() const { return selected_; }
  // The entry whose id is the selected one, if any.
  std::optional<Path> selected() const;
  bool closed() const { return closed_; }

 private:
  friend class PathStateReceiver;
  support::SmallVec<PathData, 4> paths_;
  std::optional<PathId> selected_;
  bool closed_ = false;
  ConnHandle conn_;
};

// The events of one subscription; ends at once when the sender was gone.
class PathEventStream {
 public:
  // The next event or a lag notice. Errors: CommonError::Closed at the end
  // (after the events already queued), CommonError::Cancelled.
  boost::asio::awaitable<support::Result<support::async::Received<PathEvent>>> next();

 private:
  friend class PathStateReceiver;
  std::optional<support::async::BroadcastReceiver<PathEvent>> rx_;
};

class PathStateReceiver {
 public:
  // A snapshot read through `conn`, the connection this receiver belongs to.
  PathSnapshot get(ConnHandle conn) const;
  PathEventStream subscribe() const;
  // Waits for the next change of the recorded state (no stored permit: a
  // change before the call is not seen). Errors: CommonError::Cancelled.
  boost::asio::awaitable<support::Status> changed() const;

 private:
  friend class PathStateSender;
  PathStateReceiver(std::shared_ptr<detail::PathWatchShared> s, support::async::WeakBroadcast<PathEvent> events)
      : shared_(std::move(s)), events_(std::move(events)) {}
  std::shared_ptr<detail::PathWatchShared> shared_;
  support::async::WeakBroadcast<PathEvent> events_;
};

class PathStateSender {
 public:
  static std::pair<PathStateSender, PathStateReceiver> make();

  PathStateSender(PathStateSender&&) noexcept = default;
  PathStateSender& operator=(PathStateSender&& other) noexcept;
  PathStateSender(const PathStateSender&) = delete;
  PathStateSender& operator=(const PathStateSender&) = delete;
  // Without close: marks the state closed, sends no event.
  ~PathStateSender();

  // A path was registered: replaces the record of the same id in place, or
  // appends one. Sends Opened either way.
  void record_opened(WeakPathHandle handle, const transports::FourTuple& path);
  // The remote's selected path; an unknown path clears the selection.
  void record_selected(const transports::FourTuple& path);
  // A path went away; `conn` is the live connection it belongs to.
  void record_abandoned(PathId id, const ConnHandle& conn);
  // The connection closed: every recorded path is reported abandoned with
  // its final statistics from `report`, and the state is marked closed.
  void close(const ConnectionCloseReport& report) &&;

 private:
  PathStateSender(std::shared_ptr<detail::PathWatchShared> s, support::async::Broadcast<PathEvent> events)
      : shared_(std::move(s)), events_(std::move(events)) {}
  void mark_closed();

  std::shared_ptr<detail::PathWatchShared> shared_;
  std::optional<support::async::Broadcast<PathEvent>> events_;
};

}  // namespace varrow::socket
