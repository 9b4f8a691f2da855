// Standard Base64 (RFC 4648 alphabet, "=" filling the last group): an
// encoder and a strict decoder. The decoder takes only the canonical form:
// a length that is a multiple of four, padding only at the end, and zero bits
// in the unused tail of the last symbol, so one byte string has exactly one
// accepted text (what signatures over Base64 texts rely on).
//
// Pure functions; safe from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "support/encoding.h"

namespace support {

std::string base64_encode(ByteView bytes);

// Length: not a multiple of four. Symbol: a character outside the alphabet,
// padding before the end, or non-zero unused bits (at that position).
std::expected<Bytes, DecodeError> base64_decode(std::string_view text);

}  // namespace support
