/*
 * Scans a table from both ends at once, tracking a block index for each end. new_scan picks the
 * outer blocks for the bounds; next and next_back take a pair and then move their end, fetching
 * further blocks as they reach them. When both ends meet in one block, back_ is empty and front_
 * serves both, so that no pair is returned twice. Once the indices cross, both cursors are cleared
 * and neither end has anything left.
 */
#include "vesk-kv-store/sstable_iter.h"

namespace vesk_kv_store {

using vesk_common::VeskResult;

namespace {

// The first block whose last key is greater than `key`, or the last block.
std::size_t back_block_for(const SsTable& t, ByteView key) {
  const auto& meta = t.meta();
  std::size_t lo = 0;
  std::size_t hi = meta.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const auto& last = meta[mid].last_key ? *meta[mid].last_key : meta[mid].first_key;
    if (compare_bytes(last, key) > 0) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  // With last keys f, k and q, key k gives block 2, although k itself ends block 1; the back
  // cursor finds nothing in range there and new_scan steps back a block. Key z runs past the metas
  // and gets the last block.
  return lo == meta.size() ? meta.size() - 1 : lo;
}

}  // namespace

VeskResult<SsTableIter> SsTableIter::new_scan(std::shared_ptr<const SsTable> table, const Bound& start,
                                              const Bound& end) {
  SsTableIter it(std::move(table));
  const SsTable& t = *it.table_;
  if (t.block_count() == 0) return it;

  const bool start_bounded = start.kind != Bound::Kind::Unbounded;
  const bool end_bounded = end.kind != Bound::Kind::Unbounded;
  const std::size_t f = start_bounded ? t.find_block(start.key) : 0;
  QIV_TRY(auto front_block, t.block(f));
  it.front_ = start_bounded ? BlockIter::new_seek_to_key(front_block, start.key) : BlockIter::new_iter(front_block);
  it.next_block_ = static_cast<std::int64_t>(f);

  const std::size_t b = end_bounded ? back_block_for(t, end.key) : t.block_count() - 1;
  it.back_block_ = static_cast<std::int64_t>(b);
  // The end then lies below the start, as with bounds given in reverse, and the scan is empty.
  if (b < f) {
    it.front_->clear();
    return it;
  }
  if (b == f) {
    if (end_bounded) it.front_->back_to_key(end.key);
  } else {
    QIV_TRY(auto back_block, t.block(b));
    it.back_ = end_bounded ? BlockIter::new_back_to_key(back_block, end.key) : BlockIter::new_iter(back_block);
  }

  while (!it.front_valid() && it.next_block_ < it.back_block_) QIV_TRY_VOID(it.front_to_next_block());
  while (!it.back_valid() && it.next_block_ < it.back_block_) QIV_TRY_VOID(it.back_to_previous_block());

  // Both cursors were placed as if the bounds were included, and the loops above moved them past
  // blocks with nothing in range. An excluded key can therefore only be the outermost entry, and
  // one step removes it.
  if (start.kind == Bound::Kind::Excluded && it.front_valid() &&
      compare_bytes(it.front_iter()->front_key(), start.key) == 0) {
    QIV_TRY_VOID(it.advance_front());
  }
  if (end.kind == Bound::Kind::Excluded && it.back_valid() &&
      compare_bytes(it.back_iter()->back_key(), end.key) == 0) {
    QIV_TRY_VOID(it.advance_back());
  }
  return it;
}

VeskStatus SsTableIter::advance_front() {
  if (auto* fi = front_iter()) fi->next();
  if (front_valid()) return {};
  return front_to_next_block();
}

VeskStatus SsTableIter::front_to_next_block() {
  for (;;) {
    ++next_block_;
    if (next_block_ > back_block_) {
      if (front_) front_->clear();
      back_.reset();
      return {};
    }
    // A fresh cursor would return again the entries already taken from this block's back.
    if (next_block_ == back_block_ && back_) {
      // The back block's cursor serves both ends now; its front still stands
      // at that block's first entry.
      front_ = std::move(back_);
      back_.reset();
      return {};
    }
    QIV_TRY(auto block, table_->block(static_cast<std::size_t>(next_block_)));
    front_ = BlockIter::new_iter(std::move(block));
    if (front_valid() || next_block_ >= back_block_) return {};
  }
}

VeskStatus SsTableIter::advance_back() {
  if (auto* bi = back_iter()) bi->next_back();
  if (back_valid()) return {};
  return back_to_previous_block();
}

VeskStatus SsTableIter::back_to_previous_block() {
  for (;;) {
    --back_block_;
    if (back_block_ < next_block_) {
      if (front_) front_->clear();
      back_.reset();
      return {};
    }
    // The front's cursor already stands in this block; a second one would return entries that next
    // has handed out.
    if (back_block_ == next_block_ && back_) {
      back_.reset();
      return {};
    }
    if (back_block_ == next_block_) return {};
    QIV_TRY(auto block, table_->block(static_cast<std::size_t>(back_block_)));
    back_ = BlockIter::new_iter(std::move(block));
    if (back_valid() || next_block_ >= back_block_) return {};
  }
}

VeskResult<std::optional<KvPair>> SsTableIter::next() {
  if (!front_valid()) return std::optional<KvPair>();
  // The pair is taken before the move, which may replace the cursor. The move may also load a
  // block, so the call can fail although this pair was readable.
  KvPair item{front_iter()->front_key(), *front_iter()->peek_next_curr_value()};
  QIV_TRY_VOID(advance_front());
  return std::optional<KvPair>(std::move(item));
}

VeskResult<std::optional<KvPair>> SsTableIter::next_back() {
  if (!back_valid()) return std::optional<KvPair>();
  KvPair item{back_iter()->back_key(), *back_iter()->peek_back_curr_value()};
  QIV_TRY_VOID(advance_back());
  return std::optional<KvPair>(std::move(item));
}

std::optional<SharedBytes> SsTableIter::peek_next_key() const {
  if (!front_valid()) return std::nullopt;
  return front_iter()->front_key();
}

std::optional<SharedBytes> SsTableIter::peek_next_back_key() const {
  if (!back_valid()) return std::nullopt;
  return back_iter()->back_key();
}

std::optional<SharedBytes> SsTableIter::peek_next_value() const {
  if (!front_valid()) return std::nullopt;
  return front_iter()->peek_next_curr_value();
}

std::optional<SharedBytes> SsTableIter::peek_next_back_value() const {
  if (!back_valid()) return std::nullopt;
  return back_iter()->peek_back_curr_value();
}

// Skips whatever is left of the front's current block. When that is also the back block, the scan
// ends for both ends.
VeskStatus SsTableIter::next_block() {
  if (!front_iter()) return {};
  return front_to_next_block();
}

std::shared_ptr<const Block> SsTableIter::front_block() const {
  if (!front_valid()) return nullptr;
  return front_iter()->block();
}

}  // namespace vesk_kv_store
