// Names of blobs: `Hash` (the BLAKE3 hash of a blob's content, which is also
// the root of its verified-streaming tree), `BlobFormat` (plain data or a
// hash sequence) and `HashAndFormat`, with their text, record and database
// forms. Plain values; any thread.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "support/encoding.h"
#include "support/error.h"
#include "support/record/record.h"

namespace varrow_blobs {

// The stored type names the metadata database checks when it opens a table.
inline constexpr std::string_view kHashTypeName = "varrow_blobs::Hash";
inline constexpr std::string_view kHashAndFormatTypeName = "varrow_blobs::HashAndFormat";

// Why hash text did not parse.
enum class HexOrBase32ParseErrorKind {
  DecodeInvalidLength = 1,  // "Invalid length"
  Decode,                   // "failed to decode " + the decoder's error
};
const std::error_category& hash_parse_category();
inline std::error_code make_error_code(HexOrBase32ParseErrorKind k) { return {static_cast<int>(k), hash_parse_category()}; }

struct HexOrBase32ParseError {
  HexOrBase32ParseErrorKind kind;
  std::optional<support::DecodeError> source;  // for Decode
  std::string to_string() const;
  // As a support::Error with this type's code; a caller adds its own message
  // with context().
  support::Error to_error() const;
  bool operator==(const HexOrBase32ParseError&) const = default;
};

// The first 5 bytes of a hash, for display only.
struct HashShort {
  std::array<std::uint8_t, 5> bytes;
  std::string to_string() const;  // 10 hex characters
};

class Hash {
 public:
  static constexpr std::size_t kSize = 32;
  using Bytes = std::array<std::uint8_t, kSize>;

  constexpr Hash() : bytes_{} {}
  constexpr explicit Hash(const Bytes& bytes) : bytes_(bytes) {}
  // The BLAKE3 hash of `data`.
  static Hash of(std::span<const std::uint8_t> data);
  // The hash of zero bytes.
  static Hash empty();

  const Bytes& as_bytes() const { return bytes_; }
  std::string to_hex() const;
  HashShort fmt_short() const;
  // "Hash(<hex>)"; the pretty form spreads it over three lines.
  std::string debug(bool pretty = false) const;

  // 64 lower-case hex characters, or base32 (RFC 4648, no padding, either
  // case) of 52 characters.
  static std::expected<Hash, HexOrBase32ParseError> from_str(std::string_view text);

  // Record form: the 32 raw bytes, no length.
  void encode(support::record::Writer& w) const { w.raw(bytes_); }
  static support::Result<Hash> decode(support::record::Reader& r);

  // Compares every byte, without stopping at the first difference.
  friend bool operator==(const Hash& a, const Hash& b);
  friend std::strong_ordering operator<=>(const Hash& a, const Hash& b) {
    for (std::size_t i = 0; i < kSize; ++i) {
      if (a.bytes_[i] != b.bytes_[i]) return a.bytes_[i] <=> b.bytes_[i];
    }
    return std::strong_ordering::equal;
  }

 private:
  Bytes bytes_;
};

enum class BlobFormat : std::uint8_t { Raw = 0, HashSeq = 1 };
std::string_view debug(BlobFormat f);  // "Raw", "HashSeq"
// Record form: the discriminant as a varint; anything but 0 and 1 is refused.
void encode(support::record::Writer& w, BlobFormat f);
support::Result<BlobFormat> decode_blob_format(support::record::Reader& r);

struct HashAndFormat {
  Hash hash;
  BlobFormat format = BlobFormat::Raw;

  static HashAndFormat raw(const Hash& h) { return {h, BlobFormat::Raw}; }
  static HashAndFormat hash_seq(const Hash& h) { return {h, BlobFormat::HashSeq}; }
  // The hex text, with an "s" in front for a hash sequence.
  std::string to_string() const;
  // "(<hex>, Raw)"; the pretty form spreads it over four lines.
  std::string debug(bool pretty = false) const;
  // Record form (33 bytes): the hash, then the format.
  void encode(support::record::Writer& w) const;
  static support::Result<HashAndFormat> decode(support::record::Reader& r);
  // The 33-byte database value: the hash, then the format byte.
  std::array<std::uint8_t, 33> to_db_value() const;
  // Refuses a value of another length or with an unknown format byte.
  static support::Result<HashAndFormat> from_db_value(std::span<const std::uint8_t> value);
  bool operator==(const HashAndFormat&) const = default;
  auto operator<=>(const HashAndFormat&) const = default;
};

}  // namespace varrow_blobs

template <>
struct std::is_error_code_enum<varrow_blobs::HexOrBase32ParseErrorKind> : std::true_type {};

template <>
struct std::hash<varrow_blobs::Hash> {
  std::size_t operator()(const varrow_blobs::Hash& h) const noexcept {
    std::size_t out = 0;
    for (std::uint8_t b : h.as_bytes()) out = out * 1099511628211ull ^ b;
    return out;
  }
};

// Display forms: written as they are, whatever width or alignment is asked.
template <>
struct fmt::formatter<varrow_blobs::Hash> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
  auto format(const varrow_blobs::Hash& h, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", h.to_hex());
  }
};
template <>
struct fmt::formatter<varrow_blobs::HashShort> : fmt::formatter<varrow_blobs::Hash> {
  auto format(const varrow_blobs::HashShort& h, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", h.to_string());
  }
};
template <>
struct fmt::formatter<varrow_blobs::HashAndFormat> : fmt::formatter<varrow_blobs::Hash> {
  auto format(const varrow_blobs::HashAndFormat& h, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", h.to_string());
  }
};
