/*
 * Keeps the record of one connection's paths and tells readers about changes to it in two ways.
 * Sender and receiver share one PathWatchShared: the sender edits it under the mutex, bumps the
 * generation and wakes those waiting in changed(), while get() copies it out under the same mutex.
 * Path events travel separately through a broadcast that the sender owns and receivers hold
 * weakly, so releasing the sender ends the event streams. A selected id is always that of a
 * recorded path, since record_selected takes it from the list and record_abandoned clears it with
 * the record.
 */
#include "varrow/socket/remote_map/path_watcher.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "support/async/wait_queue.h"
#include "support/log.h"

namespace varrow::socket {

namespace detail {

// One mutex guards the recorded state and the change notification.
struct PathWatchShared {
  std::mutex mutex;
  support::async::detail::WaitQueue changes;
  std::uint64_t generation = 0;  // bumped on every change
  support::SmallVec<PathData, 4> paths;
  std::optional<PathId> selected;
  bool closed = false;

  // Call with the mutex held. The generation moves before the wake-up, because changed() takes a
  // wake-up without a new generation for no change.
  void notify_locked() {
    ++generation;
    changes.wake_all();
  }
};

}  // namespace detail

namespace {

constexpr std::string_view kTarget = "varrow::socket::remote_map::path_watcher";

// The live connection behind a record; a handle of another connection is a
// programming error.
ConnHandle upgrade(const WeakPathHandle& handle, const ConnHandle& expected) {
  auto conn = handle.conn.lock();
  // A connection that is already gone ends the process as well, not just a mismatch.
  if (!conn || conn != expected) {
    std::fputs("Wrong Connection reference passed to PathData::upgrade\n", stderr);
    std::abort();
  }
  return conn;
}

}  // namespace

std::optional<std::chrono::nanoseconds> Path::rtt() const {
  auto conn = upgrade(data_->handle, *conn_);
  auto stats = conn->path_stats(data_->id());
  if (!stats) return std::nullopt;
  return stats->rtt;
}

std::optional<Path> PathSnapshot::selected() const {
  if (!selected_) return std::nullopt;
  for (std::size_t i = 0; i < paths_.size(); ++i)
    if (paths_.begin()[i].id() == *selected_) return (*this)[i];
  return std::nullopt;
}

boost::asio::awaitable<support::Result<support::async::Received<PathEvent>>> PathEventStream::next() {
  if (!rx_) co_return support::fail(support::CommonError::Closed);
  co_return co_await rx_->recv();
}

PathSnapshot PathStateReceiver::get(ConnHandle conn) const {
  PathSnapshot snap;
  {
    std::lock_guard lock(shared_->mutex);
    snap.paths_ = shared_->paths;
    snap.selected_ = shared_->selected;
    snap.closed_ = shared_->closed;
  }
  snap.conn_ = std::move(conn);
  return snap;
}

PathEventStream PathStateReceiver::subscribe() const {
  PathEventStream stream;
  if (auto events = events_.upgrade()) stream.rx_.emplace(events->subscribe());
  return stream;
}

boost::asio::awaitable<support::Status> PathStateReceiver::changed() const {
  auto& s = *shared_;
  std::uint64_t seen;
  {
    std::lock_guard lock(s.mutex);
    // Remembering the generation closes the gap between this block and the wait: if it goes from 4
    // to 5 in between, the predicate sees 5 against 4 and reports success.
    seen = s.generation;
  }
  auto code = co_await s.changes.wait(shared_, s.mutex, [&s, seen]() -> std::optional<std::error_code> {
    if (s.generation != seen) return std::error_code();
    return std::nullopt;
  });
  if (code) co_return support::fail(support::Error(code));
  co_return support::Status{};
}

std::pair<PathStateSender, PathStateReceiver> PathStateSender::make() {
  auto shared = std::make_shared<detail::PathWatchShared>();
  support::async::Broadcast<PathEvent> events(kPathEventCapacity);
  // Built first, because the return statement moves both shared and events away.
  PathStateReceiver receiver(shared, events.downgrade());
  return {PathStateSender(std::move(shared), std::move(events)), std::move(receiver)};
}

PathStateSender& PathStateSender::operator=(PathStateSender&& other) noexcept {
  if (this != &other) {
    // The watch held so far is closed before it is replaced, so its readers do not wait for a
    // writer that is gone.
    mark_closed();
    shared_ = std::move(other.shared_);
    events_ = std::move(other.events_);
  }
  return *this;
}

PathStateSender::~PathStateSender() { mark_closed(); }

void PathStateSender::mark_closed() {
  // Null after a move or an earlier close, which lets the destructor run after close() without a
  // second notification.
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->closed) {
      shared_->closed = true;
      shared_->notify_locked();
    }
  }
  shared_.reset();
  events_.reset();
}

void PathStateSender::record_opened(WeakPathHandle handle, const transports::FourTuple& path) {
  PathData data{path.remote_transport_addr(), path.local_transport_addr(), std::move(handle)};
  // The event copies the addresses before data is moved into the list.
  PathEvent event{PathEvent::Kind::Opened, data.id(), data.remote, data.local, std::nullopt};
  {
    std::lock_guard lock(shared_->mutex);
    bool replaced = false;
    for (auto& p : shared_->paths)
      if (p.id() == data.id()) {
        p = std::move(data);
        replaced = true;
        break;
      }
    if (!replaced) shared_->paths.push_back(std::move(data));
    shared_->notify_locked();
  }
  events_->send(std::move(event));
}

void PathStateSender::record_selected(const transports::FourTuple& path) {
  auto remote = path.remote_transport_addr();
  auto local = path.local_transport_addr();
  std::optional<PathId> found;
  {
    std::lock_guard lock(shared_->mutex);
    for (const auto& p : shared_->paths)
      if (p.remote == remote && p.local == local) {
        found = p.id();
        break;
      }
    if (!found) {
      // Notifies only if there was a selection to clear; subscribers get no event in either case.
      if (shared_->selected) {
        shared_->selected.reset();
        shared_->notify_locked();
      }
      return;
    }
    if (shared_->selected == found) return;
    shared_->selected = found;
    shared_->notify_locked();
  }
  events_->send(PathEvent{PathEvent::Kind::Selected, *found, std::move(remote), std::move(local), std::nullopt});
}

void PathStateSender::record_abandoned(PathId id, const ConnHandle& conn) {
  std::optional<PathData> removed;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->selected == id) shared_->selected.reset();
    support::SmallVec<PathData, 4> kept;
    for (auto& p : shared_->paths) {
      if (!removed && p.id() == id)
        removed.emplace(std::move(p));
      else
        kept.push_back(std::move(p));
    }
    // The loop has moved the records into kept, so kept goes back even without a match; otherwise
    // the list would be left with moved-from records.
    if (!removed) {
      // Nothing recorded under this id: the list is unchanged.
      shared_->paths = std::move(kept);
      return;
    }
    shared_->paths = std::move(kept);
    shared_->notify_locked();
  }
  // Done after the lock is released, so the connection is not called with the mutex held.
  auto live = upgrade(removed->handle, conn);
  events_->send(PathEvent{PathEvent::Kind::Abandoned, id, std::move(removed->remote), std::move(removed->local),
                          live->path_stats(id)});
}

void PathStateSender::close(const ConnectionCloseReport& report) && {
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->closed) {
      for (const auto& p : shared_->paths) {
        auto it = report.path_stats.find(p.id());
        // A path without statistics gets the warning and no Abandoned event. Its record stays in
        // the list, as do the others, so a snapshot taken after the close still shows them.
        if (it == report.path_stats.end()) {
          QIV_WARN(kTarget, "Connection close event is missing path stats for path {}", p.id());
          continue;
        }
        events_->send(PathEvent{PathEvent::Kind::Abandoned, p.id(), p.remote, p.local, it->second});
      }
      // Set here so that mark_closed() below finds it set and does not notify again.
      shared_->closed = true;
      shared_->notify_locked();
    }
  }
  // Releasing the last sending end lets subscribers see the end after the
  // events already queued.
  mark_closed();
}

}  // namespace varrow::socket
