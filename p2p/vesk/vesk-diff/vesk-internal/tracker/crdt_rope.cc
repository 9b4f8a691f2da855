/*
 * Implements the tracker's sequence as a tree of spans in which positions are found by summed live
 * lengths. Inserting finds the left neighbour, collects the spans to its right that the inserting
 * version does not have, and orders the new span among them. Deleting and status updates cut spans
 * where needed and change counters on the pieces; spans stay in the tree as tombstones. The edit
 * script is then read from the spans that carry a second status, visiting only subtrees whose
 * summary says they contain one.
 */
#include "vesk-internal/tracker/crdt_rope.h"

#include <deque>

#include "vesk-common/panic.h"
#include "vesk-internal/tracker/leaf_range.h"

namespace vesk_internal {

using fanleaf::ChildChoice;
using fanleaf::Cursor;
using fanleaf::ElemLocation;
using vesk_common::panic;
using vesk_common::VeskError;

namespace {

using Children = std::span<const fanleaf::Child<CrdtRopeCache>>;

// Descends into the first child whose live length (by the status of
// `Slot`) reaches the position: a position on a boundary ends at the end of
// the left element, position 0 at the very first element, live or not.
template <StatusSlot Slot>
struct PreferLeft {
  using QueryArg = std::size_t;
  // What is left of the position after subtracting the live lengths of the children passed so far.
  std::size_t left = 0;
  static PreferLeft start(const QueryArg& pos) { return {pos}; }
  ChildChoice choose_child(const QueryArg&, Children children) {
    for (std::size_t i = 0; i + 1 < children.size(); ++i) {
      const auto len = static_cast<std::size_t>(children[i].cache.len_at(Slot));
      // With live lengths 3 and 4, position 3 stops in the first child with 3 left, which is its
      // end; PreferRight would go on to the second child with 0 left.
      if (len >= left) return {i, true};
      left -= len;
    }
    const std::size_t last = children.size() - 1;
    // The last child is taken without a comparison in the loop; the flag tells whether the
    // position really falls within it.
    return {last, static_cast<std::size_t>(children[last].cache.len_at(Slot)) >= left};
  }
  ElemLocation locate_in_elem(const QueryArg&, const FugueSpan& e) const {
    // An element that is not live has no live positions inside it, so the only offset it can offer
    // is its start.
    if (!e.status_at(Slot).is_activated()) return {0, left == 0};
    return {left, left <= e.rle_len()};
  }
};

// Descends into the first child whose live length exceeds the position: a
// boundary goes to the start of the right element.
template <StatusSlot Slot>
struct PreferRight {
  using QueryArg = std::size_t;
  std::size_t left = 0;
  static PreferRight start(const QueryArg& pos) { return {pos}; }
  ChildChoice choose_child(const QueryArg&, Children children) {
    for (std::size_t i = 0; i + 1 < children.size(); ++i) {
      const auto len = static_cast<std::size_t>(children[i].cache.len_at(Slot));
      if (len > left) return {i, true};
      left -= len;
    }
    const std::size_t last = children.size() - 1;
    return {last, static_cast<std::size_t>(children[last].cache.len_at(Slot)) > left};
  }
  ElemLocation locate_in_elem(const QueryArg&, const FugueSpan& e) const {
    if (!e.status_at(Slot).is_activated()) return {0, false};
    return {left, left < e.rle_len()};
  }
};

// The finders take the slot as a template parameter, so the runtime slot is turned into one here;
// any slot but the anchor reads the current status. Callers make sure the tree is not empty,
// either by testing it or by requiring live elements.
template <template <StatusSlot> class Q>
Cursor query_at(const CrdtRope::Tree& tree, std::size_t pos, StatusSlot slot) {
  if (slot == StatusSlot::Anchor) return tree.query_with_finder_return<Q<StatusSlot::Anchor>>(pos).first->cursor;
  return tree.query_with_finder_return<Q<StatusSlot::Current>>(pos).first->cursor;
}

bool same_opt(const OptId& a, const OptId& b) {
  return a == b;
}

}  // namespace

// Finds the live position, derives both origins from what surrounds it, then walks the concurrent
// spans there to choose the final place. The tree is not changed until the last step, so an
// OutOfBound result leaves it as it was.
VeskResult<CrdtRope::InsertResult> CrdtRope::insert(std::size_t pos, FugueSpan span,
                                                    const Find& find, StatusSlot slot) {
  if (tree_.is_empty()) {
    if (pos != 0) return std::unexpected(VeskError::OutOfBound(pos, 0, "tracker insert"));
    return InsertResult{tree_.push(std::move(span)).leaf, {}};
  }
  if (pos > len(slot)) return std::unexpected(VeskError::OutOfBound(pos, len(slot), "tracker insert"));
  // Leaning left puts the cursor directly after the left origin, so the spans that are not live
  // between it and the next live element are still ahead and get examined below.
  const Cursor at = query_at<PreferLeft>(tree_, pos, slot);
  {
    const FugueSpan& l = elem(at.leaf);
    if (at.offset > 0) {
      if (l.rle_len() < at.offset)
        panic("assertion failed: left_node.elem().rle_len() >= start.offset()");
      // The left origin is the element just before the cursor: in a span whose counter starts at
      // 10, offset 3 gives counter 12.
      span.origin_left = opt_id(ID{l.id.peer, l.id.counter + static_cast<Counter>(at.offset) - 1});
    } else if (auto prev = tree_.prev_elem(at.leaf)) {
      const FugueSpan& p = elem(prev->leaf);
      if (p.rle_len() == 0) panic("assertion failed: left_node.elem().rle_len() > 0");
      span.origin_left = opt_id(p.id_last());
    } else {
      span.origin_left = {};
    }
  }

  // The right origin is the first element after the point that the
  // inserting version has; the future ones before it are the candidates.
  struct Candidate {
    LeafIndex leaf;
    const FugueSpan* span;
  };
  // The span pointers point into the tree, so they are valid only until the insert at the end
  // changes it.
  std::vector<Candidate> candidates;
  std::optional<Cursor> right_at;
  bool right_is_sibling = false;
  span.origin_right = {};
  // Along the leaves by their path: many concurrent inserts may wait at
  // one place, and a step from a leaf alone looks for it among its
  // parent's children.
  fanleaf::Path path = tree_.get_path(at.leaf.arena());
  for (bool first_leaf = true;; first_leaf = false) {
    const LeafIndex leaf = LeafIndex::from(path.back().arena);
    const FugueSpan& e = elem(leaf);
    const std::size_t from = first_leaf ? at.offset : 0;
    // False when the cursor stands at the end of its leaf; the walk then starts with the next one.
    // Deleted spans are not skipped: a tombstone the version knows can be the right origin.
    if (from < e.rle_len()) {
      if (e.status_at(slot).future) {
        candidates.push_back({leaf, &e});
      } else {
        span.origin_right = opt_id(ID{e.id.peer, e.id.counter + static_cast<Counter>(from)});
        right_at = Cursor{leaf, from};
        // Tells whether the right origin hangs from the same left origin as the new span. Inside a
        // span this holds without a lookup, because each element's left origin is the one before
        // it.
        right_is_sibling = from > 0 || same_opt(e.origin_left, span.origin_left);
        break;
      }
    }
    if (!tree_.next_sibling(path)) break;
  }

  // The best place found so far; it moves right only past spans that must precede the new one.
  Cursor point = at;
  if (!candidates.empty()) {
    bool scanning = false;
    // Ids of the candidates passed, used to recognise later spans that were typed after one of
    // them.
    std::vector<IdSpan> visited;
    visited.reserve(4);
    for (const Candidate& c : candidates) {
      const FugueSpan& r = *c.span;
      const auto r_left = id_of(r.origin_left);
      bool sibling = false;
      if (!r_left) {
        // A span without a left origin hangs from the document's start. If the new span does have
        // one, the walk has left the region it competes in.
        if (span.origin_left.has_value()) break;
        sibling = true;
      } else if (same_opt(r.origin_left, span.origin_left)) {
        sibling = true;
      } else {
        const bool descendant = std::any_of(visited.begin(), visited.end(), [&](const IdSpan& v) {
          return v.peer == r_left->peer && r_left->counter >= v.counter.start &&
                 r_left->counter < v.counter.end;
        });
        // Neither a sibling nor hanging from a span already passed, so everything from here on
        // lies outside the new span's siblings.
        if (!descendant) break;
      }
      visited.push_back(r.id_span());
      const Cursor after{c.leaf, r.rle_len()};
      if (!sibling) {
        // A descendant stays with its sibling: if the point has moved past the sibling, it moves
        // past the descendant as well, otherwise the new span would split that run.
        if (!scanning) point = after;
        continue;
      }
      // Compares where the candidate's right origin lies with where the new span's does; Greater
      // means further right.
      enum class Q { Less, Equal, Greater } q;
      const auto r_right = id_of(r.origin_right);
      if (!r_right) {
        // No right origin counts as the end of the document, which is further right than a real
        // sibling and equal to having no sibling on the right.
        q = span.origin_right.has_value() && right_is_sibling ? Q::Greater : Q::Equal;
      } else if (same_opt(r.origin_right, span.origin_right)) {
        q = Q::Equal;
      } else {
        const auto x_leaf = find(*r_right);
        if (!x_leaf) panic("the right origin of a tracked span is not in the tracker");
        const FugueSpan& x = elem(*x_leaf);
        if (!x.contains_id(*r_right))
          panic("the right origin of a tracked span is not in its leaf");
        const auto x_offset = static_cast<std::size_t>(r_right->counter - x.id.counter);
        // The left origin of the element that is the candidate's right origin. In a span starting
        // at counter 20, a right origin with counter 23 has offset 3 and left origin 22.
        const OptId x_left =
            x_offset == 0 ? x.origin_left : opt_id(ID{x.id.peer, r_right->counter - 1});
        // A right origin matters only if it is itself a sibling; any other is treated like the end
        // of the document, as in the branch for no right origin.
        if (same_opt(x_left, span.origin_left)) {
          if (!right_is_sibling) {
            q = Q::Less;
          } else {
            const auto ord = tree_.compare_pos(Cursor{*x_leaf, x_offset}, *right_at);
            q = ord < 0 ? Q::Less : ord > 0 ? Q::Greater : Q::Equal;
          }
        } else {
          q = right_is_sibling ? Q::Greater : Q::Equal;
        }
      }
      if (q == Q::Less) {
        // Undecided: the point stays before this candidate while the walk goes on. A later sibling
        // that the new span must follow moves the point past all of them; if none comes, the new
        // span goes before this one.
        scanning = true;
        continue;
      }
      // On a tie the lower peer comes first. A new span of peer 5 passes a candidate of peer 3 and
      // stops before one of peer 9.
      if (q == Q::Equal && r.id.peer > span.id.peer) break;
      point = after;
      scanning = false;
    }
  }
  auto [cursor, splitted] = tree_.insert_by_path(point, std::move(span));
  return InsertResult{cursor.leaf, std::vector<LeafIndex>(splitted.begin(), splitted.end())};
}

VeskResult<std::vector<std::vector<fanleaf::LeafIndex>>> CrdtRope::delete_(
    ID target, std::size_t pos, std::size_t n, bool reversed, const Notify& notify, StatusSlot slot,
    bool anchor_too) {
  std::vector<std::vector<LeafIndex>> out;
  if (n == 0) return out;
  // Checked before anything is marked, so a range that does not fit changes nothing. It also
  // ensures the tree has live elements for the queries below.
  if (pos + n > len(slot))
    return std::unexpected(VeskError::OutOfBound(pos + n, len(slot), "tracker delete"));
  if (reversed && n > 1) {
    // Working from the highest position keeps the lower ones valid as elements stop being live.
    // With pos 5, n 3 and target counter 10, it deletes position 7 as 12, then 6 as 11, then 5 as
    // 10. Each call has n of 1, so the recursion is one level deep.
    for (std::size_t g = n; g-- > 0;) {
      auto r = delete_(target.inc(static_cast<std::int32_t>(g)), pos + g, 1, false, notify, slot,
                       anchor_too);
      if (!r) return r;
      for (auto& s : *r) out.push_back(std::move(s));
    }
    return out;
  }
  // Leaning right at the start and left at the end keeps the range tight around live elements,
  // leaving out tombstones at either edge.
  const Cursor start = query_at<PreferRight>(tree_, pos, slot);
  ID running = target;
  const bool mark_anchor = anchor_too || slot == StatusSlot::Anchor;
  const auto remove = [&](FugueSpan& e) -> std::optional<CrdtRopeCache> {
    // Spans inside the range that are not live took no part in the count of n, so they are left
    // alone and use up no ids.
    if (!e.status_at(slot).is_activated()) return std::nullopt;
    // Called before the counters and the real id change, so the callback sees the piece as it was
    // while live.
    notify(e);
    const CrdtRopeCache before = CrdtRopeTrait::get_elem_cache(e);
    // A count, not a flag: where the element is not live in the current
    // status, a concurrent delete already removed it there.
    ++e.status.delete_times;
    if (mark_anchor) ++e.anchor.delete_times;
    if (!e.real_id.has_value()) e.real_id = opt_id(running);
    // Advances for pieces that already had a real id too, so later pieces still match their place
    // in the delete: after a piece of 4 from counter 10, the next starts at 14.
    running = running.inc(static_cast<std::int32_t>(e.rle_len()));
    return CrdtRopeTrait::cache_difference(CrdtRopeTrait::get_elem_cache(e), before);
  };
  // A live element counts whole in the live length, so a range that ends
  // inside the element it starts in is that element's piece.
  const FugueSpan& first = elem(start.leaf);
  if (first.status_at(slot).is_activated() && start.offset < first.rle_len() &&
      n <= first.rle_len() - start.offset) {
    auto splitted = update_within_leaf(tree_, start, start.offset + n, remove);
    out.emplace_back(splitted.begin(), splitted.end());
    return out;
  }
  const Cursor end = query_at<PreferLeft>(tree_, pos + n, slot);
  auto splitted = tree_.update(start, end, remove);
  out.emplace_back(splitted.begin(), splitted.end());
  return out;
}

std::vector<fanleaf::LeafIndex> CrdtRope::update(const std::vector<LeafUpdate>& updates,
                                                 StatusSlot slot) {
  return update_with(updates, slot, false);
}

std::vector<fanleaf::LeafIndex> CrdtRope::update_keeping_diff(const std::vector<LeafUpdate>& updates) {
  return update_with(updates, StatusSlot::Current, true);
}

// Turns each id span into an offset range within its leaf's element, then changes the chosen
// status on just those pieces. Updates that miss their element are dropped, and if none remains
// the tree is not touched.
std::vector<fanleaf::LeafIndex> CrdtRope::update_with(const std::vector<LeafUpdate>& updates,
                                                      StatusSlot slot, bool keep_diff) {
  struct Arg {
    std::int16_t delete_diff;
    std::optional<bool> set_future;
  };
  std::vector<fanleaf::LeafRangeArg<Arg>> ranges;
  ranges.reserve(updates.size());
  for (const LeafUpdate& u : updates) {
    const FugueSpan& e = elem(u.leaf);
    if (u.id_span.peer != e.id.peer) continue;
    std::int64_t a = u.id_span.counter.start;
    std::int64_t b = u.id_span.counter.end;
    // A span running backwards from 5 to 2 covers 5, 4 and 3. Swapping gives 2 to 5, and adding
    // one to both ends gives the half-open range 3 to 6 with the same elements.
    if (b < a) std::swap(a, b), ++a, ++b;
    const std::int64_t len = static_cast<std::int64_t>(e.rle_len());
    // Keeps only the part inside the element: for one starting at 10 with length 4, an update of
    // 12 to 20 becomes offsets 2 to 4.
    const std::int64_t s = std::clamp<std::int64_t>(a - e.id.counter, 0, len);
    const std::int64_t t = std::clamp<std::int64_t>(b - e.id.counter, 0, len);
    if (s >= t) continue;
    ranges.push_back({u.leaf, static_cast<std::size_t>(s), static_cast<std::size_t>(t),
                      Arg{u.delete_diff, u.set_future}});
  }
  if (ranges.empty()) return {};
  const auto change = [&](FugueSpan& e, const Arg& a) {
    // The old status has to be saved before the change below. A span touched twice keeps its first
    // saved status, so the script leads back to the state before all the updates.
    if (keep_diff && !e.diff_status) e.diff_status.emplace(e.status);
    Status& st = slot == StatusSlot::Diff
                     ? (e.diff_status ? *e.diff_status : e.diff_status.emplace(e.status))
                     : slot == StatusSlot::Anchor ? e.anchor : e.status;
    if (a.set_future) st.future = *a.set_future;
    st.delete_times = static_cast<std::int16_t>(st.delete_times + a.delete_diff);
  };
  // One op stepped over while replaying: one piece of one element.
  if (ranges.size() == 1) {
    const auto& r = ranges.front();
    auto made = update_within_leaf(tree_, Cursor{r.leaf, r.start}, r.end,
                                   [&](FugueSpan& e) -> std::optional<CrdtRopeCache> {
                                     change(e, r.arg);
                                     return CrdtRopeCache{};
                                   });
    return std::vector<LeafIndex>(made.begin(), made.end());
  }
  return tree_.update_leaves_with_arg_in_ranges(std::move(ranges), change);
}

void CrdtRope::clear_diff_status() {
  tree_.update_cache_and_elem_with_filter(
      [](CrdtRopeCache& c) {
        // A subtree without changed spans is not entered, so the cost follows the number of
        // changes and not the size of the tree.
        if (c.changed_num <= 0) return false;
        c.changed_num = 0;
        return true;
      },
      [](FugueSpan& e) { e.diff_status.reset(); });
  tree_.recursive_update_cache(tree_.root(), false, std::nullopt);
}

VeskResult<std::vector<CrdtRopeDelta>> CrdtRope::get_diff() const {
  std::vector<CrdtRopeDelta> out;
  if (tree_.is_empty() || tree_.root_cache().changed_num == 0) return out;
  // A first-in, first-out queue visits the tree level by level. As a B-tree's leaves share one
  // depth, they come out in document order, which the script relies on.
  std::deque<std::pair<fanleaf::ArenaIndex, std::size_t>> queue;
  queue.emplace_back(tree_.root(), 0);
  // The old position up to which the script is already written; the gap to the next change becomes
  // a retain.
  std::size_t reached = 0;
  while (!queue.empty()) {
    auto [index, pos] = queue.front();
    queue.pop_front();
    if (index.is_internal()) {
      for (const auto& child : tree_.get_internal(index)->children) {
        if (child.cache.changed_num > 0) queue.emplace_back(child.index, pos);
        // Skipped children still advance the position, otherwise later edits would land too far
        // left.
        pos += static_cast<std::size_t>(child.cache.len);
      }
      continue;
    }
    const FugueSpan& e = elem(LeafIndex::from(index));
    if (!e.diff_status) continue;
    const bool was = e.status.is_activated();
    const bool now = e.diff_status->is_activated();
    // Only a change in liveness yields an edit; a delete count going from 1 to 2 does not.
    if (was == now) continue;
    if (pos > reached) out.push_back(CrdtRopeDelta::retain(pos - reached));
    if (was) {
      out.push_back(CrdtRopeDelta::remove(e.rle_len()));
      // Removed content occupies old positions and an insert does not. After 5 unchanged elements,
      // removing 3 gives retain 5 and remove 3 with 8 reached, so an insert directly after needs
      // no retain.
      reached = pos + e.rle_len();
      continue;
    }
    const auto real = id_of(e.real_id);
    if (!real)
      return std::unexpected(VeskError::InvalidPeerID());  // placeholder content named by nothing
    std::optional<Lamport> lamport;
    // Placeholder content carries no lamport of its own, so the delta goes out without one.
    if (e.id.peer != kPlaceholderPeer) lamport = e.id.lamport;
    out.push_back(CrdtRopeDelta::insert(e.content, *real, lamport));
    reached = pos;
  }
  return out;
}

std::optional<std::pair<ID, std::size_t>> CrdtRope::active_real_span_at(std::size_t pos) const {
  if (pos >= len()) return std::nullopt;
  const Cursor c = query_at<PreferRight>(tree_, pos, StatusSlot::Current);
  const FugueSpan& e = elem(c.leaf);
  if (!e.status.is_activated() || c.offset >= e.rle_len()) return std::nullopt;
  // The count runs to the end of the span: offset 2 in a span of 6 leaves 4, and a caller can step
  // on by that much.
  return std::pair{e.real_id_at(c.offset), e.rle_len() - c.offset};
}

std::vector<FugueSpan> CrdtRope::spans() const {
  std::vector<FugueSpan> out;
  for (const FugueSpan& s : tree_.iter()) out.push_back(s);
  return out;
}

}  // namespace vesk_internal
