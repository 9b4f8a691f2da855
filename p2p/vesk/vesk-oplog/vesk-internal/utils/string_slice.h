// `StringSlice` (module `vesk_internal::utils::string_slice`): the piece of
// text that text events, text deltas and the text rope's iteration hand
// around: a slice of the document's append-only text arena (no copy), or an
// owned string. As an element of the B-tree and of text deltas it is
// measured in Unicode scalar values, split, grown in place (owned strings,
// only into capacity they already have) and merged with a neighbour (arena
// slices that touch in one buffer, owned strings that fit).
//
// Text that is not UTF-8, offsets outside a slice's buffer, a split or an
// insert inside a character or past the end, and a merge of arena slices
// that do not touch are broken invariants that stop the program.
//
// A value type; arena slices share their buffer by count.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "vesk-common/debug_text.h"
#include "vesk-internal/arena/str_arena.h"

namespace vesk_internal {

class StringSlice {
 public:
  // Room the default (empty, owned) slice keeps, so that short text pushed
  // after it merges in place.
  static constexpr std::size_t kDefaultCapacity = 32;

  StringSlice();
  // An arena slice; its bytes must be UTF-8.
  explicit StringSlice(BytesSlice slice);
  // An owned string.
  explicit StringSlice(std::string text);
  static StringSlice from_str(std::string_view text) { return StringSlice(std::string(text)); }

  std::string_view as_str() const;
  bool is_arena() const { return std::holds_alternative<BytesSlice>(v_); }
  const BytesSlice* as_arena() const { return std::get_if<BytesSlice>(&v_); }
  std::size_t capacity() const;

  // Unicode scalar values.
  std::size_t rle_len() const;
  // Keeps scalars [0, at) and returns the rest.
  StringSlice split(std::size_t at);
  StringSlice _slice(std::size_t from, std::size_t to) const;
  std::expected<void, StringSlice> try_insert(std::size_t pos, StringSlice&& other);
  bool can_merge(const StringSlice& next) const;
  void merge_right(const StringSlice& next);
  void merge_left(const StringSlice& left);
  bool can_remove() const { return as_str().empty(); }

  friend bool operator==(const StringSlice& a, const StringSlice& b) {
    return a.as_str() == b.as_str();
  }

 private:
  // The byte offset at which scalar `at` starts (the end for the count).
  std::size_t byte_offset(std::size_t at) const;
  std::variant<BytesSlice, std::string> v_;
};

}  // namespace vesk_internal

template <>
struct fmt::formatter<vesk_internal::StringSlice> : vesk_common::AlternateSpec {
  auto format(const vesk_internal::StringSlice& s, fmt::format_context& ctx) const {
    vesk_common::DebugStruct d("StringSlice", alternate);
    d.field("bytes", vesk_common::quoted(s.as_str()));
    return fmt::format_to(ctx.out(), "{}", d.finish());
  }
};
