// Construction, block keys, parse-failure bookkeeping, lookups by id and
// the loading of stored blocks into memory.
#include "vesk-internal/store/change_store.h"

#include <algorithm>
#include <limits>

#include "support/log.h"
#include "vesk-common/panic.h"
#include "vesk-internal/store/store_internal.h"

namespace vesk_internal {

using vesk_common::panic;
using vesk_common::VeskError;
using vesk_kv_store::Bound;

// Writes the peer in eight bytes and the counter in four, both big-endian, so that comparing keys
// byte by byte orders them by peer and then by non-negative counter. The range scans below depend
// on this. For peer 1 and counter 258 the key is seven zero bytes, 01, then 00 00 01 02.
std::array<std::uint8_t, 12> block_key(ID id) {
  std::array<std::uint8_t, 12> k{};
  for (int i = 0; i < 8; ++i) k[i] = static_cast<std::uint8_t>(id.peer >> (56 - 8 * i));
  const auto c = static_cast<std::uint32_t>(id.counter);
  for (int i = 0; i < 4; ++i) k[8 + i] = static_cast<std::uint8_t>(c >> (24 - 8 * i));
  return k;
}

// The inverse of block_key. A key that is not 12 bytes long gives nullopt, and the scan loops step
// over it.
std::optional<ID> block_key_to_id(std::span<const std::uint8_t> key) {
  if (key.size() != 12) return std::nullopt;
  ID id;
  for (int i = 0; i < 8; ++i) id.peer = (id.peer << 8) | key[i];
  std::uint32_t c = 0;
  for (int i = 0; i < 4; ++i) c = (c << 8) | key[8 + i];
  id.counter = static_cast<Counter>(c);
  return id;
}

namespace store_detail {

support::SharedBytes key_bytes(ID id) {
  const auto k = block_key(id);
  return support::SharedBytes::copy_of(k);
}

Bound key_bound(const IdBound& b) {
  switch (b.kind) {
    case IdBound::Kind::Included:
      return Bound::included(key_bytes(b.id));
    case IdBound::Kind::Excluded:
      return Bound::excluded(key_bytes(b.id));
    case IdBound::Kind::Unbounded:
      break;
  }
  return Bound::unbounded();
}

std::string id_text(ID id) {
  return fmt::format("{}@{}", id.counter, id.peer);
}

// Finds the block with the greatest key at or below id, or end() if there is none. With blocks at
// 0 and 10 of one peer, counter 9 gives the first and 10 the second. The result may belong to
// another peer or end before id, so callers have to check.
ChangeStore::Inner::BlockMap::iterator block_at_or_before(ChangeStore::Inner::BlockMap& blocks,
                                                          ID id) {
  auto it = blocks.upper_bound(id);
  if (it == blocks.begin()) return blocks.end();
  return std::prev(it);
}

// Tests just the peer and the exclusive upper end. It relies on the block having been found at or
// before id, which settles the lower end.
bool covers(const ChangesBlock& b, ID id) {
  return b.peer == id.peer && id.counter < b.counter_range.second;
}

// Needs a parsed block, whose changes are sorted by counter. With changes 0..3 and 3..7, counter 5
// lies past both starts, so the search steps back to index 1 and finds 5 below 7. Counter 7 is
// past the end and gives nullopt, as does a counter before the first change.
std::optional<std::size_t> change_index_of_counter(const ChangesBlock& b, Counter counter) {
  const auto& changes = *b.content.changes;
  auto it = std::partition_point(changes.begin(), changes.end(),
                                 [&](const Change& c) { return c.id.counter <= counter; });
  if (it == changes.begin()) return std::nullopt;
  --it;
  if (counter >= it->ctr_end()) return std::nullopt;
  return static_cast<std::size_t>(it - changes.begin());
}

// Picks the last change that starts at or below lamport. Unlike the counter search it does not
// check the change's end, so a timestamp beyond the block still gives its last change.
std::optional<std::size_t> change_index_of_lamport(const ChangesBlock& b, Lamport lamport) {
  const auto& changes = *b.content.changes;
  auto it = std::partition_point(changes.begin(), changes.end(),
                                 [&](const Change& c) { return c.lamport <= lamport; });
  if (it == changes.begin()) return std::nullopt;
  return static_cast<std::size_t>(it - changes.begin() - 1);
}

}  // namespace store_detail

using namespace store_detail;

void ParseFailures::record(ID block_id, const VeskError& error) {
  std::lock_guard lock(mu_);
  // The first failure wins and later ones are dropped, so the error reported for a store does not
  // change once it is set.
  if (!first_) first_.emplace(block_id, error.message());
}

std::optional<std::pair<ID, std::string>> ParseFailures::first() const {
  std::lock_guard lock(mu_);
  return first_;
}

ChangeStore ChangeStore::new_mem(SharedArena arena,
                                 std::shared_ptr<std::atomic<std::int64_t>> merge_interval) {
  ChangeStore s;
  s.arena_ = std::move(arena);
  s.shared_ = std::make_shared<Shared>();
  s.shared_->kv = std::make_shared<vesk_kv_store::LockedKvStore>();
  s.shared_->kv->store = std::make_unique<vesk_kv_store::MemKvStore>(
      vesk_kv_store::MemKvStoreOptions{kTableBlockSize, vesk_kv_store::CompressionType::LZ4, false});
  // Keeps the caller's cell rather than its number, so a later change of the setting reaches this
  // store.
  s.shared_->merge_interval = std::move(merge_interval);
  s.shared_->parse_failures = std::make_shared<ParseFailures>();
  return s;
}

VeskError store_detail::block_error(ID block, std::string_view why) {
  return VeskError::DecodeError(
      fmt::format("cannot parse change block {}: {}", id_text(block), why));
}

// Reports what earlier loads have recorded and parses nothing itself, so success means that no
// failure has been met so far.
VeskResult<void> ChangeStore::corrupt_block_error() const {
  if (auto f = shared_->parse_failures->first())
    return std::unexpected(block_error(f->first, f->second));
  return {};
}

bool ChangeStore::may_have_unparsed_bodies() const {
  std::lock_guard lock(shared_->inner_mu);
  return shared_->inner.may_have_unparsed_bodies;
}

VersionVector ChangeStore::flushed_vv() const {
  std::lock_guard lock(shared_->flushed_mu);
  return shared_->flushed_vv;
}

std::size_t ChangeStore::mem_block_count() const {
  std::lock_guard lock(shared_->inner_mu);
  return shared_->inner.mem_blocks.size();
}

RootHistoryNamesState::State ChangeStore::root_names_state() const {
  std::lock_guard lock(shared_->root_mu);
  return shared_->root_names.state;
}

namespace {

// Looks in memory only; `found` tells whether memory answered.
Located lookup_memory(ChangeStore::Inner& inner, ID id, SharedArena& arena, bool& found) {
  found = false;
  // A retired store answers at once with an empty result. Setting found keeps the caller from
  // going on to the key-value store.
  if (inner.retired) {
    found = true;
    return {};
  }
  auto it = block_at_or_before(inner.mem_blocks, id);
  if (it == inner.mem_blocks.end() || !covers(*it->second, id)) return {};
  found = true;
  // A block in memory may still have an unparsed body. This must succeed before anyone
  // dereferences content.changes.
  if (auto r = ChangesBlock::ensure_changes(it->second, arena); !r) {
    return {nullptr, std::make_pair(it->first, std::move(r).error())};
  }
  return {it->second, std::nullopt};
}

}  // namespace

// Tries memory first under inner_mu alone, so a hit never waits for the key-value store. An empty
// result without a failure means that no block covers id.
Located ChangeStore::load_parsed_block_in(Shared& s, ID id, SharedArena& arena) {
  {
    std::lock_guard inner_lock(s.inner_mu);
    bool found = false;
    auto r = lookup_memory(s.inner, id, arena, found);
    if (found) return r;
  }
  // The locks are taken in the order kv mutex, then inner_mu, as in the other loaders; taking the
  // kv mutex while still holding inner_mu could deadlock against them. Another thread may have
  // loaded the block while no lock was held, so memory is searched again.
  std::lock_guard kv_lock(s.kv->mutex);
  std::lock_guard inner_lock(s.inner_mu);
  bool found = false;
  auto r = lookup_memory(s.inner, id, arena, found);
  if (found) return r;

  // The scan stops at id and is read from the back, so the first block key seen is the nearest one
  // at or below id.
  auto iter = s.kv->store->scan(Bound::unbounded(), Bound::included(key_bytes(id)));
  if (!iter) return {nullptr, std::make_pair(id, std::move(iter).error())};
  while (true) {
    auto entry = (*iter)->next_back();
    if (!entry) return {nullptr, std::make_pair(id, std::move(entry).error())};
    if (!*entry) return {};
    auto key_id = block_key_to_id((*entry)->first);
    if (!key_id) continue;
    if (key_id->peer != id.peer) return {};
    auto decoded = ChangesBlock::from_bytes((*entry)->second);
    if (!decoded) return {nullptr, std::make_pair(*key_id, std::move(decoded).error())};
    // The nearest block ends before id, so nothing stored covers it. For a block 0..10 and counter
    // 12 this is a plain miss, not a failure.
    if (id.counter >= decoded->counter_range.second) return {};
    auto block = std::make_shared<ChangesBlock>(std::move(*decoded));
    if (auto pr = ChangesBlock::ensure_changes(block, arena); !pr) {
      return {nullptr, std::make_pair(*key_id, std::move(pr).error())};
    }
    // Stored in memory only after decoding and parsing both succeeded, so a bad block is not kept
    // and fails again on the next lookup.
    s.inner.mem_blocks[*key_id] = block;
    return {block, std::nullopt};
  }
}

Located ChangeStore::load_parsed_block(ID id, SharedArena& arena) const {
  return load_parsed_block_in(*shared_, id, arena);
}

std::optional<BlockChangeRef> ChangeStore::get_change(ID id) const {
  SharedArena arena = arena_;
  Located r = load_parsed_block(id, arena);
  // A block that cannot be parsed looks like a missing change to the caller. Recording it lets
  // corrupt_block_error tell the two apart afterwards.
  if (r.failure) {
    QIV_WARN(kStoreTarget, "failed to parse change block block_id={} err={}",
             id_text(r.failure->first), r.failure->second.message());
    shared_->parse_failures->record(r.failure->first, r.failure->second);
    return std::nullopt;
  }
  if (!r.block) return std::nullopt;
  auto idx = change_index_of_counter(*r.block, id.counter);
  if (!idx) return std::nullopt;
  return BlockChangeRef(r.block, *idx);
}

// The resolver returns 0 when a block covers the id, 1 when none does or the store is gone, and 2
// when the block cannot be read. It holds the store weakly, so it does not keep it alive, but
// shares ownership of the failure record.
CreatorResolver ChangeStore::creator_resolver() const {
  std::weak_ptr<Shared> weak = shared_;
  std::shared_ptr<ParseFailures> failures = shared_->parse_failures;
  return [weak, failures](SharedArena arena, ID id) -> std::uint8_t {
    auto s = weak.lock();
    if (!s) return 1;
    Located r = load_parsed_block_in(*s, id, arena);
    if (r.failure) {
      QIV_ERROR(
          kStoreTarget,
          "cannot parse change block; the document's history is corrupt block_id={} id={} err={}",
          id_text(r.failure->first), id_text(id), r.failure->second.message());
      failures->record(r.failure->first, r.failure->second);
      return 2;
    }
    return r.block ? 0 : 1;
  };
}

// The caller must hold the kv mutex and inner_mu. Brings the nearest stored block at or below id
// into memory without parsing its changes, and without checking that it reaches id. Finding no
// such block counts as success.
VeskResult<void> ChangeStore::try_ensure_id_lte_locked(ID id) const {
  Shared& s = *shared_;
  auto iter = s.kv->store->scan(Bound::unbounded(), Bound::included(key_bytes(id)));
  auto fail = [&](ID at, const VeskError& err) -> VeskResult<void> {
    QIV_WARN(kStoreTarget, "failed to decode external change block next_back_id={} err={}",
             id_text(at), err.message());
    s.parse_failures->record(at, err);
    return std::unexpected(block_error(at, err.message()));
  };
  if (!iter) return fail(id, iter.error());
  while (true) {
    auto entry = (*iter)->next_back();
    if (!entry) return fail(id, entry.error());
    if (!*entry) return {};
    auto key_id = block_key_to_id((*entry)->first);
    if (!key_id) continue;
    if (key_id->peer != id.peer) return {};
    // The copy in memory stays: putting the stored bytes in its place would discard a body that is
    // already parsed.
    if (s.inner.mem_blocks.contains(*key_id)) return {};
    auto decoded = ChangesBlock::from_bytes((*entry)->second);
    if (!decoded) return fail(*key_id, decoded.error());
    s.inner.mem_blocks[*key_id] = std::make_shared<ChangesBlock>(std::move(*decoded));
    return {};
  }
}

VeskResult<void> ChangeStore::try_ensure_id_lte(ID id) const {
  std::lock_guard kv_lock(shared_->kv->mutex);
  std::lock_guard inner_lock(shared_->inner_mu);
  return try_ensure_id_lte_locked(id);
}

// Loads the stored blocks whose keys lie in the range, plus the one that starts earlier and may
// reach into it. When strict, the first failure is returned; otherwise failures are recorded and
// loading goes on where it can.
VeskResult<void> ChangeStore::load_blocks_in_range(IdBound start, IdBound end, bool strict) const {
  Shared& s = *shared_;
  // The first id wanted. A block is keyed by its first id, so with blocks 0..10 and 10..20 a scan
  // from 5 meets just the second, and the block at 0 has to be fetched separately.
  std::optional<ID> covering;
  if (start.kind == IdBound::Kind::Included) covering = start.id;
  if (start.kind == IdBound::Kind::Excluded) covering = start.id.inc(1);
  bool covering_seen = false;
  {
    std::lock_guard kv_lock(s.kv->mutex);
    std::lock_guard inner_lock(s.inner_mu);
    auto fail = [&](ID at, const VeskError& err) {
      QIV_WARN(kStoreTarget, "failed to decode external change block id={} err={}", id_text(at),
               err.message());
      s.parse_failures->record(at, err);
      return std::unexpected(block_error(at, err.message()));
    };
    auto iter = s.kv->store->scan(key_bound(start), key_bound(end));
    if (!iter) {
      auto e = fail(covering.value_or(ID{}), iter.error());
      if (strict) return e;
    } else {
      while (true) {
        auto entry = (*iter)->next();
        if (!entry) {
          // The table itself cannot be read past here.
          auto e = fail(covering.value_or(ID{}), entry.error());
          if (strict) return e;
          break;
        }
        if (!*entry) break;
        auto key_id = block_key_to_id((*entry)->first);
        if (!key_id) continue;
        // A block starting exactly at the first wanted id leaves nothing earlier to fetch. This is
        // noted before the memory check, which skips the rest of the loop.
        if (covering && *key_id == *covering) covering_seen = true;
        if (s.inner.mem_blocks.contains(*key_id)) continue;
        auto decoded = ChangesBlock::from_bytes((*entry)->second);
        if (!decoded) {
          auto e = fail(*key_id, decoded.error());
          if (strict) return e;
          continue;
        }
        s.inner.mem_blocks[*key_id] = std::make_shared<ChangesBlock>(std::move(*decoded));
      }
    }
  }
  // Runs after the scope above has released both locks, because try_ensure_id_lte takes them
  // itself.
  if (covering && !covering_seen) {
    auto r = try_ensure_id_lte(*covering);
    if (!r && strict) return r;
  }
  return {};
}

// Returns, in counter order, slices of blocks as index ranges with an exclusive last. An empty
// span gives an empty list and a reversed one panics.
VeskResult<std::vector<BlockSlice>> ChangeStore::iter_blocks_inner(IdSpan span, bool strict) const {
  const Counter start = span.counter.start;
  const Counter end = span.counter.end;
  if (start == end) return std::vector<BlockSlice>{};
  if (start > end) panic("assertion failed: id_span.counter.start < id_span.counter.end");
  const PeerID p = span.peer;
  if (auto r =
          load_blocks_in_range(IdBound::included({p, start}), IdBound::excluded({p, end}), strict);
      !r && strict) {
    return std::unexpected(std::move(r).error());
  }
  SharedArena arena = arena_;
  Shared& s = *shared_;
  std::lock_guard inner_lock(s.inner_mu);
  auto& blocks = s.inner.mem_blocks;
  ID lower{p, start};
  // Steps back to the block that may hold start, but not into another peer's blocks. If that block
  // ends before start, the loop skips it.
  if (auto before = block_at_or_before(blocks, lower);
      before != blocks.end() && before->second->peer == p) {
    lower = before->first;
  }
  std::vector<BlockSlice> out;
  for (auto it = blocks.lower_bound(lower); it != blocks.end() && it->first < ID{p, end}; ++it) {
    if (it->second->counter_range.second < start) continue;
    if (auto r = ChangesBlock::ensure_changes(it->second, arena); !r) {
      QIV_WARN(kStoreTarget, "failed to parse change block block_id={} err={}", id_text(it->first),
               r.error().message());
      s.parse_failures->record(it->first, r.error());
      if (strict) return std::unexpected(block_error(it->first, r.error().message()));
      continue;
    }
    const ChangesBlock& b = *it->second;
    const auto& changes = *b.content.changes;
    std::size_t first = 0;
    std::size_t last = changes.size();
    // A block wholly inside the span is taken as it is; one that crosses an edge is narrowed by
    // binary search. For changes 0..3, 3..7 and 7..9 and the span 4..7, first is 1 and last is 2.
    // Slices hold whole changes, so this one also contains counter 3, which the caller must trim
    // if it matters.
    if (!(b.counter_range.first >= start && b.counter_range.second <= end)) {
      // The change holding `start`, or the first one after it.
      first = static_cast<std::size_t>(
          std::partition_point(changes.begin(), changes.end(),
                               [&](const Change& c) { return c.ctr_end() <= start; }) -
          changes.begin());
      last = static_cast<std::size_t>(
          std::partition_point(changes.begin(), changes.end(),
                               [&](const Change& c) { return c.id.counter < end; }) -
          changes.begin());
    }
    if (first < last) out.push_back({it->second, first, last});
  }
  return out;
}

// Strict throughout: stops at the first block that cannot be read or parsed. It covers the stored
// blocks as well as those that were already in memory.
VeskResult<void> ChangeStore::parse_all_blocks() const {
  if (auto r = load_blocks_in_range(IdBound::unbounded(), IdBound::unbounded(), true); !r) return r;
  SharedArena arena = arena_;
  Shared& s = *shared_;
  std::lock_guard inner_lock(s.inner_mu);
  for (auto& [key, block] : s.inner.mem_blocks) {
    if (auto r = ChangesBlock::ensure_changes(block, arena); !r) {
      s.parse_failures->record(key, r.error());
      return std::unexpected(block_error(key, r.error().message()));
    }
  }
  return {};
}

// Visits changes by peer and then counter. Blocks that fail to load or parse are recorded and
// skipped, so the visitor does not learn of them. It runs with inner_mu held, and lookups from
// other threads wait until the walk ends.
void ChangeStore::visit_all_changes(const std::function<void(const Change&)>& visitor) const {
  (void)load_blocks_in_range(IdBound::unbounded(), IdBound::unbounded(), false);
  SharedArena arena = arena_;
  Shared& s = *shared_;
  std::lock_guard inner_lock(s.inner_mu);
  for (auto& [key, block] : s.inner.mem_blocks) {
    if (auto r = ChangesBlock::ensure_changes(block, arena); !r) {
      QIV_WARN(kStoreTarget, "failed to parse change block block_id={} err={}", id_text(key),
               r.error().message());
      s.parse_failures->record(key, r.error());
      continue;
    }
    // Held by count so a visitor that drops the map's reference is safe.
    const auto changes = block->content.changes;
    for (const Change& c : *changes) visitor(c);
  }
  // The result converts to true when no failure is recorded. A failure from any earlier load
  // therefore keeps the flag set, even if this walk parsed everything it met.
  if (corrupt_block_error()) s.inner.may_have_unparsed_bodies = false;
}

}  // namespace vesk_internal
