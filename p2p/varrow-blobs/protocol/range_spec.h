// Which chunks a request asks of each blob: `RangeSpec` (the wire form of one
// chunk range set, delta-coded boundaries), `ChunkRangesSeq` (per-blob sets
// by offset, the last one holding for every later offset), its builder and
// iterators, and `wire::RangeSpecSeq` (the wire form of the sequence).
// Value types; not thread-safe. Up to two elements of each live inline, so
// the usual requests need no heap.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "support/error.h"
#include "support/range_set.h"
#include "support/small_vec.h"
#include "varrow-blobs/protocol/wire_error.h"

namespace varrow_blobs::protocol {

using ChunkRanges = support::RangeSet;
// The one shared empty set.
extern const ChunkRanges CHUNK_RANGES_EMPTY;

class RangeSpec {
 public:
  RangeSpec() = default;
  // The boundaries b0, b1 - b0, b2 - b1, ...
  explicit RangeSpec(const ChunkRanges& ranges);
  ChunkRanges to_chunk_ranges() const;
  std::span<const std::uint64_t> values() const { return values_; }
  bool is_empty() const { return values_.empty(); }

  void encode(record::Writer& w) const;
  std::size_t encoded_size() const;
  // Refuses values that are not strictly increasing boundaries.
  static support::Result<RangeSpec> decode(record::Reader& r);

  bool operator==(const RangeSpec&) const = default;

 private:
  support::SmallVec<std::uint64_t, 2> values_;
};

class ChunkRangesSeq {
 public:
  struct Entry {
    std::uint64_t offset;
    ChunkRanges ranges;
    bool operator==(const Entry&) const = default;
  };
  using Entries = support::SmallVec<Entry, 2>;

  ChunkRangesSeq() = default;
  // Requires strictly increasing offsets.
  explicit ChunkRangesSeq(Entries entries);
  // One set per offset from 0; every offset from sets.size() on asks nothing.
  static ChunkRangesSeq from_ranges(std::span<const ChunkRanges> sets);
  static ChunkRangesSeq from_ranges(const ChunkRanges& set) { return from_ranges(std::span(&set, 1)); }

  const Entries& entries() const { return entries_; }
  bool is_empty() const { return entries_.empty(); }
  // Asks something of the root (offset 0) and nothing of any child.
  bool is_blob() const;
  // The set in force at `offset`.
  const ChunkRanges& ranges_at(std::uint64_t offset) const;

  void encode(record::Writer& w) const;
  std::size_t encoded_size() const;
  // Decodes a RangeSpecSeq and refuses one that is not valid.
  static support::Result<ChunkRangesSeq> decode(record::Reader& r);

  bool operator==(const ChunkRangesSeq&) const = default;

 private:
  Entries entries_;
};

class ChunkRangesSeqBuilder {
 public:
  // Joins `ranges` to what `offset` already has.
  ChunkRangesSeqBuilder& at_offset(std::uint64_t offset, const ChunkRanges& ranges);
  // Every offset after the largest given one asks nothing.
  ChunkRangesSeq build() const;
  // The set of the largest given offset holds for every later offset.
  ChunkRangesSeq build_open() const;

 private:
  ChunkRangesSeq::Entries build0() const;
  std::map<std::uint64_t, ChunkRanges> sets_;
};

// Yields (offset, set) for every offset whose set is not empty, from 0 up;
// endless in practice for an open sequence (it stops short of 2^64 - 1).
// Runs of offsets that ask nothing are passed over in one step.
class NonEmptyRequestRangeSpecIter {
 public:
  explicit NonEmptyRequestRangeSpecIter(const ChunkRangesSeq& seq) : seq_(seq) {}
  // The ranges are the sequence's own, valid while it lives: a set as long
  // as a request allows is not copied for every offset.
  std::optional<std::pair<std::uint64_t, const ChunkRanges&>> next();

 private:
  const ChunkRangesSeq& seq_;
  std::uint64_t offset_ = 0;
  std::size_t index_ = 0;
  const ChunkRanges* current_ = &CHUNK_RANGES_EMPTY;
};

namespace wire {

class RangeSpecSeq {
 public:
  using Entries = support::SmallVec<std::pair<std::uint64_t, RangeSpec>, 2>;

  // Offset deltas and specs of `seq`; not checked.
  static RangeSpecSeq from(const ChunkRangesSeq& seq);
  // Checks a decoded list; the message says what is wrong.
  static std::expected<RangeSpecSeq, std::string> try_from(Entries entries);

  const Entries& entries() const { return entries_; }
  ChunkRangesSeq to_chunk_ranges_seq() const;

 private:
  Entries entries_;
};

}  // namespace wire

}  // namespace varrow_blobs::protocol
