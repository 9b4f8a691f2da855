/*
 * Computes tree values by calling BLAKE3's compression functions directly, with the flags and
 * chunk counters that a hash of the whole blob uses at the same place. group_cv handles one group:
 * a root goes to the plain hash, a full group to full_group_cvs, and a shorter one is hashed chunk
 * by chunk and joined by merge_cvs. Chunk values depend on their position, so callers must pass
 * the group's true first chunk. The batch path keeps its level buffers per thread, so concurrent
 * calls do not share them.
 */
#include "varrow-blobs/bao/cv.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "support/log.h"
#include "varrow-blobs/bao/tree.h"

extern "C" {
#include "blake3_impl.h"
}

namespace varrow_blobs::bao {

namespace {

constexpr std::size_t kBlocksPerChunk = kChunkSize / BLAKE3_BLOCK_LEN;
// Groups hashed per call of the SIMD path: 1 MiB of input.
constexpr std::size_t kBatchGroups = 64;
constexpr std::size_t kBatchChunks = kBatchGroups * kGroupChunks;

// Shifts give little-endian bytes on a host of any byte order: 0x11223344 becomes 44 33 22 11.
Digest words_to_digest(const std::uint32_t cv[8]) {
  Digest d;
  for (int i = 0; i < 8; ++i) {
    d[4 * i + 0] = static_cast<std::uint8_t>(cv[i]);
    d[4 * i + 1] = static_cast<std::uint8_t>(cv[i] >> 8);
    d[4 * i + 2] = static_cast<std::uint8_t>(cv[i] >> 16);
    d[4 * i + 3] = static_cast<std::uint8_t>(cv[i] >> 24);
  }
  return d;
}

// Value of a chunk of 1 to 1024 bytes (never the root).
Digest chunk_cv(const std::uint8_t* data, std::size_t len, std::uint64_t counter) {
  std::uint32_t cv[8];
  std::memcpy(cv, IV, sizeof cv);
  // Rounds up: 100 bytes make two blocks, of 64 and 36 bytes. The second is zero-padded, but its
  // true length goes into the compression. A chunk with a single block carries both the start and
  // the end flag.
  const std::size_t blocks = (len + BLAKE3_BLOCK_LEN - 1) / BLAKE3_BLOCK_LEN;
  for (std::size_t b = 0; b < blocks; ++b) {
    std::uint8_t block[BLAKE3_BLOCK_LEN] = {};
    const std::size_t n = std::min<std::size_t>(BLAKE3_BLOCK_LEN, len - b * BLAKE3_BLOCK_LEN);
    std::memcpy(block, data + b * BLAKE3_BLOCK_LEN, n);
    std::uint8_t flags = 0;
    if (b == 0) flags |= CHUNK_START;
    if (b + 1 == blocks) flags |= CHUNK_END;
    blake3_compress_in_place(cv, block, static_cast<std::uint8_t>(n), counter, flags);
  }
  return words_to_digest(cv);
}

// Joins `count` adjacent values in BLAKE3's shape (left side the largest
// power of two below count), none of them the root.
Digest merge_cvs(const Digest* cvs, std::size_t count) {
  if (count == 1) return cvs[0];
  // Taking count - 1 keeps the right side non-empty: 4 values split 2 and 2, 5 split 4 and 1. A
  // count of zero must not get here.
  const std::size_t left = std::bit_floor(count - 1);
  std::array<std::uint8_t, 64> pair;
  const Digest l = merge_cvs(cvs, left);
  const Digest r = merge_cvs(cvs + left, count - left);
  std::memcpy(pair.data(), l.data(), 32);
  std::memcpy(pair.data() + 32, r.data(), 32);
  return parent_cv(pair.data(), false);
}

}  // namespace

Digest parent_cv(const std::uint8_t* pair, bool is_root) {
  std::uint32_t cv[8];
  std::memcpy(cv, IV, sizeof cv);
  blake3_compress_in_place(cv, pair, BLAKE3_BLOCK_LEN, 0, PARENT | (is_root ? ROOT : 0));
  return words_to_digest(cv);
}

void full_group_cvs(const std::uint8_t* data, std::size_t count, std::uint64_t start_chunk, Digest* out) {
  // Two buffers of values: each tree level is hashed from one into the other
  // with the SIMD parent path (its inputs and outputs must not overlap).
  static thread_local std::array<Digest, kBatchChunks> level_a;
  // Half the size is enough, as this buffer first receives the parents of level_a: a full batch
  // goes 1024 values, 512, 256, 128, then 64 into `out`.
  static thread_local std::array<Digest, kBatchChunks / 2> level_b;
  std::array<const std::uint8_t*, kBatchChunks> inputs;
  while (count > 0) {
    const std::size_t groups = std::min(count, kBatchGroups);
    const std::size_t chunks = groups * kGroupChunks;
    for (std::size_t i = 0; i < chunks; ++i) inputs[i] = data + i * kChunkSize;
    // The counter rises by one per input here, while the parent calls below keep it at zero, as
    // BLAKE3 numbers chunks but not parents.
    blake3_hash_many(inputs.data(), chunks, kBlocksPerChunk, IV, start_chunk, true, 0, CHUNK_START, CHUNK_END,
                     level_a[0].data());
    // Four levels of parents take 16 chunk values to one group value.
    Digest* from = level_a.data();
    Digest* to = level_b.data();
    std::size_t n = chunks;
    for (int level = 0; level < 4; ++level) {
      const std::size_t parents = n / 2;
      Digest* dest = level == 3 ? out : to;
      for (std::size_t i = 0; i < parents; ++i) inputs[i] = from[2 * i].data();
      blake3_hash_many(inputs.data(), parents, 1, IV, 0, false, PARENT, 0, 0, dest[0].data());
      std::swap(from, to);
      n = parents;
    }
    data += groups * kGroupSize;
    start_chunk += chunks;
    out += groups;
    count -= groups;
  }
}

Digest group_cv(std::span<const std::uint8_t> data, std::uint64_t start_chunk, bool is_root) {
  // The root may be empty, and `start_chunk` plays no part in its value.
  if (is_root) return support::blake3(data);
  if (data.empty() || data.size() > kGroupSize) {
    support::log::print_err("group_cv: a non-root group holds 1 to 16384 bytes\n");
    std::abort();
  }
  if (data.size() == kGroupSize) {
    Digest d;
    full_group_cvs(data.data(), 1, start_chunk, &d);
    return d;
  }
  std::array<Digest, kGroupChunks> cvs;
  // 5000 bytes give 4 full chunks and a tail of 904 bytes, hashed with counter start_chunk + 4;
  // merge_cvs then joins the 5 values as 4 and 1.
  const std::size_t full = data.size() / kChunkSize;
  std::array<const std::uint8_t*, kGroupChunks> inputs;
  for (std::size_t i = 0; i < full; ++i) inputs[i] = data.data() + i * kChunkSize;
  if (full > 0) {
    blake3_hash_many(inputs.data(), full, kBlocksPerChunk, IV, start_chunk, true, 0, CHUNK_START, CHUNK_END,
                     cvs[0].data());
  }
  std::size_t count = full;
  if (data.size() % kChunkSize != 0) {
    cvs[count] = chunk_cv(data.data() + full * kChunkSize, data.size() % kChunkSize, start_chunk + full);
    ++count;
  }
  return merge_cvs(cvs.data(), count);
}

}  // namespace varrow_blobs::bao
