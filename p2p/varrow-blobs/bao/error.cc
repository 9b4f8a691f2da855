/*
 * Gives DecodeError its std::error_category and builds the errors the decoder returns. The
 * category's text names only the kind of failure, while the helper functions add the node or chunk
 * to the message.
 */
#include "varrow-blobs/bao/error.h"

namespace varrow_blobs::bao {

namespace {

class DecodeCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "bao decode"; }
  std::string message(int code) const override {
    switch (static_cast<DecodeError>(code)) {
      case DecodeError::ParentNotFound: return "parent not found";
      case DecodeError::LeafNotFound: return "chunk not found";
      case DecodeError::ParentHashMismatch: return "parent hash mismatch";
      case DecodeError::LeafHashMismatch: return "leaf hash mismatch";
    }
    // Reached by a number outside the enum, since an error_code can hold any int.
    return "bao decode error";
  }
};

}  // namespace

const std::error_category& decode_category() {
  // Error categories compare by address, so every code has to refer to this one instance; its
  // initialisation is thread-safe.
  static const DecodeCategory category;
  return category;
}

support::Error parent_not_found(TreeNode node) {
  return support::Error(DecodeError::ParentNotFound, fmt::format("parent not found {}", node));
}
support::Error leaf_not_found(std::uint64_t chunk) {
  return support::Error(DecodeError::LeafNotFound, fmt::format("chunk not found {}", chunk));
}
support::Error parent_hash_mismatch(TreeNode node) {
  return support::Error(DecodeError::ParentHashMismatch, fmt::format("parent hash mismatch: {}", node));
}
support::Error leaf_hash_mismatch(std::uint64_t chunk) {
  return support::Error(DecodeError::LeafHashMismatch, fmt::format("leaf hash mismatch: {}", chunk));
}

}  // namespace varrow_blobs::bao
