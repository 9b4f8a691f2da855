/*
 * Builds, compares, cuts and prints changes. Length and end are worked out from the counters of
 * the first and last op, so the other methods rely on ops that run without gaps from the change's
 * own counter. Cutting is done by slice, which trim_known_part uses to drop what a version already
 * covers.
 */
#include "vesk-internal/change/change.h"

#include <algorithm>

#include "vesk-common/debug_text.h"
#include "vesk-common/panic.h"

namespace vesk_internal {

namespace {

using vesk_common::panic;

}  // namespace

// Non-list contents give a null pointer here, so such ops are appended without further tests. `op`
// is moved from only on the append path.
bool Change::push_op(Op&& op) {
  if (!ops.empty()) {
    Op& last = ops.back();
    InnerListOp* a = last.content.as_list();
    const InnerListOp* b = op.content.as_list();
    if (a && b && last.ctr_end() == op.counter && last.container == op.container && a->is_mergable(*b)) {
      a->merge(*b);
      return true;
    }
  }
  ops.push_back(std::move(op));
  return false;
}

// Without ops this is the id just before the change: counter 10 gives 9.
ID Change::id_last() const {
  if (ops.empty()) return id.inc(-1);
  return id.inc(static_cast<std::int32_t>(atom_len()) - 1);
}

IdSpan Change::id_span() const { return {id.peer, {id.counter, ctr_end()}}; }

Lamport Change::lamport_last() const { return lamport + static_cast<Lamport>(atom_len()) - 1; }

// A change of 3 atoms from counter 0 accepts only one that starts at counter 3 and has a single
// dependency, on the same peer.
bool Change::can_merge_right(const Change& other, std::int64_t merge_interval) const {
  if (other.id.peer != id.peer) return false;
  if (std::int64_t{other.id.counter} != std::int64_t{id.counter} + static_cast<std::int64_t>(atom_len())) return false;
  const auto dep = other.deps.as_single();
  if (!dep || dep->peer != id.peer) return false;
  // Taken wide, so that an earlier candidate always passes and no extreme
  // timestamp wraps around.
  const __int128 diff = static_cast<__int128>(other.timestamp) - timestamp;
  if (diff > merge_interval) return false;
  // Equal pointers cover both a shared message and two absent ones. After the next line both
  // exist, so the texts can be compared.
  if (commit_msg == other.commit_msg) return true;
  if (!commit_msg || !other.commit_msg) return false;
  return *commit_msg == *other.commit_msg;
}

// The binary search needs ops in counter order. An op that ends exactly at `counter` is passed
// over, as ends are exclusive.
std::size_t Change::op_index_at_or_after(Counter counter) const {
  auto it = std::partition_point(ops.begin(), ops.end(), [&](const Op& op) { return op.ctr_end() <= counter; });
  return static_cast<std::size_t>(it - ops.begin());
}

Change Change::slice(std::size_t from, std::size_t to) const {
  if (!(from < to)) panic("assertion failed: from < to");
  if (to > atom_len()) panic("assertion failed: to <= self.atom_len()");
  const std::int64_t start = std::int64_t{id.counter} + static_cast<std::int64_t>(from);
  const std::int64_t end = std::int64_t{id.counter} + static_cast<std::int64_t>(to);
  std::size_t i = 0;
  // Both ways stop at the same op; only longer lists use the search.
  if (ops.size() >= 8) {
    i = op_index_at_or_after(static_cast<Counter>(start));
  } else {
    while (i < ops.size() && ops[i].ctr_end() <= start) ++i;
  }
  Change out;
  for (; i < ops.size() && ops[i].counter < end; ++i) {
    const Op& op = ops[i];
    if (op.ctr_end() <= start) continue;
    // Offsets inside this op: for atoms 5 to 9 of an op that starts at 0 and holds 20, they are 5
    // and 9. Ops wholly inside the range are taken from 0 to their full length.
    const std::int64_t lo = std::max<std::int64_t>(start - op.counter, 0);
    const std::int64_t hi = std::min<std::int64_t>(end - op.counter, static_cast<std::int64_t>(op.atom_len()));
    if (lo >= hi) panic("InternalError: an empty op piece in a change slice");
    out.ops.push_back(op.slice(static_cast<std::size_t>(lo), static_cast<std::size_t>(hi)));
  }
  if (out.ops.empty() || out.ops.front().counter != start || out.ops.back().ctr_end() != end) {
    panic("assertion failed: the sliced ops cover the requested range");
  }
  out.id = {id.peer, static_cast<Counter>(start)};
  out.lamport = lamport + static_cast<Lamport>(from);
  // A tail depends on the atom just before it: cutting 3 atoms off a change at counter 10 gives id
  // 13 and dependency 12. A slice from 0 keeps the original dependencies.
  out.deps = from > 0 ? Frontiers(ID{id.peer, static_cast<Counter>(start - 1)}) : deps;
  out.timestamp = timestamp;
  out.commit_msg = commit_msg;
  return out;
}

std::string Change::debug() const {
  std::string ops_text = "[";
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (i) ops_text += ", ";
    ops_text += ops[i].debug();
  }
  ops_text += "]";
  vesk_common::DebugStruct s("Change", false);
  s.field("id", fmt::format("{}", id)).field("lamport", fmt::to_string(lamport)).field("deps", deps.debug());
  s.field("timestamp", fmt::to_string(timestamp));
  s.field("commit_msg", commit_msg ? fmt::format("Some({})", vesk_common::quoted(*commit_msg)) : std::string("None"));
  s.field("ops", ops_text);
  return s.finish();
}

std::optional<Change> trim_known_part(const Change& change, const VersionVector& known) {
  // A peer missing from `known` counts as 0. With a change over counters 10 to 14 and 12 known,
  // the first 2 atoms are cut and 3 remain.
  const Counter k = known.get(change.id.peer).value_or(0);
  if (change.id.counter >= k) return change;
  if (change.ops.empty() || change.ctr_end() <= k) return std::nullopt;
  return change.slice(static_cast<std::size_t>(k - change.id.counter), change.atom_len());
}

}  // namespace vesk_internal
