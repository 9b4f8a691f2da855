// `SliceWithId`: a piece of inserted list content with the full id of its
// first value and, for movable lists, its element id; list deltas carry
// and cut these. A value type.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>

#include "vesk-common/id.h"
#include "vesk-internal/op/value_slice.h"

namespace vesk_internal {

struct SliceWithId {
  std::variant<ValueSlice, VeskValue> values;
  std::optional<vesk_common::IdLp> elem_id;
  vesk_common::IdFull id;

  // The first `len` values as a new piece (with this piece's id and no
  // element id); this piece keeps the rest and its id moves on by `len`.
  // Only the ValueSlice form can be cut.
  SliceWithId take(std::size_t len);
  std::string debug() const;
};

}  // namespace vesk_internal
