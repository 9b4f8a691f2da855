/*
 * Walks byte strings one UTF-8 sequence at a time. sequence_at classifies the bytes at an index,
 * and the functions that validate, replace, filter and count step forward by what it finds.
 * debug_quoted goes byte by byte instead and does not validate. No state is kept between calls.
 */
#include "support/utf8.h"

#include <cstdint>

namespace support {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// What starts at `i`: a valid sequence of `valid` bytes (the well-formed
// table of the Unicode standard, D92), or else (`valid` 0) the maximal
// prefix of an ill-formed sequence, `ill` bytes (at least 1), which one
// U+FFFD replaces as the standard's recommended practice says.
struct Sequence {
  std::size_t valid = 0, ill = 0;
};

// Needs `i` < `s.size()`, since the lead byte is read unchecked.
Sequence sequence_at(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) -> unsigned { return static_cast<std::uint8_t>(s[k]); };
  unsigned b0 = byte(i);
  if (b0 < 0x80) return {1, 0};
  std::size_t n;
  // Bounds for the second byte only; later ones may be 80..BF. The narrowed cases shut out
  // overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4). ED A0 80 fails at A0
  // > 9F and gives {0, 1}.
  unsigned lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 1};
  }
  std::size_t k = 1;
  for (; k < n && i + k < s.size(); ++k) {
    unsigned b = byte(i + k);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
  }
  if (k == n) return {n, 0};
  // `k` leaves out the byte that failed, so the caller looks at it again as a possible start.
  return {0, k};
}

std::size_t valid_at(std::string_view s, std::size_t i) { return sequence_at(s, i).valid; }

}  // namespace

bool is_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = valid_at(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  // Only a first estimate: one invalid byte grows to three.
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Sequence at = sequence_at(bytes, i);
    if (at.valid == 0) {
      out += kReplacement;
      i += at.ill;
    } else {
      out.append(bytes.substr(i, at.valid));
      i += at.valid;
    }
  }
  return out;
}

std::string without_controls(std::string_view text) {
  std::string clean = utf8_lossy(text);
  std::string out;
  out.reserve(clean.size());
  for (std::size_t i = 0; i < clean.size();) {
    auto b0 = static_cast<std::uint8_t>(clean[i]);
    // Never 0, because utf8_lossy left only valid sequences; a 0 here would loop forever.
    std::size_t n = valid_at(clean, i);
    bool control = b0 < 0x20 || b0 == 0x7F ||
                   (b0 == 0xC2 && n == 2 && static_cast<std::uint8_t>(clean[i + 1]) <= 0x9F);
    if (!control) out.append(clean, i, n);
    i += n;
  }
  return out;
}

std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    std::size_t n = valid_at(text, i);
    // Steps one byte where utf8_lossy skips the whole prefix: a lone E2 82 counts as 2 but becomes
    // one U+FFFD.
    i += n == 0 ? 1 : n;
  }
  return count;
}

std::string debug_quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // C1 controls (U+0080..U+009F, C2 80..C2 9F) are controls as much as
    // C0 ones are.
    if (c == 0xc2 && i + 1 < text.size()) {
      unsigned char next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {
        out += "\\u{";
        out += kHex[next >> 4];
        out += kHex[next & 15];
        out += '}';
        ++i;
        continue;
      }
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 15];
          out += '}';
        } else {
          // Bytes from 0x80 up pass through unchanged, even when they are not valid UTF-8.
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace support
