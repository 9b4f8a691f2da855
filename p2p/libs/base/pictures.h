// Picture words: three words of a fixed list of 64, derived from a shared
// secret, that two people compare on their screens to see that their devices
// talk to each other and not to someone in between. Pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "support/blake3.h"

namespace qiv_p2p_base::pictures {

// The word list, index 0 to 63; its order is part of what both sides show.
extern const std::array<std::string_view, 64> kWords;

// The words at bits 23-18, 17-12 and 11-6 of the first three bytes of `d`,
// read as one big-endian number.
std::array<std::string_view, 3> from_digest(const support::Digest& d);

// The words of BLAKE3 key derivation with `context` over `material`.
std::array<std::string_view, 3> derive(std::string_view context,
                                       std::span<const std::uint8_t> material);

// The words both sides of a guest call compare, from its two 32-byte values.
std::array<std::string_view, 3> for_call(const std::array<std::uint8_t, 32>& first,
                                         const std::array<std::uint8_t, 32>& second);

}  // namespace qiv_p2p_base::pictures
