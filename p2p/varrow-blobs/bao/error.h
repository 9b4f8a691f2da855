// Failures of verified-stream decoding. Each carries the node or chunk where
// the stream went wrong in its text; reading failures are I/O errors
// (support/io_error.h) and pass through as they are. Pure functions.
#pragma once

#include <cstdint>
#include <system_error>

#include "support/error.h"
#include "varrow-blobs/bao/tree.h"

namespace varrow_blobs::bao {

enum class DecodeError {
  ParentNotFound = 1,  // "parent not found TreeNode(n)": the stream ended where a pair was due
  LeafNotFound,        // "chunk not found c": the stream ended where a group was due
  ParentHashMismatch,  // "parent hash mismatch: TreeNode(n)"
  LeafHashMismatch,    // "leaf hash mismatch: c" (c: the group's first chunk)
};

const std::error_category& decode_category();
inline std::error_code make_error_code(DecodeError e) { return {static_cast<int>(e), decode_category()}; }

support::Error parent_not_found(TreeNode node);
support::Error leaf_not_found(std::uint64_t chunk);
support::Error parent_hash_mismatch(TreeNode node);
support::Error leaf_hash_mismatch(std::uint64_t chunk);

}  // namespace varrow_blobs::bao

template <>
struct std::is_error_code_enum<varrow_blobs::bao::DecodeError> : std::true_type {};
