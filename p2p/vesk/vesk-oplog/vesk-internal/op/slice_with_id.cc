/*
 * Cuts the front off a piece of inserted list content and prints such a piece; the part cut off
 * keeps the old id while the rest moves on, so repeated cuts give adjoining ids.
 */
#include "vesk-internal/op/slice_with_id.h"

#include "vesk-common/debug_text.h"
#include "vesk-common/panic.h"

namespace vesk_internal {

SliceWithId SliceWithId::take(std::size_t len) {
  auto* slice = std::get_if<ValueSlice>(&values);
  if (!slice) vesk_common::panic("not implemented");
  if (len > slice->len()) vesk_common::panic("assertion failed: from <= to && to <= self.len()");
  SliceWithId out{ValueSlice::make({}), std::nullopt, id};
  // A single value has no range to slice: `len` 1 hands it over whole and leaves an empty list,
  // `len` 0 changes nothing.
  if (slice->as_single()) {
    if (len == 1) {
      out.values = *slice;
      *slice = ValueSlice::make({});
    }
  } else {
    out.values = slice->slice(0, len);
    *slice = slice->slice(len, slice->len());
  }
  const auto n = static_cast<std::int32_t>(len);
  // Taking 2 at counter 10, Lamport 20 leaves 12 and 22.
  id = {id.peer, id.lamport + static_cast<vesk_common::Lamport>(len), id.id().inc(n).counter};
  return out;
}

std::string SliceWithId::debug() const {
  vesk_common::DebugStruct s("SliceWithId", false);
  if (const auto* slice = std::get_if<ValueSlice>(&values)) {
    s.field("values", fmt::format("Left({})", slice->debug()));
  } else {
    s.field("values", fmt::format("Right({})", std::get<VeskValue>(values).debug()));
  }
  s.field("elem_id", elem_id ? fmt::format("Some({})", *elem_id) : std::string("None"));
  s.field("id", fmt::format("{}", id));
  return s.finish();
}

}  // namespace vesk_internal
