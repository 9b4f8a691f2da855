// The position table of encoded history and of tree snapshots: fractional
// positions in table order, each stored as the length of the prefix it
// shares with the previous one and the rest of its bytes, in a columnar
// record of one table (a run-length column of prefix lengths and a plain
// column of byte strings).
//
// `from_positions` and `decode` borrow: the arena refers to the caller's
// positions or to the input bytes, which must outlive it. Expanding checks
// every prefix ("Decode position arena failed: first common prefix is
// nonzero", "... common prefix out of range", "... position length
// overflow"), and refuses tables whose expansion would exceed 64 times their
// own bytes plus 64 KiB, so that a few bytes of shared prefixes cannot claim
// quadratic memory. Plain values.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vesk-common/error.h"

namespace vesk_internal::encoding {

using ByteView = std::span<const std::uint8_t>;

struct PositionDelta {
  std::uint64_t common_prefix_length = 0;
  ByteView rest;
};

class PositionArena {
 public:
  static PositionArena from_positions(std::span<const ByteView> positions);
  // The record form (field count 1, then the table).
  std::vector<std::uint8_t> encode() const;
  // Reads the record; rows are read lazily, so a column cannot claim more
  // rows than the rest column has bytes.
  static vesk_common::VeskResult<PositionArena> decode(ByteView bytes);
  vesk_common::VeskResult<std::vector<std::vector<std::uint8_t>>> try_parse_to_positions() const;

  const std::vector<PositionDelta>& deltas() const { return deltas_; }

 private:
  std::vector<PositionDelta> deltas_;
  std::size_t encoded_size_ = 0;  // the bytes decoded from, for the expansion bound
};

}  // namespace vesk_internal::encoding
