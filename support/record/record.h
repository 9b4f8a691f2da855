// The compact binary record encoding used for stored and exchanged records:
// unsigned integers wider than a byte as LEB128 varints (seven bits a byte,
// lowest group first), signed ones zig-zagged first, bytes and strings as a
// varint length and their bytes, sequences as a varint count and their
// elements, options as a 0/1 tag, enum variants as a varint index, floats as
// little-endian IEEE bytes. There is no framing and no field names: a record
// is its fields in order.
//
// The reader checks every declared length against the bytes that remain
// before handing it out, so a caller that sizes a container by `seq_len`
// never reserves more than the input can fill. Varints must be minimal and
// fit their type. A Writer or Reader belongs to one caller at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "support/error.h"

namespace support::record {

using u128 = unsigned __int128;
using i128 = __int128;

enum class RecordError {
  UnexpectedEnd = 1,  // "unexpected end of input"
  VarintOverlong,     // "varint is longer than its value needs"
  VarintOverflow,     // "varint does not fit its type"
  LengthTooLarge,     // "declared length exceeds the remaining input"
  BadBool,            // "invalid bool byte"
  BadOptionTag,       // "invalid option tag"
  BadVariant,         // "unknown enum variant"
  InvalidUtf8,        // "string is not valid UTF-8"
  TrailingBytes,      // "unexpected bytes after the record"
};
const std::error_category& record_category();
inline std::error_code make_error_code(RecordError e) { return {static_cast<int>(e), record_category()}; }

// Bytes the varint form of `v` takes.
std::size_t varint_size(std::uint64_t v);
constexpr std::uint64_t zigzag(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
constexpr std::int64_t unzigzag(std::uint64_t v) {
  return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
}
constexpr u128 zigzag128(i128 v) { return (static_cast<u128>(v) << 1) ^ static_cast<u128>(v >> 127); }
constexpr i128 unzigzag128(u128 v) { return static_cast<i128>(v >> 1) ^ -static_cast<i128>(v & 1); }

// Appends to a caller's buffer.
class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}

  void u8(std::uint8_t v) { out_.push_back(v); }
  void i8(std::int8_t v) { out_.push_back(static_cast<std::uint8_t>(v)); }
  void u16(std::uint16_t v) { varint(v); }
  void u32(std::uint32_t v) { varint(v); }
  void u64(std::uint64_t v) { varint(v); }
  void usize(std::size_t v) { varint(v); }
  void i16(std::int16_t v) { varint(zigzag(v)); }
  void i32(std::int32_t v) { varint(zigzag(v)); }
  void i64(std::int64_t v) { varint(zigzag(v)); }
  void u128(record::u128 v) { varint128(v); }
  void i128(record::i128 v) { varint128(zigzag128(v)); }
  void boolean(bool v) { out_.push_back(v ? 1 : 0); }
  void f32(float v);
  void f64(double v);
  // Bytes whose length both sides know: no prefix.
  void raw(std::span<const std::uint8_t> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  void bytes(std::span<const std::uint8_t> bytes) {
    usize(bytes.size());
    raw(bytes);
  }
  void str(std::string_view s) {
    usize(s.size());
    out_.insert(out_.end(), s.begin(), s.end());
  }
  void seq_len(std::size_t n) { usize(n); }
  void option_tag(bool present) { boolean(present); }
  void variant(std::uint32_t index) { varint(index); }
  void varint(std::uint64_t v);
  void varint128(record::u128 v);

  std::size_t size() const { return out_.size(); }

 private:
  std::vector<std::uint8_t>& out_;
};

// Reads from a borrowed span; spans it returns point into that input.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

  Result<std::uint8_t> u8();
  Result<std::int8_t> i8();
  Result<std::uint16_t> u16();
  Result<std::uint32_t> u32();
  // A value of one byte, the common case, is read here without a call.
  Result<std::uint64_t> u64() {
    if (pos_ < in_.size() && in_[pos_] < 0x80) return in_[pos_++];
    return varint<std::uint64_t>(64);
  }
  Result<std::size_t> usize() {
    if (pos_ < in_.size() && in_[pos_] < 0x80) return in_[pos_++];
    return long_usize();
  }
  Result<std::int16_t> i16();
  Result<std::int32_t> i32();
  Result<std::int64_t> i64();
  Result<record::u128> u128();
  Result<record::i128> i128();
  Result<bool> boolean();
  Result<float> f32();
  Result<double> f64();
  Result<std::span<const std::uint8_t>> raw(std::size_t n);
  Result<std::span<const std::uint8_t>> bytes();
  Result<std::string_view> str();
  // A sequence's element count, refused when the remaining input cannot
  // hold that many elements of at least `min_element_size` bytes each. With
  // a minimum of 0 the count is unchecked: do not reserve by it.
  Result<std::size_t> seq_len(std::size_t min_element_size = 1);
  Result<bool> option_tag();
  // A variant index below `count`.
  Result<std::uint32_t> variant(std::uint32_t count);

  std::size_t remaining() const { return in_.size() - pos_; }
  std::size_t position() const { return pos_; }
  // The input not yet read.
  std::span<const std::uint8_t> rest() const { return in_.subspan(pos_); }
  bool at_end() const { return pos_ == in_.size(); }
  // Fails with TrailingBytes unless the whole input was read.
  Status finish() const;

 private:
  template <class U>
  Result<U> varint(unsigned bits);
  Result<std::size_t> long_usize();
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

}  // namespace support::record

template <>
struct std::is_error_code_enum<support::record::RecordError> : std::true_type {};
