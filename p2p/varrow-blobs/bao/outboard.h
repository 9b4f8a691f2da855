// Outboards: the pre-order list of a blob's parent pairs (64 bytes each,
// left value then right value), kept apart from the data. Built in one
// sequential pass over the data (post-order, each pair stored at its
// pre-order place), read back to check data against a root hash.
//
// An OutboardBuilder is owned by one caller at a time; the free functions
// are pure.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "support/error.h"
#include "varrow-blobs/bao/cv.h"
#include "varrow-blobs/bao/tree.h"

namespace varrow_blobs::bao {

// Where the builder stores pairs: `index` is the pre-order index (the pair
// belongs at byte 64 * index of the outboard).
class PairSink {
 public:
  virtual ~PairSink() = default;
  virtual support::Status write_pair(std::uint64_t index, std::span<const std::uint8_t, kPairSize> pair) = 0;
};

// A sink into a buffer that the caller sized to the tree's outboard size.
class MemoryPairSink final : public PairSink {
 public:
  explicit MemoryPairSink(std::span<std::uint8_t> outboard) : out_(outboard) {}
  support::Status write_pair(std::uint64_t index, std::span<const std::uint8_t, kPairSize> pair) override;

 private:
  std::span<std::uint8_t> out_;
};

class OutboardBuilder {
 public:
  // `size` is the blob's full size; exactly that many bytes must follow.
  OutboardBuilder(std::uint64_t size, PairSink& sink);

  // Feeds the next bytes of the blob, in order, in pieces of any size.
  // Fails when more than `size` bytes arrive or the sink fails.
  support::Status update(std::span<const std::uint8_t> data);
  // The root hash, once every byte was fed; fails while bytes are missing.
  support::Result<Digest> finish();

 private:
  struct Entry {
    Digest cv;
    std::uint64_t start;  // first group
    unsigned level;       // the subtree has 2^level groups
  };
  support::Status push_group(const Digest& cv);
  support::Status hash_buffered();

  BaoTree tree_;
  PairSink& sink_;
  std::uint64_t fed_ = 0;
  std::uint64_t next_group_ = 0;
  std::vector<std::uint8_t> buf_;  // the group being gathered
  std::vector<Entry> stack_;
  std::vector<Digest> batch_;
  std::optional<Digest> root_;
};

struct Outboard {
  Digest root;
  std::vector<std::uint8_t> outboard;
};

// Root and outboard of a blob held in memory.
Outboard compute_outboard(std::span<const std::uint8_t> data);

// The chunks of `ranges` whose data verifies: every parent pair on the way
// from the root and the group itself must hash to what is expected, starting
// from `root`. `data` holds the whole blob's bytes (unknown parts may hold
// anything; they fail the check), `outboard` its outboard. Ranges past the end
// are truncated as for a transfer. Fails only when the outboard has the
// wrong size for `data`.
support::Result<ChunkRanges> valid_ranges(const Digest& root, std::span<const std::uint8_t> data,
                                          std::span<const std::uint8_t> outboard, const ChunkRanges& ranges);

}  // namespace varrow_blobs::bao
