#include "varrow-blobs/protocol/range_spec.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>

namespace varrow_blobs::protocol {

const ChunkRanges CHUNK_RANGES_EMPTY{};

namespace {

// The set of a spec's values, built as they come: the values are always
// strictly increasing boundaries (the constructor and the decoder see to
// it), so each range lies above the ones before it and is appended in
// place. A spec from a peer costs one step per value, not a union over the
// whole set per range.
class SpecSet {
 public:
  // Builds into `set`, which starts empty.
  explicit SpecSet(ChunkRanges& set) : set_(set) {}
  void reserve(std::size_t values) { set_.reserve(values); }
  void push(std::uint64_t v) {
    h_ = c_ + v;
    if (i_++ % 2 == 1) set_.push_range(c_, h_);
    c_ = h_;
  }
  void finish() {
    if (i_ % 2 == 1) set_.push_from(h_);
  }

 private:
  ChunkRanges& set_;
  std::uint64_t c_ = 0;
  std::uint64_t h_ = 0;
  std::size_t i_ = 0;
};

// Reads a spec's values from the wire, refusing any that are not strictly
// increasing boundaries: `begin` hears the count first, `each` every value.
template <class Begin, class Each>
support::Status read_spec(record::Reader& r, Begin begin, Each each) {
  // Each value takes at least one byte: a count the input cannot hold is
  // refused before any room is made for it.
  QIV_TRY(const std::size_t count, r.seq_len(1));
  begin(count);
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < count; ++i) {
    QIV_TRY(const std::uint64_t v, r.u64());
    if (i > 0 && v == 0) return support::fail(WireError::InvalidRangeSpec);
    if (v > std::numeric_limits<std::uint64_t>::max() - sum) return support::fail(WireError::InvalidRangeSpec);
    sum += v;
    each(v);
  }
  return {};
}

// The rule of a RangeSpecSeq that entry `index` breaks, given the offset of
// the entries before it, its delta, whether its spec is empty and whether
// it repeats the range spec before it; none when it keeps them all.
std::optional<std::string_view> entry_error(std::size_t index, std::uint64_t offset, std::uint64_t delta, bool empty,
                                            bool repeats) {
  if (index == 0) {
    if (empty) return "range spec seq must not repeat a spec";
    return std::nullopt;
  }
  if (delta == 0) return "range spec seq offsets must be strictly increasing";
  if (delta > std::numeric_limits<std::uint64_t>::max() - offset) return "range spec seq offset overflow";
  if (repeats) return "range spec seq must not repeat a spec";
  return std::nullopt;
}

}  // namespace

RangeSpec::RangeSpec(const ChunkRanges& ranges) {
  std::uint64_t prev = 0;
  for (std::uint64_t b : ranges.boundaries()) {
    values_.push_back(b - prev);
    prev = b;
  }
}

ChunkRanges RangeSpec::to_chunk_ranges() const {
  ChunkRanges out;
  SpecSet set(out);
  set.reserve(values_.size());
  for (std::uint64_t v : values_) set.push(v);
  set.finish();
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
  RangeSpec spec;
  QIV_TRY_VOID(read_spec(r, [&](std::size_t n) { spec.values_.reserve(n); },
                         [&](std::uint64_t v) { spec.values_.push_back(v); }));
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
  // Each spec goes straight into the set of its entry, in place; two valid
  // specs are equal exactly when their sets are, so the sets are checked as
  // RangeSpecSeq::try_from checks the specs. Every entry is read even after
  // a broken rule, so that a malformed record is refused as such.
  Entries entries;
  entries.reserve(count);  // no entry moves once it is made
  ChunkRanges rest;        // the sets read after a broken rule
  std::uint64_t offset = 0;
  bool valid = true;
  for (std::size_t i = 0; i < count; ++i) {
    QIV_TRY(const std::uint64_t delta, r.u64());
    rest = ChunkRanges();
    ChunkRanges& into = valid ? entries.emplace_back().ranges : rest;
    SpecSet set(into);
    QIV_TRY_VOID(read_spec(r, [&](std::size_t n) { set.reserve(n); }, [&](std::uint64_t v) { set.push(v); }));
    set.finish();
    if (!valid) continue;
    const bool repeats = i > 0 && into == entries[i - 1].ranges;
    if (entry_error(i, offset, delta, into.is_empty(), repeats)) {
      valid = false;
      continue;
    }
    offset += delta;
    entries.back().offset = offset;
  }
  if (!valid) return support::fail(WireError::InvalidRangeSpecSeq);
  ChunkRangesSeq seq;
  seq.entries_ = std::move(entries);
  return seq;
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

std::optional<std::pair<std::uint64_t, const ChunkRanges&>> NonEmptyRequestRangeSpecIter::next() {
  const auto& entries = seq_.entries();
  while (offset_ != std::numeric_limits<std::uint64_t>::max()) {
    while (index_ < entries.size() && entries[index_].offset <= offset_) current_ = &entries[index_++].ranges;
    if (!current_->is_empty()) return std::pair<std::uint64_t, const ChunkRanges&>{offset_++, *current_};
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
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& [delta, spec] = entries[i];
    const bool repeats = i > 0 && spec == entries[i - 1].second;
    if (auto bad = entry_error(i, offset, delta, spec.is_empty(), repeats)) return std::unexpected(std::string(*bad));
    offset += delta;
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
