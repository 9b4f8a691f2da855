// Adding changes: merge into the peer's last change, append to its last
// block, or start a block; oversized changes are cut into a chain of pieces
// that each fit the block budget. Also keeps the root-name cache current and
// records the shapes of pre-existing blocks for an import's undo.
#include <algorithm>

#include "support/log.h"
#include "vesk-common/mergeable.h"
#include "vesk-common/panic.h"
#include "vesk-internal/store/root_names.h"
#include "vesk-internal/store/store_internal.h"

namespace vesk_internal {

using vesk_common::panic;
using namespace store_detail;

std::size_t estimate_change_size(const Change& change) {
  std::size_t size = 4 * std::max<std::size_t>(1, change.deps.size());
  for (const Op& op : change.ops) size += op.content.estimate_storage_size(op.container.get_type());
  return size;
}

void ChangeStore::update_root_names(const Change& change) const { update_root_names(change.ops); }

void ChangeStore::update_root_names(std::span<const Op> ops) const {
  // Inserts run under the op log's lock, as does the computing of the
  // names: a false flag cannot turn true while this change goes in.
  if (!shared_->root_names_ever_known.load(std::memory_order_acquire)) return;
  std::lock_guard lock(shared_->root_mu);
  RootHistoryNamesState& st = shared_->root_names;
  if (st.state != RootHistoryNamesState::State::Known) return;
  for (const Op& op : ops) {
    auto cid = arena_.get_container_id(op.container);
    if (!cid) {
      give_up_root_names(st);
      return;
    }
    if (!cid->is_root()) continue;
    if (!apply_root_name_rule(st, cid->name().as_str())) {
      give_up_root_names(st);
      return;
    }
  }
}

void ChangeStore::set_root_names_known() const {
  std::lock_guard lock(shared_->root_mu);
  if (shared_->root_names.state == RootHistoryNamesState::State::NotComputed) {
    shared_->root_names.state = RootHistoryNamesState::State::Known;
    shared_->root_names_ever_known.store(true, std::memory_order_release);
  }
}

namespace {

void record_shape(ChangeStoreRollback& rollback, ID key, const ChangesBlock& block) {
  const Counter s = rollback.start_version ? rollback.start_version->get(block.peer).value_or(0) : 0;
  if (key.counter >= s || rollback.shapes.contains(key)) return;
  if (block.flushed) {
    rollback.shapes.emplace(key, std::nullopt);
    return;
  }
  if (!block.content.changes) panic("an unflushed block always holds parsed changes");
  BlockShape shape;
  shape.counter_end = block.counter_range.second;
  shape.lamport_end = block.lamport_range.second;
  shape.estimated_size = block.estimated_size;
  shape.change_count = block.content.changes->size();
  if (!block.content.changes->empty()) {
    const Change& last = block.content.changes->back();
    BlockShape::LastChange lc;
    lc.op_count = last.ops.size();
    if (!last.ops.empty()) lc.last_op = last.ops.back();
    shape.last_change = std::move(lc);
  }
  rollback.shapes.emplace(key, std::move(shape));
}

// The exception that lets a single list op merge although the block is full.
bool single_op_continues(const Change& last, const Change& change) {
  if (change.ops.size() != 1 || last.ops.empty()) return false;
  const Op& a = last.ops.back();
  const Op& b = change.ops.front();
  if (a.ctr_end() != b.counter || a.container != b.container) return false;
  const auto* la = a.content.as_list();
  const auto* lb = b.content.as_list();
  return la && lb && la->is_mergable(*lb);
}

}  // namespace

void ChangeStore::insert_change_inner(Change change, bool split, bool local,
                                      ChangeStoreRollback* rollback) const {
  insert_change_keeping_ops(change, split, local, rollback);
}

void ChangeStore::insert_change_keeping_ops(Change& change, bool split, bool local,
                                            ChangeStoreRollback* rollback) const {
  update_root_names(change);
  // The id's text is made only when the line is wanted: every commit passes here.
  if (support::log::enabled(support::log::Level::Trace, kStoreTarget))
    QIV_TRACE(kStoreTarget, "change_store insert_change id={}", id_text(change.id));
  const std::size_t estimate = estimate_change_size(change);
  if (split && estimate > kMaxBlockSize) {
    insert_cut(std::move(change), estimate, rollback);
    return;
  }
  const std::int64_t interval =
      local ? shared_->merge_interval->load(std::memory_order_acquire) : 0;
  SharedArena arena = arena_;
  Shared& s = *shared_;
  std::lock_guard inner_lock(s.inner_mu);
  auto& blocks = s.inner.mem_blocks;
  // A peer's next change goes after all of its blocks; when that is the
  // end of the map (the local peer of a one-peer document) the search is
  // skipped.
  auto it = !blocks.empty() && std::prev(blocks.end())->first < change.id ? blocks.end()
                                                                          : blocks.lower_bound(change.id);
  const std::size_t len = change.atom_len();
  const Lamport lamport = change.lamport;
  if (it != blocks.begin() && std::prev(it)->second->peer == change.id.peer) {
    --it;
    std::shared_ptr<ChangesBlock>& block = it->second;
    if (block->counter_range.second != change.id.counter) panic("counter should be continuous");
    if (rollback) record_shape(*rollback, it->first, *block);
    if (block.use_count() != 1) block = std::make_shared<ChangesBlock>(*block);
    // A block loaded from storage is parsed here; when its bytes are broken
    // the change starts a block of its own and the failure is kept, so
    // nothing is lost and whole-history queries report the corruption.
    if (auto r = ChangesBlock::ensure_changes(block, arena); !r) {
      QIV_WARN(kStoreTarget, "failed to parse change block block_id={} err={}", id_text(it->first),
               r.error().message());
      s.parse_failures->record(it->first, r.error());
    } else {
      const auto& current = *block->content.changes;
      // A date too far from the block's last ones for the timestamp column,
      // or a lamport below the end of the last change, starts a block of
      // its own.
      const auto fits_after = [&] {
        return estimate + block->estimated_size <= kMaxBlockSize &&
               timestamp_fits_after(current, change.timestamp) &&
               lamport_fits_after(current, change.lamport);
      };
      // A keystroke that continues the last op merges into it whatever the
      // block holds, so the fit is asked only of other changes.
      const bool mergeable = !current.empty() && current.back().can_merge_right(change, interval);
      const bool continues = mergeable && single_op_continues(current.back(), change);
      const bool fits = !continues && fits_after();
      const bool merge = continues || (mergeable && fits);
      if (merge || fits) {
        std::vector<Change>* changes = *block->content.changes_mut(arena);
        if (merge) {
          Change& last = changes->back();
          // A change of one op (a keystroke) has that op's size in the
          // estimate already, beside its dependencies' part.
          const bool one_op = change.ops.size() == 1;
          for (Op& op : change.ops) {
            const std::size_t op_size =
                one_op ? estimate - 4 * std::max<std::size_t>(1, change.deps.size())
                       : op.content.estimate_storage_size(op.container.get_type());
            if (!last.push_op(std::move(op))) block->estimated_size += op_size;
          }
          change.ops.clear();
        } else {
          block->estimated_size += estimate;
          changes->push_back(std::move(change));
        }
        block->flushed = false;
        block->counter_range.second = static_cast<Counter>(
            std::int64_t{block->counter_range.second} + static_cast<std::int64_t>(len));
        block->lamport_range.second = static_cast<Lamport>(std::uint64_t{lamport} + len);
        return;
      }
    }
  }
  const ID key = change.id;
  std::vector<Change> one;
  one.push_back(std::move(change));
  auto block = std::make_shared<ChangesBlock>(ChangesBlock::from_changes(std::move(one), estimate));
  block->parsed_extent = ArenaExtent{0, 0};
  blocks[key] = std::move(block);
}

void ChangeStore::insert_cut(Change change, std::size_t /*estimate*/,
                             ChangeStoreRollback* rollback) const {
  Change piece;
  piece.id = change.id;
  piece.lamport = change.lamport;
  piece.deps = change.deps;
  piece.timestamp = change.timestamp;
  piece.commit_msg = change.commit_msg;
  std::size_t out = 4 * std::max<std::size_t>(1, change.deps.size());
  std::size_t total = 0;
  const std::size_t whole = change.atom_len();
  const PeerID peer = change.id.peer;

  auto room = [&] { return out < kMaxBlockSize ? kMaxBlockSize - out : 0; };
  auto close = [&] {
    const std::size_t len = piece.atom_len();
    if (piece.ops.empty() || len == 0) return;
    total += len;
    Change next;
    next.id = {peer, static_cast<Counter>(std::int64_t{piece.id.counter} +
                                          static_cast<std::int64_t>(len))};
    next.lamport = static_cast<Lamport>(std::uint64_t{piece.lamport} + len);
    next.deps = Frontiers(ID{peer, static_cast<Counter>(next.id.counter - 1)});
    next.timestamp = piece.timestamp;
    next.commit_msg = piece.commit_msg;
    Change done = std::move(piece);
    piece = std::move(next);
    insert_change_inner(std::move(done), false, false, rollback);
    out = 4;
  };

  for (Op& op : change.ops) {
    const auto type = op.container.get_type();
    std::size_t size = op.content.estimate_storage_size(type);
    if (size >= room()) close();
    Op rest = std::move(op);
    while (true) {
      if (size <= room()) {
        piece.push_op(std::move(rest));
        out += size;
        break;
      }
      std::size_t n = rest.atom_len();
      const auto* list = rest.content.as_list();
      if (list && list->as<ListInsertText>()) {
        n = std::min(n, room());
      } else if (list && list->as<ListInsert>()) {
        n = std::min(n,
                     type.kind() == vesk_common::ContainerType::Kind::Text ? room() : room() / 4);
      } else {
        // Only insertions outgrow a block; any other op goes whole.
        piece.push_op(std::move(rest));
        out += size;
        break;
      }
      // A piece with no room at all (a change with very many dependencies)
      // still takes one atom, so that cutting always advances.
      n = std::max<std::size_t>(n, 1);
      const std::size_t rest_len = rest.atom_len();
      piece.push_op(rest.slice(0, n));
      close();
      if (n == rest_len) break;
      rest = rest.slice(n, rest_len);
      size = rest.content.estimate_storage_size(type);
    }
  }
  if (!piece.ops.empty()) {
    total += piece.atom_len();
    insert_change_inner(std::move(piece), false, false, rollback);
  }
  if (total != whole)
    panic(fmt::format("assertion `left == right` failed\n  left: {}\n right: {}", total, whole));
}

}  // namespace vesk_internal
