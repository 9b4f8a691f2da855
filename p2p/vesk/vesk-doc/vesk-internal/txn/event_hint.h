// `EventHint`: what a handler says about one local op when it applies it,
// so that a commit can build its events without running the diff
// calculator. Consecutive hints of one container merge where the user's
// typing makes runs (inserts that continue each other, Backspace or Delete
// pressed again), and each hint knows how many atoms of ops it describes.
//
// Plain values; not synchronised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vesk-common/internal_string.h"
#include "vesk-common/value.h"
#include "vesk-internal/delta/style_meta.h"
#include "vesk-internal/delta/tree_delta.h"
#include "vesk-internal/op/list_op.h"

namespace vesk_internal {

using vesk_common::InternalString;
using vesk_common::VeskValue;

struct EventHint {
  struct Mark {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    InternalString key;
    VeskValue value;
  };
  struct InsertText {
    std::uint32_t pos = 0;
    std::uint32_t event_len = 0;
    std::uint32_t unicode_len = 0;
    // None for an unstyled insert (nearly every keystroke), which then
    // moves and drops without a map; an empty map means the same.
    std::optional<delta::StyleMeta> styles;
  };
  struct DeleteText {
    DeleteSpan span;
    std::size_t unicode_len = 0;
  };
  struct InsertList {
    std::uint32_t len = 0;
    std::size_t pos = 0;
  };
  struct SetList {
    std::size_t index = 0;
    VeskValue value;
  };
  struct Move {
    VeskValue value;
    std::uint32_t from = 0;
    std::uint32_t to = 0;
  };
  struct DeleteList {
    DeleteSpan span;
  };
  struct Map {
    InternalString key;
    std::optional<VeskValue> value;  // none: the key is deleted
  };
  struct Tree {
    std::vector<delta::TreeDiffItem> items;
  };
  struct MarkEnd {};
  struct Counter {
    double value = 0;
  };

  std::variant<Mark, InsertText, DeleteText, InsertList, SetList, Move, DeleteList, Map, Tree, MarkEnd, Counter> v;

  // Atoms of ops the hint describes.
  std::size_t event_len() const;
  // Whether `next` continues this hint (the rules are in the .cc), and the
  // merge itself, which must only follow a true `can_merge`.
  bool can_merge(const EventHint& next) const;
  void merge_right(const EventHint& next);
  // "InsertText { pos: 0, event_len: 3, unicode_len: 3, styles: ... }".
  std::string debug() const;
};

// Whether the delete span `next` continues `first` (forward Delete pressed
// again at one place, Backspace walking back).
bool delete_spans_adjacent(const DeleteSpan& first, const DeleteSpan& next);

}  // namespace vesk_internal
