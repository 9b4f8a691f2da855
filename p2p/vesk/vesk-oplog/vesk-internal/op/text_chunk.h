// The elements of the text rope: `TextChunk`, a run of text (a slice of the
// document's text arena, the full id of its first character, its Unicode and
// UTF-16 lengths), and `RichtextStateChunk`, either such a run or a style
// anchor (the start or the end of a style's range, sharing its `StyleOp`).
//
// The k-th character of a run has the peer of the run's id and counter and
// Lamport time k later. A run's entity length is its Unicode length; an
// anchor's is 1. Runs that continue each other (same buffer, touching bytes,
// same peer, continuing counters and Lamport times) merge; anchors never
// merge and are never cut.
//
// Bytes that are not UTF-8 where a run is made, offsets beyond a run and a
// merge of runs that do not continue each other are broken invariants that
// stop the program (`try_new` reports invalid UTF-8 instead). Values; runs
// share their buffer, anchors their style op.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "vesk-common/id.h"
#include "vesk-internal/arena/str_arena.h"
#include "vesk-internal/op/style.h"

namespace vesk_internal {

using vesk_common::IdFull;

class TextChunk {
 public:
  // The empty run: no bytes, peer 2^64 - 1, counter 0, Lamport 0.
  TextChunk();
  // Counts the lengths; bytes that are not UTF-8 stop the program.
  TextChunk(BytesSlice text, IdFull id);
  static std::optional<TextChunk> try_new(BytesSlice text, IdFull id);
  // The Unicode and UTF-16 lengths of a slice a run could be made over; none
  // when its bytes are not UTF-8 or reach outside its buffer.
  struct Counts {
    std::uint32_t unicode = 0;
    std::uint32_t utf16 = 0;
  };
  static std::optional<Counts> measure(const BytesSlice& text);
  // A run over a slice `measure` counted.
  static TextChunk with_counts(BytesSlice text, IdFull id, Counts c) {
    return TextChunk(std::move(text), id, c.unicode, c.utf16);
  }

  const BytesSlice& bytes() const { return text_; }
  std::string_view as_str() const { return text_.as_str(); }
  const IdFull& id() const { return id_; }
  std::uint32_t unicode_len() const { return unicode_len_; }
  std::uint32_t utf16_len() const { return utf16_len_; }
  std::uint32_t utf8_len() const { return static_cast<std::uint32_t>(text_.size()); }
  bool is_empty() const { return unicode_len_ == 0; }

  // The byte and UTF-16 offsets at which character k starts (k up to the
  // length).
  std::size_t byte_offset_of(std::size_t k) const;
  std::size_t utf16_offset_of(std::size_t k) const;
  // The character index at a byte (UTF-16) offset, and whether the offset
  // falls on a character boundary.
  std::pair<std::size_t, bool> utf8_offset_to_unicode(std::size_t offset) const;
  std::pair<std::size_t, bool> utf16_offset_to_unicode(std::size_t offset) const;

  std::size_t rle_len() const { return unicode_len_; }
  TextChunk split(std::size_t at);
  TextChunk _slice(std::size_t from, std::size_t to) const;
  bool can_merge(const TextChunk& next) const;
  void merge_right(const TextChunk& next);
  void merge_left(const TextChunk& prev);
  // `can_merge` and `merge_right` of the run a slice `measure` counted would
  // make, without making it.
  bool can_merge_slice(const BytesSlice& next, const IdFull& next_id) const;
  void merge_right_slice(const BytesSlice& next, Counts c);
  // Keeps the characters before `at` (at least one): what removing the rest
  // leaves, on the same slice.
  void truncate(std::size_t at);
  // Removes characters [offset, offset + len); a cut out of the middle
  // leaves the left part here and returns the right part.
  std::optional<TextChunk> delete_by_entity_index(std::size_t offset, std::size_t len);

 private:
  TextChunk(BytesSlice text, IdFull id, std::uint32_t unicode, std::uint32_t utf16)
      : text_(std::move(text)), id_(id), unicode_len_(unicode), utf16_len_(utf16) {}
  bool is_ascii() const { return text_.size() == unicode_len_; }
  bool is_bmp() const { return utf16_len_ == unicode_len_; }

  BytesSlice text_;
  IdFull id_;
  std::uint32_t unicode_len_ = 0;
  std::uint32_t utf16_len_ = 0;
};

enum class AnchorType : std::uint8_t { Start = 0, End = 1 };

struct StyleAnchor {
  StyleOpPtr style;
  AnchorType anchor_type = AnchorType::Start;
};

class RichtextStateChunk {
 public:
  RichtextStateChunk() : v_(TextChunk()) {}
  RichtextStateChunk(TextChunk text) : v_(std::move(text)) {}  // NOLINT: a run is an element
  static RichtextStateChunk style(StyleOpPtr style, AnchorType type) {
    return RichtextStateChunk(StyleAnchor{std::move(style), type});
  }
  // A run over the slice, or none when its bytes are not UTF-8.
  static std::optional<RichtextStateChunk> try_new(BytesSlice text, IdFull id);

  const TextChunk* as_text() const { return std::get_if<TextChunk>(&v_); }
  TextChunk* as_text() { return std::get_if<TextChunk>(&v_); }
  const StyleAnchor* as_style() const { return std::get_if<StyleAnchor>(&v_); }
  bool is_text() const { return as_text() != nullptr; }

  std::size_t rle_len() const { return as_text() ? as_text()->unicode_len() : 1; }
  RichtextStateChunk split(std::size_t at);
  RichtextStateChunk _slice(std::size_t from, std::size_t to) const;
  bool can_merge(const RichtextStateChunk& next) const;
  void merge_right(const RichtextStateChunk& next);
  void merge_left(const RichtextStateChunk& prev);
  std::expected<void, RichtextStateChunk> try_insert(std::size_t, RichtextStateChunk&& other) {
    return std::unexpected(std::move(other));
  }
  bool can_remove() const { return as_text() && as_text()->is_empty(); }

  friend bool operator==(const RichtextStateChunk& a, const RichtextStateChunk& b);

 private:
  explicit RichtextStateChunk(StyleAnchor a) : v_(std::move(a)) {}
  std::variant<TextChunk, StyleAnchor> v_;
};

std::string debug_text_chunk(const TextChunk& c);
std::string debug_chunk(const RichtextStateChunk& c);

}  // namespace vesk_internal

template <>
struct fmt::formatter<vesk_internal::TextChunk> : vesk_common::AlternateSpec {
  auto format(const vesk_internal::TextChunk& c, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", vesk_internal::debug_text_chunk(c));
  }
};
template <>
struct fmt::formatter<vesk_internal::RichtextStateChunk> : vesk_common::AlternateSpec {
  auto format(const vesk_internal::RichtextStateChunk& c, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", vesk_internal::debug_chunk(c));
  }
};
template <>
struct fmt::formatter<vesk_internal::AnchorType> : fmt::formatter<std::string_view> {
  auto format(vesk_internal::AnchorType t, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", t == vesk_internal::AnchorType::Start ? "Start" : "End");
  }
};
