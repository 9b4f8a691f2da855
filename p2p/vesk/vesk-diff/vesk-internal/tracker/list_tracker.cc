/*
 * Translates replayed container ops into position-tracker calls and turns tracker output back into
 * text chunks. Each `apply_op` cuts the op to its rich slice, computes the id of the slice's first
 * atom and picks the tracker call by the op's content. The tracker holds index ranges, while the
 * content sits beside it in `values`, `texts` or `styles`. For a shallow history, seeding has to
 * come before any op, since it replaces the tracker and clears the styles. Content the tracker
 * knows only by id is read later from the history cache or the change store.
 */
#include "vesk-internal/tracker/list_tracker.h"

#include <algorithm>
#include <map>

#include "vesk-common/panic.h"

namespace vesk_internal {

using vesk_common::panic;
using vesk_common::VeskError;

namespace {

bool shallow(const OpLog& log) {
  return !log.dag().shallow_start_vv().empty();
}

VeskError missing_history_cache(std::string_view what) {
  return VeskError::NotFoundError(
      fmt::format("{} needs the container history cache, which is not installed", what));
}

const InnerListOp& list_op_of(const Op& op) {
  const InnerListOp* list = op.content.as_list();
  if (!list) panic("InternalError: a sequence tracker is given an op of another kind");
  return *list;
}

// A delete in the form the tracker takes: a signed length of -2 becomes `len` 2 with `reversed`
// set.
struct DeleteArgs {
  std::size_t pos;
  std::size_t len;
  bool reversed;
};

DeleteArgs delete_args(const DeleteSpanWithId& d) {
  return {static_cast<std::size_t>(d.span.start()), d.span.len(), d.span.signed_len < 0};
}

}  // namespace

// Counter and lamport move by the same offset, so a rich op that starts 3 atoms into an op with
// counter 10 and lamport 20 gets counter 13 and lamport 23.
IdFull rich_op_id(const RichOp& op) {
  return {op.peer, op.lamport + static_cast<Lamport>(op.start),
          op.op.counter + static_cast<Counter>(op.start)};
}

VeskResult<void> ListTracker::apply_op(const RichOp& rich) {
  const Op op = rich.sliced();
  const InnerListOp& list = list_op_of(op);
  const IdFull id = rich_op_id(rich);
  if (const auto* ins = list.as<ListInsert>()) {
    const ValueSlice& slice = ins->slice;
    const auto n = static_cast<std::uint32_t>(slice.len());
    // The callback leaves out the first `skip` values and stores the rest, so the chunk's index
    // range covers just the values from `skip` on.
    return tracker.insert_with(id, ins->pos, n, [&](std::uint32_t skip) {
      // `skip` equal to `n` is allowed and leaves an empty slice; anything larger would cut
      // outside the values.
      if (skip > n) panic("assertion failed: from <= to && to <= self.len()");
      const ValueSlice rest = skip == 0 ? slice : slice.slice(skip, n);
      auto [start, end] = values.push(rest);
      return RichtextChunk::text(start, end);
    });
  }
  if (const auto* del = list.as<DeleteSpanWithId>()) {
    const DeleteArgs a = delete_args(*del);
    // Two ids are passed: that of the delete op itself and that of the first element it removes.
    return tracker.delete_(id.id(), del->id_start, a.pos, a.len, a.reversed);
  }
  panic("InternalError: a list tracker is given an op that is no insert or delete");
}

// The start op is expected one counter before the end on the same peer. The change store is asked
// first, the history cache second.
VeskResult<std::optional<std::pair<StyleOp, std::size_t>>> style_for_end_anchor(
    const OpLog& log, ContainerIdx container, const RichOp& end) {
  const Counter c = end.op.counter + static_cast<Counter>(end.start);
  // The smallest counter is kept as it is, because subtracting one from it would overflow.
  const ID start{end.peer, c == std::numeric_limits<Counter>::min() ? c : c - 1};
  if (auto change = log.change_store().get_change(start)) {
    auto op = change->get_op_with_counter(start.counter);
    const InnerListOp* list = op ? op->op().content.as_list() : nullptr;
    const StyleStart* s = list ? list->as<StyleStart>() : nullptr;
    if (!s) panic("the op before a style end is not its style start");
    // The lamport grows with the counter inside a change: with a change at counter 10 and lamport
    // 40, a start at counter 13 has lamport 43.
    StyleOp style{(*change)->lamport + static_cast<Lamport>(start.counter - (*change)->id.counter),
                  start.peer,
                  start.counter,
                  s->key,
                  s->value,
                  TextStyleInfoFlag{s->info}};
    return std::optional(std::pair(std::move(style), std::size_t{s->end}));
  }
  // A change can also be absent because its block could not be read. That error must come out
  // here, or damage would pass for history cut off at the shallow root.
  if (auto err = log.change_store().corrupt_block_error(); !err)
    return std::unexpected(err.error());
  std::lock_guard lock(log.history_cache_mutex());
  OpLogHistoryCache* cache = log.history_cache_locked();
  if (!cache)
    return std::unexpected(missing_history_cache("a style started before the shallow root"));
  return cache->find_text_style_end_in_shallow_root(container, start.peer, start.counter);
}

VeskResult<void> RichtextTracker::apply_op(const OpLog& log, const RichOp& rich) {
  const Op op = rich.sliced();
  const InnerListOp& list = list_op_of(op);
  const IdFull id = rich_op_id(rich);
  const bool is_shallow = shallow(log);
  // Content seeded from a shallow root is found by what the current status
  // shows.
  if (is_shallow) tracker.settle();
  if (const auto* text = list.as<ListInsertText>()) {
    std::size_t pos = text->pos;
    // The op's position may lie past the seeded content, so it is clamped to the live end. In a
    // complete history it is handed on unchanged.
    if (is_shallow) pos = std::min(pos, tracker.live_len());
    const BytesSlice bytes = text->slice;
    const std::uint32_t n = text->unicode_len;
    return tracker.insert_with(id, pos, n, [&](std::uint32_t skip) {
      auto [start, end] = texts.push_from(bytes, n, skip);
      return RichtextChunk::text(start, end);
    });
  }
  if (const auto* del = list.as<DeleteSpanWithId>()) {
    const DeleteArgs a = delete_args(*del);
    if (is_shallow && a.len > 0) {
      // Positions may not match content seeded from the shallow root: the
      // ids decide where the delete lands.
      bool matches = true;
      std::size_t at = a.pos;
      Counter expect = del->id_start.counter;
      std::size_t left = a.len;
      // Walks the live spans from the delete's position and checks that they carry the target ids
      // without a gap. For targets 5 to 7 at position 10, a first span of two must start at
      // counter 5, and the span at position 12 must then start at counter 7.
      while (left > 0) {
        auto span = tracker.rope().active_real_span_at(at);
        if (!span || span->first.peer != del->id_start.peer || span->first.counter != expect) {
          matches = false;
          break;
        }
        const std::size_t step = std::min(span->second, left);
        at += step;
        expect += static_cast<Counter>(step);
        left -= step;
      }
      if (!matches) {
        // Looks up where the targets are live now. Targets that are not live yield no segment, so
        // their part of the delete is skipped.
        auto segments = tracker.active_segments_of_real_id_span(
            del->id_start.peer, del->id_start.counter, static_cast<std::int32_t>(a.len));
        if (segments.empty()) return {};
        // Both branches below rely on position order to account for the shift that earlier deletes
        // cause.
        std::sort(segments.begin(), segments.end(),
                  [](const ActiveSegment& x, const ActiveSegment& y) { return x.pos < y.pos; });
        const Counter t = del->id_start.counter;
        const auto len = static_cast<Counter>(a.len);
        if (del->span.signed_len < 0) {
          // Going from back to front keeps the positions of the remaining segments valid. The
          // first atom of a reversed delete removes the last target: with `t` 5 and `len` 4, the
          // segment at counter 7 of length 2 gets offset 0, and the one at counter 5 of length 2
          // gets offset 2.
          for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
            const Counter offset = t + len - it->id.counter - static_cast<Counter>(it->len);
            if (auto r =
                    tracker.delete_({id.peer, id.counter + offset}, it->id, it->pos, it->len, true);
                !r)
              return r;
          }
        } else {
          std::size_t deleted = 0;
          // Going forward, each delete shifts what follows, so the length already deleted is taken
          // off. Segments at 4 (length 2) and 9 (length 3) are deleted at 4 and 7. The offset
          // pairs each target with the delete atom that names it.
          for (const ActiveSegment& s : segments) {
            const Counter offset = s.id.counter - t;
            const std::size_t pos = s.pos >= deleted ? s.pos - deleted : 0;
            if (auto r = tracker.delete_({id.peer, id.counter + offset}, s.id, pos, s.len, false);
                !r)
              return r;
            deleted += s.len;
          }
        }
        return {};
      }
    }
    return tracker.delete_(id.id(), del->id_start, a.pos, a.len, a.reversed);
  }
  if (const auto* start = list.as<StyleStart>()) {
    std::optional<std::size_t> index;
    // A start below the recorded version was replayed before, so its style may already be listed.
    // Reusing that index avoids a second entry; newer starts skip the scan.
    if (id.counter < tracker.recorded_vv().get(id.peer).value_or(0)) {
      for (std::size_t i = styles.size(); i-- > 0;) {
        if (styles[i].first->peer == id.peer && styles[i].first->cnt == id.counter) {
          index = i;
          break;
        }
      }
    }
    if (!index) {
      // The range end is kept with the style because the style end op carries no position of its
      // own.
      styles.emplace_back(
          std::make_shared<const StyleOp>(StyleOp{id.lamport, id.peer, id.counter, start->key,
                                                  start->value, TextStyleInfoFlag{start->info}}),
          start->end);
      index = styles.size() - 1;
    }
    std::size_t pos = start->start;
    if (is_shallow) pos = std::min(pos, tracker.live_len());
    return tracker.insert(
        id, pos,
        RichtextChunk::style_anchor(static_cast<std::uint32_t>(*index), AnchorType::Start));
  }
  if (list.as<StyleEnd>()) {
    std::optional<std::size_t> index;
    // The matching start has the counter just before this one. Searching from the back reaches the
    // latest styles first.
    for (std::size_t i = styles.size(); i-- > 0;) {
      if (styles[i].first->peer == id.peer && styles[i].first->cnt == id.counter - 1) {
        index = i;
        break;
      }
    }
    // This tracker may not have been given the start op, in which case the style comes from
    // history and is listed here.
    if (!index) {
      auto found = style_for_end_anchor(log, rich.op.container, rich);
      if (!found) return std::unexpected(found.error());
      if (!*found)
        return std::unexpected(VeskError::NotFoundError(
            fmt::format("the style that the style end {} closes is not in history", id.id())));
      styles.emplace_back(std::make_shared<const StyleOp>(std::move((*found)->first)),
                          (*found)->second);
      index = styles.size() - 1;
    }
    // The start anchor takes up one position itself, so a range end of 5 recorded before it went
    // in is now at 6. The clamp keeps the anchor within the live content.
    const std::size_t pos = std::min(styles[*index].second + 1, tracker.live_len());
    return tracker.insert(
        id, pos, RichtextChunk::style_anchor(static_cast<std::uint32_t>(*index), AnchorType::End));
  }
  panic("InternalError: a text tracker is given an op that text does not have");
}

// Retains and deletes need just a length. Inserts are resolved by chunk kind: stored text, a style
// anchor, or unknown content whose ids are looked up in history.
VeskResult<void> RichtextTracker::push_delta_item(RichtextRawDiff& delta, ContainerIdx container,
                                                  const OpLog& log,
                                                  const CrdtRopeDelta& item) const {
  using Kind = CrdtRopeDelta::Kind;
  if (item.kind == Kind::Retain) {
    delta.push_retain(item.len, {});
    return {};
  }
  if (item.kind == Kind::Delete) {
    delta.push_delete(item.len);
    return {};
  }
  const RichtextChunk::Value value = item.chunk.value();
  if (const auto* text = std::get_if<RichtextChunk::Text>(&value)) {
    if (!item.lamport) panic("an insert of tracked text has no lamport");
    texts.for_each_slice(text->start, text->end,
                         [&](const BytesSlice& bytes, std::uint32_t offset) {
                           // Each slice gets its own id: for an item at counter 10 and lamport 30,
                           // a slice at offset 4 starts at counter 14 and lamport 34.
                           const IdFull id{item.id.peer, *item.lamport + offset,
                                           item.id.counter + static_cast<Counter>(offset)};
                           delta.push_insert(RichtextStateChunk(TextChunk(bytes, id)), {});
                         });
    return {};
  }
  if (const auto* anchor = std::get_if<RichtextChunk::StyleAnchor>(&value)) {
    if (anchor->id >= styles.size()) panic("a style anchor names no style");
    delta.push_insert(RichtextStateChunk::style(styles[anchor->id].first, anchor->anchor_type), {});
    return {};
  }
  if (std::holds_alternative<RichtextChunk::MoveAnchor>(value))
    panic("InternalError: a move anchor in a text tracker");
  // Content seeded from a shallow root or named by a delete: its real ids
  // lead to its text in history.
  const auto n = std::get<RichtextChunk::Unknown>(value).len;
  // The placeholder peer names no real op, so there is no history to read its text from.
  if (item.id.peer == kPlaceholderPeer) return std::unexpected(VeskError::InvalidPeerID());
  Counter c = item.id.counter;
  const Counter e = c + static_cast<Counter>(n);
  // Splits the id range at the shallow start. With `c` 2, `e` 9 and `s` 5, counters 2 to 4 come
  // from the history cache and 5 to 8 from the change store. A peer without an entry counts as 0.
  const Counter s = log.dag().shallow_start_vv().get(item.id.peer).value_or(0);
  if (c < s) {
    std::lock_guard lock(log.history_cache_mutex());
    OpLogHistoryCache* cache = log.history_cache_locked();
    if (!cache)
      return std::unexpected(missing_history_cache(
          fmt::format("the text of {} from before the shallow root", container.debug())));
    for (RichtextStateChunk& chunk :
         cache->find_text_chunks_in(container, {item.id.peer, {c, std::min(e, s)}}))
      delta.push_insert(std::move(chunk), {});
    if (s >= e) return {};
    c = s;
  }
  auto changes = log.iter_changes({item.id.peer, {c, e}});
  if (!changes) return std::unexpected(changes.error());
  for (const BlockChangeRef& ref : *changes) {
    // The iterator is limited to `c` up to `e`, so an op that straddles a bound gives just its
    // inner part, and `rich_op_id` supplies the id of that part.
    RichOpBlockIter ops = RichOp::new_iter_by_cnt_range(ref.block(), ref.change_index(), c, e);
    while (auto rich = ops.next()) {
      const Op op = rich->sliced();
      const InnerListOp* list = op.content.as_list();
      const ListInsertText* text = list ? list->as<ListInsertText>() : nullptr;
      if (!text) panic("InternalError: the history of tracked text holds an op that inserts none");
      delta.push_insert(RichtextStateChunk(TextChunk(text->slice, rich_op_id(*rich))), {});
    }
  }
  return {};
}

VeskResult<void> RichtextTracker::seed_from_shallow_root(ContainerIdx container, const OpLog& log,
                                                         const VersionVector& version) {
  if (!shallow(log)) return {};
  auto root = log.dag().try_frontiers_to_vv(log.dag().shallow_start_frontiers());
  if (!root) return std::unexpected(root.error());
  const VersionVector shallow_version = *root ? **root : log.dag().shallow_start_vv().to_vv();
  // Only a version strictly below the root replaces it. An equal, later or concurrent version
  // seeds at the root.
  const VersionVector seed = version.partial_cmp(shallow_version) == std::partial_ordering::less
                                 ? version
                                 : shallow_version;
  std::vector<RichtextStateChunk> chunks;
  {
    // The chunks are fetched in their own scope, so the lock is released before the seeding
    // starts.
    std::lock_guard lock(log.history_cache_mutex());
    OpLogHistoryCache* cache = log.history_cache_locked();
    if (!cache)
      return std::unexpected(missing_history_cache("seeding a text tracker from the shallow root"));
    chunks = cache->find_text_chunks_in_shallow_root_order(container);
  }
  seed_from_chunks(chunks, seed);
  return {};
}

// Works in three passes: collect the chunks the seed version covers in document order, sort them
// by id and drop repeated ids, then insert each one at its document position.
void RichtextTracker::seed_from_chunks(const std::vector<RichtextStateChunk>& chunks,
                                       const VersionVector& seed) {
  tracker = Tracker::new_empty();
  styles.clear();
  struct SeedItem {
    IdFull id;
    // The item's rank in document order, kept because the items are sorted by id later.
    std::size_t order;
    RichtextChunk content;
  };
  std::vector<SeedItem> items;
  std::map<ID, std::size_t> style_index;
  std::size_t count = 0;
  for (const RichtextStateChunk& chunk : chunks) {
    if (const TextChunk* text = chunk.as_text()) {
      const IdFull id = text->id();
      const Counter below = seed.get(id.peer).value_or(0);
      const std::uint32_t n = text->unicode_len();
      if (n == 0 || id.counter >= below) continue;
      // Keeps the part below the seed version: a text of 3 at counter 1 with `below` 3 gives 2.
      // The 64-bit subtraction cannot overflow.
      const auto take =
          static_cast<std::uint32_t>(std::min<std::int64_t>(n, std::int64_t{below} - id.counter));
      items.push_back({id, items.size(), RichtextChunk::unknown(take)});
      count += take;
      continue;
    }
    const StyleAnchor& anchor = *chunk.as_style();
    const StyleOp& op = *anchor.style;
    // An end anchor has the counter right after its start's; the largest counter is left alone to
    // avoid overflow.
    const Counter c = anchor.anchor_type == AnchorType::Start
                          ? op.cnt
                          : (op.cnt == std::numeric_limits<Counter>::max() ? op.cnt : op.cnt + 1);
    if (c < 0 || c >= seed.get(op.peer).value_or(0)) continue;
    // Both anchors of a style share one entry, created by whichever comes first.
    auto [it, fresh] = style_index.try_emplace(op.id(), styles.size());
    if (fresh) styles.emplace_back(std::make_shared<const StyleOp>(op), count);
    // `count` includes the style's start anchor, so one is taken off, the reverse of the one
    // `apply_op` adds. After "h", the start anchor and "ell", `count` is 5 and the stored end is
    // 4.
    if (anchor.anchor_type == AnchorType::End)
      styles[it->second].second = count == 0 ? 0 : count - 1;
    items.push_back(
        {{op.peer, op.lamport + static_cast<Lamport>(c - op.cnt), c},
         items.size(),
         RichtextChunk::style_anchor(static_cast<std::uint32_t>(it->second), anchor.anchor_type)});
    count += 1;
  }
  // The duplicate check below needs rising counters within a peer. The stable sort puts the
  // earlier chunk in the document first when two ids are equal.
  std::stable_sort(items.begin(), items.end(),
                   [](const SeedItem& a, const SeedItem& b) { return a.id.id() < b.id.id(); });
  // Ids seen twice are seeded once.
  std::vector<SeedItem> kept;
  std::map<PeerID, std::int64_t> taken;
  for (SeedItem& item : items) {
    const std::int64_t start = item.id.counter;
    const std::int64_t end = start + item.content.len();
    // Remembers how far each peer's ids are covered. After "h" at counter 0, a "hello" at counter
    // 0 loses one atom and covers 1 to 4, so a later "ell" at counter 1 is dropped. Content,
    // counter and lamport are cut together to stay in step.
    auto t = taken.try_emplace(item.id.peer, std::numeric_limits<std::int64_t>::min()).first;
    if (end <= t->second) continue;
    if (start < t->second) {
      const auto cut = static_cast<std::uint32_t>(t->second - start);
      item.content = item.content._slice(cut, item.content.len());
      item.id.counter += static_cast<Counter>(cut);
      item.id.lamport += cut;
    }
    t->second = end;
    kept.push_back(item);
  }
  // Inserted by id, each at the length of what precedes it in document
  // order (a Fenwick tree over the order).
  std::size_t orders = 0;
  for (const SeedItem& item : kept) orders = std::max(orders, item.order + 1);
  std::vector<std::size_t> fenwick(orders + 2, 0);
  // Sums the lengths of inserted items with an order below `i`. Each step clears the lowest set
  // bit, so `i` 6 reads slots 6 and 4.
  auto prefix = [&](std::size_t i) {
    std::size_t sum = 0;
    for (; i > 0; i -= i & (~i + 1)) sum += fenwick[i];
    return sum;
  };
  auto add = [&](std::size_t i, std::size_t v) {
    for (; i < fenwick.size(); i += i & (~i + 1)) fenwick[i] += v;
  };
  for (const SeedItem& item : kept) {
    // Only items already inserted count. With "h", "ell" and "o" in place, a start anchor of order
    // 1 goes in at position 1, right after "h".
    const std::size_t pos = prefix(item.order);
    auto r = tracker._insert_inner(pos, item.content, item.id, false);
    if (!r) panic("a seeded span lies beyond the seeded text");
    add(item.order + 1, item.content.len());
  }
  // The spans stand for the history up to `seed`, so the tracker's versions are set to match.
  tracker.set_versions(seed);
}

VeskResult<void> MovableListTracker::apply_op(const OpLog& log, const RichOp& rich,
                                              bool need_source) {
  const Op op = rich.sliced();
  const InnerListOp& list = list_op_of(op);
  if (list.as<ListInsert>() || list.as<DeleteSpanWithId>()) return this->list.apply_op(rich);
  // A set replaces an element's value and leaves positions alone, so there is nothing to track.
  if (list.as<ListSet>()) return {};
  const auto* mv = list.as<ListMove>();
  if (!mv) panic("InternalError: a movable-list tracker is given an op that lists do not have");
  const IdFull id = rich_op_id(rich);
  // Noted before the early return below, so the map also gets moves the tracker already shows.
  move_op_elements[id.id()] = mv->elem_id;
  // The move's source is looked up in the version it was made at.
  this->list.tracker.settle();
  // A move below the current status version is already in effect and must not be applied again.
  if (id.counter < this->list.tracker.status_vv().get(id.peer).value_or(0)) return {};
  ID source = kMoveSourceMarker;
  if (need_source) {
    std::optional<IdFull> pos;
    {
      std::lock_guard lock(log.history_cache_mutex());
      OpLogHistoryCache* cache = log.history_cache_locked();
      if (!cache)
        return std::unexpected(missing_history_cache("the source position of a movable-list move"));
      // The source depends on the version, so it is looked up at the tracker's status, which is
      // why `settle` has to run first.
      pos = cache->movable_list_source_pos(log, mv->elem_id, this->list.tracker.status_vv());
    }
    if (!pos)
      return std::unexpected(vesk_common::VeskError::DecodeError(
          "a movable-list move of an element with no place in the history"));
    source = pos->id();
  }
  const MovedElement moved{mv->elem_id, &move_op_elements};
  return this->list.tracker.move_item(id, source, mv->from, mv->to, &moved);
}

}  // namespace vesk_internal
