/*
 * Records per peer what each run of ops did and answers look-ups by op id. `insert` appends
 * fragments in counter order, and `get_insert`, `iter` and both updates find their first fragment
 * by binary search, so appending out of order would break them. When rope elements move to another
 * leaf, `update_insert` or its batch form rewrites the runs inside the affected insert fragments;
 * a fragment's counter and length stay the same. An insert fragment keeps its runs in a list or in
 * a tree, and a non-null `large_` tells which of the two is in use.
 */
#include "vesk-internal/tracker/id_to_cursor.h"

#include <algorithm>
#include <map>

#include "vesk-common/panic.h"
#include "vesk-internal/tracker/leaf_range.h"

namespace vesk_internal {

using vesk_common::panic;

namespace {

std::uint32_t span_len(const IdSpan& s) {
  return s.counter.len();
}
bool forward(const IdSpan& s) {
  return s.counter.start < s.counter.end;
}

// The first of a peer's fragments, in counter order, that ends after
// counter `s`.
template <class It>
It first_ending_after(It begin, It end, std::int64_t s) {
  // The search needs fragment ends to rise along the list. With fragments [0, 256) and [256, 512),
  // counter 256 gives the second one, because the first ends at 256 and so does not hold it.
  return std::partition_point(
      begin, end, [s](const Fragment& f) { return std::int64_t{f.counter} + f.len() <= s; });
}

// [start, end) ascending of a span that may run backwards.
std::pair<Counter, Counter> ascending(const IdSpan& s) {
  // The start of a backward span is its highest id and its end is one below its lowest: {7, 4}
  // names 7, 6 and 5, which is [5, 8) ascending.
  if (forward(s) || s.is_empty()) return {s.counter.start, s.counter.end};
  return {s.counter.end + 1, s.counter.start + 1};
}

// Whether op order carries on from `a` into `b` in one direction. A span of one id has no
// direction of its own, so it may be continued upwards or downwards; longer spans must run the
// same way and touch.
bool deletes_merge(const IdSpan& a, const IdSpan& b) {
  if (a.peer != b.peer) return false;
  const std::uint32_t la = span_len(a);
  const std::uint32_t lb = span_len(b);
  if (la == 0 || lb == 0) return false;
  if (la == 1 && lb == 1) {
    const Counter s = a.counter.min();
    const Counter t = b.counter.min();
    return std::int64_t{t} == std::int64_t{s} + 1 || std::int64_t{t} == std::int64_t{s} - 1;
  }
  if (la == 1) {
    const std::int64_t s = a.counter.min();
    return forward(b) ? b.counter.start == s + 1 : b.counter.start == s - 1;
  }
  // The end of `a` is the next id in its own direction, whether it runs up or down, so one
  // comparison serves both.
  if (lb == 1) return b.counter.min() == a.counter.end;
  return forward(a) == forward(b) && b.counter.start == a.counter.end;
}

// Expects `deletes_merge` to have held, and tests the same cases in the same order.
void merge_deletes(IdSpan& a, const IdSpan& b) {
  const std::uint32_t la = span_len(a);
  const std::uint32_t lb = span_len(b);
  if (la == 1 && lb == 1) {
    const Counter s = a.counter.min();
    // Two single ids fix the direction: 7 then 6 becomes {7, 5}, and 7 then 8 becomes {7, 9}.
    a.counter = b.counter.min() == s + 1 ? vesk_common::CounterSpan{s, s + 2}
                                         : vesk_common::CounterSpan{s, s - 2};
    return;
  }
  if (la == 1) {
    // The start is rebuilt from the single id, and the direction comes from `b`.
    a.counter = {a.counter.min(), b.counter.end};
    return;
  }
  if (lb == 1) {
    a.counter.end = forward(a) ? a.counter.end + 1 : a.counter.end - 1;
    return;
  }
  a.counter.end = b.counter.end;
}

bool can_merge(const IdCursor& a, const IdCursor& b) {
  if (const auto* x = std::get_if<InsertSet>(&a)) {
    const auto* y = std::get_if<InsertSet>(&b);
    // Only a one-id insert into the leaf of the last run can join, so `merge_right` has nothing to
    // do but lengthen that run. A set in tree form does not grow.
    return y && !x->is_large() && !y->is_large() && !x->small().empty() && y->len() == 1 &&
           y->small().size() == 1 && y->small()[0].leaf == x->small().back().leaf;
  }
  if (const auto* x = std::get_if<IdSpan>(&a)) {
    const auto* y = std::get_if<IdSpan>(&b);
    return y && deletes_merge(*x, *y);
  }
  // Moves stay separate, since each one has its own source and target.
  return false;
}

void merge_right(IdCursor& a, const IdCursor& b) {
  if (auto* x = std::get_if<InsertSet>(&a)) {
    // The last run and the cached length must grow together, because fragment bounds are computed
    // from the cached length.
    x->small_mut().back().len += 1;
    x->add_len(1);
    return;
  }
  merge_deletes(std::get<IdSpan>(a), std::get<IdSpan>(b));
}

std::uint32_t cursor_len(const IdCursor& c) {
  if (const auto* s = std::get_if<InsertSet>(&c)) return s->len();
  if (const auto* d = std::get_if<IdSpan>(&c)) return span_len(*d);
  // A move covers a single op.
  return 1;
}

}  // namespace

// --- InsertSet ---

InsertSet::InsertSet(const InsertSet& o) : small_(o.small_), len_(o.len_) {
  // The tree is held by a unique pointer, so a copy builds its own from the entries; `make_large`
  // empties the list again afterwards.
  if (o.large_) {
    small_ = o.entries();
    make_large();
  }
}

InsertSet& InsertSet::operator=(const InsertSet& o) {
  if (this != &o) *this = InsertSet(o);
  return *this;
}

std::vector<InsertEntry> InsertSet::entries() const {
  if (!large_) return small_;
  std::vector<InsertEntry> out;
  for (const InsertEntry& e : large_->iter()) out.push_back(e);
  return out;
}

// Leaves `len_` alone, so the new entries must add up to the same length as the old ones.
void InsertSet::set_small(std::vector<InsertEntry> entries) {
  large_.reset();
  small_ = std::move(entries);
}

void InsertSet::make_large() {
  large_ = std::make_unique<Tree>();
  for (const InsertEntry& e : small_)
    if (e.len > 0) large_->push(e);
  // The list must be empty while the tree is in use, as the entries live in one form at a time.
  small_.clear();
}

void InsertSet::for_each_between(std::uint32_t from, std::uint32_t to,
                                 const std::function<void(const InsertEntry&, std::uint32_t)>& f) const {
  if (from >= to) return;
  if (!large_) {
    std::uint32_t at = 0;
    for (const InsertEntry& e : small_) {
      if (at >= to) break;
      // Entries are passed whole with their own start, even where they stick out of the range, so
      // the callback has to clip them.
      if (at + e.len > from) f(e, at);
      at += e.len;
    }
    return;
  }
  auto r = large_->query_with_finder_return<fanleaf::LengthFinder<InsertSetTrait>>(from).first;
  if (!r || !r->found) return;
  // Steps back from `from` to the start of the entry found: offset 13 inside an entry covering
  // [10, 15) has cursor offset 3, so `at` is 10.
  std::uint32_t at = from - static_cast<std::uint32_t>(r->cursor.offset);
  LeafIndex leaf = r->cursor.leaf;
  while (at < to) {
    const InsertEntry& e = large_->get_elem(leaf);
    f(e, at);
    at += e.len;
    const auto next = large_->next_elem(leaf);
    if (!next) break;
    leaf = next->leaf;
  }
}

LeafIndex InsertSet::leaf_at(std::uint32_t offset) const {
  if (large_) {
    auto r = large_->query_with_finder_return<fanleaf::LengthFinder<InsertSetTrait>>(offset).first;
    if (!r || !r->found) panic("an insert set has no element at the offset");
    return large_->get_elem(r->cursor.leaf).leaf;
  }
  std::uint32_t at = 0;
  for (const InsertEntry& e : small_) {
    if (offset < at + e.len) return e.leaf;
    at += e.len;
  }
  panic("an insert set has no element at the offset");
}

// Rewrites which leaf holds a range without changing the set's length.
void InsertSet::update(std::uint32_t from, std::uint32_t to, LeafIndex leaf) {
  // The size is tested before the change, and a change can add two entries, so a list of 31 may
  // reach 33 and turn into a tree at the next update.
  if (!large_ && small_.size() >= kLargeFrom) make_large();
  if (large_) {
    if (from >= to) return;
    using Finder = fanleaf::LengthFinder<InsertSetTrait>;
    const auto start = large_->query_with_finder_return<Finder>(from).first->cursor;
    // Mostly one piece of one entry moved: the cut of one element.
    const InsertEntry& at = large_->get_elem(start.leaf);
    // The cursor must lie inside the entry and the whole range must fit in what is left of it;
    // otherwise the general update over two cursors is used.
    if (start.offset < at.len && to - from <= at.len - start.offset) {
      if (at.leaf == leaf) return;
      (void)update_within_leaf(*large_, start, start.offset + (to - from),
                               [&](InsertEntry& e) -> std::optional<std::ptrdiff_t> {
                                 e.leaf = leaf;
                                 return std::nullopt;
                               });
      return;
    }
    const auto end = large_->query_with_finder_return<Finder>(to).first->cursor;
    (void)large_->update(start, end, [&](InsertEntry& e) -> std::optional<std::ptrdiff_t> {
      e.leaf = leaf;
      return std::nullopt;
    });
    return;
  }
  if (from == to) return;
  std::vector<InsertEntry> out;
  // Cutting the middle out of one entry yields three, hence room for two more.
  out.reserve(small_.size() + 2);
  std::uint32_t at = 0;
  bool placed = false;
  for (const InsertEntry& e : small_) {
    const std::uint32_t s = at;
    const std::uint32_t t = at + e.len;
    at = t;
    if (t <= from) {
      out.push_back(e);
      continue;
    }
    // Keeps the part of an entry before the range. Updating [2, 4) in a single entry of 10 gives
    // lengths 2, 2 and 6.
    if (s < from) out.push_back({e.leaf, from - s});
    // The range may cover several old entries but is written once, at the first one it touches.
    // Neighbouring entries with the same leaf are not joined here.
    if (!placed && s < to) {
      out.push_back({leaf, to - from});
      placed = true;
    }
    // An entry that starts after the range keeps its full length, because `max` then picks its own
    // start.
    if (t > to) out.push_back({e.leaf, t - std::max(s, to)});
  }
  if (!placed) out.push_back({leaf, to - from});
  small_ = std::move(out);
}

// --- fragments ---

std::uint32_t Fragment::len() const {
  return cursor_len(cursor);
}

const std::vector<Fragment>* IdToCursor::fragments(PeerID peer) const {
  auto it = map_.find(peer);
  return it == map_.end() ? nullptr : &it->second;
}

// Callers must append a peer's ops in rising counter order; nothing is sorted here.
void IdToCursor::insert(PeerID peer, Counter counter, IdCursor cursor) {
  auto& list = map_[peer];
  if (!list.empty()) {
    Fragment& last = list.back();
    // Merging stops at 255 ids, one below the cap, so ops recorded one at a time fill fragments of
    // 255, while a long insert is cut into pieces of 256.
    if (std::int64_t{last.counter} + last.len() == counter && can_merge(last.cursor, cursor) &&
        last.len() + cursor_len(cursor) <= kMaxFragment - 1) {
      merge_right(last.cursor, cursor);
      return;
    }
  }
  // Only insert sets are cut: 600 ids become 256, 256 and 88. A long delete span stays one
  // fragment.
  if (auto* set = std::get_if<InsertSet>(&cursor); set && set->len() > kMaxFragment) {
    if (set->is_large() || set->small().size() != 1) panic("assertion failed: set.set.len() == 1");
    const LeafIndex leaf = set->small()[0].leaf;
    for (std::uint32_t off = 0; off < set->len(); off += kMaxFragment) {
      const std::uint32_t n = std::min(kMaxFragment, set->len() - off);
      list.push_back({counter + static_cast<Counter>(off), InsertSet(InsertEntry{leaf, n})});
    }
    return;
  }
  list.push_back({counter, std::move(cursor)});
}

// Neither merges nor cuts, so a fragment made here may exceed `kMaxFragment`.
void IdToCursor::insert_without_split(PeerID peer, Counter counter, IdCursor cursor) {
  map_[peer].push_back({counter, std::move(cursor)});
}

std::optional<LeafIndex> IdToCursor::get_insert(ID id) const {
  const auto* list = fragments(id.peer);
  if (!list) return std::nullopt;
  auto it = std::partition_point(list->begin(), list->end(),
                                 [&](const Fragment& f) { return f.counter <= id.counter; });
  // An id below everything recorded for its peer stops the program, whereas an unknown peer or an
  // id past the fragment's end gives nullopt.
  if (it == list->begin()) panic("an id below the first fragment of its peer");
  const Fragment& f = *std::prev(it);
  const std::int64_t offset = std::int64_t{id.counter} - f.counter;
  if (offset >= f.len()) return std::nullopt;
  if (const auto* set = std::get_if<InsertSet>(&f.cursor))
    return set->leaf_at(static_cast<std::uint32_t>(offset));
  if (const auto* mv = std::get_if<MoveCursor>(&f.cursor)) {
    if (offset != 0) panic("assertion failed: pos == 0");
    return mv->to;
  }
  panic("InternalError: an insert looked up among delete records");
}

// Pieces come in ascending op order even if `span` runs backwards, and ids without a record are
// left out.
std::vector<IdPiece> IdToCursor::iter(IdSpan span) const {
  std::vector<IdPiece> out;
  const auto [s, e] = ascending(span);
  const auto* list = fragments(span.peer);
  if (!list || s >= e) return out;
  auto it = first_ending_after(list->begin(), list->end(), s);
  for (; it != list->end() && it->counter < e; ++it) {
    const Fragment& f = *it;
    const std::int64_t fs = f.counter;
    const std::int64_t lo = std::max<std::int64_t>(s, fs);
    const std::int64_t hi = std::min<std::int64_t>(e, fs + f.len());
    if (lo >= hi) continue;
    if (const auto* set = std::get_if<InsertSet>(&f.cursor)) {
      set->for_each_between(static_cast<std::uint32_t>(lo - fs), static_cast<std::uint32_t>(hi - fs),
                            [&](const InsertEntry& entry, std::uint32_t offset) {
                              const std::int64_t at = fs + offset;
                              // Entries arrive unclipped, so each is cut to the part of the
                              // fragment asked for.
                              const std::int64_t a = std::max(lo, at);
                              const std::int64_t b = std::min(hi, at + entry.len);
                              if (a < b)
                                out.push_back(InsertPiece{
                                    entry.leaf, {span.peer, {static_cast<Counter>(a), static_cast<Counter>(b)}}});
                            });
    } else if (const auto* target = std::get_if<IdSpan>(&f.cursor)) {
      // Op offsets in the fragment are also offsets into the deleted span. With ops from 10 and
      // target {7, 4}, asking for [11, 13) gives offsets 1 and 3, hence {6, 4}.
      const auto k0 = static_cast<Counter>(lo - fs);
      const auto k1 = static_cast<Counter>(hi - fs);
      // A backward span gives its ids from the top down.
      IdSpan part{target->peer, {}};
      if (forward(*target)) {
        part.counter = {target->counter.start + k0, target->counter.start + k1};
      } else {
        part.counter = {target->counter.start - k0, target->counter.start - k1};
      }
      out.push_back(DeletePiece{part});
    } else {
      const auto& mv = std::get<MoveCursor>(f.cursor);
      out.push_back(MovePiece{{span.peer, f.counter}, mv.from, mv.to});
    }
  }
  return out;
}

// Points the ids in `span` at `leaf`, fragment by fragment. They must all belong to inserts:
// meeting a delete or a move, or running past the last fragment, stops the program.
void IdToCursor::update_insert(IdSpan span, LeafIndex leaf) {
  auto mit = map_.find(span.peer);
  if (mit == map_.end() || mit->second.empty()) panic("update_insert of a peer without fragments");
  auto& list = mit->second;
  const auto [s, e] = ascending(span);
  auto it = first_ending_after(list.begin(), list.end(), s);
  std::int64_t u = s;
  while (u < e) {
    if (it == list.end()) panic("update_insert beyond the fragments of its peer");
    Fragment& f = *it;
    if (std::holds_alternative<MoveCursor>(f.cursor)) panic("InternalError: update_insert on Move");
    auto* set = std::get_if<InsertSet>(&f.cursor);
    if (!set) panic("InternalError: update_insert on a delete record");
    const std::int64_t from = u - f.counter;
    const std::int64_t to = std::min<std::int64_t>(f.len(), e - f.counter);
    if (from > to) panic("assertion failed: from <= to");
    if (to > f.len()) panic("assertion failed: to <= self.rle_len()");
    set->update(static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to), leaf);
    // Moves on to the end of this fragment or of the span, whichever comes first.
    u = f.counter + to;
    ++it;
  }
  if (u != e) panic("update_insert did not end at its span's end");
}

// Gives each fragment its changes together, so one touched many times is rebuilt once. Where
// changes overlap, the later pair wins.
void IdToCursor::update_insert_batch(const std::vector<std::pair<IdSpan, LeafIndex>>& pairs) {
  if (pairs.size() == 1) {
    update_insert(pairs[0].first, pairs[0].second);
    return;
  }
  std::map<PeerID, std::vector<std::pair<IdSpan, LeafIndex>>> by_peer;
  for (const auto& p : pairs) by_peer[p.first.peer].push_back(p);
  struct Change {
    std::uint32_t offset;
    std::uint32_t len;
    LeafIndex leaf;
  };
  for (auto& [peer, list_pairs] : by_peer) {
    auto mit = map_.find(peer);
    // Unlike `update_insert`, a peer without fragments is skipped here.
    if (mit == map_.end() || mit->second.empty()) continue;
    auto& list = mit->second;
    // Keyed by position in the list, which stays valid because no fragment is added or removed
    // below.
    std::map<std::size_t, std::vector<Change>> touched;
    for (const auto& [span, leaf] : list_pairs) {
      const auto [s, e] = ascending(span);
      auto it = first_ending_after(list.begin(), list.end(), s);
      std::int64_t u = s;
      while (u < e) {
        if (it == list.end()) panic("update_insert beyond the fragments of its peer");
        const Fragment& f = *it;
        const std::int64_t from = u - f.counter;
        const std::int64_t to = std::min<std::int64_t>(f.len(), e - f.counter);
        if (from > to) panic("assertion failed: from <= to");
        touched[static_cast<std::size_t>(it - list.begin())].push_back(
            {static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to - from), leaf});
        u = f.counter + to;
        ++it;
      }
      if (u != e) panic("update_insert did not end at its span's end");
    }
    for (auto& [index, changes] : touched) {
      Fragment& f = list[index];
      if (std::holds_alternative<MoveCursor>(f.cursor))
        panic("InternalError: update_insert_many on Move");
      auto* set = std::get_if<InsertSet>(&f.cursor);
      if (!set) panic("InternalError: update_insert_many on a delete record");
      if (changes.size() == 1) {
        set->update(changes[0].offset, changes[0].offset + changes[0].len, changes[0].leaf);
        continue;
      }
      // Flattening costs one slot per id, so sets beyond the fragment cap take their changes one
      // by one.
      if (set->len() > kMaxFragment) {
        for (const Change& c : changes) set->update(c.offset, c.offset + c.len, c.leaf);
        continue;
      }
      // One leaf per id makes each change a plain fill, with no entries to cut.
      std::vector<LeafIndex> flat;
      flat.reserve(set->len());
      for (const InsertEntry& entry : set->entries())
        for (std::uint32_t k = 0; k < entry.len; ++k) flat.push_back(entry.leaf);
      for (const Change& c : changes) {
        if (std::size_t{c.offset} + c.len > flat.size()) panic("an update beyond its insert set");
        std::fill_n(flat.begin() + c.offset, c.len, c.leaf);
      }
      // Equal neighbours are joined again, so two adjacent changes to the same leaf end as one
      // entry.
      std::vector<InsertEntry> runs;
      for (const LeafIndex& l : flat) {
        if (!runs.empty() && runs.back().leaf == l) {
          ++runs.back().len;
        } else {
          runs.push_back({l, 1});
        }
      }
      // The runs cover as many ids as before, which `set_small` relies on; a tree, if there was
      // one, is dropped.
      set->set_small(std::move(runs));
    }
  }
}

}  // namespace vesk_internal
