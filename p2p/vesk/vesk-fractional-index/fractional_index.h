// `FractionalIndex` (package `vesk_fractional_index`): the position key by
// which siblings of a tree node are ordered. A key is an immutable byte
// string compared byte by byte (a proper prefix sorts first); a key placed
// between two others sorts strictly between them, so nothing else needs
// renumbering. Keys made here end in the terminator 0x80; jittered keys add
// random bytes after it, so two peers inserting at one place at one moment
// almost never make equal keys.
//
// The Part's `FractionalIndex::new` is `create` here (`new` is a keyword).
// Bounds are optional: a null pointer leaves that side open.
//
// Keys share their bytes: copying never copies them. Immutable, so safe to
// share between threads; a generator belongs to its caller.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/xoshiro.h"

namespace vesk_fractional_index {

using Rng = support::Xoshiro256PlusPlus;

inline constexpr std::uint8_t kTerminator = 0x80;

class FractionalIndex {
 public:
  // The shared one-byte key 0x80 (DEFAULT_FRACTIONAL_INDEX).
  FractionalIndex();
  static FractionalIndex default_index() { return FractionalIndex(); }

  // A key strictly between the bounds, or none when they admit none.
  static std::optional<FractionalIndex> create(const FractionalIndex* lower, const FractionalIndex* upper);
  // The bytes as they are, unchecked (keys read back from stored forms).
  static FractionalIndex from_bytes(std::vector<std::uint8_t> bytes);
  // `n` ascending keys spread over the gap; none when both bounds are given
  // and lower is not below upper, or when the gap runs out of keys.
  static std::optional<std::vector<FractionalIndex>> generate_n_evenly(const FractionalIndex* lower,
                                                                       const FractionalIndex* upper, std::size_t n);

  // As `create`, with `jitter` random bytes after the terminator.
  static std::optional<FractionalIndex> new_jitter(const FractionalIndex* lower, const FractionalIndex* upper,
                                                   Rng& rng, std::uint8_t jitter);
  static std::optional<std::vector<FractionalIndex>> generate_n_evenly_jitter(const FractionalIndex* lower,
                                                                              const FractionalIndex* upper,
                                                                              std::size_t n, Rng& rng,
                                                                              std::uint8_t jitter);
  // `key` (without terminator), then 0x80, then `jitter` bytes from `rng`.
  static FractionalIndex jitter(std::vector<std::uint8_t> key, Rng& rng, std::uint8_t jitter);

  std::span<const std::uint8_t> as_bytes() const { return *bytes_; }
  bool same_bytes(const FractionalIndex& o) const { return bytes_ == o.bytes_; }

  friend bool operator==(const FractionalIndex& a, const FractionalIndex& b);
  friend std::strong_ordering operator<=>(const FractionalIndex& a, const FractionalIndex& b);

  // Upper-case hex without separators: "80".
  std::string to_string() const;
  // FractionalIndex([127, 128])
  std::string debug() const;

 private:
  explicit FractionalIndex(std::shared_ptr<const std::vector<std::uint8_t>> bytes) : bytes_(std::move(bytes)) {}
  std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
};

// The core of key making, on bare byte strings without terminator.
namespace detail {
// A string above `s` that keeps as much of its start as possible.
std::vector<std::uint8_t> new_after(std::span<const std::uint8_t> s, std::size_t extra);
// A string below `u`; none when `u` is empty or only zero bytes.
std::optional<std::vector<std::uint8_t>> new_before(std::span<const std::uint8_t> u, std::size_t extra);
// A string strictly between; none when there is none. `extra` is the room to
// reserve for what the caller appends.
std::optional<std::vector<std::uint8_t>> new_between(std::span<const std::uint8_t> l,
                                                     std::span<const std::uint8_t> u, std::size_t extra);
}  // namespace detail

}  // namespace vesk_fractional_index

template <>
struct fmt::formatter<vesk_fractional_index::FractionalIndex> : fmt::formatter<std::string_view> {
  auto format(const vesk_fractional_index::FractionalIndex& k, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(k.to_string(), ctx);
  }
};
