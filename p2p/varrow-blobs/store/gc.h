// The blob store's optional garbage collector. At a fixed interval it marks
// every blob reachable from a named tag, a temporary tag or, one level down,
// a hash sequence one of those names, and deletes every other blob the store
// lists. It is a client of the store: everything goes through the store
// client (api::Client and its views), never through the database or the
// blob files, so the store goes on serving during a run and keeps what it
// protects (deletes are never forced).
//
// Nothing is deleted on a partial picture: a listing (of temporary tags, of
// tags, of blobs) counts only once its end marker has come, and a listing
// cut short, like the export of a hash sequence cut short, ends the run
// before anything is deleted.
//
// Thread-safety: one collector task owns its live set; the protect callback
// runs inside that task.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "support/async/channel.h"
#include "support/error.h"
#include "varrow-blobs/api/client.h"
#include "varrow-blobs/store/gc_config.h"

namespace varrow_blobs::store::gc {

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

// Forgets which blobs were written since the last clear: the store keeps
// those from any delete that is not forced, so that a blob written while a
// run (or another caller's clear, look and delete) looks is never taken.
boost::asio::awaitable<support::Status> clear_protected(const api::Client& store);

// The phases hand each event to `events` as it happens; the live set fills
// (mark) or is consulted (sweep) meanwhile. After a Failure nothing more
// happens in the phase. The sweep reads the whole listing before it deletes
// the first batch.
boost::asio::awaitable<void> gc_mark(const api::Client& store, LiveSet& live,
                                     const std::function<void(GcMarkEvent)>& events);
boost::asio::awaitable<void> gc_sweep(const api::Client& store, const LiveSet& live,
                                      const std::function<void(GcSweepEvent)>& events);

// One run: clear protected, mark, the protect callback, sweep. Fails with
// the store error that ended it; an aborted sweep is a success.
boost::asio::awaitable<support::Status> gc_run_once(const api::Client& store, LiveSet& live,
                                                    const GcConfig& config);

// The collector's task: runs every `config.interval` until the store is gone
// (quietly) or a run fails (after an error diagnostic). It holds the store
// only during a run. Cancelling its wait between runs is a wake-up: the
// store starts it so that the end of the store wakes it at once.
boost::asio::awaitable<void> run_gc(support::async::WeakSender<api::proto::Command> store,
                                    GcConfig config);

}  // namespace varrow_blobs::store::gc
