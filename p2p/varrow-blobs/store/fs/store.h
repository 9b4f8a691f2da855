// The file-system blob store: one self-contained engine on a runtime of
// its own (one worker thread, named "varrow-blob-store-" and a running
// number). `FsStore` is its handle: every client operation is one request
// (`api::proto::Command`) sent on the store's bounded request channel, and
// its answer comes back on the request's own reply channels. Behind the
// handle one store actor routes each request to the metadata actor, to the
// entity actor of the request's hash, or to a short-lived task.
//
// Dropping every copy of the handle (and every sender taken from it) stops
// the store: entity actors finish and persist, tasks end, and the runtime's
// thread ends once nothing is left to run. A ShutdownRequest first records
// a clean close of the metadata database.
//
// Thread-safety: handles may be copied and used from any thread and any
// runtime; the store's own work never runs on the caller's runtime.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <string>

#include "support/async/channel.h"
#include "support/async/watchable.h"
#include "support/error.h"
#include "varrow-blobs/api/proto/command.h"
#include "varrow-blobs/store/fs/options.h"
#include "varrow-blobs/store/fs/task_context.h"

namespace varrow_blobs::store::fs {

// Capacity of the client request channel.
inline constexpr std::size_t kRequestCapacity = 100;

class FsStore {
 public:
  // The node's store: the database "blobs.db" and the folders "data" and
  // "temp" in `root` (made with their parents when missing), the default
  // limits, no sync.
  static boost::asio::awaitable<support::Result<FsStore>> load(const std::filesystem::path& root);
  // Builds the store's runtime, channels and actors; runs on the caller's
  // runtime. Fails with the folder, runtime or database error; nothing is
  // left running then.
  static boost::asio::awaitable<support::Result<FsStore>> load_with_opts(
      std::filesystem::path db_path, options::Options options);

  // Sends one request, waiting for room. Fails once the store has stopped
  // taking requests; the request and its reply channels are dropped.
  boost::asio::awaitable<support::Status> send(api::proto::Command cmd) const;
  // The request channel itself, for clients that keep their own copy.
  const support::async::Sender<api::proto::Command>& requests() const { return client_; }

  // Completes once the store's runtime has ended: every handle gone, every
  // task finished, the metadata database closed. The wait does not keep
  // the store alive and may outlive this handle.
  boost::asio::awaitable<void> stopped() const;

 private:
  FsStore(support::async::Sender<api::proto::Command> client,
          support::async::Sender<InternalCommand> internal, support::async::Watcher<bool> stopped)
      : client_(std::move(client)), internal_(std::move(internal)), stopped_(std::move(stopped)) {}

  support::async::Sender<api::proto::Command> client_;
  support::async::Sender<InternalCommand> internal_;
  support::async::Watcher<bool> stopped_;
};

// The full name of the store thread this runs on ("varrow-blob-store-3"),
// or empty off the store's threads. The system's thread name holds as much
// of it as the platform allows (15 bytes on Linux).
const std::string& store_thread_name();

}  // namespace varrow_blobs::store::fs
