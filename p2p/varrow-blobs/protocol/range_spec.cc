#include "varrow-blobs/protocol/range_spec.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace varrow_blobs::protocol {

const ChunkRanges CHUNK_RANGES_EMPTY{};

RangeSpec::RangeSpec(const ChunkRanges& ranges) {
  std::uint64_t prev = 0;
  for (std::uint64_t b : ranges.boundaries()) {
    values_.push_back(b - prev);
    prev = b;
  }
}

ChunkRanges RangeSpec::to_chunk_ranges() const {
  // The values are always strictly increasing boundaries (the constructor
  // and the decoder see to it), so each range lies above the ones before it
  // and is appended in place: a spec from a peer costs one step per value,
  // not a union over the whole set per range.
  ChunkRanges out;
  std::uint64_t c = 0;
  std::uint64_t h = 0;
  for (std::size_t i = 0; i < values_.size(); ++i) {
    h = c + values_[i];
    if (i % 2 == 1) out.push_range(c, h);
    c = h;
  }
  if (values_.size() % 2 == 1) out.push_from(h);
  return out;
}

void RangeSpec::encode(record::Writer& w) const {
  w.varint(values_.size());
  for (std::uint64_t v : values_) w.varint(v);
}

std::size_t RangeSpec::encoded_size() const {
  std::size_t n = record::varint_size(values_.size());
  for (std::uint64_t v : values_) n += record::varint_size(v);
  return n;
}

support::Result<RangeSpec> RangeSpec::decode(record::Reader& r) {
  // Each value takes at least one byte: a count the input cannot hold is
  // refused before the loop.
  QIV_TRY(const std::size_t count, r.seq_len(1));
  RangeSpec spec;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < count; ++i) {
    QIV_TRY(const std::uint64_t v, r.u64());
    if (i > 0 && v == 0) return support::fail(WireError::InvalidRangeSpec);
    if (v > std::numeric_limits<std::uint64_t>::max() - sum) return support::fail(WireError::InvalidRangeSpec);
    sum += v;
    spec.values_.push_back(v);
  }
  return spec;
}

ChunkRangesSeq::ChunkRangesSeq(Entries entries) : entries_(std::move(entries)) {
  for (std::size_t i = 1; i < entries_.size(); ++i) {
    if (entries_[i].offset <= entries_[i - 1].offset) {
      std::fputs("ChunkRangesSeq: offsets must be strictly increasing\n", stderr);
      std::abort();
    }
  }
}

ChunkRangesSeq ChunkRangesSeq::from_ranges(std::span<const ChunkRanges> sets) {
  Entries entries;
  const ChunkRanges* last = &CHUNK_RANGES_EMPTY;
  for (std::size_t k = 0; k < sets.size(); ++k) {
    if (sets[k] == *last) continue;
    entries.push_back({k, sets[k]});
    last = &sets[k];
  }
  if (!entries.empty() && !last->is_empty()) entries.push_back({sets.size(), ChunkRanges()});
  ChunkRangesSeq seq;
  seq.entries_ = std::move(entries);
  return seq;
}

bool ChunkRangesSeq::is_blob() const {
  return entries_.size() == 2 && entries_[0].offset == 0 && entries_[1].offset == 1 && entries_[1].ranges.is_empty();
}

const ChunkRanges& ChunkRangesSeq::ranges_at(std::uint64_t offset) const {
  const ChunkRanges* out = &CHUNK_RANGES_EMPTY;
  for (const Entry& e : entries_) {
    if (e.offset > offset) break;
    out = &e.ranges;
  }
  return *out;
}

void ChunkRangesSeq::encode(record::Writer& w) const {
  const wire::RangeSpecSeq seq = wire::RangeSpecSeq::from(*this);
  w.varint(seq.entries().size());
  for (const auto& [delta, spec] : seq.entries()) {
    w.varint(delta);
    spec.encode(w);
  }
}

std::size_t ChunkRangesSeq::encoded_size() const {
  std::size_t n = record::varint_size(entries_.size());
  std::uint64_t prev = 0;
  for (const Entry& e : entries_) {
    n += record::varint_size(e.offset - prev) + RangeSpec(e.ranges).encoded_size();
    prev = e.offset;
  }
  return n;
}

support::Result<ChunkRangesSeq> ChunkRangesSeq::decode(record::Reader& r) {
  // An entry takes at least two bytes (its delta and its spec's count).
  QIV_TRY(const std::size_t count, r.seq_len(2));
  wire::RangeSpecSeq::Entries entries;
  for (std::size_t i = 0; i < count; ++i) {
    QIV_TRY(const std::uint64_t delta, r.u64());
    QIV_TRY(RangeSpec spec, RangeSpec::decode(r));
    entries.emplace_back(delta, std::move(spec));
  }
  auto seq = wire::RangeSpecSeq::try_from(std::move(entries));
  if (!seq) return support::fail(WireError::InvalidRangeSpecSeq);
  return seq->to_chunk_ranges_seq();
}

ChunkRangesSeqBuilder& ChunkRangesSeqBuilder::at_offset(std::uint64_t offset, const ChunkRanges& ranges) {
  auto [it, fresh] = sets_.try_emplace(offset, ranges);
  if (!fresh) it->second |= ranges;
  return *this;
}

ChunkRangesSeq::Entries ChunkRangesSeqBuilder::build0() const {
  // The same entries as listing one set per offset from 0 to the largest
  // given one (empty where none was given), without listing them.
  ChunkRangesSeq::Entries entries;
  ChunkRanges last;
  std::optional<std::uint64_t> prev;
  for (const auto& [offset, set] : sets_) {
    if (set.is_empty()) continue;
    const bool gap = prev ? offset > *prev + 1 : offset > 0;
    if (gap && !last.is_empty()) {
      entries.push_back({*prev + 1, ChunkRanges()});
      last = ChunkRanges();
    }
    if (set != last) {
      entries.push_back({offset, set});
      last = set;
    }
    prev = offset;
  }
  return entries;
}

ChunkRangesSeq ChunkRangesSeqBuilder::build() const {
  ChunkRangesSeq::Entries entries = build0();
  if (!entries.empty() && !entries.back().ranges.is_empty()) {
    std::uint64_t top = 0;
    for (const auto& [offset, set] : sets_) {
      if (!set.is_empty()) top = offset;
    }
    // Past the largest offset there is nothing left to close.
    if (top < std::numeric_limits<std::uint64_t>::max()) entries.push_back({top + 1, ChunkRanges()});
  }
  return ChunkRangesSeq(std::move(entries));
}

ChunkRangesSeq ChunkRangesSeqBuilder::build_open() const { return ChunkRangesSeq(build0()); }

std::optional<std::pair<std::uint64_t, ChunkRanges>> NonEmptyRequestRangeSpecIter::next() {
  const auto& entries = seq_.entries();
  while (offset_ != std::numeric_limits<std::uint64_t>::max()) {
    while (index_ < entries.size() && entries[index_].offset <= offset_) current_ = entries[index_++].ranges;
    if (!current_.is_empty()) return std::pair{offset_++, current_};
    if (index_ >= entries.size()) break;
    // Nothing is asked until the next entry: skip straight to it, so that a
    // far offset from a peer costs one step, not one per offset.
    offset_ = entries[index_].offset;
  }
  return std::nullopt;
}

namespace wire {

RangeSpecSeq RangeSpecSeq::from(const ChunkRangesSeq& seq) {
  RangeSpecSeq out;
  std::uint64_t prev = 0;
  for (const auto& e : seq.entries()) {
    out.entries_.emplace_back(e.offset - prev, RangeSpec(e.ranges));
    prev = e.offset;
  }
  return out;
}

std::expected<RangeSpecSeq, std::string> RangeSpecSeq::try_from(Entries entries) {
  if (!entries.empty()) {
    if (entries[0].second.is_empty()) return std::unexpected("range spec seq must not repeat a spec");
    std::uint64_t offset = entries[0].first;
    for (std::size_t i = 1; i < entries.size(); ++i) {
      const std::uint64_t delta = entries[i].first;
      if (delta == 0) return std::unexpected("range spec seq offsets must be strictly increasing");
      if (delta > std::numeric_limits<std::uint64_t>::max() - offset) {
        return std::unexpected("range spec seq offset overflow");
      }
      offset += delta;
      if (entries[i].second == entries[i - 1].second) return std::unexpected("range spec seq must not repeat a spec");
    }
  }
  RangeSpecSeq out;
  out.entries_ = std::move(entries);
  return out;
}

ChunkRangesSeq RangeSpecSeq::to_chunk_ranges_seq() const {
  ChunkRangesSeq::Entries entries;
  std::uint64_t offset = 0;
  for (const auto& [delta, spec] : entries_) {
    offset += delta;
    entries.push_back({offset, spec.to_chunk_ranges()});
  }
  return ChunkRangesSeq(std::move(entries));
}

}  // namespace wire

}  // namespace varrow_blobs::protocol
