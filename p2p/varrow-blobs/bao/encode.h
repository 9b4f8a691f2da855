// Range encoding: the verified stream of chosen chunk ranges of one blob,
// from its data and outboard. The stream is the blob's size (8 bytes,
// little-endian), then in pre-order every parent pair (64 bytes) and every
// chunk group (its raw bytes) whose chunks meet the ranges, after truncating
// them to the blob (BaoTree::truncate). A range that covers part of a group
// sends the whole group. See FORMAT.md. Pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "support/error.h"
#include "varrow-blobs/bao/tree.h"

namespace varrow_blobs::bao {

// Bytes of the stream for `ranges` of a blob of `size` bytes, header included.
std::uint64_t encoded_size(std::uint64_t size, const ChunkRanges& ranges);

// Appends the stream to `out`. Fails when the outboard's size does not fit
// the data. The data is not checked against the outboard.
support::Status encode_ranges_into(std::span<const std::uint8_t> data, std::span<const std::uint8_t> outboard,
                                   const ChunkRanges& ranges, std::vector<std::uint8_t>& out);
support::Result<std::vector<std::uint8_t>> encode_ranges(std::span<const std::uint8_t> data,
                                                         std::span<const std::uint8_t> outboard,
                                                         const ChunkRanges& ranges);

}  // namespace varrow_blobs::bao
