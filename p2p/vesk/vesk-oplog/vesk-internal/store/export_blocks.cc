// Exports of blocks for updates: the changes after a version, or inside id
// spans, copied into a temporary store that shares the document's arena
// and written as length-prefixed encoded blocks.
#include <algorithm>
#include <unordered_map>

#include "support/record/leb128.h"
#include "vesk-common/panic.h"
#include "vesk-internal/store/store_internal.h"

namespace vesk_internal {

using vesk_common::panic;
using namespace store_detail;

namespace {


// Half-open: `start` is in, `end` is out. What normalise returns always has start < end and start
// >= 0, so its callers never have to deal with an empty or reversed range.
struct Range {
  Counter start = 0;
  Counter end = 0;
};

// Increasing counters, clamped at 0; a reversed span covers end + 1 up to
// start + 1. None when empty.
std::optional<Range> normalise(const vesk_common::CounterSpan& c) {
  // Worked in 64 bits so that the + 1 below cannot overflow at the top of Counter. A span from 5
  // to 2 becomes 3..6, one from -4 to 3 becomes 0..3, and one from 4 to 4 gives none.
  std::int64_t s = c.start;
  std::int64_t e = c.end;
  if (e < s) {
    const std::int64_t ns = e + 1;
    e = s + 1;
    s = ns;
  }
  s = std::max<std::int64_t>(s, 0);
  e = std::max<std::int64_t>(e, 0);
  // The cast back to Counter at the end relies on this cap, which a reversed span starting at the
  // largest counter would otherwise pass by one.
  e = std::min<std::int64_t>(e, std::numeric_limits<Counter>::max());
  if (s >= e) return std::nullopt;
  return Range{static_cast<Counter>(s), static_cast<Counter>(e)};
}

// Copies the parts of stored changes inside start..end into `tmp`; the
// error of a block that cannot be loaded, naming it.
VeskResult<void> copy_range(const ChangeStore& from, const ChangeStore& tmp, PeerID peer,
                            Counter start, Counter end, bool empty_is_error) {
  // Changes already copied stay in `tmp` when a later call fails, so the callers must drop `tmp`
  // on an error and not encode it.
  auto slices = from.iter_blocks_inner({peer, {start, end}}, true);
  if (!slices) return std::unexpected(std::move(slices).error());
  for (const BlockSlice& sl : *slices) {
    const auto& changes = *sl.block->content.changes;
    for (std::size_t i = sl.first; i < sl.end; ++i) {
      const Change& c = changes[i];
      const std::int64_t len = static_cast<std::int64_t>(c.atom_len());
      // `lo` and `hi` are offsets into the change, not counters. For a change at counter 10 with 5
      // atoms and the range 12..20, lo is 2 and hi is min(10, 5) = 5, so the piece holds counters
      // 12 to 14. A change wholly inside the range is copied uncut.
      const std::int64_t lo = std::max<std::int64_t>(std::int64_t{start} - c.id.counter, 0);
      const std::int64_t hi = std::min<std::int64_t>(std::int64_t{end} - c.id.counter, len);
      if (lo >= hi) {
        if (empty_is_error) panic("InternalError: an exported change lies outside its span");
        continue;
      }
      Change piece = (lo == 0 && hi == len)
                         ? c
                         : c.slice(static_cast<std::size_t>(lo), static_cast<std::size_t>(hi));
      tmp.insert_change_inner(std::move(piece), false, false, nullptr);
    }
  }
  return {};
}

// The store gets its own atomic, starting at 0, so it shares no such setting with the store being
// exported. The arena must be the exporting store's, as the copied ops are later encoded against
// it.
ChangeStore temporary_store(const SharedArena& arena) {
  return ChangeStore::new_mem(arena, std::make_shared<std::atomic<std::int64_t>>(0));
}

}  // namespace

// Takes the store by value and uses it up; as a parameter it also outlives the lock on its mutex.
// Appends to `out` and leaves what is there. A block of 300 bytes is preceded by its length as the
// two LEB128 bytes AC 02, and a store without blocks adds nothing.
void encode_blocks_in_store(ChangeStore store, const SharedArena& arena,
                            std::vector<std::uint8_t>& out) {
  std::lock_guard lock(store.inner_mutex());
  for (auto& [key, block] : store.inner_locked().mem_blocks) {
    const ChangesBlockBytes bytes = ChangesBlock::to_bytes(block, arena);
    support::leb128::append_unsigned(out, bytes.bytes().size());
    out.insert(out.end(), bytes.bytes().begin(), bytes.bytes().end());
  }
}

// With `peers` null every peer in `latest` is exported, otherwise just the listed ones, and a
// listed peer that `latest` lacks counts as 0 and is skipped. Encoding comes after all copying, so
// a block that fails to load leaves `out` untouched.
VeskResult<void> ChangeStore::export_blocks_from(const VersionVector& from,
                                                 const VersionVector& trimmed,
                                                 const VersionVector& latest,
                                                 std::vector<std::uint8_t>& out,
                                                 const std::vector<PeerID>* peers) const {
  ChangeStore tmp = temporary_store(arena_);
  const auto export_peer = [&](PeerID peer, Counter e) -> VeskResult<void> {
    const Counter f = std::max<Counter>(from.get(peer).value_or(0), 0);
    if (f >= e) return {};
    const Counter t = trimmed.get(peer).value_or(0);
    // Changes below the trimmed version are left out even when `from` asks for them: from 3,
    // trimmed 5 and latest 9 gives 5..9, while trimmed 9 gives nothing.
    const Counter start = std::max(f, t);
    const Counter end = std::max(e, t);
    if (start >= e) return {};
    return copy_range(*this, tmp, peer, start, end, true);
  };
  if (peers) {
    for (PeerID peer : *peers)
      if (auto r = export_peer(peer, latest.get(peer).value_or(0)); !r) return r;
  } else {
    for (const auto& [peer, e] : latest)
      if (auto r = export_peer(peer, e); !r) return r;
  }
  encode_blocks_in_store(std::move(tmp), arena_, out);
  return {};
}

VeskResult<void> ChangeStore::export_blocks_in_range(std::span<const IdSpan> spans,
                                                     std::vector<std::uint8_t>& out) const {
  // An ordered map, so the order of peers in the export does not depend on the order of `spans`.
  std::map<PeerID, std::vector<Range>> per_peer;
  for (const IdSpan& s : spans) {
    if (auto r = normalise(s.counter)) per_peer[s.peer].push_back(*r);
  }
  std::size_t batches = 0;
  for (auto& [peer, ranges] : per_peer) {
    // The merge below compares a range with the last merged one alone, which is enough only when
    // the starts are in order.
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) {
      return a.start != b.start ? a.start < b.start : a.end < b.end;
    });
    std::vector<Range> merged;
    for (const Range& r : ranges) {
      // Touching ranges are joined as well as overlapping ones: 0..3, 3..5 and 8..9 become 0..5
      // and 8..9. No counter is then exported twice, and any two ranges left have a gap between
      // them.
      if (!merged.empty() && r.start <= merged.back().end) {
        merged.back().end = std::max(merged.back().end, r.end);
      } else {
        merged.push_back(r);
      }
    }
    ranges = std::move(merged);
    // The peer with the most ranges sets the count. With two ranges for one peer and one for
    // another, batch 0 holds both peers and batch 1 only the first.
    batches = std::max(batches, ranges.size());
  }
  // Batch i holds the i-th range of every peer, so that one temporary store
  // never holds two separate ranges of one peer. Nothing is appended when a
  // block cannot be loaded.
  std::vector<std::uint8_t> body;
  for (std::size_t i = 0; i < batches; ++i) {
    ChangeStore tmp = temporary_store(arena_);
    for (const auto& [peer, ranges] : per_peer) {
      if (i >= ranges.size()) continue;
      // Here a change that has nothing inside the range is skipped, where the export from a
      // version panics.
      if (auto r = copy_range(*this, tmp, peer, ranges[i].start, ranges[i].end, false); !r)
        return r;
    }
    encode_blocks_in_store(std::move(tmp), arena_, body);
  }
  out.insert(out.end(), body.begin(), body.end());
  return {};
}

VeskResult<std::unordered_set<ContainerIdx>> ChangeStore::containers_in_spans(
    std::span<const IdSpan> spans) const {
  std::unordered_set<ContainerIdx> out;
  for (const IdSpan& s : spans) {
    auto r = normalise(s.counter);
    if (!r) continue;
    auto slices = iter_blocks_inner({s.peer, {r->start, r->end}}, true);
    if (!slices) return std::unexpected(std::move(slices).error());
    // Remembers the container of the previous op, so that a run of ops on one container costs one
    // set insertion. It only saves work; the set itself drops duplicates.
    std::optional<ContainerIdx> last;
    for (const BlockSlice& sl : *slices) {
      const auto& changes = *sl.block->content.changes;
      for (std::size_t i = sl.first; i < sl.end; ++i) {
        const Change& c = changes[i];
        // The search starts at the later of the range's start and the change's own: for the range
        // 4..9 and a change at 6 it starts at 6.
        for (std::size_t k = c.op_index_at_or_after(std::max(r->start, c.id.counter));
             k < c.ops.size(); ++k) {
          const Op& op = c.ops[k];
          if (op.counter >= r->end) break;
          if (last && *last == op.container) continue;
          out.insert(op.container);
          last = op.container;
        }
      }
    }
  }
  return out;
}

namespace {

// The spans `from` adds to `covered` when the two differ only on `peers`,
// which their prints check (as the version's print promises); none when
// they differ elsewhere, or when `from` lacks some of `covered`.
std::optional<std::vector<IdSpan>> spans_on_peers(const VersionVector& from, const VersionVector& covered,
                                                  std::span<const PeerID> peers) {
  // Starts from the print of `covered` and adds one step per peer; the sum equals the print of
  // `from` when no other peer moved. Each peer may be listed only once, or its step and its span
  // would be counted twice.
  std::uint64_t print = covered.print();
  std::vector<IdSpan> out;
  for (PeerID p : peers) {
    const Counter was = std::max<Counter>(covered.get(p).value_or(0), 0);
    const Counter now = std::max<Counter>(from.get(p).value_or(0), 0);
    if (now < was) return std::nullopt;
    if (now > was) out.push_back({p, {was, now}});
    print += VersionVector::print_step(p, was, now);
  }
  if (print != from.print()) return std::nullopt;
  return out;
}

}  // namespace

// Keeps the last answer and reads only what `from` adds to it. With the same `below`, going from
// counter 5 to 8 of a peer scans 5..8; going back to 3 starts again from `below`. The mutex is
// held throughout, block loading included, so calls take turns.
VeskResult<std::unordered_set<ContainerIdx>> ChangeStore::containers_beyond(
    const VersionVector& from, const VersionVector& below, const std::vector<IdSpan>* next) const {
  std::lock_guard lock(shared_->beyond_mu);
  std::optional<ContainersBeyond>& kept = shared_->beyond;
  std::vector<IdSpan> spans;
  if (kept && kept->below == below) {
    // Only a `from` that holds the kept one goes on from it.
    std::optional<std::vector<IdSpan>> added;
    if (from.same_copy_as(kept->covered)) {
      added.emplace();
    } else if (auto near = spans_on_peers(from, kept->covered, kept->next_peers)) {
      added = std::move(near);
    } else {
      VersionVectorDiff d = from.diff(kept->covered);
      // Anything on the right is something the kept answer covers and `from` lacks. The kept set
      // may then hold containers that `from` does not reach, and nothing can be taken out of it,
      // so it has to be rebuilt.
      if (std::all_of(d.right.begin(), d.right.end(), [](const auto& e) { return e.second.is_empty(); })) {
        added.emplace();
        for (const auto& [peer, span] : d.left)
          if (!span.is_empty()) added->push_back({peer, span});
      }
    }
    if (added) {
      spans = std::move(*added);
    } else {
      kept.reset();
    }
  } else {
    kept.reset();
  }
  if (!kept) {
    for (const auto& [peer, span] : from.diff(below).left)
      if (!span.is_empty()) spans.push_back({peer, span});
  }
  // When `from` adds nothing, `spans` is empty and no block is read.
  auto found = containers_in_spans(spans);
  if (!found) {
    kept.reset();
    return found;
  }
  if (!kept) {
    kept = ContainersBeyond{below, from, std::move(*found), {}};
  } else {
    kept->containers.insert(found->begin(), found->end());
    // Moved forward only after the scan succeeded and its containers were added, so `covered`
    // never claims more than the set holds.
    kept->covered = from;
  }
  // `next` is only a hint for the following call. If other peers move instead, the print check
  // turns the short way down and the full diff is taken.
  kept->next_peers.clear();
  if (next) {
    for (const IdSpan& s : *next) kept->next_peers.push_back(s.peer);
    std::sort(kept->next_peers.begin(), kept->next_peers.end());
    // Several spans of one peer would list it more than once, which spans_on_peers cannot take.
    kept->next_peers.erase(std::unique(kept->next_peers.begin(), kept->next_peers.end()), kept->next_peers.end());
  }
  // Returns a copy; the kept set stays behind for the next call.
  return kept->containers;
}

// Waits for a containers_beyond under way on another thread. The next call then scans everything
// from its `below` up.
void ChangeStore::forget_containers_beyond() const {
  std::lock_guard lock(shared_->beyond_mu);
  shared_->beyond.reset();
}

}  // namespace vesk_internal
