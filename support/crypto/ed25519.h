// Ed25519 point checks shared by the identity and connection layers.
#pragma once

#include <cstdint>
#include <span>

namespace support {

// Whether 32 bytes decompress to a point of edwards25519, exactly as point
// decompression does (non-canonical y is reduced; small-order points pass).
// Stricter checks (libsodium's is_valid_point) refuse small order as well.
bool is_curve_point(std::span<const std::uint8_t, 32> bytes);

}  // namespace support
