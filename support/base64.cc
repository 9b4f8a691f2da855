/*
 * Converts between bytes and Base64 text by packing each group of three bytes into a 24-bit number
 * and cutting it into four 6-bit symbols, or the reverse. Encoding indexes the alphabet directly,
 * and decoding uses a reverse table built from it at compile time. The decoder stops at the first
 * error and returns its position in the text.
 */
#include "support/base64.h"

#include <array>
#include <cstdint>

namespace support {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Characters outside the alphabet map to -1, and so does '=', which is how misplaced padding is
// caught. The cast to unsigned char keeps the index from going negative.
constexpr std::array<std::int8_t, 256> make_values() {
  std::array<std::int8_t, 256> v{};
  for (auto& x : v) x = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return v;
}

constexpr auto kValues = make_values();

}  // namespace

std::string base64_encode(ByteView bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // "foo" is 0x666f6f, which splits into 25, 38, 61, 47: "Zm9v".
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero: "f" gives 0x660000, symbols 25 and 32, then padding:
    // "Zg==".
    std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) n |= std::uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::expected<Bytes, DecodeError> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(DecodeError{DecodeError::Kind::Length, text.size()});
  std::size_t pad = 0;
  // At most two '=' count as padding; a third is looked up as a symbol and refused.
  if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t g = 0; g < text.size(); g += 4) {
    const bool last = g + 4 == text.size();
    const std::size_t symbols = last ? 4 - pad : 4;
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      n <<= 6;
      // Padding still shifts, so the first byte is at bit 16 in a short group too.
      if (k >= symbols) continue;
      const std::int8_t v = kValues[static_cast<unsigned char>(text[g + k])];
      if (v < 0) return std::unexpected(DecodeError{DecodeError::Kind::Symbol, g + k});
      n |= static_cast<std::uint32_t>(v);
    }
    // The bits past the last whole byte must be zero, or two texts would
    // give the same bytes.
    if ((symbols == 2 && (n & 0xffff) != 0) || (symbols == 3 && (n & 0xff) != 0)) {
      return std::unexpected(DecodeError{DecodeError::Kind::Symbol, g + symbols - 1});
    }
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (symbols >= 3) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (symbols == 4) out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

}  // namespace support
