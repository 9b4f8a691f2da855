/*
 * Writes integers as LEB128 varints to a caller's byte vector and reads them back from a borrowed
 * span through a cursor. Each successful read moves the cursor on, so fields must be read in the
 * order they were written. Failures are codes of one category object.
 */
#include "varrow-blobs/protocol/record.h"

namespace varrow_blobs::record {

namespace {

class RecordCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "record"; }
  std::string message(int code) const override {
    switch (static_cast<RecordError>(code)) {
      case RecordError::UnexpectedEnd: return "unexpected end of input";
      case RecordError::BadVarint: return "varint too long for its type";
      case RecordError::BadTag: return "unknown enum variant";
      case RecordError::BadValue: return "invalid value";
    }
    return "record error";
  }
};

}  // namespace

const std::error_category& record_category() {
  static const RecordCategory category;
  return category;
}

std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

void Writer::varint(std::uint64_t v) {
  while (v >= 0x80) {
    // 300 goes out as 0xac 0x02: the cast keeps the low eight bits, whose top bit says that more
    // follow.
    out_.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<std::uint8_t>(v));
}

support::Result<std::uint64_t> Reader::varint(unsigned max_bytes, unsigned last_bits) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < max_bytes; ++i) {
    if (pos_ >= in_.size()) return support::fail(RecordError::UnexpectedEnd);
    const std::uint8_t b = in_[pos_++];
    // For u64 the tenth byte lands at shift 63 with room for one bit, so only 0 or 1 passes; a set
    // continuation bit fails the same test.
    if (i + 1 == max_bytes) {
      // The last byte may only carry the bits the type still has room for.
      if (b >= (1u << last_bits)) return support::fail(RecordError::BadVarint);
      return v | (std::uint64_t{b} << (7 * i));
    }
    v |= std::uint64_t{b & 0x7fu} << (7 * i);
    if ((b & 0x80) == 0) return v;
  }
  return support::fail(RecordError::BadVarint);
}

support::Result<std::uint64_t> Reader::u64() { return varint(10, 1); }

support::Result<std::uint32_t> Reader::u32() {
  QIV_TRY(auto v, varint(5, 4));
  return static_cast<std::uint32_t>(v);
}

support::Result<std::span<const std::uint8_t>> Reader::raw(std::size_t n) {
  // Tested before the cursor moves, so a refused read consumes nothing.
  if (n > remaining()) return support::fail(RecordError::UnexpectedEnd);
  auto out = in_.subspan(pos_, n);
  pos_ += n;
  return out;
}

}  // namespace varrow_blobs::record
