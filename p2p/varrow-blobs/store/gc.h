// The blob store's optional garbage collector. At a fixed interval it marks
// every blob reachable from a named tag, a temporary tag or, one level down,
// a hash sequence one of those names, and deletes every other blob the store
// lists. It is a client of the store: everything goes through `gc::Store`,
// the part of the store's client the collector uses, never through the
// database or the blob files, so the store goes on serving during a run and
// keeps what it protects (deletes are never forced).
//
// Thread-safety: one collector task owns its live set; the protect callback
// runs inside that task. A `Store` implementation is called by that task
// only, one call at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "support/async/channel.h"
#include "support/error.h"
#include "varrow-blobs/hash.h"
#include "varrow-blobs/store/fs/meta/proto.h"

namespace varrow_blobs::store::gc {

// Hashes to keep in the current run.
using LiveSet = std::unordered_set<Hash>;

enum class ProtectOutcome : std::uint8_t { Continue, Abort };

// Receives the marked live set before the sweep; may add to it, or abort
// the sweep of this run.
using ProtectCb = std::function<boost::asio::awaitable<ProtectOutcome>(LiveSet&)>;

struct GcConfig {
  // Before the first run, and between the end of a run and the next.
  std::chrono::steady_clock::duration interval = std::chrono::seconds(60);
  std::shared_ptr<const ProtectCb> add_protected;
};

// The store's client as the collector needs it. A stream ends when its
// channel closes; an item may carry the store's error instead of a value.
// The outer error of a call is a failed request (the store is gone).
class Store {
 public:
  template <class T>
  using Stream = support::async::Receiver<support::Result<T>>;

  virtual ~Store() = default;
  virtual boost::asio::awaitable<support::Status> clear_protected() = 0;
  // Values counted by live temporary tags, in any scope.
  virtual boost::asio::awaitable<support::Result<Stream<HashAndFormat>>> list_temp_tags() = 0;
  // Every named tag, of both formats.
  virtual boost::asio::awaitable<support::Result<Stream<fs::meta::TagInfo>>> list_tags() = 0;
  // The whole blob's verified export read as a hash sequence: (index, child).
  virtual boost::asio::awaitable<support::Result<Stream<std::pair<std::uint64_t, Hash>>>> hashes_with_index(
      const Hash& hash) = 0;
  virtual boost::asio::awaitable<support::Result<Stream<Hash>>> list_blobs() = 0;
  // A delete without force: the store spares what it protects.
  virtual boost::asio::awaitable<support::Status> delete_blobs(std::vector<Hash> hashes) = 0;
};

struct Note {
  std::string text;
};
struct Warning {
  std::string text;
  std::optional<support::Error> error;
};
// Ends the phase, and with it the run.
struct Failure {
  support::Error error;
};
using GcMarkEvent = std::variant<Note, Warning, Failure>;
using GcSweepEvent = std::variant<Note, Warning, Failure>;

// Deletes go out in requests of this many hashes.
inline constexpr std::size_t kDeleteBatch = 100;

// The phases hand each event to `events` as it happens; the live set fills
// (mark) or is consulted (sweep) meanwhile. After a Failure nothing more
// happens in the phase.
boost::asio::awaitable<void> gc_mark(Store& store, LiveSet& live,
                                     const std::function<void(GcMarkEvent)>& events);
boost::asio::awaitable<void> gc_sweep(Store& store, const LiveSet& live,
                                      const std::function<void(GcSweepEvent)>& events);

// One run: clear protected, mark, the protect callback, sweep. Fails with
// the store error that ended it; an aborted sweep is a success.
boost::asio::awaitable<support::Status> gc_run_once(Store& store, LiveSet& live, const GcConfig& config);

// The collector's task: runs every `config.interval` until the store is gone
// (quietly) or a run fails (after an error diagnostic). It never keeps the
// store alive between runs.
boost::asio::awaitable<void> run_gc(std::weak_ptr<Store> store, GcConfig config);

}  // namespace varrow_blobs::store::gc
