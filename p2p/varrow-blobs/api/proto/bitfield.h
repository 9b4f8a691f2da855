// A blob's present chunk ranges together with its size in bytes: what a
// partial blob knows of itself, reported to observers and kept in the
// checksummed bitfield file across clean restarts. A plain value; not
// thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "support/error.h"
#include "support/range_set.h"

namespace varrow_blobs::api::proto::bitfield {

using ChunkRanges = support::RangeSet;

class Bitfield {
 public:
  // The empty bitfield: size 0, no chunks.
  Bitfield() = default;
  // Normalises: a set holding every chunk of the size becomes every chunk
  // from 0 on; one holding the last chunk gets everything after it too, so
  // that a proven size shows as an open range.
  Bitfield(ChunkRanges ranges, std::uint64_t size);
  static Bitfield complete(std::uint64_t size) { return Bitfield(ChunkRanges::all(), size); }

  std::uint64_t size() const { return size_; }
  const ChunkRanges& ranges() const { return ranges_; }
  bool is_complete() const;
  // The chunk holding the last byte is present, so the size is proven.
  bool is_validated() const;

  struct Facts {
    bool validated = false;
    std::uint64_t size = 0;
    bool complete = false;
    bool operator==(const Facts&) const = default;
  };
  Facts facts() const { return {is_validated(), size_, is_complete()}; }

  struct Update {
    enum class Kind : std::uint8_t { None, Minor, Major };
    Kind kind = Kind::None;
    Facts before;  // meaningful for Major only
    Facts after;
  };
  // Merges `other` in: the ranges are joined, and the size is taken from the
  // side whose ranges reach further (the larger size on a tie).
  Update update(const Bitfield& other);

  // The compact record: a count, the size, then the range boundaries.
  std::vector<std::uint8_t> encode() const;
  // Bytes after the record are ignored.
  static support::Result<Bitfield> decode(std::span<const std::uint8_t> bytes);

  // "Bitfield { ranges: {[0, ..)}, size: 1000 }"
  std::string debug() const;
  bool operator==(const Bitfield&) const = default;

 private:
  ChunkRanges ranges_;
  std::uint64_t size_ = 0;
};

}  // namespace varrow_blobs::api::proto::bitfield
