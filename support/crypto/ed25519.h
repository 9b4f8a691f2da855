// Ed25519 point checks shared by the identity and connection layers.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace support {

using Ed25519Seed = std::array<std::uint8_t, 32>;
using Ed25519Public = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

// The public key of a 32-byte seed (RFC 8032 key generation).
Ed25519Public ed25519_public_of(const Ed25519Seed& seed);
// Pure Ed25519 signature of `message` under the key made from `seed`.
Ed25519Signature ed25519_sign(const Ed25519Seed& seed, std::span<const std::uint8_t> message);
// Strict verification: canonical S, no small-order R or key, cofactorless.
bool ed25519_verify(const Ed25519Public& key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature);
// Fills `out` from the system's random source.
void random_bytes(std::span<std::uint8_t> out);
// Overwrites `bytes` with zeros in a way the compiler keeps.
void wipe(std::span<std::uint8_t> bytes);

// Whether 32 bytes decompress to a point of edwards25519, exactly as point
// decompression does (non-canonical y is reduced; small-order points pass).
// Stricter checks (libsodium's is_valid_point) refuse small order as well.
bool is_curve_point(std::span<const std::uint8_t, 32> bytes);

}  // namespace support
