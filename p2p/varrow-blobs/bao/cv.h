// BLAKE3 chaining values of the verified-streaming tree: chunk groups and
// parents, non-root or finalised as the root, built on BLAKE3's compression
// functions so that many chunks are hashed at once with the SIMD paths.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "support/blake3.h"

namespace varrow_blobs::bao {

using support::Digest;

// The value of a parent from its 64-byte pair (left value, right value).
Digest parent_cv(const std::uint8_t* pair, bool is_root);

// The value of one chunk group (at most 16384 bytes) whose first chunk is
// `start_chunk`. As the root it is the plain BLAKE3 hash of the bytes.
Digest group_cv(std::span<const std::uint8_t> data, std::uint64_t start_chunk, bool is_root);

// Non-root values of `count` consecutive full groups (16384 bytes each)
// starting at chunk `start_chunk`, written to out[0..count).
void full_group_cvs(const std::uint8_t* data, std::size_t count, std::uint64_t start_chunk, Digest* out);

}  // namespace varrow_blobs::bao
