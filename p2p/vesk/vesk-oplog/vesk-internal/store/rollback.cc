// Undoing an import in the change store: blocks the import created go, blocks
// it appended to get back the shape recorded before the first append, blocks
// flushed before it are dropped from memory (their stored bytes are their
// old state), and the arena is cut back.
#include <set>

#include "vesk-common/panic.h"
#include "vesk-internal/store/store_internal.h"

namespace vesk_internal {

using vesk_common::panic;

void ChangeStore::rollback_import_in(Inner& inner, const ChangeStoreRollback& record,
                                     const ArenaCheckpoint& checkpoint) const {
  auto& blocks = inner.mem_blocks;
  auto known = [&](PeerID peer) -> Counter {
    return record.start_version ? record.start_version->get(peer).value_or(0) : 0;
  };
  std::set<PeerID> touched;
  for (auto it = blocks.begin(); it != blocks.end();) {
    if (it->first.counter >= 0 && it->first.counter >= known(it->first.peer)) {
      touched.insert(it->first.peer);
      it = blocks.erase(it);
    } else {
      ++it;
    }
  }
  SharedArena arena = arena_;
  for (const auto& [key, shape] : record.shapes) {
    touched.insert(key.peer);
    if (!shape) {
      blocks.erase(key);
      continue;
    }
    auto it = blocks.find(key);
    if (it == blocks.end()) panic("a block appended to during the scope stays cached");
    std::shared_ptr<ChangesBlock>& block = it->second;
    if (block.use_count() != 1) block = std::make_shared<ChangesBlock>(*block);
    auto changes = block->content.changes_mut(arena);
    if (!changes) panic("an unflushed block always holds parsed changes");
    std::vector<Change>& list = **changes;
    if (list.size() > shape->change_count)
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(shape->change_count), list.end());
    if (shape->last_change && !list.empty()) {
      std::vector<Op>& ops = list.back().ops;
      if (ops.size() > shape->last_change->op_count)
        ops.erase(ops.begin() + static_cast<std::ptrdiff_t>(shape->last_change->op_count),
                  ops.end());
      if (shape->last_change->last_op && !ops.empty()) ops.back() = *shape->last_change->last_op;
    }
    block->counter_range.second = shape->counter_end;
    block->lamport_range.second = shape->lamport_end;
    block->estimated_size = shape->estimated_size;
    block->flushed = false;
  }
  for (auto it = blocks.begin(); it != blocks.end();) {
    if (touched.contains(it->first.peer) && it->second->flushed) {
      it = blocks.erase(it);
    } else {
      ++it;
    }
  }
  rollback_arena_in(inner, checkpoint);
}

}  // namespace vesk_internal
