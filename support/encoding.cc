/*
 * Converts bytes to hex or base32 text and back. Both base32 directions run a bit buffer, taking
 * in 8 bits and giving out 5 or the reverse, and share one alphabet definition: the encoder
 * indexes it directly, the decoder through reverse tables built from it. Decoding checks the
 * length first, then symbols from left to right, then leftover bits, and returns no partial output
 * on a fault.
 */
#include "support/encoding.h"

#include <array>

namespace support {

namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

std::string_view alphabet_of(Base32 a) {
  switch (a) {
    case Base32::Rfc4648Lower: return "abcdefghijklmnopqrstuvwxyz234567";
    case Base32::Rfc4648Upper: return "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    case Base32::HexLower: return "0123456789abcdefghijklmnopqrstuv";
    case Base32::ZBase32: return "ybndrfg8ejkmcpqxot1uwisza345h769";
  }
  return {};
}

using ReverseTable = std::array<std::int8_t, 256>;

// Maps each byte value to its symbol's index, or to -1 when the alphabet lacks it.
ReverseTable reverse_of(std::string_view alphabet) {
  ReverseTable t;
  t.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    t[static_cast<std::uint8_t>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return t;
}

const ReverseTable& reverse_table(Base32 a) {
  // Built once, on first use. The entries must stay in the order of the Base32 enumerators,
  // because the enumerator's value is the index.
  static const std::array<ReverseTable, 4> tables = {
      reverse_of(alphabet_of(Base32::Rfc4648Lower)), reverse_of(alphabet_of(Base32::Rfc4648Upper)),
      reverse_of(alphabet_of(Base32::HexLower)), reverse_of(alphabet_of(Base32::ZBase32))};
  return tables[static_cast<std::size_t>(a)];
}

int hex_value(char c, bool lower_only) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (!lower_only && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string DecodeError::to_string() const {
  std::string_view k;
  switch (kind) {
    case Kind::Length: k = "invalid length"; break;
    case Kind::Symbol: k = "invalid symbol"; break;
    case Kind::Trailing: k = "non-zero trailing bits"; break;
  }
  return fmt::format("{} at {}", k, position);
}

std::string hex_encode(ByteView bytes) {
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0xf];
  }
  return out;
}

std::expected<Bytes, DecodeError> hex_decode(std::string_view text, bool lower_only) {
  // An odd size is at least 1, so the subtraction cannot wrap.
  if (text.size() % 2 != 0) return std::unexpected(DecodeError{DecodeError::Kind::Length, text.size() - 1});
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(text[i], lower_only);
    if (hi < 0) return std::unexpected(DecodeError{DecodeError::Kind::Symbol, i});
    int lo = hex_value(text[i + 1], lower_only);
    if (lo < 0) return std::unexpected(DecodeError{DecodeError::Kind::Symbol, i + 1});
    out[i / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string base32_encode(ByteView bytes, Base32 alphabet) {
  std::string_view a = alphabet_of(alphabet);
  std::string out;
  // Rounds up to whole symbols: 1 byte gives 12 / 5 = 2, and 5 bytes give 44 / 5 = 8.
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(a[(buffer >> bits) & 31]);
    }
  }
  // Pads the last bits with zeros on the right. For "f" (01100110), 01100 gives M, and the
  // remaining 110 becomes 11000, which is Y.
  if (bits > 0) out.push_back(a[(buffer << (5 - bits)) & 31]);
  return out;
}

std::optional<std::size_t> base32_decoded_length(std::size_t length) {
  // The remainder is the count of bits left after whole bytes. Five or more would mean a symbol
  // that adds nothing: 3 symbols hold 15 bits, one byte and 7 spare.
  if ((5 * length) % 8 > 4) return std::nullopt;
  return 5 * length / 8;
}

std::expected<Bytes, DecodeError> base32_decode(std::string_view text, Base32 alphabet) {
  auto length = base32_decoded_length(text.size());
  // Empty text has a valid length of 0, so size() - 1 is not reached with a size of 0.
  if (!length) return std::unexpected(DecodeError{DecodeError::Kind::Length, text.size() - 1});
  const ReverseTable& rev = reverse_table(alphabet);
  Bytes out;
  out.reserve(*length);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
    int v = rev[static_cast<std::uint8_t>(text[i])];
    if (v < 0) return std::unexpected(DecodeError{DecodeError::Kind::Symbol, i});
    buffer = (buffer << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
    }
    // Keeps just the bits not yet written out, so that after the loop a non-zero buffer means
    // non-zero trailing bits. "M3" is 01100 11011: one byte, then 11 left over.
    buffer &= (1u << bits) - 1;
  }
  if (bits > 0 && buffer != 0) {
    return std::unexpected(DecodeError{DecodeError::Kind::Trailing, text.size() - 1});
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Plain range checks keep this independent of the locale and leave bytes outside ASCII
    // unchanged.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace support
