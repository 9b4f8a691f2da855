// Hexadecimal text and SHA-256 digests, as the checker uses them to name and
// check the files it fetches. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "support/encoding.h"

namespace qiv_sums {

// Two lower-case hex digits a byte, high four bits first; "" for no bytes.
std::string hex(support::ByteView bytes);
inline std::string hex(std::string_view bytes) { return hex(support::as_bytes(bytes)); }

// hex() of the SHA-256 digest of `bytes`: always 64 characters.
std::string sha256(support::ByteView bytes);
inline std::string sha256(std::string_view bytes) { return sha256(support::as_bytes(bytes)); }

}  // namespace qiv_sums
