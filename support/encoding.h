// Text encodings of bytes: hex, the RFC 4648 base32 alphabets and z-base-32.
//
// Decoders report the first fault with its kind and 0-based position in the
// encoded text, printed as "<kind> at <position>". None of them pads or
// accepts padding. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace support {

struct DecodeError {
  enum class Kind : std::uint8_t { Length, Symbol, Trailing };
  Kind kind;
  std::size_t position;
  std::string to_string() const;  // "invalid symbol at 4"
  bool operator==(const DecodeError&) const = default;
};

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Lower-case hex.
std::string hex_encode(ByteView bytes);
// Accepts both cases unless `lower_only`; an odd length is a Length error at
// the last position.
std::expected<Bytes, DecodeError> hex_decode(std::string_view text, bool lower_only = false);

enum class Base32 : std::uint8_t {
  Rfc4648Lower,  // a-z 2-7, written lower case
  Rfc4648Upper,  // A-Z 2-7, written upper case
  HexLower,      // 0-9 a-v (base32hex)
  ZBase32,       // ybndrfg8ejkmcpqxot1uwisza345h769
};

std::string base32_encode(ByteView bytes, Base32 alphabet);
// Decodes exactly the symbols of `alphabet` in the case it is written in
// (callers that accept either case fold it first). Unused low bits of the
// last symbol must be zero.
std::expected<Bytes, DecodeError> base32_decode(std::string_view text, Base32 alphabet);
// Number of bytes `length` symbols decode to, or none for a length that no
// encoding produces.
std::optional<std::size_t> base32_decoded_length(std::size_t length);

std::string ascii_upper(std::string_view text);
std::string ascii_lower(std::string_view text);

// Without the ASCII white space of C's isspace (blank, tab, line feed,
// carriage return, form feed, vertical tab) at both ends.
inline std::string_view trim_ascii_space(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Whether `a` and `b` are the same text but for the case of ASCII letters
// (as HTTP field names and host names compare); other bytes must match.
inline bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace support

template <>
struct fmt::formatter<support::DecodeError> : fmt::formatter<std::string_view> {
  auto format(const support::DecodeError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
