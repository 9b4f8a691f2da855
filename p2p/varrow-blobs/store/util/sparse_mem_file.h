// The bytes of a partial blob, or of its outboard, while it is held in
// memory: the writes in arrival order and the set of byte ranges they
// cover. Keeping writes rather than a dense buffer means a write far into a
// large blob costs only its own bytes. A plain value; not thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "support/error.h"
#include "support/range_set.h"

namespace varrow_blobs::store::util {

class SparseMemFile {
 public:
  struct Piece {
    std::uint64_t offset;
    std::vector<std::uint8_t> bytes;
  };

  // Fails with an invalid-input error when offset + length passes 2^64.
  support::Status write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);

  // The byte ranges written so far.
  const support::RangeSet& ranges() const { return ranges_; }
  // Every write, oldest first; a later one wins where two overlap.
  const std::vector<Piece>& pieces() const { return pieces_; }
  // The first `len` bytes, zero where nothing was written.
  std::vector<std::uint8_t> to_vec(std::uint64_t len) const;

 private:
  support::RangeSet ranges_;
  std::vector<Piece> pieces_;
};

}  // namespace varrow_blobs::store::util
