// The attributes of event deltas, and the three delta-rope instances the
// engine uses: list events (chunks of up to eight `ValueOrHandler`s with
// `ListDeltaMeta`), text events (`StringSlice` runs with `TextMeta`) and the
// raw diffs of rich text (`RichtextStateChunk` items without attributes).
//
// `ListDeltaMeta::from_move`: the inserted values arrive through a move.
// `TextMeta`: per style key its value; a null value marks a style's removal.
// Laying later attributes over earlier ones: flags or together; style
// entries of the later map replace those of the same key.
//
// Plain values; not synchronised.
#pragma once

#include <fmt/format.h>

#include <string>

#include "vesk-common/debug_text.h"
#include "vesk-common/value.h"
#include "vesk-delta/array_vec.h"
#include "vesk-delta/delta_rope.h"
#include "vesk-delta/delta_trait.h"
#include "vesk-internal/event/handler.h"
#include "vesk-internal/op/text_chunk.h"
#include "vesk-internal/utils/string_slice.h"

namespace vesk_internal {

struct ListDeltaMeta {
  bool from_move = false;

  bool is_empty() const { return !from_move; }
  void compose(const ListDeltaMeta& later) { from_move = from_move || later.from_move; }
  friend bool operator==(const ListDeltaMeta&, const ListDeltaMeta&) = default;
};

struct TextMeta {
  vesk_common::VeskMap map;

  bool is_empty() const { return map.empty(); }
  void compose(const TextMeta& later) {
    for (const auto& [key, value] : later.map) map.insert_or_assign(key, value);
  }
  friend bool operator==(const TextMeta&, const TextMeta&) = default;
  // Keys in byte order: TextMeta({"bold": Bool(true)}).
  std::string debug() const;
};

}  // namespace vesk_internal

template <>
struct fmt::formatter<vesk_internal::ListDeltaMeta> : vesk_common::AlternateSpec {
  auto format(const vesk_internal::ListDeltaMeta& m, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}",
                          vesk_common::DebugStruct("ListDeltaMeta", alternate)
                              .field("from_move", m.from_move ? "true" : "false")
                              .finish());
  }
};

template <>
struct fmt::formatter<vesk_internal::TextMeta> : vesk_common::AlternateSpec {
  auto format(const vesk_internal::TextMeta& m, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", m.debug());
  }
};

namespace vesk_internal {

using ListValueChunk = vesk_delta::array_vec::ArrayVec<ValueOrHandler>;
using ListDiff = vesk_delta::DeltaRope<ListValueChunk, ListDeltaMeta>;
using ListDiffBuilder = vesk_delta::DeltaRopeBuilder<ListValueChunk, ListDeltaMeta>;
using TextDiff = vesk_delta::DeltaRope<StringSlice, TextMeta>;
using TextDiffBuilder = vesk_delta::DeltaRopeBuilder<StringSlice, TextMeta>;
using RichtextRawDiff = vesk_delta::DeltaRope<RichtextStateChunk, vesk_delta::delta_trait::NoAttr>;

}  // namespace vesk_internal
