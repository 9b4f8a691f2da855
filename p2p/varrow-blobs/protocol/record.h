// The compact varint record encoding as the request wire format uses it:
// unsigned LEB128 varints (7 bits a byte, lowest group first), enumeration
// tags as varints, 32-byte hashes as raw bytes, lists as a varint count and
// their elements. The reader refuses truncation and overlong varints and
// never sizes anything by a count it has not checked against the bytes left.
// Readers and writers are owned by one caller at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>
#include <vector>

#include "support/error.h"

namespace varrow_blobs::record {

enum class RecordError {
  UnexpectedEnd = 1,  // "unexpected end of input"
  BadVarint,          // "varint too long for its type"
  BadTag,             // "unknown enum variant"
  BadValue,           // "invalid value"
};
const std::error_category& record_category();
inline std::error_code make_error_code(RecordError e) { return {static_cast<int>(e), record_category()}; }

std::size_t varint_size(std::uint64_t v);

class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}
  void varint(std::uint64_t v);
  void raw(std::span<const std::uint8_t> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }

 private:
  std::vector<std::uint8_t>& out_;
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
  support::Result<std::uint64_t> u64();
  // An enumeration tag: at most 5 bytes, the fifth holding at most 4 bits.
  support::Result<std::uint32_t> u32();
  support::Result<std::span<const std::uint8_t>> raw(std::size_t n);
  std::size_t remaining() const { return in_.size() - pos_; }
  std::size_t position() const { return pos_; }

 private:
  support::Result<std::uint64_t> varint(unsigned max_bytes, unsigned last_bits);
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

}  // namespace varrow_blobs::record

template <>
struct std::is_error_code_enum<varrow_blobs::record::RecordError> : std::true_type {};
