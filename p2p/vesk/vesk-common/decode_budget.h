// What one decode of outside bytes may spend, in proportion to the bytes
// that arrived: decompressed bytes and decoded elements (the rows of the
// state tables: positions, spans, nodes, entries). Runs and LZ4 let a few
// bytes stand for a great many of either, and each element costs memory.
//
// A `DecodeBudget` installed on the decoding thread holds for every decoder
// that thread runs until it ends; a budget installed while another holds
// leaves the outer one in force, so a nested import spends from its
// caller's. Without one nothing is counted (the engine's own bytes).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vesk_common {

class DecodeBudget {
 public:
  // Decompressed bytes: at most kBytesPerInputByte per byte of the input
  // and kBytesBeyond more. LZ4 itself stays below 256 to one; the margin
  // takes a snapshot whose op log and state both hold one long run.
  static constexpr std::uint64_t kBytesPerInputByte = 512;
  static constexpr std::uint64_t kBytesBeyond = std::uint64_t{16} << 20;
  // Decoded elements: at most kElementsPerInputByte per byte of the input
  // and kElementsBeyond more. An element costs up to about a kilobyte (a
  // tree node with its position and caches).
  static constexpr std::uint64_t kElementsPerInputByte = 4;
  static constexpr std::uint64_t kElementsBeyond = 32768;

  explicit DecodeBudget(std::size_t input_bytes);
  ~DecodeBudget();
  DecodeBudget(const DecodeBudget&) = delete;
  DecodeBudget& operator=(const DecodeBudget&) = delete;

  // Decompressed bytes the thread's decode may still produce; unbounded
  // (the largest number) without a budget.
  static std::uint64_t bytes_left();
  // Takes `n` decompressed bytes or `n` elements from the thread's budget;
  // false (and nothing taken) when fewer are left.
  static bool take_bytes(std::uint64_t n);
  static bool take_elements(std::uint64_t n);

 private:
  std::uint64_t bytes_, elements_;
  DecodeBudget* outer_;
};

}  // namespace vesk_common
