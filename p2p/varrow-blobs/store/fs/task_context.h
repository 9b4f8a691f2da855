// What the store actor shares with every task and entity actor it starts:
// the options, the metadata handle, the sender of the store actor's
// internal command channel, the protect side of the deferred deletion and
// the store's worker threads for blocking file work; and the internal
// commands the store's own tasks send back to the store actor. Built once,
// never changed; shared by reference count; any thread.
#pragma once

#include <memory>
#include <variant>

#include <boost/asio/any_io_executor.hpp>

#include "support/async/channel.h"
#include "varrow-blobs/api/proto/progress.h"
#include "varrow-blobs/store/fs/bao_file.h"
#include "varrow-blobs/store/fs/delete_set.h"
#include "varrow-blobs/store/fs/import.h"
#include "varrow-blobs/store/fs/meta/actor.h"
#include "varrow-blobs/store/fs/options.h"

namespace varrow_blobs::store::fs {

// An import's data is hashed and staged: the store actor has the blob's
// entity actor finish it.
struct FinishImport {
  import::ImportEntry entry;
  support::async::Sender<api::proto::AddProgressItem> tx;
};
// A batch ended: its scope's temp tags are forgotten.
struct ClearScope {
  api::proto::Scope scope;
};
using InternalCommand = std::variant<FinishImport, ClearScope>;

inline constexpr std::size_t kInternalCapacity = 100;

struct TaskContext {
  std::shared_ptr<const options::Options> options;
  meta::Db db;
  support::async::Sender<InternalCommand> internal;
  delete_set::ProtectHandle protect;
  // The store's Workers: hashing, copying and flushing of large files.
  boost::asio::any_io_executor workers;

  bao_file::StoreContext store_context(const Hash& hash) const { return {options, hash, protect}; }
};

}  // namespace varrow_blobs::store::fs
