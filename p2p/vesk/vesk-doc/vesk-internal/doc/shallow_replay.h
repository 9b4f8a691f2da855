// The replay road of a shallow export: when the history trimmed off before
// the start is small beside the history the snapshot keeps, the states at
// the start come from replaying the trimmed history into a private
// document, instead of checking the document itself out to the start and
// back (which costs a diff over everything kept).
//
// The choice is made under the op log lock from counts and a size
// estimate that never walks a value past the remaining budget.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "vesk-common/span.h"
#include "vesk-internal/doc/doc.h"

namespace vesk_internal {

using vesk_common::IdSpan;

struct ShallowReplayLimits {
  // Below this many ops after the start the document is checked out.
  std::uint64_t min_after = 65'536;
  // Trimmed ops at most this many times the ops after the start.
  std::uint64_t max_ratio = 16;
  std::uint64_t max_trimmed = 1'000'000;
  // The trimmed history's estimated size.
  std::uint64_t max_bytes = 0x2000000;
};

// The estimated size of a value: 16 per value, plus the bytes of strings,
// binaries and map keys; any number above `cap` once it exceeds `cap`.
std::uint64_t value_bytes_capped(const VeskValue& value, std::uint64_t cap);

// The spans of the trimmed history (per peer of `start_vv` with a counter
// above 0, from 0 to it) when the root is to be made by replay: `after`
// ops after the start, the trimmed ops within the limits' ratio and
// ceiling, and the trimmed history's estimate within their size. None
// otherwise. A damaged block met while estimating is an error.
VeskResult<std::optional<std::vector<IdSpan>>> trimmed_spans_to_replay(
    const OpLog& log, const VersionVector& start_vv, std::uint64_t after,
    const ShallowReplayLimits& limits);

// The container states at the start of `source`, made by importing the
// trimmed history (an updates blob) into a fresh document that also holds
// the source's roots, and the ids of its live containers as keys. The
// source's state is only read.
EncodeResult<std::pair<KvWrapper, std::set<std::vector<std::uint8_t>>>> root_by_replay(
    VeskDoc& source, std::span<const std::uint8_t> trimmed);

}  // namespace vesk_internal
