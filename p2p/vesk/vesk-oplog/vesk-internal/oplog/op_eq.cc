/*
 * Decides whether two ops carry the same content and finds where two changes first part ways.
 * `op_eq` compares container and atom length, then hands the content to the helper for its kind;
 * it does not look at the ops' counters, so its caller must line them up. `first_mismatch` does
 * that by cutting both sides to a common run, since two changes may split the same counters into
 * ops at different places.
 */
#include "vesk-internal/oplog/op_eq.h"

#include <algorithm>
#include <cmath>

namespace vesk_internal {

namespace {

using vesk_common::value::values_eq;

bool same_container(const SharedArena& la, const SharedArena& ra, ContainerIdx l, ContainerIdx r) {
  // A container index has meaning only within its own arena, so across arenas the ids behind the
  // indices are compared.
  if (la.same_arena(ra)) return l == r;
  const std::optional<ContainerID> a = la.get_container_id(l);
  const std::optional<ContainerID> b = ra.get_container_id(r);
  // Two handles that both resolve to no id count as equal; one alone is a difference.
  if (!a || !b) return !a && !b;
  return *a == *b;
}

bool slices_eq(const ValueSlice& a, const ValueSlice& b) {
  // Equal lengths keep `left[i]` in range during the walk over `b`.
  if (a.len() != b.len()) return false;
  std::vector<const VeskValue*> left;
  left.reserve(a.len());
  a.for_each([&](const VeskValue& v) { left.push_back(&v); });
  std::size_t i = 0;
  bool eq = true;
  b.for_each([&](const VeskValue& v) {
    if (eq && !values_eq(*left[i], v)) eq = false;
    ++i;
  });
  return eq;
}

bool list_eq(const InnerListOp& a, const InnerListOp& b) {
  // With the same alternative on both sides, each `b.as` below finds what `a.as` found, so `y`
  // needs no null check.
  if (a.variant().index() != b.variant().index()) return false;
  if (const auto* x = a.as<ListInsert>()) {
    const auto* y = b.as<ListInsert>();
    return x->pos == y->pos && slices_eq(x->slice, y->slice);
  }
  if (const auto* x = a.as<ListInsertText>()) {
    const auto* y = b.as<ListInsertText>();
    return x->unicode_len == y->unicode_len && x->pos == y->pos &&
           x->slice.as_str() == y->slice.as_str();
  }
  if (const auto* x = a.as<DeleteSpanWithId>()) {
    const auto* y = b.as<DeleteSpanWithId>();
    // A delete of one element reads the same forwards and backwards.
    const bool len_eq =
        x->span.signed_len == y->span.signed_len || (x->span.len() == 1 && y->span.len() == 1);
    return x->id_start == y->id_start && x->span.pos == y->span.pos && len_eq;
  }
  if (const auto* x = a.as<ListMove>()) {
    const auto* y = b.as<ListMove>();
    return x->from == y->from && x->to == y->to && x->elem_id == y->elem_id;
  }
  if (const auto* x = a.as<ListSet>()) {
    const auto* y = b.as<ListSet>();
    return x->elem_id == y->elem_id && values_eq(x->value, y->value);
  }
  if (const auto* x = a.as<StyleStart>()) {
    const auto* y = b.as<StyleStart>();
    return x->start == y->start && x->end == y->end && x->key == y->key && x->info == y->info &&
           values_eq(x->value, y->value);
  }
  return true;  // two style ends
}

bool tree_eq(const TreeOp& a, const TreeOp& b) {
  if (a.kind != b.kind || a.target != b.target) return false;
  // Two deletes of one target are equal whatever parent and position they hold.
  if (a.kind == TreeOp::Kind::Delete) return true;
  return a.parent == b.parent && a.position == b.position;
}

bool future_eq(const FutureInnerContent& a, const FutureInnerContent& b) {
  if (const double* x = a.as_counter()) {
    const double* y = b.as_counter();
    // NaN is unequal even to itself, so without the second test a counter op holding NaN would
    // differ from its own copy.
    return y && (*x == *y || (std::isnan(*x) && std::isnan(*y)));
  }
  const UnknownOp* x = a.as_unknown();
  const UnknownOp* y = b.as_unknown();
  return x && y && x->prop == y->prop && *x->value == *y->value;
}

// The op of `c` covering `counter`, if any.
const Op* op_at(const Change& c, Counter counter) {
  // The binary search needs the ops in counter order. With ops over [0, 3) and [5, 8), counter 3
  // finds the second, whose start lies past 3, so the answer is null.
  auto it = std::partition_point(c.ops.begin(), c.ops.end(),
                                 [&](const Op& op) { return op.ctr_end() <= counter; });
  if (it == c.ops.end() || it->counter > counter) return nullptr;
  return &*it;
}

Op cut(const Op& op, std::int64_t from, std::int64_t to) {
  if (from == op.counter && to == op.ctr_end()) return op;
  // `from` and `to` are counters, while `slice` takes offsets: for an op at counter 10, the range
  // 12 to 15 becomes `slice(2, 5)`.
  return op.slice(static_cast<std::size_t>(from - op.counter),
                  static_cast<std::size_t>(to - op.counter));
}

}  // namespace

bool op_eq(const SharedArena& left_arena, const SharedArena& right_arena, const Op& left,
           const Op& right) {
  if (!same_container(left_arena, right_arena, left.container, right.container)) return false;
  if (left.atom_len() != right.atom_len()) return false;
  if (const InnerListOp* a = left.content.as_list()) {
    const InnerListOp* b = right.content.as_list();
    return b && list_eq(*a, *b);
  }
  if (const MapSet* a = left.content.as_map()) {
    const MapSet* b = right.content.as_map();
    if (!b || !(a->key == b->key) || a->value.has_value() != b->value.has_value()) return false;
    // The presence of a value already matches here, so a missing one means both are missing.
    return !a->value || values_eq(*a->value, *b->value);
  }
  if (const TreeOp* a = left.content.as_tree()) {
    const TreeOp* b = right.content.as_tree();
    return b && tree_eq(*a, *b);
  }
  const FutureInnerContent* a = left.content.as_future();
  const FutureInnerContent* b = right.content.as_future();
  return a && b && future_eq(*a, *b);
}

std::optional<Counter> first_mismatch(const SharedArena& left_arena, const SharedArena& right_arena,
                                      const Change& left, const Change& right, Counter start,
                                      Counter end) {
  if (start >= end) return std::nullopt;
  std::int64_t x = start;
  for (;;) {
    const Op* lo = op_at(left, static_cast<Counter>(x));
    const Op* ro = op_at(right, static_cast<Counter>(x));
    // A counter neither change covers is reported too.
    if (!lo || !ro) return static_cast<Counter>(x);
    // Both ops cover `x` and `x` is below `end`, so the run is never empty and the loop advances.
    // Left [0, 5) against right [0, 3) and [3, 5) is compared as [0, 3), then [3, 5).
    const std::int64_t run_end = std::min({lo->ctr_end(), ro->ctr_end(), std::int64_t{end}});
    if (op_eq(left_arena, right_arena, cut(*lo, x, run_end), cut(*ro, x, run_end))) {
      x = run_end;
      if (x >= end) return std::nullopt;
      continue;
    }
    for (std::int64_t y = x; y < run_end; ++y) {
      if (!op_eq(left_arena, right_arena, cut(*lo, y, y + 1), cut(*ro, y, y + 1)))
        return static_cast<Counter>(y);
    }
    // The run differs as a whole though its atoms match one by one, so its start is reported.
    return static_cast<Counter>(x);
  }
}

Frontiers deps_at(const Change& change, Counter at) {
  if (at == change.id.counter) return change.deps;
  // Inside a change each op follows its predecessor: in a change starting at 10, counter 12
  // depends on 11.
  return Frontiers(ID{change.id.peer, at - 1});
}

}  // namespace vesk_internal
