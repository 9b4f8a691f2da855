// Test helper: content that is the same on every run and every machine, for
// tests that move or store bytes and compare them afterwards.
#pragma once

#include <cstddef>
#include <cstdint>

namespace support::testing {

// `size` bytes, each the low byte of the next step of a xorshift32
// sequence (shifts 13, 17, 5) from `start`. `Bytes` is a container of bytes
// or chars that takes a size and a fill value (std::vector, std::string).
template <class Bytes>
Bytes xorshift_bytes(std::size_t size, std::uint32_t start) {
  Bytes out(size, typename Bytes::value_type{});
  for (auto& b : out) {
    start ^= start << 13;
    start ^= start >> 17;
    start ^= start << 5;
    b = static_cast<typename Bytes::value_type>(start);
  }
  return out;
}

}  // namespace support::testing
