/*
 * Keeps a set of present 1024-byte chunks consistent with a blob size, merges two such states and
 * turns them into bytes and back. Merging and decoding both go through the constructor, so its
 * normal form holds after either, and update relies on that form when it compares states and
 * reaches.
 */
#include "varrow-blobs/api/proto/bitfield.h"

#include <fmt/format.h>

#include "support/record/record.h"

namespace varrow_blobs::api::proto::bitfield {

namespace {

// Rounds up without adding to size first, which could overflow: 3000 gives 2 + 1 = 3, and 1024
// gives 1.
std::uint64_t chunks_of(std::uint64_t size) { return size / 1024 + (size % 1024 != 0); }

// How far a set reaches: past every number when open.
std::uint64_t reach(const ChunkRanges& r) {
  if (r.is_open()) return UINT64_MAX;
  return r.end().value_or(0);
}

}  // namespace

Bitfield::Bitfield(ChunkRanges ranges, std::uint64_t size) : ranges_(std::move(ranges)), size_(size) {
  // With size 0 there is no last chunk, and chunks - 1 below would wrap around.
  if (size_ == 0) return;
  const std::uint64_t chunks = chunks_of(size_);
  if ((ChunkRanges::range(0, chunks) - ranges_).is_empty()) {
    ranges_ = ChunkRanges::all();
  } else if (ranges_.contains(chunks - 1)) {
    ranges_ |= ChunkRanges::from(chunks);
  }
}

bool Bitfield::is_complete() const {
  // Size 0 with no chunks means nothing is known yet; with every chunk it is a blob known to be
  // empty.
  if (size_ == 0) return ranges_.is_all();
  return (ChunkRanges::range(0, chunks_of(size_)) - ranges_).is_empty();
}

bool Bitfield::is_validated() const {
  if (size_ == 0) return ranges_.is_all();
  return ranges_.contains(chunks_of(size_) - 1);
}

Bitfield::Update Bitfield::update(const Bitfield& other) {
  const Facts before = facts();
  const std::uint64_t mine = reach(ranges_), theirs = reach(other.ranges_);
  std::uint64_t size = size_;
  // A proven size makes its set open, with reach UINT64_MAX, so it wins over a size whose set is
  // bounded.
  if (theirs > mine) {
    size = other.size_;
  } else if (theirs == mine) {
    size = std::max(size_, other.size_);
  }
  Bitfield merged(ranges_ | other.ranges_, size);
  if (merged == *this) return {Update::Kind::None, before, before};
  *this = std::move(merged);
  const Facts after = facts();
  const bool newly_validated = !before.validated && after.validated;
  const bool validated_size_moved = before.validated && before.size != after.size;
  // Minor covers a grown set, or a size that moved while still unproven.
  if (before.complete == after.complete && !newly_validated && !validated_size_moved) {
    return {Update::Kind::Minor, before, after};
  }
  return {Update::Kind::Major, before, after};
}

std::vector<std::uint8_t> Bitfield::encode() const {
  std::vector<std::uint8_t> out;
  support::record::Writer w(out);
  const auto b = ranges_.boundaries();
  w.seq_len(1 + b.size());
  w.u64(size_);
  for (std::uint64_t x : b) w.u64(x);
  return out;
}

support::Result<Bitfield> Bitfield::decode(std::span<const std::uint8_t> bytes) {
  support::record::Reader r(bytes);
  // Each value takes at least one byte, so the count is bounded by the input.
  QIV_TRY(std::size_t n, r.seq_len(1));
  // Must come before n - 1 below, which would wrap for a zero count.
  if (n == 0) return support::fail("bitfield record holds no size");
  QIV_TRY(std::uint64_t size, r.u64());
  std::vector<std::uint64_t> boundaries;
  boundaries.reserve(n - 1);
  for (std::size_t i = 1; i < n; ++i) {
    QIV_TRY(std::uint64_t x, r.u64());
    boundaries.push_back(x);
  }
  auto ranges = ChunkRanges::from_boundaries(boundaries);
  if (!ranges) return support::fail("bitfield boundaries are not strictly increasing");
  return Bitfield(std::move(*ranges), size);
}

std::string Bitfield::debug() const { return fmt::format("Bitfield {{ ranges: {}, size: {} }}", ranges_, size_); }

}  // namespace varrow_blobs::api::proto::bitfield
