// Reads one blob's verified stream from a RecvStream: each parent pair and
// chunk group is read and checked by the decoder before it is handed out.
// Used by one task at a time, like the stream it reads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "varrow-blobs/bao/decode.h"
#include "varrow-blobs/util/stream.h"

namespace varrow_blobs::util {

struct VerifiedItem {
  enum class Kind : std::uint8_t { Parent, Leaf };
  Kind kind;
  bao::TreeNode node;
  std::array<std::uint8_t, bao::kPairSize> pair{};  // a parent's left and right values
  std::uint64_t offset = 0;                          // a leaf's first byte in the blob
  support::SharedBytes data;                         // a leaf's bytes
};

// The next checked item, or none when the blob is done. The stream ending
// where an item is due fails with ParentNotFound or LeafNotFound; any other
// read failure (an end inside an item is InvalidData) passes through as the
// I/O error it is; a bad item fails with its mismatch error.
stream::Task<support::Result<std::optional<VerifiedItem>>> next_verified_item(
    bao::ResponseDecoder& decoder, stream::RecvStreamAsyncStreamReader& reader);

}  // namespace varrow_blobs::util
