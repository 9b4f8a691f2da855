// The per-blob state every operation of a blob's entity actor runs with
// (`entity_actor::State`: the hash, the shared task context and the blob's
// storage handle), and what it offers them: loading the blob from the
// metadata database and its files, writing a batch of verified items, its
// size and bitfield, and persisting it when the actor goes idle. Also the
// entity manager's parameter set for the blob store (`EmParams`).
//
// Thread-safety: copies share the context and the handle; they are used by
// the operations of one entity actor, which interleave at their waits.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/error.h"
#include "varrow-blobs/hash.h"
#include "varrow-blobs/store/fs/bao_file_handle.h"
#include "varrow-blobs/store/fs/task_context.h"
#include "varrow-blobs/store/util/entity_manager.h"

namespace varrow_blobs::store::fs::entity_actor {

struct State {
  Hash id;
  std::shared_ptr<const TaskContext> context;
  BaoFileHandle handle;

  bao_file::StoreContext store_context() const { return context->store_context(id); }

  // Brings the storage out of Initial (and waits out another caller's
  // load). Reports nothing: a blob that cannot be loaded is left Poisoned.
  boost::asio::awaitable<void> load();
  // Lands the items; when the blob's entry must follow (a size validated,
  // the blob complete) the new entry is queued for the metadata database.
  boost::asio::awaitable<support::Status> write_batch(std::vector<BaoContentItem> items,
                                                      Bitfield batch);
  support::Result<std::uint64_t> current_size() const;
  support::Result<Bitfield> bitfield() const;
  // Writes a partial blob's bitfield file and closes the storage; the
  // handle then stays Poisoned until it is reset.
  void persist();
};

}  // namespace varrow_blobs::store::fs::entity_actor

namespace varrow_blobs::store::fs {

using util::entity_manager::ShutdownCause;

struct EmParams {
  using Id = Hash;
  using Global = std::shared_ptr<const TaskContext>;
  using State = entity_actor::State;

  static State make_state(const Hash& id, const Global& g) { return State{id, g, BaoFileHandle()}; }
  static void rebind(State& s, const Hash& id, const Global& g) {
    s.context = g;
    s.handle.reset();
    s.id = id;
  }
  static void reset(State& s) { s.handle.reset(); }
  static const Hash& id(const State& s) { return s.id; }
  static std::size_t hash(const Hash& id, std::uint64_t seed);
  static std::string debug(const Hash& id) { return id.debug(); }
  static boost::asio::awaitable<void> on_shutdown(State s, ShutdownCause cause);
};

using EntityManager = util::entity_manager::main_actor::ActorState<EmParams>;
using SpawnArg = util::entity_manager::SpawnArg<EmParams>;
using Operation = util::entity_manager::Operation<EmParams>;

}  // namespace varrow_blobs::store::fs
