/*
 * Writes and reads the record encoding's scalars, lengths and strings. The writer appends to its
 * output; the reader moves pos_ through the input, its typed reads resting on varint, u8 or raw
 * and passing on their errors. Lengths, tags and variants are checked before they are returned.
 * Strings and byte runs come back as views into the input, which must outlive them. finish closes
 * a read by refusing leftover bytes.
 */
#include "support/record/record.h"

#include "support/record/leb128.h"

#include <bit>
#include <cstring>

#include "support/utf8.h"

namespace support::record {

namespace {

class RecordCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "record"; }
  std::string message(int code) const override {
    switch (static_cast<RecordError>(code)) {
      case RecordError::UnexpectedEnd: return "unexpected end of input";
      case RecordError::VarintOverlong: return "varint is longer than its value needs";
      case RecordError::VarintOverflow: return "varint does not fit its type";
      case RecordError::LengthTooLarge: return "declared length exceeds the remaining input";
      case RecordError::BadBool: return "invalid bool byte";
      case RecordError::BadOptionTag: return "invalid option tag";
      case RecordError::BadVariant: return "unknown enum variant";
      case RecordError::InvalidUtf8: return "string is not valid UTF-8";
      case RecordError::TrailingBytes: return "unexpected bytes after the record";
    }
    // Reached for a code outside the enum, since an error code carries a plain int.
    return "record error";
  }
};

}  // namespace

// Error categories compare by address, so every record error must use this one instance.
const std::error_category& record_category() {
  static const RecordCategory category;
  return category;
}

std::size_t varint_size(std::uint64_t v) { return leb128::size_of(v); }

void Writer::varint(std::uint64_t v) { leb128::append_unsigned(out_, v); }

void Writer::varint128(record::u128 v) { leb128::append_unsigned(out_, v); }

// Shifts give the low byte first whatever the host's byte order: 1.0f, 0x3f800000, is written 00
// 00 80 3f.
void Writer::f32(float v) {
  auto bits = std::bit_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

void Writer::f64(double v) {
  auto bits = std::bit_cast<std::uint64_t>(v);
  for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

template <class U>
Result<U> Reader::varint(unsigned bits) {
  // Only the minimal form is accepted, so each value has one encoding.
  leb128::Assembler<U> value(leb128::Length::Minimal, bits);
  for (;;) {
    if (pos_ >= in_.size()) return fail(RecordError::UnexpectedEnd);
    // The position moves past the byte even when it is refused, so a failed read doesn't restore
    // the reader.
    auto done = value.push(in_[pos_++]);
    if (!done) {
      // push reports no End, so what isn't Overlong is Overflow.
      return fail(done.error() == leb128::Fault::Overlong ? RecordError::VarintOverlong
                                                          : RecordError::VarintOverflow);
    }
    if (*done) return value.value();
  }
}

Result<std::uint8_t> Reader::u8() {
  if (pos_ >= in_.size()) return fail(RecordError::UnexpectedEnd);
  return in_[pos_++];
}

// One raw byte, not zig-zag like the wider signed types: 0xff is -1.
Result<std::int8_t> Reader::i8() {
  QIV_TRY(auto b, u8());
  return static_cast<std::int8_t>(b);
}

Result<std::uint16_t> Reader::u16() {
  // The 16-bit limit is enforced while decoding, so the cast below loses nothing.
  QIV_TRY(auto v, varint<std::uint64_t>(16));
  return static_cast<std::uint16_t>(v);
}

Result<std::uint32_t> Reader::u32() {
  QIV_TRY(auto v, varint<std::uint64_t>(32));
  return static_cast<std::uint32_t>(v);
}

// The header's fast paths call it for the longer values.
template Result<std::uint64_t> Reader::varint<std::uint64_t>(unsigned bits);

Result<std::size_t> Reader::long_usize() {
  QIV_TRY(auto v, varint<std::uint64_t>(sizeof(std::size_t) * 8));
  return static_cast<std::size_t>(v);
}

Result<std::int16_t> Reader::i16() {
  QIV_TRY(auto v, varint<std::uint64_t>(16));
  return static_cast<std::int16_t>(unzigzag(v));
}

Result<std::int32_t> Reader::i32() {
  QIV_TRY(auto v, varint<std::uint64_t>(32));
  return static_cast<std::int32_t>(unzigzag(v));
}

Result<std::int64_t> Reader::i64() {
  QIV_TRY(auto v, varint<std::uint64_t>(64));
  return unzigzag(v);
}

Result<record::u128> Reader::u128() { return varint<record::u128>(128); }

Result<record::i128> Reader::i128() {
  QIV_TRY(auto v, varint<record::u128>(128));
  return unzigzag128(v);
}

Result<bool> Reader::boolean() {
  QIV_TRY(auto b, u8());
  if (b > 1) return fail(RecordError::BadBool);
  return b == 1;
}

Result<float> Reader::f32() {
  QIV_TRY(auto b, raw(4));
  std::uint32_t bits = 0;
  for (int i = 0; i < 4; ++i) bits |= std::uint32_t{b[i]} << (8 * i);
  return std::bit_cast<float>(bits);
}

Result<double> Reader::f64() {
  QIV_TRY(auto b, raw(8));
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits |= std::uint64_t{b[i]} << (8 * i);
  return std::bit_cast<double>(bits);
}

Result<std::span<const std::uint8_t>> Reader::raw(std::size_t n) {
  // Compared with what remains, as pos_ + n could wrap for a huge n. A refused read moves nothing.
  if (n > remaining()) return fail(RecordError::UnexpectedEnd);
  auto out = in_.subspan(pos_, n);
  pos_ += n;
  return out;
}

Result<std::span<const std::uint8_t>> Reader::bytes() {
  QIV_TRY(auto n, usize());
  // Checked before raw, so a length past the input reports LengthTooLarge and not UnexpectedEnd.
  if (n > remaining()) return fail(RecordError::LengthTooLarge);
  return raw(n);
}

Result<std::string_view> Reader::str() {
  QIV_TRY(auto b, bytes());
  std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  if (!is_utf8(s)) return fail(RecordError::InvalidUtf8);
  return s;
}

Result<std::size_t> Reader::seq_len(std::size_t min_element_size) {
  QIV_TRY(auto n, usize());
  // No division where an element takes one byte (the common case).
  const std::size_t room = min_element_size <= 1 ? remaining() : remaining() / min_element_size;
  // With 10 bytes left and elements of at least 4, room is 2 and a count of 3 is refused before a
  // caller can size anything by it. A minimum of 0 skips the check, as such elements may take no
  // bytes.
  if (min_element_size > 0 && n > room) return fail(RecordError::LengthTooLarge);
  return n;
}

Result<bool> Reader::option_tag() {
  QIV_TRY(auto b, u8());
  if (b > 1) return fail(RecordError::BadOptionTag);
  return b == 1;
}

// Valid variants run from 0 to count - 1; a count of 0 refuses every value.
Result<std::uint32_t> Reader::variant(std::uint32_t count) {
  QIV_TRY(auto v, u32());
  if (v >= count) return fail(RecordError::BadVariant);
  return v;
}

Status Reader::finish() const {
  if (!at_end()) return fail(RecordError::TrailingBytes);
  return {};
}

}  // namespace support::record
