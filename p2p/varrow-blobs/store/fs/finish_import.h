// Finishing an import inside the blob's entity actor: the staged temporary
// files move to the blob's owned data and outboard files, the complete
// storage is handed to the blob's handle, and the entry is recorded as
// complete in the metadata database. Runs as one task of the hash's entity
// actor, never alongside another operation on the same blob.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "support/error.h"
#include "varrow-blobs/store/fs/bao_file.h"
#include "varrow-blobs/store/fs/delete_set.h"
#include "varrow-blobs/store/fs/import.h"
#include "varrow-blobs/store/fs/meta/actor.h"
#include "varrow-blobs/store/fs/options.h"

namespace varrow_blobs::store::fs {

struct FinishContext {
  std::shared_ptr<const options::Options> options;
  meta::Db& db;
  delete_set::ProtectHandle protect;
  // Puts the complete storage into the blob's handle (which keeps one it
  // already holds) before the entry is recorded.
  std::function<void(bao_file::CompleteStorage)> complete;
  // The store's worker threads, for the flush of the data folder.
  boost::asio::any_io_executor workers;
};

// Moves, flushes the moves to the device, reopens, completes and records;
// answered once the entry is committed. The staged files were flushed by
// the import. A temporary file that cannot be moved into place fails the
// import (the owned place may hold other bytes, such as a partial blob's).
// Temporary files not persisted are removed when `entry` goes.
boost::asio::awaitable<support::Status> finish_import_impl(FinishContext ctx, import::ImportEntry entry);

}  // namespace varrow_blobs::store::fs
