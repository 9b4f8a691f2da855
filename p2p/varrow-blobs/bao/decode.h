// Range decoding: checks a verified stream against a blob's root hash as it
// arrives. The decoder does no I/O: it says what the stream must supply next
// (a 64-byte pair or the bytes of one chunk group), and checks each piece
// before it is handed on, so nothing unverified leaves it.
//
// ResponseDecoder is owned by one caller at a time; decode_response is pure.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "support/error.h"
#include "varrow-blobs/bao/cv.h"
#include "varrow-blobs/bao/error.h"
#include "varrow-blobs/bao/tree.h"

namespace varrow_blobs::bao {

class ResponseDecoder {
 public:
  // `size` is the size the stream announced; it is proven only by the hashes
  // that follow. `ranges` are truncated to it as the sender does.
  ResponseDecoder(const Digest& root, std::uint64_t size, const ChunkRanges& ranges);

  const BaoTree& tree() const { return tree_; }
  // The next item the stream must supply; none when the blob is done (or
  // after a failure).
  const std::optional<TreeItem>& need() const { return need_; }

  // Checks the pair of the parent that need() names, and moves on.
  // Fails with ParentHashMismatch.
  support::Status feed_parent(std::span<const std::uint8_t, kPairSize> pair);
  // Checks the bytes of the group that need() names (exactly need()->len of
  // them), and moves on. Fails with LeafHashMismatch.
  support::Status feed_leaf(std::span<const std::uint8_t> data);

 private:
  void advance();

  BaoTree tree_;
  PreOrderWalk walk_;
  std::optional<TreeItem> need_;
  std::array<Digest, 66> expected_;
  std::size_t depth_ = 0;
};

// A whole stream held in memory, decoded and checked.
struct DecodedResponse {
  struct Parent {
    TreeNode node;
    std::array<std::uint8_t, kPairSize> pair;
  };
  struct Leaf {
    std::uint64_t offset;
    std::vector<std::uint8_t> data;
  };
  std::uint64_t size = 0;
  std::vector<Parent> parents;
  std::vector<Leaf> leaves;
  // Bytes of `stream` that belonged to this blob; the rest is left alone.
  std::size_t consumed = 0;
};

// Reads the size header and every item the ranges call for. A stream that
// ends where a piece is due fails with UnexpectedEof (the header; empty
// message), ParentNotFound or LeafNotFound; one that ends inside a piece with
// InvalidData (empty message); a piece that does not verify with its
// mismatch error.
support::Result<DecodedResponse> decode_response(std::span<const std::uint8_t> stream, const Digest& root,
                                                 const ChunkRanges& ranges);

}  // namespace varrow_blobs::bao
