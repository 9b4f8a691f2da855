// Block compression of the sorted tables: none, or one LZ4 frame, and the
// xxHash32 checksum (seed "VESK" read little-endian) that guards every block
// and the meta section. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "vesk-common/error.h"

namespace vesk_kv_store {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::uint32_t kChecksumSeed = 0x4B534556;

enum class CompressionType : std::uint8_t { None = 0, LZ4 = 1 };

// Other codes fail with DecodeError "Invalid compression type: {}".
vesk_common::VeskResult<CompressionType> compression_from_u8(std::uint8_t code);
// "None" or "LZ4".
std::string_view to_string(CompressionType type);

// Appends `in`, compressed as `type` says, to `out`.
void compress(Bytes& out, ByteView in, CompressionType type);
// Appends the decoded `in` to `out`. An LZ4 input is read to its end (frames
// one after another); one that is malformed, ends inside a frame or decodes
// to more than `limit` bytes is a DecodeError.
vesk_common::VeskResult<void> decompress(Bytes& out, ByteView in, CompressionType type, std::size_t limit);

std::uint32_t checksum(ByteView bytes);

}  // namespace vesk_kv_store
