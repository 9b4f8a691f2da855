// The delta-of-delta bit strategy: the first value as an optional zig-zag
// varint, a byte telling how many bits of the last bit byte are used, then
// one prefix code per later value for the change of its difference to the
// previous one (1 bit for no change, 9 bits for small changes, at most 69),
// packed most significant bit first. The value count is not stored; the
// reader gets it from its caller.
//
// The encoder is a plain value of one caller; the reader is a pure function.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "strevel/error.h"
#include "vesk-common/error.h"

namespace strevel {

class DeltaOfDeltaEncoder {
 public:
  // Fails with RleEncodeError when a difference leaves the signed 64-bit
  // range; the encoder is then as it was before the call.
  ColumnarResult<void> append(std::int64_t v);
  // Appends the low k bits of `value`, 1 <= k <= 64.
  void write_bits(std::uint64_t value, unsigned k);
  std::vector<std::uint8_t> finish() &&;

 private:
  std::optional<std::int64_t> head_;
  std::vector<std::uint64_t> words_{0};
  unsigned used_ = 0;
  std::int64_t prev_value_ = 0;
  std::int64_t prev_delta_ = 0;
  bool bits_written_ = false;
};

// Reads n values of a delta-of-delta stream and returns them with the input
// after the stream; a stream that breaks any reading rule (wrong head for n,
// bits byte that disagrees with the codes, a code cut short, an overflow, a
// value outside T) is DecodeDataCorruptionError. T is std::int64_t or
// std::uint32_t.
template <class T>
vesk_common::VeskResult<std::pair<std::vector<T>, std::span<const std::uint8_t>>> decode_delta_of_delta(
    std::span<const std::uint8_t> in, std::size_t n);

// The same into `out` (emptied first, its room kept), for a caller that
// decodes many streams; the input after the stream.
template <class T>
vesk_common::VeskResult<std::span<const std::uint8_t>> decode_delta_of_delta_into(std::span<const std::uint8_t> in,
                                                                                  std::size_t n, std::vector<T>& out);

extern template vesk_common::VeskResult<std::span<const std::uint8_t>> decode_delta_of_delta_into<std::int64_t>(
    std::span<const std::uint8_t>, std::size_t, std::vector<std::int64_t>&);
extern template vesk_common::VeskResult<std::span<const std::uint8_t>> decode_delta_of_delta_into<std::uint32_t>(
    std::span<const std::uint8_t>, std::size_t, std::vector<std::uint32_t>&);
extern template vesk_common::VeskResult<std::pair<std::vector<std::int64_t>, std::span<const std::uint8_t>>>
decode_delta_of_delta<std::int64_t>(std::span<const std::uint8_t>, std::size_t);
extern template vesk_common::VeskResult<std::pair<std::vector<std::uint32_t>, std::span<const std::uint8_t>>>
decode_delta_of_delta<std::uint32_t>(std::span<const std::uint8_t>, std::size_t);

}  // namespace strevel
