// The text rope (module `vesk_internal::container::richtext::richtext_state`):
// the content of one text container as one fanleaf B-tree of
// `RichtextStateChunk` elements (runs of text and style anchors), whose
// summaries count four lanes (Unicode scalars, UTF-8 bytes, UTF-16 units and
// entities, where an anchor counts one entity and nothing else), plus an
// optional `StyleRangeMap` of the styles in force, made at the first mark.
//
// Text is addressed by `PosType`: Bytes 0, Unicode 1, Utf16 2, Event 3 (the
// unit of text events, equal to Unicode here) and Entity 4 (characters and
// anchors). Op positions and style ranges are entity indexes. Text inserted
// where anchors share its position passes over the start anchors of styles
// that expand before and the end anchors of styles that do not expand
// after, and stays in front of every other anchor.
//
// Callers keep positions within bounds: positions outside the text, marking
// an empty rope ("Cannot mark an empty tree"), removing past the end ("pos:
// {}, len: {}, self.len(): {}") and the other broken invariants stop the
// program. One caller at a time; no locking of its own.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fanleaf/btree.h"
#include "vesk-internal/op/text_chunk.h"
#include "vesk-internal/state/text/style_range_map.h"
#include "vesk-internal/utils/string_slice.h"

namespace vesk_internal {

enum class PosType : std::uint8_t { Bytes = 0, Unicode = 1, Utf16 = 2, Event = 3, Entity = 4 };

namespace richtext {

struct PosCache {
  std::int32_t unicode_len = 0;
  std::int32_t bytes = 0;
  std::int32_t utf16_len = 0;
  std::int32_t entity_len = 0;

  std::int32_t lane(PosType t) const {
    switch (t) {
      case PosType::Bytes:
        return bytes;
      case PosType::Utf16:
        return utf16_len;
      case PosType::Entity:
        return entity_len;
      case PosType::Unicode:
      case PosType::Event:
        break;
    }
    return unicode_len;
  }
  PosCache& operator+=(const PosCache& o) {
    unicode_len += o.unicode_len;
    bytes += o.bytes;
    utf16_len += o.utf16_len;
    entity_len += o.entity_len;
    return *this;
  }
  friend PosCache operator-(PosCache a, const PosCache& b) {
    a.unicode_len -= b.unicode_len;
    a.bytes -= b.bytes;
    a.utf16_len -= b.utf16_len;
    a.entity_len -= b.entity_len;
    return a;
  }
  friend bool operator==(const PosCache&, const PosCache&) = default;
};

struct RichtextTreeTrait {
  using Elem = RichtextStateChunk;
  using Cache = PosCache;
  using CacheDiff = PosCache;
  static constexpr bool use_diff = true;

  static Cache get_elem_cache(const Elem& e) {
    if (const TextChunk* t = e.as_text()) {
      const auto u = static_cast<std::int32_t>(t->unicode_len());
      return {u, static_cast<std::int32_t>(t->utf8_len()),
              static_cast<std::int32_t>(t->utf16_len()), u};
    }
    return {0, 0, 0, 1};
  }
  static CacheDiff calc_cache_internal(Cache& c, std::span<const fanleaf::Child<Cache>> children) {
    PosCache sum;
    for (const auto& ch : children) sum += ch.cache;
    const PosCache d = sum - c;
    c = sum;
    return d;
  }
  static void add_cache_diff(Cache& c, const CacheDiff& d) { c += d; }
  static CacheDiff diff_from_cache(const Cache& c) { return c; }
  static void merge_diffs(CacheDiff& a, const CacheDiff& b) { a += b; }
  static CacheDiff cache_difference(const Cache& n, const Cache& o) { return n - o; }
};

using Tree = fanleaf::BTree<RichtextTreeTrait>;
using Cursor = fanleaf::Cursor;

// The offset of entity k of an element in another space, and back (none
// when the offset falls inside a character or beyond the element).
std::size_t entity_offset_to_pos_type_offset(PosType t, const RichtextStateChunk& e, std::size_t k);
std::optional<std::size_t> pos_type_offset_to_entity_offset(PosType t, const RichtextStateChunk& e,
                                                            std::size_t k);

struct EntityRangeInfo {
  vesk_common::ID id_start;
  std::size_t entity_start = 0;
  std::size_t entity_end = 0;
  std::size_t event_len = 0;
  friend bool operator==(const EntityRangeInfo&, const EntityRangeInfo&) = default;
};

// What an element insert reports: where it went, the event index of the
// insert position and the styles the new element takes.
struct ElemInsert {
  Cursor cursor;
  std::size_t event_index = 0;
  Styles styles;
};

// What a removal reports: the event range of what was removed, and the text
// before it whose styles ended with a removed end anchor.
struct DrainResult {
  std::size_t event_start = 0;
  std::size_t event_end = 0;
  struct Restyled {
    std::size_t entity_start = 0;
    std::size_t entity_end = 0;
    std::size_t event_start = 0;
    std::size_t event_end = 0;
  };
  std::optional<Restyled> restyled;
};

class RichtextState {
 public:
  RichtextState() = default;
  // A rope built in one pass from its elements, without style ranges.
  static RichtextState from_elements(std::vector<RichtextStateChunk> elements);

  const Tree& tree() const { return tree_; }
  bool is_empty() const { return tree_.is_empty(); }
  std::size_t len(PosType t) const { return static_cast<std::size_t>(tree_.root_cache().lane(t)); }
  std::size_t len_entity() const { return len(PosType::Entity); }
  std::size_t len_unicode() const { return len(PosType::Unicode); }
  std::size_t len_utf8() const { return len(PosType::Bytes); }
  std::size_t len_utf16() const { return len(PosType::Utf16); }
  const StyleRangeMap* style_ranges() const { return style_ranges_.get(); }
  bool has_styles() const { return style_ranges_ && style_ranges_->has_style(); }
  StyleRangeMap& ensure_style_ranges_mut();

  // Every text element with the styles of the range that holds its start.
  void iter(const std::function<void(const StringSlice&, const Styles&)>& f) const;
  // The pieces of the elements in [start, end), cut at element and style
  // boundaries: (element, offset inside it, entity length, styles).
  void iter_range(std::size_t start, std::size_t end,
                  const std::function<void(const RichtextStateChunk&, std::size_t, std::size_t,
                                           const Styles&)>& f) const;
  std::string to_string() const;

  // Where text inserted at `pos` (in space `t`) goes.
  std::pair<std::size_t, std::optional<Cursor>> get_entity_index_for_text_insert(std::size_t pos,
                                                                                 PosType t) const;
  std::pair<std::size_t, std::size_t> get_entity_range(std::size_t start, std::size_t end,
                                                       PosType t) const;
  std::optional<Styles> get_styles_of_entity_range(std::size_t start, std::size_t end) const;
  std::vector<EntityRangeInfo> get_text_entity_ranges(std::size_t pos, std::size_t len,
                                                      PosType t) const;
  // The range `get_text_entity_ranges` gives when it lies inside one text
  // run, found with the same single descent (and remembered the same way
  // for the removal); none otherwise.
  std::optional<EntityRangeInfo> get_text_entity_range_in_one_run(std::size_t pos, std::size_t len,
                                                                  PosType t) const;

  Cursor insert_at_entity_index(std::size_t index, const BytesSlice& text, IdFull id);
  ElemInsert insert_elem_at_entity_index(std::size_t index, RichtextStateChunk elem);
  void mark_with_entity_index(std::size_t start, std::size_t end, const StyleOpPtr& style);
  void annotate_style_range(std::size_t start, std::size_t end, const StyleOpPtr& style);
  // Each piece's new style set and event length (pieces of length 0 skipped).
  std::vector<std::pair<Styles, std::size_t>> annotate_style_range_with_event(
      std::size_t start, std::size_t end, const StyleOpPtr& style);
  DrainResult drain_by_entity_index(
      std::size_t pos, std::size_t len,
      const std::function<void(const RichtextStateChunk&)>& removed = nullptr);

  std::size_t index_to_event_index(std::size_t index, PosType t) const;
  std::size_t event_index_to_index(std::size_t event_index, PosType t) const;
  std::size_t cursor_to_event_index(Cursor c) const { return cursor_index(c, PosType::Event); }
  // The index of a cursor in a space.
  std::size_t cursor_index(Cursor c, PosType t) const;
  // The entity index of the first start anchor of this style (by handle or
  // equal op), and the Unicode length before it; the text's end when none.
  std::pair<std::size_t, std::size_t> find_style_start(const StyleOpPtr& style) const;

  // Drops the place of the last insert (below): the next edit finds its
  // place from the root, as after any other change.
  void forget_edit_spot() { edit_spot_.at.reset(); }

 private:
  friend class ContinuousIndexConverter;
  struct Located {
    Cursor cursor;
    bool found = false;
    std::size_t entity = 0;  // entity index of the cursor
    std::size_t event = 0;   // event index of the cursor
  };
  // The text run that ends where the last edit left the cursor (the last
  // inserted text, or a removal's start), while nothing else changed the
  // tree: its spot, and the entity and event indexes of its end (the event
  // index where it is known: an insert knows it only where no anchor sets
  // the two apart, a removal always).
  struct EditSpot {
    fanleaf::LeafSpot spot;
    std::size_t entity_end = 0;
    std::optional<std::size_t> event_end;
  };
  // The cursor of `pos` in space `t` with its entity and event indexes; none
  // on an empty rope.
  std::optional<Located> locate(std::size_t pos, PosType t) const;
  // The range of `len` Unicode characters from `s` when it lies inside the
  // text run at `s`, remembered for the removal.
  std::optional<EntityRangeInfo> range_in_run_at(const Located& s, std::size_t len) const;
  // A removal that lies inside one text run, done with a single descent
  // (none in the edit spot's run, `spot` given the spot taken out); none
  // when the range reaches past the run or the cut would leave other runs
  // than the general removal leaves.
  std::optional<DrainResult> drain_within_run(std::size_t pos, std::size_t len, std::optional<EditSpot> spot);

  // The place of `len` characters from `pos` when they lie in the run of
  // the edit spot (as `locate` would find it).
  std::optional<Located> locate_at_edit_spot(std::size_t pos, std::size_t len) const;
  // An insert at the edit spot's end: the run typed on, or the new run put
  // right after it, as the descent would place it; none elsewhere.
  std::optional<Cursor> insert_at_edit_spot(std::size_t index, const BytesSlice& text, const IdFull& id,
                                            TextChunk::Counts counts);
  void remember_insert(Cursor c, std::size_t index, std::size_t n);

  // A remembered place that a moved-from rope does not keep.
  template <class T>
  struct Memo {
    std::optional<T> at;
    Memo() = default;
    Memo(Memo&& o) noexcept : at(std::exchange(o.at, std::nullopt)) {}
    Memo& operator=(Memo&& o) noexcept {
      at = std::exchange(o.at, std::nullopt);
      return *this;
    }
  };

  Tree tree_;
  std::unique_ptr<StyleRangeMap> style_ranges_;
  // Where the last range lookup found its range inside one text run: the
  // removal of that range, which follows at once (a keystroke's lookup,
  // then its op), starts there without a second descent. Every change of
  // the tree forgets it.
  mutable Memo<Located> range_start_;
  // Typing on where the last edit ended, Backspace there and Delete in the
  // run after, start from this run instead of the root: an insert there
  // joins the run or puts the next run beside it, a removal at the run's end
  // or start cuts it in place, and a removal inside one run elsewhere leaves
  // the run that then ends at the cursor. Every other change of the tree
  // forgets it.
  Memo<EditSpot> edit_spot_;
};

// Entity indexes to event indexes, for ascending entity indexes: one
// descent per leaf left, none while they stay inside one.
class ContinuousIndexConverter {
 public:
  explicit ContinuousIndexConverter(const RichtextState& rope) : rope_(rope) {}
  std::size_t convert_entity_index_to_event_index(std::size_t index);

 private:
  struct Record {
    Cursor leaf;  // offset 0
    std::size_t entity_start = 0;
    std::size_t event_start = 0;
    std::size_t last_index = 0;
    std::size_t last_event = 0;
  };
  const RichtextState& rope_;
  std::optional<Record> last_;
};

}  // namespace richtext
}  // namespace vesk_internal

template <>
struct fmt::formatter<vesk_internal::richtext::PosCache> : fmt::formatter<std::string_view> {
  auto format(const vesk_internal::richtext::PosCache& c, fmt::format_context& ctx) const {
    return fmt::format_to(
        ctx.out(), "PosCache {{ unicode_len: {}, bytes: {}, utf16_len: {}, entity_len: {} }}",
        c.unicode_len, c.bytes, c.utf16_len, c.entity_len);
  }
};
