// The keystroke's insertion: a local one-op change that only extends the
// peer's last stored op. Every step below is the one the general insertion
// (insert.cc) takes for such a change, without building the change; any
// case it does not take the same way is left to the general insertion.
#include "support/log.h"
#include "vesk-common/panic.h"
#include "vesk-internal/store/store_internal.h"

namespace vesk_internal {

using vesk_common::panic;
using namespace store_detail;

bool ChangeStore::try_extend_last_op(PeerID peer, const Op& op, Lamport lamport, std::int64_t timestamp) const {
  const InnerListOp* added = op.content.as_list();
  if (added == nullptr) return false;
  // The change's estimate: its one dependency and its op. One that does
  // not fit a block is cut into pieces instead.
  if (4 + op.content.estimate_storage_size(op.container.get_type()) > kMaxBlockSize) return false;
  const std::int64_t interval = shared_->merge_interval->load(std::memory_order_acquire);
  Shared& s = *shared_;
  std::unique_lock inner_lock(s.inner_mu);
  auto& blocks = s.inner.mem_blocks;
  const ID id{peer, op.counter};
  auto it = !blocks.empty() && std::prev(blocks.end())->first < id ? blocks.end() : blocks.lower_bound(id);
  if (it == blocks.begin() || std::prev(it)->second->peer != peer) return false;
  --it;
  std::shared_ptr<ChangesBlock>& block = it->second;
  // A block held only as bytes would be parsed first.
  if (block->counter_range.second != op.counter || block->content.state == ChangesBlockContent::State::Bytes)
    return false;
  const std::vector<Change>& current = *block->content.changes;
  if (current.empty()) return false;
  const Change& last = current.back();
  // The change's merge with the last one (Change::can_merge_right) and
  // the continuation of its last op that lets it merge whatever the block
  // holds.
  if (last.ops.empty() || last.commit_msg != nullptr || last.ctr_end() != op.counter) return false;
  if (static_cast<__int128>(timestamp) - last.timestamp > interval) return false;
  const Op& tail = last.ops.back();
  const InnerListOp* stored = tail.content.as_list();
  if (tail.ctr_end() != op.counter || tail.container != op.container || stored == nullptr ||
      !stored->is_mergable(*added))
    return false;
  if (block.use_count() != 1) block = std::make_shared<ChangesBlock>(*block);
  std::vector<Change>* changes = nullptr;
  if (block->content.state == ChangesBlockContent::State::Changes && block->content.changes.use_count() == 1) {
    changes = block->content.changes.get();
  } else {
    SharedArena arena = arena_;
    auto r = block->content.changes_mut(arena);
    if (!r) panic("InternalError: a parsed block cannot be changed: " + r.error().message());
    changes = *r;
  }
  const std::size_t len = op.atom_len();
  // Change::push_op's merge, whose checks passed above.
  changes->back().ops.back().content.as_list()->merge(*added);
  block->flushed = false;
  block->counter_range.second =
      static_cast<Counter>(std::int64_t{block->counter_range.second} + static_cast<std::int64_t>(len));
  block->lamport_range.second = static_cast<Lamport>(std::uint64_t{lamport} + len);
  inner_lock.unlock();
  // The general insertion's first steps, once the change is known to go
  // here; the root-name cache is taken before the blocks, never after.
  update_root_names(std::span<const Op>(&op, 1));
  if (support::log::enabled(support::log::Level::Trace, kStoreTarget))
    QIV_TRACE(kStoreTarget, "change_store insert_change id={}", id_text(id));
  return true;
}

}  // namespace vesk_internal
