// `StyleRangeMap`: the styles in force over a text, as runs of entity
// positions (characters and style anchors) each with its style set, in a
// fanleaf B-tree whose summary is the sum of the run lengths. A new map is
// one unstyled run of 2^62 - 1 positions, so positions never fall outside
// it; until the first `annotate` (`has_style` clear) inserts, deletes and
// queries return at once without touching the tree.
//
// Inserted text takes the styles of the run it lands in, or on a boundary
// the styles both neighbours share. Removing an end anchor takes its style
// off the runs before it (`remove_style_scanning_backward`).
//
// A plain value of one text state; no locking of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "fanleaf/btree.h"
#include "vesk-internal/delta/style_meta.h"
#include "vesk-internal/op/style.h"
#include "vesk-internal/utils/len_cache_trait.h"

namespace vesk_internal {

namespace style_range_map {

struct Elem {
  Styles styles;
  std::size_t len = 0;

  std::size_t rle_len() const { return len; }
  Elem _slice(std::size_t from, std::size_t to) const { return {styles, to - from}; }
  Elem split(std::size_t at) {
    Elem right{styles, len > at ? len - at : 0};
    len = at;
    return right;
  }
  bool can_merge(const Elem& next) const { return styles == next.styles; }
  void merge_right(const Elem& next) { len += next.len; }
  void merge_left(const Elem& prev) { len += prev.len; }
  std::expected<void, Elem> try_insert(std::size_t, Elem&& e) {
    if (!(styles == e.styles)) return std::unexpected(std::move(e));
    len += e.len;
    return {};
  }
  bool can_remove() const { return len == 0; }
};

}  // namespace style_range_map
}  // namespace vesk_internal

template <>
struct fmt::formatter<vesk_internal::style_range_map::Elem> : fmt::formatter<std::string_view> {
  auto format(const vesk_internal::style_range_map::Elem& e, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "Elem {{ styles: {} keys, len: {} }}",
                          e.styles.entries().size(), e.len);
  }
};

namespace vesk_internal {
namespace style_range_map {

struct RangeNumMapTrait : LenCacheTrait {
  using Elem = style_range_map::Elem;
  static Cache get_elem_cache(const Elem& e) { return e.len; }
};

}  // namespace style_range_map

class StyleRangeMap {
 public:
  static constexpr std::size_t kInitialLen = (std::size_t{1} << 62) - 1;
  using PieceFn = std::function<void(const Styles&, std::size_t)>;

  StyleRangeMap();

  bool has_style() const { return has_style_; }
  // Adds the style to every position of [start, end); `piece` sees each run's
  // resulting set and length in order.
  void annotate(std::size_t start, std::size_t end, const StyleOpPtr& style,
                const PieceFn& piece = nullptr);
  // The styles that `len` positions inserted at `pos` receive.
  Styles insert(std::size_t pos, std::size_t len);
  void delete_range(std::size_t start, std::size_t end);
  // The styles of text typed at `pos`, by the neighbours' shared styles.
  Styles styles_for_insert(std::size_t pos) const;
  delta::StyleMeta get_styles_for_insert(std::size_t pos) const {
    return delta::StyleMeta::from_styles(styles_for_insert(pos));
  }
  // The styles of [start, end) when one run covers it all.
  std::optional<Styles> get_styles_of_range(std::size_t start, std::size_t end) const;
  bool range_contains_key(std::size_t start, std::size_t end, std::string_view key) const;
  bool range_has_key_value(std::size_t start, std::size_t end, std::string_view key,
                           const VeskValue& value) const;
  std::size_t remove_style_scanning_backward(const StyleOp& style, std::size_t pos);
  // The runs over [start, end), clipped to it, in order.
  void iter_range(std::size_t start, std::size_t end, const PieceFn& piece) const;
  // Every run, in order.
  void for_each(const PieceFn& piece) const;

 private:
  using Tree = fanleaf::BTree<style_range_map::RangeNumMapTrait>;
  using Finder = fanleaf::LengthFinder<style_range_map::RangeNumMapTrait>;
  // The cursor of the run holding `pos` (pos below the total).
  fanleaf::Cursor at(std::size_t pos) const;

  Tree tree_;
  bool has_style_ = false;
};

}  // namespace vesk_internal
