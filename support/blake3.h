// BLAKE3 hashing: plain, keyed, key derivation and extendable output, on the
// official C implementation with its SIMD dispatch. `Blake3` is an
// incremental hasher (one owner at a time); the free functions are pure.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include <blake3.h>

namespace support {

using Digest = std::array<std::uint8_t, 32>;

class Blake3 {
 public:
  Blake3();
  static Blake3 keyed(const Digest& key);
  static Blake3 derive_key(std::string_view context);

  Blake3& update(std::span<const std::uint8_t> bytes);
  Blake3& update(std::string_view text);
  Digest finalize() const;
  // Extendable output: fills `out` with the output stream starting at `seek`.
  void finalize_xof(std::span<std::uint8_t> out, std::uint64_t seek = 0) const;

 private:
  blake3_hasher h_;
};

Digest blake3(std::span<const std::uint8_t> bytes);
Digest blake3_keyed(const Digest& key, std::span<const std::uint8_t> bytes);
Digest blake3_derive_key(std::string_view context, std::span<const std::uint8_t> material);

}  // namespace support
