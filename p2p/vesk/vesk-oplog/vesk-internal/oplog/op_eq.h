// Comparing resent history with what is held: `op_eq` tells whether two ops
// say the same thing (containers compared by id when they come from two
// arenas, values by exact structure), and `first_mismatch` finds the first
// counter at which two changes of one peer differ over a counter range,
// comparing whole runs first and single atoms only inside a run that
// differs.
//
// Pure functions; the arenas' container tables are read under their locks.
#pragma once

#include <optional>

#include "vesk-internal/arena/shared_arena.h"
#include "vesk-internal/change/change.h"

namespace vesk_internal {

bool op_eq(const SharedArena& left_arena, const SharedArena& right_arena, const Op& left,
           const Op& right);

// The first counter in [start, end) at which the changes differ (one of
// them holding no op there counts as a difference); none when they agree.
std::optional<Counter> first_mismatch(const SharedArena& left_arena, const SharedArena& right_arena,
                                      const Change& left, const Change& right, Counter start,
                                      Counter end);

// The dependencies of the op at counter `at` of `change`: the change's own
// when `at` is its first counter, else the op before it.
Frontiers deps_at(const Change& change, Counter at);

}  // namespace vesk_internal
