// The two value types of sequence deltas (seq_delta.h) and what the delta
// asks of them: a length, joining a following insert onto an earlier one,
// and cutting the first n values off.
//
// - `SliceWithId`: list and movable-list values before conversion. Two
//   inserts join when both are ranges of one shared value list, the earlier
//   ends where the later starts, and their ids continue each other (same
//   peer; counter and lamport advanced by the earlier length). The element
//   id plays no part.
// - `IdFullList`: the movable list's positions, one `IdFull` per inserted
//   position. Inserts join by appending the ids.
//
// Plain values.
#pragma once

#include <cstddef>
#include <string>

#include "support/small_vec.h"
#include "vesk-common/id.h"
#include "vesk-internal/op/slice_with_id.h"

namespace vesk_internal::delta {

using IdFullList = support::SmallVec<vesk_common::IdFull, 1>;

template <class V>
struct SeqValue;

template <>
struct SeqValue<SliceWithId> {
  static std::size_t len(const SliceWithId& v);
  // Joins `next` onto the end of `earlier` when the rule allows.
  static bool try_merge(SliceWithId& earlier, const SliceWithId& next);
  // The first n values, as `SliceWithId::take` cuts them.
  static SliceWithId take(SliceWithId& v, std::size_t n);
  static std::string debug(const SliceWithId& v);
};

template <>
struct SeqValue<IdFullList> {
  static std::size_t len(const IdFullList& v) { return v.size(); }
  static bool try_merge(IdFullList& earlier, const IdFullList& next);
  static IdFullList take(IdFullList& v, std::size_t n);
  static std::string debug(const IdFullList& v);
};

}  // namespace vesk_internal::delta
