// `Change`: a run of consecutive ops that one peer made in one commit: the
// id and Lamport timestamp of its first op, the ids it directly depends on,
// the commit time and message, and the ops in counter order. With its
// length (counted from the ops' counters, never summed), slicing, the rule
// by which a later change of the same peer may be appended to it, and the
// trim of a change against a known version.
//
// A value type: a copy copies the op list; dependencies, the message and
// the shared parts of op contents are shared by count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vesk-common/span.h"
#include "vesk-internal/op/op.h"
#include "vesk-internal/version/frontiers.h"
#include "vesk-internal/version/version_vector.h"

namespace vesk_internal {

using vesk_common::IdSpan;
using vesk_common::Lamport;

class Change {
 public:
  ID id;
  Lamport lamport = 0;
  Frontiers deps;
  std::int64_t timestamp = 0;
  std::shared_ptr<const std::string> commit_msg;
  std::vector<Op> ops;

  // Appends `op`, merging it into the last op when it continues it: the
  // last op ends at its counter, same container, both list ops and the
  // list-op rule agrees. Returns whether it was merged (`op` is then left
  // as it was).
  bool push_op(Op&& op);

  // Atoms covered: last op's end minus the first op's counter; 0 without ops.
  std::size_t atom_len() const {
    if (ops.empty()) return 0;
    return static_cast<std::size_t>(ops.back().ctr_end() - ops.front().counter);
  }
  Counter ctr_end() const { return static_cast<Counter>(std::int64_t{id.counter} + static_cast<std::int64_t>(atom_len())); }
  ID id_last() const;
  IdSpan id_span() const;
  Lamport lamport_last() const;

  // Whether `other` can be appended to this change as one change, with
  // timestamps at most `merge_interval` apart.
  bool can_merge_right(const Change& other, std::int64_t merge_interval) const;
  // Atoms [from, to): from < to <= length, else the program stops.
  Change slice(std::size_t from, std::size_t to) const;
  // Index of the first op whose end lies after `counter`; ops.size() when
  // none does.
  std::size_t op_index_at_or_after(Counter counter) const;

  // "Change { id: 0@1, lamport: 0, deps: Frontiers([]), timestamp: 0,
  // commit_msg: None, ops: [...] }"
  std::string debug() const;
};

// The part of `change` that `known` does not cover: the change itself when
// it starts at or after the known counter of its peer, none when it lies
// wholly below it (or has no ops), else its unknown tail.
std::optional<Change> trim_known_part(const Change& change, const VersionVector& known);

}  // namespace vesk_internal
