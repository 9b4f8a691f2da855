// The change of a peer holding a Lamport timestamp, or the last one before
// it. Blocks are keyed by counter, so the peer's blocks in memory are walked
// backwards, the counter space is bisected when the blocks lie far apart in
// Lamport time, and a scan of stored block headers answers when memory
// cannot.
#include <limits>

#include "support/log.h"
#include "vesk-internal/block/block_codec.h"
#include "vesk-internal/store/store_internal.h"

namespace vesk_internal {

using vesk_common::VeskError;
using vesk_kv_store::Bound;
using namespace store_detail;

namespace {

constexpr std::int64_t kMaxCounter = std::numeric_limits<Counter>::max();
// A target in a wide Lamport gap between two blocks lies inside neither, so halving alone would
// not end; this cap hands such a search to the fallback.
constexpr int kMaxPasses = 128;
constexpr std::int64_t kWalkWindow = 4096;
constexpr std::int64_t kJumpDistance = 32768;

// Walks the blocks of one peer with keys in [lo, hi) from the last one
// backwards.
class BackwardCursor {
 public:
  BackwardCursor(ChangeStore::Inner::BlockMap& blocks, PeerID peer)
      : blocks_(blocks), peer_(peer) {}
  void reset(std::int64_t lo, std::int64_t hi) {
    // Both ends are found by key, so a block that starts below lo is not visited even when its
    // counters reach past lo. Taking the larger of lo and hi keeps cur_ from starting before
    // stop_, where next() would miss its stopping point.
    stop_ = blocks_.lower_bound(ID{peer_, static_cast<Counter>(lo)});
    cur_ = blocks_.lower_bound(ID{peer_, static_cast<Counter>(std::max(lo, hi))});
  }
  ChangeStore::Inner::BlockMap::iterator next() {
    if (cur_ == stop_) return blocks_.end();
    return --cur_;
  }

 private:
  ChangeStore::Inner::BlockMap& blocks_;
  PeerID peer_;
  ChangeStore::Inner::BlockMap::iterator stop_, cur_;
};

}  // namespace

std::optional<BlockChangeRef> ChangeStore::get_change_by_lamport_lte(PeerID peer,
                                                                     Lamport target) const {
  Shared& s = *shared_;
  SharedArena arena = arena_;
  std::lock_guard kv_lock(s.kv->mutex);
  std::lock_guard inner_lock(s.inner_mu);
  auto& blocks = s.inner.mem_blocks;

  auto answer = [&](std::shared_ptr<ChangesBlock>& block, ID key,
                    std::string_view message) -> std::optional<BlockChangeRef> {
    // A block that fails to parse gives the caller the same empty result as no match; only the
    // recorded failure tells the two apart.
    if (auto r = ChangesBlock::ensure_changes(block, arena); !r) {
      QIV_WARN(kStoreTarget, "{} block_id={} err={}", message, id_text(key), r.error().message());
      s.parse_failures->record(key, r.error());
      return std::nullopt;
    }
    auto idx = change_index_of_lamport(*block, target);
    if (!idx) return std::nullopt;
    return BlockChangeRef(block, *idx);
  };

  std::int64_t lo = 0;
  std::int64_t hi = kMaxCounter;
  bool bisecting = false;
  int passes = 0;
  BackwardCursor cursor(blocks, peer);
  cursor.reset(0, kMaxCounter);
  while (true) {
    if (bisecting && ++passes > kMaxPasses) {
      QIV_WARN(kStoreTarget,
               "get_change_by_lamport_lte binary search did not converge; falling back to kv scan");
      break;
    }
    auto it = cursor.next();
    if (it == blocks.end()) {
      if (!bisecting) break;
      // While bisecting, the cursor's upper end is (lo + hi) / 2, so each branch recomputes the
      // probe point instead of storing it. Here no block in memory is keyed below that point, so
      // lo moves up to it.
      lo = (lo + hi) / 2;
      if (hi - lo <= kWalkWindow) {
        cursor.reset(lo, hi);
        bisecting = false;
      } else {
        cursor.reset(0, (lo + hi) / 2);
      }
      continue;
    }
    const ChangesBlock& b = *it->second;
    const std::int64_t k = it->first.counter;
    if (b.lamport_range.first <= target) {
      if (bisecting) {
        // A probe proves nothing about the blocks between it and hi, so it answers only when the
        // target lies inside its own Lamport range.
        if (target < b.lamport_range.second)
          return answer(it->second, it->first, "failed to parse change block");
        lo = (lo + hi) / 2;
        cursor.reset(0, (lo + hi) / 2);
        continue;
      }
      // The walk may answer only if no counters lie between this block and the one visited before
      // it. With blocks 0..100 and 100..200, hi is 100 and matches the first block's end; had the
      // first ended at 50, a stored block could hold 50..100, so the fallback decides.
      if (hi == kMaxCounter || hi == b.counter_range.second) {
        return answer(it->second, it->first, "failed to parse change block");
      }
      QIV_WARN(kStoreTarget, "There is a hole between the last block and the current block");
      break;
    }
    if (bisecting) {
      hi = (lo + hi) / 2;
      cursor.reset(0, (lo + hi) / 2);
      continue;
    }
    if (std::int64_t{b.lamport_range.first} - target <= kJumpDistance) {
      hi = k;
      continue;
    }
    hi = k;
    // With k = 100000 and lo = 0 the first probe takes the last block keyed below 50000; if that
    // one also starts after the target, hi becomes 50000 and the next probe is 25000.
    cursor.reset(0, (k + lo) / 2);
    bisecting = true;
  }

  // Fallback: the best block in memory below hi against the best stored one.
  std::optional<ID> floor;
  {
    BackwardCursor c(blocks, peer);
    c.reset(0, hi);
    for (auto it = c.next(); it != blocks.end(); it = c.next()) {
      if (it->second->lamport_range.first <= target) {
        floor = it->first;
        break;
      }
    }
  }
  std::optional<std::pair<ID, support::SharedBytes>> candidate;
  auto iter = s.kv->store->scan(Bound::included(key_bytes({peer, 0})),
                                Bound::excluded(key_bytes({peer, static_cast<Counter>(hi)})));
  if (iter) {
    while (true) {
      auto entry = (*iter)->next_back();
      if (!entry || !*entry) break;  // an unreadable table ends the scan
      auto key_id = block_key_to_id((*entry)->first);
      if (!key_id) continue;
      // Only the range is decoded while scanning; the block itself is decoded once chosen. A bad
      // range is recorded and the scan goes on to earlier blocks.
      auto range = decode_block_range((*entry)->second.span());
      if (!range) {
        QIV_WARN(kStoreTarget, "failed to decode external change block range block_id={} err={}",
                 id_text(*key_id), range.error().message());
        s.parse_failures->record(*key_id, range.error());
        continue;
      }
      if (range->lamport_start <= target) {
        candidate.emplace(*key_id, (*entry)->second);
        break;
      }
    }
  }
  if (!candidate && !floor) return std::nullopt;
  // On equal counters the block in memory wins, since it may hold changes not yet flushed. A floor
  // at 500 beats a stored 300 but loses to a stored 800, which is nearer the target.
  if (floor && (!candidate || floor->counter >= candidate->first.counter)) {
    return answer(blocks.find(*floor)->second, *floor, "failed to parse change block");
  }
  auto decoded = ChangesBlock::from_bytes(candidate->second);
  if (!decoded) {
    QIV_WARN(kStoreTarget, "failed to decode external change block block_id={} err={}",
             id_text(candidate->first), decoded.error().message());
    s.parse_failures->record(candidate->first, decoded.error());
    return std::nullopt;
  }
  auto block = std::make_shared<ChangesBlock>(std::move(*decoded));
  if (auto r = ChangesBlock::ensure_changes(block, arena); !r) {
    QIV_WARN(kStoreTarget, "failed to parse external change block block_id={} err={}",
             id_text(candidate->first), r.error().message());
    s.parse_failures->record(candidate->first, r.error());
    return std::nullopt;
  }
  // Cached only after parsing succeeds, so a broken stored block does not enter the map.
  blocks[candidate->first] = block;
  auto idx = change_index_of_lamport(*block, target);
  if (!idx) return std::nullopt;
  return BlockChangeRef(block, *idx);
}

}  // namespace vesk_internal
