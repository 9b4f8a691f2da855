// The unsigned LEB128 readers of change-block bytes, with the failure texts
// that the block decoders put into their errors: "failed to fill whole
// buffer" for a value that runs past the input, "The number being read is
// larger than can be represented" for one beyond its type. Unlike the record
// reader they accept non-minimal encodings, as the block format does; the
// reading itself is support/record/leb128.h's.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

namespace vesk_internal::block {

using ByteView = std::span<const std::uint8_t>;

inline constexpr std::string_view kFillWholeBuffer = "failed to fill whole buffer";
inline constexpr std::string_view kTooLarge = "The number being read is larger than can be represented";

// Reads one value and advances `in` past it.
std::expected<std::uint64_t, std::string_view> read_uleb64(ByteView& in);
// A 32-bit value: at most 5 bytes, the fifth at most 15.
std::expected<std::uint32_t, std::string_view> read_uleb32(ByteView& in);

}  // namespace vesk_internal::block
