/*
 * Turns blob hashes and their formats into text, record and database forms and back, and compares
 * hashes. Parsing text picks hex or base32 by length alone and reports failures through an error
 * category of its own, while the record and database readers return support errors. Each reader
 * checks length and format range before it builds a value, so a BlobFormat read here is 0 or 1.
 * The record form and the database value both put the 32 hash bytes first and the format last.
 */
#include "varrow-blobs/hash.h"

#include "support/blake3.h"

namespace varrow_blobs {

namespace {

class HashParseCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "hash parse"; }
  std::string message(int code) const override {
    switch (static_cast<HexOrBase32ParseErrorKind>(code)) {
      case HexOrBase32ParseErrorKind::DecodeInvalidLength: return "Invalid length";
      case HexOrBase32ParseErrorKind::Decode: return "failed to decode";
    }
    // Reached for a code outside the enum, such as 0, which an error_code can carry.
    return "hash parse error";
  }
};

}  // namespace

const std::error_category& hash_parse_category() {
  // Error codes compare their category by address, so there must be a single object for the whole
  // program.
  static const HashParseCategory category;
  return category;
}

std::string HexOrBase32ParseError::to_string() const {
  // The decoder's own error is appended only when there is one; a Decode error without a source
  // falls back to the plain category message.
  if (kind == HexOrBase32ParseErrorKind::Decode && source) return "failed to decode " + source->to_string();
  return make_error_code(kind).message();
}

support::Error HexOrBase32ParseError::to_error() const { return support::Error(make_error_code(kind), to_string()); }

std::string HashShort::to_string() const { return support::hex_encode(bytes); }

Hash Hash::of(std::span<const std::uint8_t> data) { return Hash(support::blake3(data)); }

Hash Hash::empty() {
  // Computed on the first call and then reused; initialisation of a local static is thread-safe.
  static const Hash h = of({});
  return h;
}

std::string Hash::to_hex() const { return support::hex_encode(bytes_); }

HashShort Hash::fmt_short() const {
  HashShort s;
  std::copy_n(bytes_.begin(), s.bytes.size(), s.bytes.begin());
  return s;
}

std::string Hash::debug(bool pretty) const {
  return pretty ? fmt::format("Hash(\n    {},\n)", to_hex()) : fmt::format("Hash({})", to_hex());
}

bool operator==(const Hash& a, const Hash& b) {
  // Hashes can be secrets of a sort (capabilities to fetch a blob): no early
  // exit that would tell how many leading bytes matched.
  volatile std::uint8_t diff = 0;
  // Gathers the differing bits of all 32 bytes: 0x0f against 0x0e leaves 1 in diff, and later
  // equal bytes cannot clear it. The volatile keeps the compiler from turning the loop into one
  // that stops early.
  for (std::size_t i = 0; i < Hash::kSize; ++i) diff = diff | (a.bytes_[i] ^ b.bytes_[i]);
  return diff == 0;
}

std::expected<Hash, HexOrBase32ParseError> Hash::from_str(std::string_view text) {
  using Kind = HexOrBase32ParseErrorKind;
  std::expected<support::Bytes, support::DecodeError> decoded;
  // Any text of 64 bytes is taken as hex and never tried as base32, since 32 bytes in base32 take
  // 52 characters.
  if (text.size() == 2 * kSize) {
    decoded = support::hex_decode(text, /*lower_only=*/true);
  } else {
    auto len = support::base32_decoded_length(text.size());
    // No whole number of bytes encodes to this many characters. The error points at the last one,
    // so a text of 51 characters reports position 50.
    if (!len) {
      return std::unexpected(HexOrBase32ParseError{
          Kind::Decode, support::DecodeError{support::DecodeError::Kind::Length, text.size() - 1}});
    }
    // The length is possible but is not that of a hash: 53 characters would decode to 33 bytes.
    // This check also keeps the copy below within its 32-byte array.
    if (*len != kSize) return std::unexpected(HexOrBase32ParseError{Kind::DecodeInvalidLength, std::nullopt});
    decoded = support::base32_decode(support::ascii_upper(text), support::Base32::Rfc4648Upper);
  }
  if (!decoded) return std::unexpected(HexOrBase32ParseError{Kind::Decode, decoded.error()});
  Bytes b{};
  std::copy(decoded->begin(), decoded->end(), b.begin());
  return Hash(b);
}

support::Result<Hash> Hash::decode(support::record::Reader& r) {
  QIV_TRY(auto bytes, r.raw(kSize));
  Bytes b{};
  std::copy(bytes.begin(), bytes.end(), b.begin());
  return Hash(b);
}

void encode(support::record::Writer& w, BlobFormat f) { w.variant(static_cast<std::uint32_t>(f)); }

support::Result<BlobFormat> decode_blob_format(support::record::Reader& r) {
  // The bound 2 refuses larger discriminants, which is what makes the cast below valid.
  QIV_TRY(const std::uint32_t v, r.variant(2));
  return static_cast<BlobFormat>(v);
}

void HashAndFormat::encode(support::record::Writer& w) const {
  hash.encode(w);
  varrow_blobs::encode(w, format);
}

support::Result<HashAndFormat> HashAndFormat::decode(support::record::Reader& r) {
  QIV_TRY(Hash h, Hash::decode(r));
  QIV_TRY(BlobFormat f, decode_blob_format(r));
  return HashAndFormat{h, f};
}

std::string_view debug(BlobFormat f) { return f == BlobFormat::HashSeq ? "HashSeq" : "Raw"; }

std::string HashAndFormat::to_string() const {
  std::string out = format == BlobFormat::HashSeq ? "s" : "";
  out += hash.to_hex();
  return out;
}

std::string HashAndFormat::debug(bool pretty) const {
  const std::string_view f = varrow_blobs::debug(format);
  if (pretty) return fmt::format("(\n    {},\n    {},\n)", hash.to_hex(), f);
  return fmt::format("({}, {})", hash.to_hex(), f);
}

std::array<std::uint8_t, 33> HashAndFormat::to_db_value() const {
  std::array<std::uint8_t, 33> out;
  std::copy(hash.as_bytes().begin(), hash.as_bytes().end(), out.begin());
  out[32] = static_cast<std::uint8_t>(format);
  return out;
}

support::Result<HashAndFormat> HashAndFormat::from_db_value(std::span<const std::uint8_t> value) {
  // Must come first, because the next check reads value[32].
  if (value.size() != 33) return support::fail(fmt::format("stored hash and format has {} bytes, not 33", value.size()));
  if (value[32] > 1) return support::fail(fmt::format("stored blob format {} is unknown", value[32]));
  Hash::Bytes b{};
  std::copy_n(value.begin(), 32, b.begin());
  return HashAndFormat{Hash(b), static_cast<BlobFormat>(value[32])};
}

}  // namespace varrow_blobs
