/*
 * Supplies the operations through which Delta and DeltaItem handle their two kinds of inserted
 * values. Delta::push relies on try_merge: true means `earlier` now covers both inserts and the
 * caller drops `next`, false means `earlier` is unchanged. DeltaItem::take relies on take to split
 * an insert.
 */
#include "vesk-internal/delta/seq_value.h"

#include <fmt/format.h>

#include "vesk-common/panic.h"

namespace vesk_internal::delta {

std::size_t SeqValue<SliceWithId>::len(const SliceWithId& v) {
  if (const ValueSlice* s = std::get_if<ValueSlice>(&v.values)) return s->len();
  // Anything that is not a ValueSlice takes up one position.
  return 1;
}

bool SeqValue<SliceWithId>::try_merge(SliceWithId& earlier, const SliceWithId& next) {
  const ValueSlice* a = std::get_if<ValueSlice>(&earlier.values);
  const ValueSlice* b = std::get_if<ValueSlice>(&next.values);
  if (a == nullptr || b == nullptr) return false;
  const ValueSlice::Range* ra = a->as_range();
  const ValueSlice::Range* rb = b->as_range();
  if (ra == nullptr || rb == nullptr || ra->list != rb->list || ra->end != rb->start) return false;
  const std::uint32_t n = ra->end - ra->start;
  const vesk_common::IdFull& x = earlier.id;
  const vesk_common::IdFull& y = next.id;
  // The ids must run on as the values do: [2, 5) at counter 10, lamport 20 joins [5, 7) only at
  // counter 13, lamport 23, giving [2, 7) under the earlier id. The sums are 64-bit so they cannot
  // wrap into a false match.
  if (x.peer != y.peer || static_cast<std::int64_t>(x.counter) + n != y.counter ||
      static_cast<std::uint64_t>(x.lamport) + n != y.lamport) {
    return false;
  }
  // The new slice is built in full before the assignment replaces the value that ra points into.
  earlier.values = ValueSlice::range(ra->list, ra->start, rb->end);
  return true;
}

SliceWithId SeqValue<SliceWithId>::take(SliceWithId& v, std::size_t n) {
  return v.take(n);
}

std::string SeqValue<SliceWithId>::debug(const SliceWithId& v) {
  return v.debug();
}

// Id lists need no adjacency, since each position stores its own full id; joining always succeeds.
bool SeqValue<IdFullList>::try_merge(IdFullList& earlier, const IdFullList& next) {
  for (const vesk_common::IdFull& id : next) earlier.push_back(id);
  return true;
}

IdFullList SeqValue<IdFullList>::take(IdFullList& v, std::size_t n) {
  if (n > v.size()) vesk_common::panic("take beyond the end of an id list");
  IdFullList head, rest;
  // With four ids and n = 1, one goes to head and three stay in v; n equal to the size leaves v
  // empty.
  for (std::size_t i = 0; i < v.size(); ++i) (i < n ? head : rest).push_back(v[i]);
  v = std::move(rest);
  return head;
}

std::string SeqValue<IdFullList>::debug(const IdFullList& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += fmt::format("{}{}", i ? ", " : "", v[i]);
  return out + "]";
}

}  // namespace vesk_internal::delta
