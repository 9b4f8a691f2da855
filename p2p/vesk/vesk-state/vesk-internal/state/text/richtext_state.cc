/*
 * Implements a text rope: a tree of text runs and style anchors whose positions convert between
 * entity, Unicode, UTF-8 byte, UTF-16 and event indexes. An anchor takes one entity and no length
 * in the other units, so a text position is first turned into an entity index, by which text is
 * then inserted, marked or drained. A separate style map, created on first use, is resized with
 * the tree by the inserts and removals. Two memos, the edit spot and the start of the last range
 * found in one run, spare descents for consecutive edits; a tree change must drop or update them.
 */
#include "vesk-internal/state/text/richtext_state.h"

#include <algorithm>
#include <limits>

#include "vesk-common/panic.h"

namespace vesk_internal::richtext {

namespace {

using vesk_common::panic;

PosType query_space(PosType t) {
  return t == PosType::Event ? PosType::Unicode : t;
}

struct PosQuery {
  std::size_t pos = 0;
  PosType type = PosType::Entity;
};

// Descends by one lane; passes elements of length 0 in that lane (anchors in
// every lane but Entity); remembers the entity and event lengths passed.
struct PosFinder {
  using QueryArg = PosQuery;
  std::size_t left = 0;
  std::size_t entity = 0;
  std::size_t event = 0;

  static PosFinder start(const QueryArg& a) { return PosFinder{a.pos, 0, 0}; }

  fanleaf::ChildChoice choose_child(const QueryArg& a,
                                    std::span<const fanleaf::Child<PosCache>> children) {
    const std::size_t n = children.size();
    for (std::size_t i = 0;; ++i) {
      const auto c = static_cast<std::size_t>(children[i].cache.lane(a.type));
      // The strict comparison sends a border to the next child that has length in this lane. In
      // "ab", an anchor, "cd", Unicode 2 passes "ab" and the anchor and stops at "cd" with entity
      // 3 and event 2, while Entity 2 stops at the anchor itself.
      if (left < c) return {i, true};
      if (i + 1 == n) return {i, false};
      left -= c;
      entity += static_cast<std::size_t>(children[i].cache.entity_len);
      event += static_cast<std::size_t>(children[i].cache.unicode_len);
    }
  }

  fanleaf::ElemLocation locate_in_elem(const QueryArg& a, const RichtextStateChunk& e) const {
    const TextChunk* t = e.as_text();
    switch (a.type) {
      case PosType::Entity:
        return {left, t ? left <= t->unicode_len() : left == 0};
      case PosType::Unicode:
      case PosType::Event:
        // Lanes other than Entity reach an anchor when nothing with length follows it. Offset 1
        // puts the cursor behind it, so the entity index that locate computes counts the anchor.
        if (!t) return {1, false};
        return {left, left <= t->unicode_len()};
      case PosType::Bytes:
        if (!t) return {1, false};
        return {left == 0 ? 0 : t->utf8_offset_to_unicode(left).first, true};
      case PosType::Utf16:
        if (!t) return {1, false};
        return {left == 0 ? 0 : t->utf16_offset_to_unicode(left).first, true};
    }
    return {left, false};
  }
};

// Entity index k as the end of the element holding entity k - 1 (the
// start of the first element for k = 0): where inserted text goes, so that
// text typed after a run can join it. Boundaries lean left at every level.
struct InsertPosFinder {
  using QueryArg = std::size_t;
  std::size_t left = 0;

  static InsertPosFinder start(const QueryArg& index) { return InsertPosFinder{index}; }

  fanleaf::ChildChoice choose_child(const QueryArg&, std::span<const fanleaf::Child<PosCache>> children) {
    const std::size_t n = children.size();
    for (std::size_t i = 0;; ++i) {
      const auto c = static_cast<std::size_t>(children[i].cache.entity_len);
      // With <= a border stays with the child before it: in "ab", an anchor, "cd", index 2 is
      // offset 2 of "ab" and index 3 is offset 1 of the anchor.
      if (left <= c) return {i, true};
      if (i + 1 == n) return {i, false};
      left -= c;
    }
  }

  fanleaf::ElemLocation locate_in_elem(const QueryArg&, const RichtextStateChunk& e) const {
    return {left, left <= e.rle_len()};
  }
};

// Whether inserted text stops in front of this anchor.
bool stops_insert(const StyleAnchor& a) {
  const StyleOp& s = *a.style;
  if (a.anchor_type == AnchorType::Start) {
    const auto b = s.value.as_bool();
    // Stopping before a Start anchor leaves new text outside the style, passing it puts the text
    // inside. A null or false value stops the text whatever the expand setting.
    return s.value.is_null() || (b && !*b) || !s.info.expand_before();
  }
  // The sides are reversed here: text that stops in front of an End anchor stays inside the styled
  // range, as a style that expands after needs.
  return s.info.expand_after();
}

}  // namespace

std::size_t entity_offset_to_pos_type_offset(PosType t, const RichtextStateChunk& e,
                                             std::size_t k) {
  const TextChunk* c = e.as_text();
  if (!c) return t == PosType::Entity ? k : 0;
  switch (t) {
    case PosType::Bytes:
      return c->byte_offset_of(k);
    case PosType::Utf16:
      return c->utf16_offset_of(k);
    case PosType::Unicode:
    case PosType::Event:
    case PosType::Entity:
      break;
  }
  return k;
}

// None when the offset has no exact entity in this element; for an anchor, Bytes, Utf16 and Event
// accept 0 alone. Event excludes the end of a text run, Entity includes it, and Unicode passes k
// through without a range check, so the caller must have bounded it.
std::optional<std::size_t> pos_type_offset_to_entity_offset(PosType t, const RichtextStateChunk& e,
                                                            std::size_t k) {
  const TextChunk* c = e.as_text();
  switch (t) {
    case PosType::Bytes:
    case PosType::Utf16: {
      if (!c) return k == 0 ? std::optional<std::size_t>(0) : std::nullopt;
      auto [i, exact] =
          t == PosType::Bytes ? c->utf8_offset_to_unicode(k) : c->utf16_offset_to_unicode(k);
      if (!exact) return std::nullopt;
      return i;
    }
    case PosType::Unicode:
      return k;
    case PosType::Event:
      if (c) return k < c->unicode_len() ? std::optional<std::size_t>(k) : std::nullopt;
      return k == 0 ? std::optional<std::size_t>(0) : std::nullopt;
    case PosType::Entity:
      return k <= e.rle_len() ? std::optional<std::size_t>(k) : std::nullopt;
  }
  return std::nullopt;
}

// Elements of length 0 go first, as position lookups pass over them. Anchors in the list do not
// fill the style map; it stays unset until ensure_style_ranges_mut is called.
RichtextState RichtextState::from_elements(std::vector<RichtextStateChunk> elements) {
  RichtextState r;
  std::erase_if(elements, [](const RichtextStateChunk& e) { return e.rle_len() == 0; });
  r.tree_ = Tree::from_iter(elements);
  return r;
}

StyleRangeMap& RichtextState::ensure_style_ranges_mut() {
  if (!style_ranges_) style_ranges_ = std::make_unique<StyleRangeMap>();
  return *style_ranges_;
}

// Gathers the cursor and its entity and event indexes in one descent. None when the query finds no
// place, so the callers here rule out an empty tree before dereferencing the result. An offset in
// an anchor adds to the entity index but not to the event index.
std::optional<RichtextState::Located> RichtextState::locate(std::size_t pos, PosType t) const {
  const PosQuery q{pos, query_space(t)};
  auto [r, finder] = tree_.query_with_finder_return<PosFinder>(q);
  if (!r) return std::nullopt;
  const RichtextStateChunk& e = tree_.get_elem(r->cursor.leaf);
  const TextChunk* text = e.as_text();
  const std::size_t off = r->cursor.offset;
  return Located{r->cursor, r->found, finder.entity + off,
                 finder.event + (text ? std::min<std::size_t>(off, text->unicode_len()) : 0)};
}

std::size_t RichtextState::cursor_index(Cursor c, PosType t) const {
  std::size_t sum = 0;
  tree_.visit_previous_caches(c, [&](const fanleaf::PrecedingItem<RichtextTreeTrait>& item) {
    if (const auto* cc = std::get_if<fanleaf::ChildCache<RichtextTreeTrait>>(&item)) {
      sum += static_cast<std::size_t>(cc->cache.lane(t));
    } else {
      const auto& eo = std::get<fanleaf::ElemAndOffset<RichtextTreeTrait>>(item);
      sum += entity_offset_to_pos_type_offset(t, eo.elem, eo.offset);
    }
  });
  return sum;
}

// Gives f one style set per text element, that of the style run holding its first entity. This
// fits as long as style borders fall on anchors, as mark_with_entity_index places them. f must not
// change the text, since runs keeps pointers to the map's style sets.
void RichtextState::iter(const std::function<void(const StringSlice&, const Styles&)>& f) const {
  std::vector<std::pair<std::size_t, const Styles*>> runs;
  if (style_ranges_)
    style_ranges_->for_each([&](const Styles& s, std::size_t len) { runs.emplace_back(len, &s); });
  std::size_t run = 0;
  std::size_t run_start = 0;
  std::size_t index = 0;
  for (const RichtextStateChunk& e : tree_.iter()) {
    if (const TextChunk* t = e.as_text()) {
      while (run < runs.size() && run_start + runs[run].first <= index)
        run_start += runs[run++].first;
      const Styles& styles =
          run < runs.size() && run_start <= index ? *runs[run].second : empty_styles();
      f(StringSlice(t->bytes()), styles);
    }
    index += e.rle_len();
  }
}

// Unlike iter, cuts an element where the style changes within it and hands over anchors too. With
// start 1, end 6, elements of 4 and 5 entities and style runs of 2 and 3, f gets 2 entities at
// offset 1, then 1 at offset 3, then 2 at offset 0 of the second element. An empty range panics.
void RichtextState::iter_range(std::size_t start, std::size_t end,
                               const std::function<void(const RichtextStateChunk&, std::size_t,
                                                        std::size_t, const Styles&)>& f) const {
  if (start >= end || end > len_entity()) panic("InternalError: a text range outside the text");
  std::vector<std::pair<std::size_t, const Styles*>> runs;
  if (style_ranges_) {
    style_ranges_->iter_range(
        start, end, [&](const Styles& s, std::size_t len) { runs.emplace_back(len, &s); });
  } else {
    runs.emplace_back(end - start, &empty_styles());
  }
  auto loc = locate(start, PosType::Entity);
  Cursor c = loc->cursor;
  std::size_t pos = start;
  std::size_t run = 0;
  std::size_t run_left = runs.empty() ? 0 : runs[0].first;
  std::size_t offset = c.offset;
  while (pos < end) {
    const RichtextStateChunk& e = tree_.get_elem(c.leaf);
    std::size_t elem_left = e.rle_len() - offset;
    while (elem_left > 0 && pos < end) {
      while (run_left == 0 && run + 1 < runs.size()) run_left = runs[++run].first;
      // A run_left of 0 here means the style runs are used up; the rest of the element is then
      // taken in one piece, so the loop still moves forward.
      const std::size_t take =
          std::min({elem_left, end - pos, run_left == 0 ? elem_left : run_left});
      f(e, offset, take, run < runs.size() ? *runs[run].second : empty_styles());
      offset += take;
      elem_left -= take;
      pos += take;
      if (run_left >= take) run_left -= take;
    }
    if (pos >= end) break;
    auto next = tree_.next_elem(c.leaf);
    if (!next) break;
    c = *next;
    offset = 0;
  }
}

std::string RichtextState::to_string() const {
  std::string out;
  out.reserve(len_utf8());
  for (const RichtextStateChunk& e : tree_.iter()) {
    if (const TextChunk* t = e.as_text()) out.append(t->as_str());
  }
  return out;
}

// For a text unit, finds the unit before pos and moves right from there, because looking up pos
// itself would skip the anchors at that border. With "ab", a Start anchor, "cd" and pos 2, the
// walk begins at entity 2: an anchor that stops text gives 2, one that lets it pass gives 3, the
// start of "cd".
std::pair<std::size_t, std::optional<Cursor>> RichtextState::get_entity_index_for_text_insert(
    std::size_t pos, PosType t) const {
  if (tree_.is_empty()) return {0, std::nullopt};
  Cursor run;
  std::size_t index = 0;
  if (pos == 0) {
    const fanleaf::LeafIndex first = *tree_.first_leaf();
    if (tree_.get_elem(first).is_text()) return {0, Cursor{first, 0}};
    run = Cursor{first, 0};
  } else {
    auto loc = locate(pos - 1, t);
    const RichtextStateChunk& e = tree_.get_elem(loc->cursor.leaf);
    const std::size_t o = loc->cursor.offset;
    const std::size_t e1 = loc->entity + 1;
    if (const TextChunk* text = e.as_text(); text && o + 1 < text->unicode_len()) {
      return {e1, Cursor{loc->cursor.leaf, o + 1}};
    }
    auto next = tree_.next_elem(loc->cursor.leaf);
    if (!next) return {e1, Cursor{loc->cursor.leaf, e.rle_len()}};
    if (o + 1 != e.rle_len()) panic("InternalError: an insert position inside a style anchor");
    if (tree_.get_elem(next->leaf).is_text()) return {e1, *next};
    run = *next;
    index = e1;
  }
  // index and run advance together. The first anchor that stops text decides, even if later ones
  // would let it pass; a text run with content also ends the walk, and running out of elements
  // puts the text at the very end.
  for (;;) {
    const RichtextStateChunk& e = tree_.get_elem(run.leaf);
    if (const TextChunk* text = e.as_text()) {
      if (text->unicode_len() > 0) return {index, Cursor{run.leaf, 0}};
    } else if (stops_insert(*e.as_style())) {
      return {index, Cursor{run.leaf, 0}};
    }
    index += e.rle_len();
    auto next = tree_.next_elem(run.leaf);
    if (!next) return {index, Cursor{run.leaf, e.rle_len()}};
    run = *next;
  }
}

// Both ends follow the text-insert rule: anchors that text would pass at the start fall outside
// the range, those passed at the end fall inside it.
std::pair<std::size_t, std::size_t> RichtextState::get_entity_range(std::size_t start,
                                                                    std::size_t end,
                                                                    PosType t) const {
  if (tree_.is_empty()) return {0, 0};
  return {get_entity_index_for_text_insert(start, t).first,
          get_entity_index_for_text_insert(end, t).first};
}

std::optional<Styles> RichtextState::get_styles_of_entity_range(std::size_t start,
                                                                std::size_t end) const {
  if (!has_styles()) return std::nullopt;
  return style_ranges_->get_styles_of_range(start, end);
}

// Splits a stretch of text into pieces contiguous in both entities and IDs, leaving out anchors.
// For "ab" with counters 0 and 1, an anchor, and "cd" with counters 5 and 6, pos 1 and len 2 give
// entities [1, 2) from counter 1 and [3, 4) from counter 5. A zero length or a range past the end
// gives an empty list. The indexes all describe the text before any removal.
std::vector<EntityRangeInfo> RichtextState::get_text_entity_ranges(std::size_t pos, std::size_t len,
                                                                   PosType t) const {
  std::vector<EntityRangeInfo> out;
  const PosType q = query_space(t);
  if (tree_.is_empty() || len == 0 || pos + len > this->len(q)) return out;
  std::optional<Located> s = q == PosType::Unicode ? locate_at_edit_spot(pos, len) : std::nullopt;
  if (!s) s = locate(pos, q);
  if (q == PosType::Unicode) {
    // A removal inside one text run (a keystroke's) needs no second descent.
    if (std::optional<EntityRangeInfo> one = range_in_run_at(*s, len)) {
      out.push_back(*one);
      return out;
    }
  }
  auto e = locate(pos + len, q);
  std::size_t running = s->entity;
  fanleaf::LeafIndex cur = s->cursor.leaf;
  bool first = true;
  for (;;) {
    const bool last = cur == e->cursor.leaf;
    // A range that ends at a border has its end located at the start of a later element, which
    // contributes nothing.
    if (last && e->cursor.offset == 0) break;
    const RichtextStateChunk& el = tree_.get_elem(cur);
    if (const TextChunk* text = el.as_text()) {
      const std::size_t a = first ? s->cursor.offset : 0;
      const std::size_t b = last ? e->cursor.offset : text->unicode_len();
      if (b > a) {
        const ID id =
            text->id().id().inc(static_cast<std::int32_t>(std::min<std::size_t>(a, 0x7FFFFFFF)));
        const std::size_t n = b - a;
        // Elements join when no anchor lies between them, the peer is the same and the counter
        // continues: a piece of 3 entities from counter 4 takes on an element starting at counter
        // 7.
        if (!out.empty() && out.back().entity_end == running &&
            out.back().id_start.peer == id.peer &&
            std::int64_t{out.back().id_start.counter} +
                    static_cast<std::int64_t>(out.back().entity_end - out.back().entity_start) ==
                id.counter) {
          out.back().entity_end += n;
          out.back().event_len += n;
        } else {
          out.push_back({id, running, running + n, n});
        }
        running += n;
      }
    } else {
      running += 1;
    }
    if (last) break;
    auto next = tree_.next_elem(cur);
    if (!next) break;
    cur = next->leaf;
    first = false;
  }
  return out;
}

std::optional<EntityRangeInfo> RichtextState::get_text_entity_range_in_one_run(std::size_t pos, std::size_t len,
                                                                              PosType t) const {
  const PosType q = query_space(t);
  if (q != PosType::Unicode || tree_.is_empty() || len == 0 || pos + len > this->len(q)) return std::nullopt;
  if (const std::optional<Located> s = locate_at_edit_spot(pos, len)) return range_in_run_at(*s, len);
  return range_in_run_at(*locate(pos, q), len);
}

// Answers from the edit spot instead of a descent, and gives none unless the range lies wholly in
// the remembered run or the one right after it. pos is an event index, so a spot without event_end
// cannot serve.
std::optional<RichtextState::Located> RichtextState::locate_at_edit_spot(std::size_t pos, std::size_t len) const {
  const std::optional<EditSpot>& at = edit_spot_.at;
  if (!at || !at->event_end || len == 0) return std::nullopt;
  if (pos >= *at->event_end) {
    // Delete pressed where typing ended: the run right after the spot's, in
    // the same parent, holds what goes when it is text (no anchor then sits
    // between the two, so the lookup from the root ends in it as well).
    const std::optional<fanleaf::LeafSpot> next = tree_.spot_after(at->spot);
    if (!next) return std::nullopt;
    const TextChunk* t = tree_.get_elem(next->leaf).as_text();
    const std::size_t off = pos - *at->event_end;
    if (t == nullptr || pos + len > *at->event_end + t->unicode_len()) return std::nullopt;
    return Located{Cursor{next->leaf, off}, true, at->entity_end + off, pos};
  }
  if (pos + len > *at->event_end) return std::nullopt;
  const RichtextStateChunk* e = tree_.spot_elem(at->spot);
  if (e == nullptr) return std::nullopt;
  const TextChunk* t = e->as_text();
  const std::size_t n = t->unicode_len();
  // Must come before off is computed, which would wrap for a pos ahead of the run. With a run of 5
  // ending at event 12 and entity 13, pos 9 gives offset 9 + 5 - 12 = 2 and entity 13 - 5 + 2 =
  // 10.
  if (pos + n < *at->event_end) return std::nullopt;
  // Inside a text run entity and event offsets agree.
  const std::size_t off = pos + n - *at->event_end;
  return Located{Cursor{at->spot.leaf, off}, true, at->entity_end - n + off, pos};
}

// Besides answering, leaves the location in range_start_, so that a removal starting at the same
// entity index needs no descent. Edits must clear that memo, since its cursor and indexes go
// stale.
std::optional<EntityRangeInfo> RichtextState::range_in_run_at(const Located& s, std::size_t len) const {
  const RichtextStateChunk& el = tree_.get_elem(s.cursor.leaf);
  const TextChunk* text = el.as_text();
  if (text == nullptr || s.cursor.offset + len > text->unicode_len()) return std::nullopt;
  const std::size_t a = s.cursor.offset;
  const ID id = text->id().id().inc(static_cast<std::int32_t>(std::min<std::size_t>(a, 0x7FFFFFFF)));
  range_start_.at = s;
  return EntityRangeInfo{id, s.entity, s.entity + len, len};
}

// The text is measured and checked before the style map or the tree changes, so a panic on invalid
// UTF-8 leaves the two in step. Both then grow by the same number of code points.
Cursor RichtextState::insert_at_entity_index(std::size_t index, const BytesSlice& text, IdFull id) {
  range_start_.at.reset();
  const std::optional<TextChunk::Counts> counts = TextChunk::measure(text);
  if (!counts) panic("InternalError: inserted text is not valid UTF-8");
  const std::size_t n = counts->unicode;
  if (style_ranges_) style_ranges_->insert(index, n);
  if (std::optional<Cursor> c = insert_at_edit_spot(index, text, id, *counts)) return *c;
  RichtextStateChunk chunk(TextChunk::with_counts(text, id, *counts));
  // One recorded descent: the insert keeps its summaries up to date along
  // the nodes it passed instead of walking up from the leaf.
  const Cursor c =
      tree_.is_empty() ? tree_.push(std::move(chunk)) : tree_.insert<InsertPosFinder>(index, std::move(chunk)).first;
  remember_insert(c, index, n);
  return c;
}

// Serves typing on at the end of the remembered run: index must equal the run's end, the text must
// not be empty and the spot must still resolve. Otherwise the memo is dropped and the caller
// descends.
std::optional<Cursor> RichtextState::insert_at_edit_spot(std::size_t index, const BytesSlice& text, const IdFull& id,
                                                         TextChunk::Counts counts) {
  std::optional<EditSpot>& at = edit_spot_.at;
  const RichtextStateChunk* e =
      at && at->entity_end == index && counts.unicode != 0 ? tree_.spot_elem(at->spot) : nullptr;
  if (e == nullptr) {
    // The general insert that follows changes the tree.
    at.reset();
    return std::nullopt;
  }
  // The descent leaning left ends at this run's end, the element holding
  // entity index - 1; the insert there joins the run or adds a leaf after it.
  const TextChunk& run = *e->as_text();
  // Taken before the merge lengthens the run, because the cursor must name where the new text
  // begins.
  Cursor c{at->spot.leaf, run.unicode_len()};
  if (run.can_merge_slice(text, id)) {
    tree_.update_spot(at->spot, [&](RichtextStateChunk& typed) { typed.as_text()->merge_right_slice(text, counts); });
  } else {
    at->spot = tree_.insert_after_spot(at->spot, RichtextStateChunk(TextChunk::with_counts(text, id, counts)));
    c = Cursor{at->spot.leaf, 0};
  }
  at->entity_end += counts.unicode;
  if (at->event_end) *at->event_end += counts.unicode;
  return c;
}

void RichtextState::remember_insert(Cursor c, std::size_t index, std::size_t n) {
  const TextChunk* t = tree_.get_elem(c.leaf).as_text();
  // Only a run that the inserted text ends.
  if (t == nullptr || n == 0 || c.offset + n != t->unicode_len()) return;
  std::optional<std::size_t> event_end;
  // Without anchors entity and event indexes are equal, so the event end costs nothing. With
  // anchors it stays unset: the spot still serves inserts, but locate_at_edit_spot declines it.
  if (len_entity() == len_unicode()) event_end = index + n;
  edit_spot_.at = EditSpot{*tree_.spot_of(c.leaf), index + n, event_end};
}

// Puts the element in front of whatever starts at index, since this lookup leans right at borders
// where text inserts lean left. The event index is read before the insert; in an empty tree it
// keeps its default.
ElemInsert RichtextState::insert_elem_at_entity_index(std::size_t index, RichtextStateChunk elem) {
  range_start_.at.reset();
  edit_spot_.at.reset();
  ElemInsert out;
  std::optional<Located> loc;
  if (!tree_.is_empty()) loc = locate(index, PosType::Entity);
  if (style_ranges_) out.styles = style_ranges_->insert(index, elem.rle_len());
  if (!loc) {
    out.cursor = tree_.push(std::move(elem));
    return out;
  }
  out.event_index = loc->event;
  out.cursor = tree_.insert_by_path(loc->cursor, std::move(elem)).first;
  return out;
}

void RichtextState::mark_with_entity_index(std::size_t start, std::size_t end,
                                           const StyleOpPtr& style) {
  if (tree_.is_empty()) panic("Cannot mark an empty tree");
  // End goes in first so that it does not shift start. Marking [2, 5) puts End at 5, then Start at
  // 2, which moves End to 6; annotating [2, 7), that is up to end + 2, then covers both anchors
  // and the text between.
  insert_elem_at_entity_index(end, RichtextStateChunk::style(style, AnchorType::End));
  insert_elem_at_entity_index(start, RichtextStateChunk::style(style, AnchorType::Start));
  ensure_style_ranges_mut().annotate(start, end + 2, style);
}

void RichtextState::annotate_style_range(std::size_t start, std::size_t end,
                                         const StyleOpPtr& style) {
  ensure_style_ranges_mut().annotate(start, end, style);
}

// Collects the pieces the style map reports while annotating, then converts their borders to event
// lengths. In "ab", Start, "cde", End, "f", the piece [2, 7) runs from event 2 to 5 and has length
// 3; a piece made of anchors alone has length 0 and is left out.
std::vector<std::pair<Styles, std::size_t>> RichtextState::annotate_style_range_with_event(
    std::size_t start, std::size_t end, const StyleOpPtr& style) {
  struct Piece {
    Styles styles;
    std::size_t start;
    std::size_t end;
  };
  std::vector<Piece> pieces;
  std::size_t pos = start;
  ensure_style_ranges_mut().annotate(start, end, style, [&](const Styles& s, std::size_t len) {
    pieces.push_back({s, pos, pos + len});
    pos += len;
  });
  if (pieces.empty() || pieces.back().end != end)
    panic("InternalError: the style map did not cover the range");
  std::vector<std::pair<Styles, std::size_t>> out;
  // Piece borders never decrease, as the converter requires, and each later piece starts where the
  // one before ended, which the converter answers from its record.
  ContinuousIndexConverter conv(*this);
  for (Piece& p : pieces) {
    const std::size_t a = conv.convert_entity_index_to_event_index(p.start);
    const std::size_t b = conv.convert_entity_index_to_event_index(p.end);
    if (b > a) out.emplace_back(std::move(p.styles), b - a);
  }
  return out;
}

DrainResult RichtextState::drain_by_entity_index(
    std::size_t pos, std::size_t len,
    const std::function<void(const RichtextStateChunk&)>& removed) {
  // The memos are read (by the removal inside one run) before they are
  // dropped.
  const std::optional<Located> start = std::exchange(range_start_.at, std::nullopt);
  std::optional<EditSpot> spot = std::exchange(edit_spot_.at, std::nullopt);
  const std::size_t total = len_entity();
  if (pos + len > total) panic(fmt::format("pos: {}, len: {}, self.len(): {}", pos, len, total));
  DrainResult out;
  if (len == 0) {
    out.event_start = out.event_end = index_to_event_index(pos, PosType::Entity);
    edit_spot_.at = spot;
    return out;
  }
  if (!removed) {
    // A memo for another start is not passed on, and drain_within_run then looks pos up itself.
    // When that returns none, it has changed neither tree nor styles, so the general path can
    // start afresh.
    if (start && start->entity == pos) range_start_.at = start;
    if (auto fast = drain_within_run(pos, len, std::move(spot))) return *fast;
  }
  out.event_start = index_to_event_index(pos, PosType::Entity);
  std::size_t unicode = 0;
  std::size_t running = pos;
  std::size_t d = std::numeric_limits<std::size_t>::max();
  std::size_t m = 0;
  bool any_end = false;
  {
    auto qs = tree_.query_with_finder_return<PosFinder>(PosQuery{pos, PosType::Entity}).first;
    auto qe = tree_.query_with_finder_return<PosFinder>(PosQuery{pos + len, PosType::Entity}).first;
    auto drain = tree_.drain(qs, qe);
    while (auto e = drain.next()) {
      if (removed) removed(*e);
      if (const StyleAnchor* a = e->as_style();
          a && a->anchor_type == AnchorType::End && style_ranges_) {
        // An End anchor that goes takes its style with it, also from entities before the cut.
        // running is the anchor's index before the removal, which still matches the style map
        // because delete_range comes after the loop; d and m bound the affected stretch.
        d = std::min(d, style_ranges_->remove_style_scanning_backward(*a->style, running));
        m = std::max(m, running);
        any_end = true;
      }
      if (const TextChunk* t = e->as_text()) unicode += t->unicode_len();
      running += e->rle_len();
    }
  }
  if (style_ranges_) style_ranges_->delete_range(pos, pos + len);
  out.event_end = out.event_start + unicode;
  if (any_end) {
    // What the stretch held from pos on is gone, so both bounds are clipped to pos. Draining an
    // End anchor at 6 with pos 6 and d 2 reports [2, 6); with d at or above pos the bounds meet
    // and nothing is reported.
    const std::size_t a = std::min(pos, d);
    const std::size_t b = std::min(pos, m);
    if (a != b) {
      out.restyled = DrainResult::Restyled{a, b, index_to_event_index(a, PosType::Entity),
                                           index_to_event_index(b, PosType::Entity)};
    }
  }
  return out;
}

// Removes a range that stays in one text run, and returns none before changing tree or styles if
// it does not. It also chooses the edit spot for the next keystroke: by preference the text run
// that now ends at pos.
std::optional<DrainResult> RichtextState::drain_within_run(std::size_t pos, std::size_t len,
                                                           std::optional<EditSpot> spot) {
  // Entered with the memo of a range starting at `pos`, or none.
  const std::optional<Located> memo = std::exchange(range_start_.at, std::nullopt);
  Cursor c;
  std::size_t run_event = 0;  // the event index where the run starts
  if (memo) {
    c = memo->cursor;
    // The memo's cursor is inside a text run, where entity and event
    // offsets agree.
    run_event = memo->event - c.offset;
  } else {
    const auto [r, finder] = tree_.query_with_finder_return<PosFinder>(PosQuery{pos, PosType::Entity});
    if (!r) return std::nullopt;
    c = r->cursor;
    run_event = finder.event;
  }
  const fanleaf::LeafIndex leaf = c.leaf;
  const TextChunk* t = tree_.get_elem(leaf).as_text();
  const std::size_t off = c.offset;
  if (t == nullptr || t->bytes().empty() || off + len > t->unicode_len()) return std::nullopt;
  const std::size_t n = t->unicode_len();
  DrainResult out;
  // Text only: entity and event offsets inside a run agree.
  out.event_start = run_event + off;
  out.event_end = out.event_start + len;
  // An edit spot in a run before the removal (Delete pressed where typing
  // ended) stays good: nothing before its end moves, and the lookups check
  // its leaf's place before use.
  std::optional<EditSpot> other;
  if (spot && spot->spot.leaf != leaf) {
    if (spot->entity_end <= pos) other = spot;
    spot.reset();
  }
  if (spot && !tree_.spot_holds(spot->spot)) spot.reset();
  // After a removal the cursor is at `pos`; a run ending there is where the
  // next keystroke types on or deletes from. Its end's event index is the
  // removal's start.
  const auto remember_run_ending_here = [&](fanleaf::LeafIndex l) {
    edit_spot_.at = EditSpot{*tree_.spot_of(l), pos, out.event_start};
  };
  const bool other_ends_here = other && other->entity_end == pos;
  if (off == 0 && len == n) {
    // Backspace on past the run: the run before, when it is text, is where
    // typing goes on.
    const std::optional<Cursor> before = spot || !other_ends_here ? tree_.prev_elem(leaf) : std::nullopt;
    (void)tree_.remove_leaf(leaf);
    if (before && tree_.get_elem(before->leaf).is_text()) {
      std::optional<std::size_t> event_end;
      if (!spot || spot->event_end) event_end = out.event_start;
      edit_spot_.at = EditSpot{*tree_.spot_of(before->leaf), pos, event_end};
    } else if (!spot) {
      edit_spot_.at = other;
    }
  } else if (spot && (off == 0 || off + len == n)) {
    // The edit spot's run cut at one end in place: its end moves back by
    // what went.
    tree_.update_spot(spot->spot, [&](RichtextStateChunk& e) {
      TextChunk& run = *e.as_text();
      if (off == 0) {
        (void)run.delete_by_entity_index(0, len);
      } else {
        run.truncate(off);
      }
    });
    // Cutting either end moves the run's end: 2 entities removed from a run ending at entity 10
    // leave it ending at 8.
    spot->entity_end -= len;
    if (spot->event_end) *spot->event_end -= len;
    edit_spot_.at = spot;
  } else if (off == 0 || off + len == n) {
    (void)tree_.update_leaf(leaf, [&](RichtextStateChunk& e) {
      (void)e.as_text()->delete_by_entity_index(off, len);
      return fanleaf::ElemUpdate<RichtextStateChunk>{true, std::nullopt, std::nullopt};
    });
    // With the tail cut, the kept part ends at pos. With the head cut, the run ending at pos is
    // the one before: the other spot if it ends there, else the previous element when it is text.
    if (off != 0) {
      remember_run_ending_here(leaf);
    } else if (other_ends_here) {
      edit_spot_.at = other;
    } else if (const std::optional<Cursor> before = tree_.prev_elem(leaf);
               before && tree_.get_elem(before->leaf).is_text()) {
      remember_run_ending_here(before->leaf);
    } else {
      edit_spot_.at = other;
    }
  } else {
    // The general removal keeps the right part a run of its own; the leaf
    // update would merge it into a following run that continues it.
    const RichtextStateChunk right(t->_slice(off + len, n));
    if (const auto next = tree_.next_elem(leaf); next && right.can_merge(tree_.get_elem(next->leaf)))
      return std::nullopt;
    (void)tree_.update_leaf(leaf, [&](RichtextStateChunk& e) {
      (void)e.as_text()->delete_by_entity_index(off, n - off);
      return fanleaf::ElemUpdate<RichtextStateChunk>{true, right, std::nullopt};
    });
    remember_run_ending_here(leaf);
  }
  // No anchor was removed, so no style has to be taken back from earlier entities and the range is
  // simply cut from the map.
  if (style_ranges_) style_ranges_->delete_range(pos, pos + len);
  return out;
}

std::size_t RichtextState::index_to_event_index(std::size_t index, PosType t) const {
  if (t == PosType::Event) return index;
  if (tree_.is_empty()) return 0;
  return locate(index, t)->event;
}

// Does not invert index_to_event_index at anchors. In "ab", an anchor, "cd", entities 2 and 3 both
// have event index 2, but event 2 leads back to entity 3, because a Unicode lookup passes the
// anchor.
std::size_t RichtextState::event_index_to_index(std::size_t event_index, PosType t) const {
  if (tree_.is_empty()) return 0;
  auto loc = locate(event_index, PosType::Unicode);
  if (t == PosType::Entity) return loc->entity;
  return cursor_index(loc->cursor, t);
}

// Scans from the front, so the cost grows with the text before the anchor. If no Start anchor
// matches, the totals come back, which is the end of the text.
std::pair<std::size_t, std::size_t> RichtextState::find_style_start(const StyleOpPtr& style) const {
  std::size_t entity = 0;
  std::size_t unicode = 0;
  for (const RichtextStateChunk& e : tree_.iter()) {
    if (const StyleAnchor* a = e.as_style();
        a && a->anchor_type == AnchorType::Start && same_style(a->style, style)) {
      return {entity, unicode};
    }
    entity += e.rle_len();
    if (const TextChunk* t = e.as_text()) unicode += t->unicode_len();
  }
  return {entity, unicode};
}

// Keeps the element the last index fell in, so rising indexes within it need no descent. Indexes
// must not decrease, and the rope must not change while a converter is in use, since the record
// holds a leaf and offsets of it.
std::size_t ContinuousIndexConverter::convert_entity_index_to_event_index(std::size_t index) {
  if (last_) {
    if (index == last_->last_index) return last_->last_event;
    if (index < last_->last_index) panic("InternalError: entity indexes converted out of order");
    const RichtextStateChunk& e = rope_.tree().get_elem(last_->leaf.leaf);
    if (index - last_->entity_start < e.rle_len()) {
      const std::size_t ev = last_->event_start + (e.is_text() ? index - last_->entity_start : 0);
      last_->last_index = index;
      last_->last_event = ev;
      return ev;
    }
  }
  if (rope_.is_empty()) return 0;
  auto loc = rope_.locate(index, PosType::Entity);
  const RichtextStateChunk& e = rope_.tree().get_elem(loc->cursor.leaf);
  const std::size_t off = loc->cursor.offset;
  // Stores the element's start, not the place found: entity 10 and event 9 at offset 3 in a text
  // run give starts 7 and 6, from which entity 11 becomes event 6 + 4 = 10. In an anchor the event
  // index is kept as it is.
  last_ = Record{Cursor{loc->cursor.leaf, 0}, loc->entity - off,
                 loc->event - (e.is_text() ? std::min(off, e.rle_len()) : 0), index, loc->event};
  return loc->event;
}

}  // namespace vesk_internal::richtext
