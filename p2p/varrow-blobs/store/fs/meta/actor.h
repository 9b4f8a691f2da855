// The metadata actor: the one task that owns the blob store's metadata
// database `blobs.db`, and `Db`, the handle through which other tasks send
// it commands. Consecutive read commands share one read transaction and
// consecutive changing commands one write transaction (a batch); a batch
// commits once, and only then are the blob files it gave up removed and its
// commands answered: an answer means the change is on disk. A batch that
// has answers waiting takes only the commands already queued. A batch that
// can't be committed (a full disk) refuses all its commands with why, and
// the actor takes the next ones: the database is as the last commit left
// it.
//
// Thread-safety: `Db` may be copied and used from any thread. LMDB ties a
// write transaction to its OS thread, so `Actor::run` must be awaited on an
// executor served by one thread (`Actor::spawn` gives it a thread of its
// own).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "support/async/channel.h"
#include "varrow-blobs/store/fs/delete_set.h"
#include "varrow-blobs/store/fs/meta/proto.h"

namespace varrow_blobs::store::fs::meta {

struct BatchOptions {
  std::size_t max_read_batch = 10000;
  std::chrono::steady_clock::duration max_read_duration = std::chrono::seconds(1);
  std::size_t max_write_batch = 1000;
  std::chrono::steady_clock::duration max_write_duration = std::chrono::milliseconds(500);
};

// The commands the channel holds before senders wait.
inline constexpr std::size_t kCommandCapacity = 100;
// The map only reserves address space; the file grows as pages are used,
// and the map doubles when it runs full.
inline constexpr std::size_t kDefaultMapSize = std::size_t{1} << 30;

class Db {
 public:
  explicit Db(support::async::Sender<Command> tx) : tx_(std::move(tx)) {}

  // Fails with an I/O error of kind other, "actor down", once the actor is
  // gone (the command and its reply channel are dropped).
  boost::asio::awaitable<support::Status> send(Command cmd);
  boost::asio::awaitable<support::Result<std::optional<EntryState>>> get(const Hash& hash);
  boost::asio::awaitable<support::Status> set(const Hash& hash, EntryState state);
  // Queues the merge and returns without waiting for it.
  boost::asio::awaitable<support::Status> update(const Hash& hash, EntryState state);
  boost::asio::awaitable<support::Status> update_await(const Hash& hash, EntryState state);
  boost::asio::awaitable<support::Result<ReadOnlyTables>> snapshot();

 private:
  support::async::Sender<Command> tx_;
};

class Actor {
 public:
  // Opens (creating) the database at `path`, records this run and, after an
  // unclean stop that may have lost file data, demotes entries; commits
  // that before returning.
  static support::Result<Actor> create(const std::filesystem::path& path, support::async::Receiver<Command> cmds,
                                       delete_set::DeleteHandle ds, BatchOptions options, bool sync,
                                       std::size_t map_size = kDefaultMapSize);
  Actor(Actor&&) noexcept;
  Actor& operator=(Actor&&) noexcept;
  ~Actor();

  // The loop, until every Db handle is gone, a shutdown, or an error
  // (logged as "metadata db actor stopped: ...").
  boost::asio::awaitable<void> run() &&;
  // Runs the actor on a thread of its own; the thread ends with the loop.
  static std::thread spawn(Actor actor);

  struct State;

 private:
  explicit Actor(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace varrow_blobs::store::fs::meta
