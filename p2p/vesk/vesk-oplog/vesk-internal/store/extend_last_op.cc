// The keystroke's insertion: a local change that the general insertion
// (insert.cc) would only append to the peer's last stored change, by
// widening its last op or by adding ops after it. Every step below is the
// one the general insertion takes for such a change, without building the
// change; any case it does not take the same way is left to it.
#include "support/log.h"
#include "vesk-common/panic.h"
#include "vesk-internal/block/header.h"
#include "vesk-internal/store/store_internal.h"

namespace vesk_internal {

using vesk_common::panic;
using namespace store_detail;

namespace {

// The op continues the stored last op: the merge a single op gets whatever
// the block holds.
bool continues_op(const Op& tail, const Op& op) {
  const InnerListOp* stored = tail.content.as_list();
  const InnerListOp* added = op.content.as_list();
  return tail.ctr_end() == op.counter && tail.container == op.container && stored != nullptr &&
         added != nullptr && stored->is_mergable(*added);
}

}  // namespace

bool ChangeStore::try_extend_last_change(PeerID peer, std::span<Op> ops, Lamport lamport,
                                         std::int64_t timestamp) const {
  if (ops.empty()) return false;
  // The change's estimate: its one dependency and its ops. One that does
  // not fit a block is cut into pieces instead.
  std::size_t estimate = 4;
  for (const Op& op : ops) estimate += op.content.estimate_storage_size(op.container.get_type());
  if (estimate > kMaxBlockSize) return false;
  // The general insertion's first step, taken before the blocks; done
  // again by it when the change goes there, which adds nothing new.
  update_root_names(std::span<const Op>(ops.data(), ops.size()));
  const Op& first = ops.front();
  const std::int64_t interval = shared_->merge_interval->load(std::memory_order_acquire);
  Shared& s = *shared_;
  std::unique_lock inner_lock(s.inner_mu);
  auto& blocks = s.inner.mem_blocks;
  const ID id{peer, first.counter};
  auto it = !blocks.empty() && std::prev(blocks.end())->first < id ? blocks.end() : blocks.lower_bound(id);
  if (it == blocks.begin() || std::prev(it)->second->peer != peer) return false;
  --it;
  std::shared_ptr<ChangesBlock>& block = it->second;
  // A block held only as bytes would be parsed first.
  if (block->counter_range.second != first.counter || block->content.state == ChangesBlockContent::State::Bytes)
    return false;
  const std::vector<Change>& current = *block->content.changes;
  if (current.empty()) return false;
  const Change& last = current.back();
  // The change's merge with the last one (Change::can_merge_right): it
  // depends on the peer's last id and carries no message.
  if (last.ops.empty() || last.commit_msg != nullptr || last.ctr_end() != first.counter) return false;
  if (static_cast<__int128>(timestamp) - last.timestamp > interval) return false;
  // A single op that continues the last one merges whatever the block
  // holds; any other change must fit after the block's changes, else it
  // starts a block of its own.
  const bool continues = ops.size() == 1 && continues_op(last.ops.back(), first);
  if (!continues && (estimate + block->estimated_size > kMaxBlockSize || !timestamp_fits_after(current, timestamp) ||
                     !lamport_fits_after(current, lamport)))
    return false;
  const std::size_t len = static_cast<std::size_t>(ops.back().ctr_end() - first.counter);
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
  // Change::push_op, as the general merge takes each op; an op that is
  // not merged adds its own size. A single op was looked at above.
  Change& into = changes->back();
  if (continues) {
    into.ops.back().content.as_list()->merge(*first.content.as_list());
  } else if (ops.size() == 1) {
    into.ops.push_back(std::move(ops.front()));
    block->estimated_size += estimate - 4;
  } else {
    for (Op& op : ops) {
      const std::size_t op_size = op.content.estimate_storage_size(op.container.get_type());
      if (!into.push_op(std::move(op))) block->estimated_size += op_size;
    }
  }
  block->flushed = false;
  block->counter_range.second =
      static_cast<Counter>(std::int64_t{block->counter_range.second} + static_cast<std::int64_t>(len));
  block->lamport_range.second = static_cast<Lamport>(std::uint64_t{lamport} + len);
  inner_lock.unlock();
  if (support::log::enabled(support::log::Level::Trace, kStoreTarget))
    QIV_TRACE(kStoreTarget, "change_store insert_change id={}", id_text(id));
  return true;
}

}  // namespace vesk_internal
