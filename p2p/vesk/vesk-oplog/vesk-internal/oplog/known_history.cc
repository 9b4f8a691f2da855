// Known-history validation of an imported batch: an op id names one op
// forever, so every id the batch shares with the log, a parked change or
// another batch change must carry the same dependencies and the same op;
// then the known parts are cut off and no change may skip counters of its
// own peer.
//
// Stored blocks that are still bytes are decoded for the comparison into
// an arena of the call's own, so the check leaves the store and the log's
// arena as they were.
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "vesk-internal/oplog/causal_history.h"
#include "vesk-internal/oplog/op_eq.h"
#include "vesk-internal/oplog/oplog.h"
#include "vesk-internal/store/store_internal.h"

namespace vesk_internal {

using vesk_common::VeskError;

namespace {

struct StoredChange {
  const Change* change = nullptr;
  const SharedArena* arena = nullptr;
};

// The stored changes the call compares against, decoded once per block.
class StoredHistory {
 public:
  explicit StoredHistory(const ChangeStore& store) : store_(store) {}

  VeskResult<std::optional<StoredChange>> find(ID id) {
    std::shared_ptr<ChangesBlock> block;
    ID key;
    if (store_.try_ensure_id_lte(id)) {
      std::lock_guard lock(store_.inner_mutex());
      auto& blocks = store_.inner_locked().mem_blocks;
      auto it = store_detail::block_at_or_before(blocks, id);
      if (it != blocks.end() && store_detail::covers(*it->second, id)) {
        block = it->second;
        key = it->first;
      }
    }
    if (block && block->is_parsed()) {
      auto idx = store_detail::change_index_of_counter(*block, id.counter);
      if (!idx) return std::optional<StoredChange>();
      held_.push_back(block);
      return StoredChange{&(*block->content.changes)[*idx], &store_.arena()};
    }
    if (block && block->content.bytes) {
      auto it = decoded_.find(key);
      if (it == decoded_.end()) {
        auto parsed = block->content.bytes->parse(scratch_);
        if (parsed) it = decoded_.emplace(key, std::move(*parsed)).first;
      }
      if (it != decoded_.end()) {
        const std::vector<Change>& changes = it->second;
        auto c = std::partition_point(changes.begin(), changes.end(),
                                      [&](const Change& ch) { return ch.ctr_end() <= id.counter; });
        if (c != changes.end() && c->id.counter <= id.counter) return StoredChange{&*c, &scratch_};
        return std::optional<StoredChange>();
      }
    }
    // The store's own reading decides what the byte path could not.
    auto ref = store_.get_change(id);
    if (!ref) {
      if (auto err = store_.corrupt_block_error(); !err) return std::unexpected(err.error());
      return std::optional<StoredChange>();
    }
    held_.push_back(ref->block());
    return StoredChange{&**ref, &store_.arena()};
  }

 private:
  const ChangeStore& store_;
  SharedArena scratch_;
  std::vector<std::shared_ptr<const ChangesBlock>> held_;
  std::map<ID, std::vector<Change>> decoded_;
};

VeskError used(PeerID peer, Counter counter) {
  return VeskError::UsedOpID(ID{peer, counter});
}

template <class Claims>
VeskResult<void> check_holders_of_change(const Change& change, Counter start, Counter end,
                                         const Claims& overlapping, const SharedArena& left,
                                         const SharedArena& right) {
  const PeerID p = change.id.peer;
  for (const auto& [s, claim] : overlapping) {
    const Change& holder = *claim->change;
    const Counter m = std::max(s, start);
    if (!(deps_at(change, m) == deps_at(holder, m))) return std::unexpected(used(p, m));
    if (auto y = first_mismatch(left, right, change, holder, m, std::min(end, claim->end)))
      return std::unexpected(used(p, *y));
  }
  return {};
}

}  // namespace

VeskResult<void> OpLog::check_and_trim_known_part_in_arena(std::vector<Change>& batch,
                                                           const SharedArena& batch_arena) const {
  StoredHistory stored(store_);
  const ImVersionVector& shallow = dag_->shallow_start_vv();
  auto known_end = [&](PeerID p) { return vv().get(p).value_or(0); };

  // Known parts, then what reaches beyond them against the parked claims.
  for (const Change& c : batch) {
    const PeerID p = c.id.peer;
    const Counter k = known_end(p);
    const Counter end = c.ctr_end();
    if (c.id.counter < k) {
      Counter x = std::max(c.id.counter, shallow.get(p).value_or(0));
      const Counter stop = std::min(end, k);
      while (x < stop) {
        auto found = stored.find({p, x});
        if (!found) return std::unexpected(found.error());
        if (!*found) break;
        const Change& held = *(*found)->change;
        if (!(deps_at(c, x) == deps_at(held, x))) return std::unexpected(used(p, x));
        const Counter held_end = held.ctr_end();
        if (auto y =
                first_mismatch(batch_arena, *(*found)->arena, c, held, x, std::min(held_end, stop)))
          return std::unexpected(used(p, *y));
        if (held_end <= x) break;
        x = held_end;
      }
    }
    if (end > k) {
      const auto& claims = pending_.claims();
      if (auto it = claims.find(p); it != claims.end()) {
        const Counter from = std::max(c.id.counter, k);
        if (auto r = check_holders_of_change(c, from, end, it->second.overlapping(from, end),
                                             batch_arena, arena_);
            !r)
          return r;
      }
    }
  }

  // Changes of the batch that overlap one another must agree too.
  if (batch.size() > 1) {
    std::unordered_map<PeerID, Counter, PeerHash> prev_end;
    bool overlap = false;
    for (const Change& c : batch) {
      Counter& e = prev_end.try_emplace(c.id.peer, 0).first->second;
      if (c.id.counter < e) overlap = true;
      e = c.ctr_end();
    }
    if (overlap) {
      BatchClaims claims;
      for (const Change& c : batch) {
        const Counter from = std::max(c.id.counter, known_end(c.id.peer));
        const Counter end = c.ctr_end();
        if (from >= end) continue;
        auto& table = claims[c.id.peer];
        if (auto r = check_holders_of_change(c, from, end, table.overlapping(from, end),
                                             batch_arena, batch_arena);
            !r)
          return r;
        for (const auto& [s, e] : table.gaps(from, end))
          table.spans().emplace(s, ClaimedSpans<const Change*>::Claim{&c, e});
      }
    }
  }

  // Trimming, in place.
  std::vector<Change> kept;
  kept.reserve(batch.size());
  for (Change& c : batch) {
    const Counter k = known_end(c.id.peer);
    if (c.id.counter >= k) {
      kept.push_back(std::move(c));
    } else if (!c.ops.empty() && c.ctr_end() > k) {
      kept.push_back(c.slice(static_cast<std::size_t>(k - c.id.counter), c.atom_len()));
    }
  }
  batch = std::move(kept);

  // A change depends on its own peer only through the op before it.
  for (const Change& c : batch) {
    for (ID d : c.deps.ids()) {
      if (d.peer == c.id.peer && d.counter != c.id.counter - 1)
        return std::unexpected(VeskError::DecodeError(fmt::format(
            "Invalid change {}: it depends on {}, an op of its own peer other than the previous "
            "one",
            c.id, d)));
    }
  }

  // With every dependency present, a change must start where its peer is.
  std::unordered_map<PeerID, Counter, PeerHash> batch_end;
  auto reach = [&](PeerID q) {
    auto it = batch_end.find(q);
    return it != batch_end.end() ? it->second : known_end(q);
  };
  for (const Change& c : batch) {
    const Counter b = reach(c.id.peer);
    if (b >= c.ctr_end()) continue;
    auto before_root = dag_->try_import_deps_before_shallow_root(c.deps);
    if (!before_root) return std::unexpected(before_root.error());
    if (*before_root) continue;
    const auto deps = c.deps.ids();
    const bool complete = std::all_of(
        deps.begin(), deps.end(), [&](ID d) { return d.counter < 0 || d.counter < reach(d.peer); });
    if (!complete) continue;
    if (b < c.id.counter)
      return std::unexpected(VeskError::DecodeError(
          fmt::format("Invalid change {}: its deps are present but {} is not, so it skips "
                      "counters of its peer",
                      c.id, ID{c.id.peer, c.id.counter - 1})));
    batch_end[c.id.peer] = c.ctr_end();
  }

  return check_causal_predecessors(*this, batch);
}

}  // namespace vesk_internal
