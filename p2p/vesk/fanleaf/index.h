// The indices and positions of a fanleaf B-tree: `ArenaIndex` (a leaf or an
// internal node in one of the tree's two arenas), `LeafIndex` (how every caller
// names an element; valid for as long as its leaf lives), `Idx` (one step of a
// root-to-node path), `Path` and `Cursor` (a leaf and an offset in its element).
//
// All are small plain values; copy and compare freely.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "fanleaf/array_vec.h"
#include "fanleaf/debug_form.h"
#include "fanleaf/fatal.h"
#include "support/generational_arena.h"

namespace fanleaf {

using RawIndex = support::ArenaSlotIndex;

// A tagged arena index. The tag lives in the top bit of the slot (the arena
// refuses slots at or above 2^31), which keeps a `Child` entry at 8 bytes plus
// its summary: a node's children are scanned on every descent.
class ArenaIndex {
 public:
  static ArenaIndex leaf(RawIndex i) { return ArenaIndex(i.slot, i.generation); }
  static ArenaIndex internal(RawIndex i) { return ArenaIndex(i.slot | kInternalBit, i.generation); }

  bool is_leaf() const { return (tagged_ & kInternalBit) == 0; }
  bool is_internal() const { return !is_leaf(); }

  [[gnu::always_inline]] RawIndex unwrap_leaf() const {
    if (!is_leaf()) [[unlikely]]
      fatal(kUnwrapLeafOnInternal);
    return raw();
  }
  [[gnu::always_inline]] RawIndex unwrap_internal() const {
    if (!is_internal()) [[unlikely]]
      fatal(kUnwrapInternalOnLeaf);
    return raw();
  }
  // The arena index without looking at the tag.
  RawIndex raw() const { return RawIndex{tagged_ & ~kInternalBit, generation_}; }

  friend bool operator==(const ArenaIndex&, const ArenaIndex&) = default;
  std::uint64_t hash_key() const { return (std::uint64_t{tagged_} << 32) | generation_; }

 private:
  static constexpr std::uint32_t kInternalBit = 0x8000'0000u;
  ArenaIndex(std::uint32_t tagged, std::uint32_t generation) : tagged_(tagged), generation_(generation) {}
  std::uint32_t tagged_;
  std::uint32_t generation_;
};

class LeafIndex {
 public:
  LeafIndex() = default;
  explicit LeafIndex(RawIndex i) : raw_(i) {}
  // The leaf named by an `ArenaIndex`; an internal index is fatal.
  static LeafIndex from(ArenaIndex a) { return LeafIndex(a.unwrap_leaf()); }

  RawIndex raw() const { return raw_; }
  ArenaIndex arena() const { return ArenaIndex::leaf(raw_); }
  operator ArenaIndex() const { return arena(); }

  friend bool operator==(const LeafIndex&, const LeafIndex&) = default;
  // Slot, then generation: the order the range updates group their triples by.
  friend auto operator<=>(const LeafIndex& a, const LeafIndex& b) {
    if (auto c = a.raw_.slot <=> b.raw_.slot; c != 0) return c;
    return a.raw_.generation <=> b.raw_.generation;
  }

 private:
  RawIndex raw_;
};

struct Idx {
  ArenaIndex arena;
  std::uint8_t arr = 0;

  friend bool operator==(const Idx&, const Idx&) = default;
};

// Paths hold up to 16 levels: random fill keeps 16 levels far beyond any
// element count the arenas can hold, with room for trees left sparse by drains.
inline constexpr std::size_t kMaxPathDepth = 16;
using Path = ArrayVec<Idx, kMaxPathDepth>;

struct Cursor {
  LeafIndex leaf;
  std::size_t offset = 0;

  friend bool operator==(const Cursor&, const Cursor&) = default;
};

struct ArenaIndexHash {
  std::size_t operator()(ArenaIndex a) const {
    std::uint64_t x = a.hash_key() * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(x ^ (x >> 32));
  }
};

struct CursorHash {
  std::size_t operator()(const Cursor& c) const {
    std::uint64_t x = ((std::uint64_t{c.leaf.raw().slot} << 32) | c.leaf.raw().generation) * 0x9E3779B97F4A7C15ull;
    x ^= c.offset * 0xC2B2AE3D27D4EB4Full;
    return static_cast<std::size_t>(x ^ (x >> 29));
  }
};

namespace debug {
inline std::string raw_index_form(bool alt, RawIndex i) {
  return struct_form(alt, "Index", {{"slot", fmt::to_string(i.slot)}, {"generation", fmt::to_string(i.generation)}});
}
}  // namespace debug

}  // namespace fanleaf

template <>
struct fmt::formatter<fanleaf::ArenaIndex> {
  bool alt = false;
  constexpr auto parse(format_parse_context& ctx) { return fanleaf::debug::parse_alternate(ctx, alt); }
  template <class Ctx>
  auto format(const fanleaf::ArenaIndex& a, Ctx& ctx) const {
    std::string s = fanleaf::debug::tuple_form(alt, a.is_leaf() ? "Leaf" : "Internal",
                                               fanleaf::debug::raw_index_form(alt, a.raw()));
    return fmt::format_to(ctx.out(), "{}", s);
  }
};

template <>
struct fmt::formatter<fanleaf::LeafIndex> {
  bool alt = false;
  constexpr auto parse(format_parse_context& ctx) { return fanleaf::debug::parse_alternate(ctx, alt); }
  template <class Ctx>
  auto format(const fanleaf::LeafIndex& l, Ctx& ctx) const {
    std::string s = fanleaf::debug::tuple_form(alt, "LeafIndex", fanleaf::debug::raw_index_form(alt, l.raw()));
    return fmt::format_to(ctx.out(), "{}", s);
  }
};

template <>
struct fmt::formatter<fanleaf::Idx> {
  bool alt = false;
  constexpr auto parse(format_parse_context& ctx) { return fanleaf::debug::parse_alternate(ctx, alt); }
  template <class Ctx>
  auto format(const fanleaf::Idx& i, Ctx& ctx) const {
    std::string s = fanleaf::debug::struct_form(
        alt, "Idx", {{"arena", fmt::format(fmt::runtime(alt ? "{:#}" : "{}"), i.arena)}, {"arr", fmt::to_string(i.arr)}});
    return fmt::format_to(ctx.out(), "{}", s);
  }
};
