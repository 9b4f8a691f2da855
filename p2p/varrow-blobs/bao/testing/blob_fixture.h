// Test helpers for verified streaming: deterministic blob bytes, b3sum, and
// an independent (recursive, pre-order) outboard to compare against.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "varrow-blobs/bao/cv.h"

namespace varrow_blobs::bao::testing {

// `size` pseudo-random bytes from `seed` (xorshift; fast under sanitizers).
std::vector<std::uint8_t> blob_bytes(std::size_t size, std::uint64_t seed);
// The hex root that `b3sum --no-names` prints for `data`.
std::string b3sum_hex(const std::vector<std::uint8_t>& data);
// Root and outboard computed top-down, straight from the tree's definition.
std::vector<std::uint8_t> reference_outboard(const std::vector<std::uint8_t>& data, Digest& root);

}  // namespace varrow_blobs::bao::testing
