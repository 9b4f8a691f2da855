/*
 * Turns hashed key material into three words of a 64-entry table, each index taking 6 bits of the
 * digest, so a triple carries 18 bits. A call's two values are joined, hashed under a fixed
 * context string and cut into indexes, in that order. Nothing is kept between calls, so equal
 * input gives equal words.
 */
#include "base/pictures.h"

#include <algorithm>

namespace qiv_p2p_base::pictures {

const std::array<std::string_view, 64> kWords = {
    "acorn",  "anchor", "apple",  "axe",    "banana", "barn",   "bear",   "bell",
    "boat",   "boot",   "bridge", "broom",  "bucket", "cake",   "camera", "candle",
    "car",    "carrot", "castle", "cat",    "chair",  "cheese", "clock",  "cloud",
    "cow",    "crown",  "cup",    "dog",    "drum",   "duck",   "egg",    "feather",
    "fish",   "flag",   "flower", "fork",   "frog",   "ghost",  "glove",  "goat",
    "guitar", "hammer", "hat",    "heart",  "horse",  "house",  "kettle", "key",
    "kite",   "ladder", "leaf",   "lemon",  "lion",   "moon",   "mouse",  "owl",
    "pear",   "pencil", "pig",    "rabbit", "rocket", "shoe",   "star",   "tree",
};

std::array<std::string_view, 3> from_digest(const support::Digest& d) {
  // Bytes 04 20 C0 give n = 0x0420C0, whose top three 6-bit groups are 1, 2 and 3: anchor, apple,
  // axe. The low 6 bits of d[2] go unused.
  std::uint32_t n = (std::uint32_t{d[0]} << 16) | (std::uint32_t{d[1]} << 8) | d[2];
  return {kWords[(n >> 18) & 63], kWords[(n >> 12) & 63], kWords[(n >> 6) & 63]};
}

std::array<std::string_view, 3> derive(std::string_view context,
                                       std::span<const std::uint8_t> material) {
  return from_digest(support::blake3_derive_key(context, material));
}

std::array<std::string_view, 3> for_call(const std::array<std::uint8_t, 32>& first,
                                         const std::array<std::uint8_t, 32>& second) {
  // The order counts: with first and second swapped the hash input differs, so both sides must
  // pass them alike.
  std::array<std::uint8_t, 64> both;
  std::copy(first.begin(), first.end(), both.begin());
  std::copy(second.begin(), second.end(), both.begin() + 32);
  return derive("brannoc guest 1 pictures", both);
}

}  // namespace qiv_p2p_base::pictures
