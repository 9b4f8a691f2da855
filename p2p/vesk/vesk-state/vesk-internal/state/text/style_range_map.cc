/*
 * Stores the styles of a text as consecutive runs in a length-summed tree and turns each position
 * into a run through `at`. `annotate` sets `has_style_`, which most methods test first, and is
 * where styles enter the runs. Edits that change a run's length in place must also pass the
 * difference to the tree's cached sums, or later position lookups go astray. Queries find a
 * starting run and then walk its neighbours until the range is covered.
 */
#include "vesk-internal/state/text/style_range_map.h"

#include "vesk-common/panic.h"

namespace vesk_internal {

using style_range_map::Elem;

StyleRangeMap::StyleRangeMap() {
  tree_.push(Elem{Styles{}, kInitialLen});
}

fanleaf::Cursor StyleRangeMap::at(std::size_t pos) const {
  auto q = tree_.query_with_finder_return<Finder>(pos).first;
  if (!q) vesk_common::panic("InternalError: a style range query on an empty map");
  return q->cursor;
}

void StyleRangeMap::annotate(std::size_t start, std::size_t end, const StyleOpPtr& style,
                             const PieceFn& piece) {
  if (start >= end || end > tree_.root_cache())
    vesk_common::panic("InternalError: a style range outside the text");
  has_style_ = true;
  // Both cursors are taken before the update, while positions still match the tree; `end` may
  // equal the total.
  const fanleaf::Cursor s = at(start);
  const fanleaf::Cursor e = at(end);
  tree_.update(s, e, [&](Elem& el) -> std::optional<std::ptrdiff_t> {
    el.styles.insert(style);
    if (piece) piece(el.styles, el.len);
    // No length change is reported, since adding a style leaves `el.len` as it was.
    return std::nullopt;
  });
}

Styles StyleRangeMap::insert(std::size_t pos, std::size_t len) {
  if (!has_style_) return Styles{};
  // Position 0 has no left neighbour, and `pos - 1` below would wrap, so the new run is unstyled.
  if (pos == 0) {
    tree_.prepend(Elem{Styles{}, len});
    return Styles{};
  }
  if (pos == tree_.root_cache()) {
    tree_.push(Elem{Styles{}, len});
    return Styles{};
  }
  const fanleaf::Cursor left = at(pos - 1);
  const fanleaf::Cursor right = at(pos);
  // Both sides of `pos` lie in one run, so it grows instead of being split: 3 positions put at 3
  // into a run over [2, 6) make it [2, 9).
  if (left.leaf == right.leaf) {
    Elem& el = tree_.get_elem_mut(left.leaf);
    el.len += len;
    tree_.recursive_update_cache(left.leaf.arena(), true, static_cast<std::ptrdiff_t>(len));
    return el.styles;
  }
  Styles shared = tree_.get_elem(left.leaf).styles.intersect(tree_.get_elem(right.leaf).styles);
  // Offset 0 of the right run places the new run between the two neighbours.
  tree_.insert_by_path(fanleaf::Cursor{right.leaf, 0}, Elem{shared, len});
  return shared;
}

// Within one run the length shrinks in place; across runs the tree drains everything between the
// two query results.
void StyleRangeMap::delete_range(std::size_t start, std::size_t end) {
  if (!has_style_ || end <= start) return;
  const fanleaf::Cursor s = at(start);
  const fanleaf::Cursor e = at(end);
  if (s.leaf == e.leaf) {
    Elem& el = tree_.get_elem_mut(s.leaf);
    el.len -= end - start;
    // An emptied run is taken out of the tree rather than kept with length 0.
    if (el.len == 0) {
      tree_.remove_leaf(s.leaf);
    } else {
      tree_.recursive_update_cache(s.leaf.arena(), true, -static_cast<std::ptrdiff_t>(end - start));
    }
    return;
  }
  auto qs = tree_.query_with_finder_return<Finder>(start).first;
  auto qe = tree_.query_with_finder_return<Finder>(end).first;
  tree_.drain(qs, qe);
}

Styles StyleRangeMap::styles_for_insert(std::size_t pos) const {
  if (pos == 0 || !has_style_) return Styles{};
  const fanleaf::Cursor left = at(pos - 1);
  // With no run to the right, the last run's styles stand alone.
  if (pos >= tree_.root_cache()) return tree_.get_elem(left.leaf).styles;
  const fanleaf::Cursor right = at(pos);
  if (left.leaf == right.leaf) return tree_.get_elem(left.leaf).styles;
  return tree_.get_elem(left.leaf).styles.intersect(tree_.get_elem(right.leaf).styles);
}

std::optional<Styles> StyleRangeMap::get_styles_of_range(std::size_t start, std::size_t end) const {
  if (!has_style_ || end <= start) return std::nullopt;
  // `end` is exclusive, so the last covered position is `end - 1`; with `at(end)` a range stopping
  // exactly on a run boundary would seem to cross it. Leaves are compared, not style sets.
  const fanleaf::Cursor last = at(end - 1);
  const fanleaf::Cursor first = at(start);
  if (last.leaf != first.leaf) return std::nullopt;
  return tree_.get_elem(first.leaf).styles;
}

bool StyleRangeMap::range_contains_key(std::size_t start, std::size_t end,
                                       std::string_view key) const {
  if (start >= end || !has_style_) return false;
  fanleaf::Cursor c = at(start);
  std::size_t covered = start - c.offset;  // the run's start
  for (;;) {
    const Elem& el = tree_.get_elem(c.leaf);
    if (el.styles.contains_key(key)) return true;
    // `covered` is now the position just after this run, which decides whether the next one still
    // overlaps the range.
    covered += el.len;
    if (covered >= end) return false;
    auto next = tree_.next_elem(c.leaf);
    if (!next) return false;
    c = *next;
  }
}

bool StyleRangeMap::range_has_key_value(std::size_t start, std::size_t end, std::string_view key,
                                        const VeskValue& value) const {
  if (start >= end || !has_style_) return false;
  fanleaf::Cursor c = at(start);
  std::size_t covered = start - c.offset;
  bool first = true;
  for (;;) {
    const Elem& el = tree_.get_elem(c.leaf);
    // A run that gives the range no position must not fail it: an empty one, or a first run whose
    // cursor already stands at its end.
    const bool overlaps = el.len > 0 && !(first && c.offset == el.len);
    if (overlaps && !el.styles.has_key_value(key, value)) return false;
    first = false;
    covered += el.len;
    if (covered >= end) return true;
    auto next = tree_.next_elem(c.leaf);
    if (!next) return true;
    c = *next;
  }
}

// Takes the style off whole runs, without a split at `pos`, going left until a run lacks it.
std::size_t StyleRangeMap::remove_style_scanning_backward(const StyleOp& style, std::size_t pos) {
  fanleaf::Cursor c = at(pos);
  std::size_t sum = 0;
  for (;;) {
    Elem& el = tree_.get_elem_mut(c.leaf);
    const bool found = el.styles.remove(style);
    // The run that stops the scan is counted too: from position 6, runs of 5 and 1 with the style
    // and then 1 without it sum to 7, and 6 + 1 - 7 returns 0.
    sum += el.len;
    if (!found) break;
    auto prev = tree_.prev_elem(c.leaf);
    if (!prev) break;
    c = *prev;
  }
  return pos + 1 - sum;
}

void StyleRangeMap::iter_range(std::size_t start, std::size_t end, const PieceFn& piece) const {
  if (start >= end) return;
  fanleaf::Cursor c = at(start);
  std::size_t pos = start;
  for (;;) {
    const Elem& el = tree_.get_elem(c.leaf);
    // Clips to what is left of the run and of the range; only the first run can begin before
    // `start`.
    const std::size_t take = std::min(el.len - c.offset, end - pos);
    if (take > 0) piece(el.styles, take);
    pos += take;
    if (pos >= end) return;
    auto next = tree_.next_elem(c.leaf);
    if (!next) return;
    c = *next;
  }
}

// Lengths are not clipped to the text: a new map yields one run of `kInitialLen`.
void StyleRangeMap::for_each(const PieceFn& piece) const {
  for (const Elem& el : tree_.iter()) piece(el.styles, el.len);
}

}  // namespace vesk_internal
