/*
 * Alters a copy of an input, with each choice drawn from the caller's Rng, so the same seed, input
 * and corpus give the same result. mutate_bytes may first splice in the tail of a corpus member,
 * then sends the copy through mutate_once a few times. Nothing is kept between calls except the
 * position of the generator, so the order of draws decides the output.
 */
#include "fuzz/mutate.h"

#include <algorithm>
#include <array>

#include "support/record/record.h"

namespace vesk_fuzz {

namespace {

constexpr std::array<std::uint8_t, 8> kBoundaryBytes{0x00, 0x01, 0x02, 0x7F,
                                                     0x80, 0x81, 0xFE, 0xFF};

// Unsigned LEB128 forms of counts and lengths at the edges of the types
// the decoders read into.
Bytes boundary_varint(Rng& rng) {
  static constexpr std::array<std::uint64_t, 10> values{0,
                                                        1,
                                                        127,
                                                        128,
                                                        0xFFFF,
                                                        0x3FFFFFFF,
                                                        0x7FFFFFFF,
                                                        0xFFFFFFFF,
                                                        0x7FFFFFFFFFFFFFFF,
                                                        ~std::uint64_t{0}};
  std::uint64_t v = values[rng.below(values.size())];
  // The sum may pass the edge: 0xFFFFFFFF can become 0x100000000, and the largest 64-bit value
  // wraps to 0 or 1.
  if (rng.one_in(4)) v += rng.below(3);
  Bytes out;
  support::record::Writer(out).varint(v);
  return out;
}

}  // namespace

void mutate_once(Bytes& b, Rng& rng) {
  // below() takes a remainder, so pos() needs a non-empty buffer. pos(1) also allows the end, a
  // valid place to insert.
  const auto pos = [&](std::size_t extra = 0) { return rng.below(b.size() + extra); };
  // An empty buffer can only grow, so it goes to the insertion. Draws 7 and 8 both reach the
  // default case, which makes varints twice as likely as any other edit.
  switch (b.empty() ? 3 : rng.below(9)) {
    case 0:
      b[pos()] ^= static_cast<std::uint8_t>(1u << rng.below(8));
      break;
    case 1:
      b[pos()] = static_cast<std::uint8_t>(rng.next());
      break;
    case 2:
      b[pos()] = kBoundaryBytes[rng.below(kBoundaryBytes.size())];
      break;
    case 3: {
      const std::size_t at = pos(1);
      const std::size_t n = 1 + rng.below(8);
      Bytes ins(n);
      for (auto& x : ins) x = static_cast<std::uint8_t>(rng.next());
      b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), ins.begin(), ins.end());
      break;
    }
    case 4: {
      const std::size_t at = pos();
      const std::size_t n = std::min(b.size() - at, 1 + rng.below(16));
      b.erase(b.begin() + static_cast<std::ptrdiff_t>(at),
              b.begin() + static_cast<std::ptrdiff_t>(at + n));
      break;
    }
    case 5:
      // The new size is below the old one, so at least one byte goes; a single byte leaves an
      // empty buffer.
      b.resize(pos());
      break;
    case 6: {
      // A chunk repeated at another place.
      const std::size_t from = pos();
      const std::size_t n = std::min(b.size() - from, 1 + rng.below(32));
      // The chunk is copied out first, because a vector cannot insert a range of its own elements.
      const Bytes chunk(b.begin() + static_cast<std::ptrdiff_t>(from),
                        b.begin() + static_cast<std::ptrdiff_t>(from + n));
      const std::size_t at = pos(1);
      b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), chunk.begin(), chunk.end());
      break;
    }
    default: {
      // A varint written over the bytes at a place.
      const Bytes v = boundary_varint(rng);
      const std::size_t at = pos();
      // Fewer bytes may go than come in: 128 takes two bytes as a varint, and put over one byte it
      // shifts the rest by one.
      const std::size_t over = std::min(b.size() - at, 1 + rng.below(v.size()));
      b.erase(b.begin() + static_cast<std::ptrdiff_t>(at),
              b.begin() + static_cast<std::ptrdiff_t>(at + over));
      b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), v.begin(), v.end());
      break;
    }
  }
}

Bytes mutate_bytes(ByteView input, Rng& rng, std::span<const Bytes> corpus) {
  Bytes b(input.begin(), input.end());
  if (!corpus.empty() && rng.one_in(16)) {
    const Bytes& other = corpus[rng.below(corpus.size())];
    // The + 1 here and below keeps the remainder defined for empty vectors and lets either part be
    // taken whole or left out.
    b.resize(rng.below(b.size() + 1));
    const std::size_t from = rng.below(other.size() + 1);
    b.insert(b.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
  }
  const std::size_t edits = 1 + rng.below(4);
  for (std::size_t i = 0; i < edits; ++i) mutate_once(b, rng);
  return b;
}

}  // namespace vesk_fuzz
