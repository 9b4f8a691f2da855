// A set of half-open ranges of unsigned 64-bit numbers, kept as a strictly
// increasing list of boundaries b0 < b1 < ...: the pairs [b0, b1), [b2, b3),
// ... are the ranges, and an odd count leaves the last range open (it runs
// past every number). The empty list is the empty set; [0] is everything.
//
// Chunk ranges of blobs and byte ranges of files both use it; up to two
// boundaries live inside the object. A value type, not thread-safe.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>

#include <fmt/format.h>

#include "support/small_vec.h"

namespace support {

class RangeSet {
 public:
  using Boundaries = SmallVec<std::uint64_t, 2>;

  RangeSet() = default;
  // [start, end); empty when end <= start.
  static RangeSet range(std::uint64_t start, std::uint64_t end);
  // [start, unbounded).
  static RangeSet from(std::uint64_t start);
  static RangeSet all() { return from(0); }
  // Takes boundaries as they are; returns none unless strictly increasing.
  static std::optional<RangeSet> from_boundaries(std::span<const std::uint64_t> boundaries);

  bool is_empty() const { return b_.empty(); }
  bool is_all() const { return b_.size() == 1 && b_[0] == 0; }
  // The last range runs without end.
  bool is_open() const { return b_.size() % 2 == 1; }
  std::span<const std::uint64_t> boundaries() const { return b_; }
  // The smallest member, if any.
  std::optional<std::uint64_t> first() const;
  // One past the largest member; none when the set is open or empty.
  std::optional<std::uint64_t> end() const;

  bool contains(std::uint64_t x) const;
  // Whether any member lies in [start, end).
  bool intersects(std::uint64_t start, std::uint64_t end) const;
  // Whether any member is >= x.
  bool any_from(std::uint64_t x) const;

  RangeSet operator|(const RangeSet& o) const;  // union
  RangeSet operator&(const RangeSet& o) const;  // intersection
  RangeSet operator-(const RangeSet& o) const;  // difference
  RangeSet operator^(const RangeSet& o) const;  // symmetric difference
  RangeSet& operator|=(const RangeSet& o) { return *this = *this | o; }
  RangeSet& operator&=(const RangeSet& o) { return *this = *this & o; }

  // Adds [start, end) above every member, in place, in one step: the way to
  // build a set from ranges that come in increasing order, where a union per
  // range would copy the whole set each time. Requires a set that is not
  // open and whose end is at most `start` (a range that starts at the end
  // joins the last one); an empty range adds nothing.
  void push_range(std::uint64_t start, std::uint64_t end) {
    if (end <= start) return;
    if (is_open() || (!b_.empty() && start < b_.back())) pushed_out_of_order();
    if (!b_.empty() && start == b_.back()) {
      b_.back() = end;
      return;
    }
    b_.push_back(start);
    b_.push_back(end);
  }
  // Adds [start, unbounded) the same way, under the same requirement.
  void push_from(std::uint64_t start) {
    if (is_open() || (!b_.empty() && start < b_.back())) pushed_out_of_order();
    if (!b_.empty() && start == b_.back()) {
      b_.pop_back();
      return;
    }
    b_.push_back(start);
  }
  // Room for this many boundaries, for a set about to be built by pushes.
  void reserve(std::size_t boundaries) { b_.reserve(boundaries); }

  bool operator==(const RangeSet& o) const { return b_ == o.b_; }

  // "{}", "{[2, 5), [7, ..)}"
  std::string to_string() const;
  friend std::ostream& operator<<(std::ostream& os, const RangeSet& r);

 private:
  template <class Op>
  RangeSet combine(const RangeSet& o, Op op) const;
  // Index of the first boundary > x.
  std::size_t upper(std::uint64_t x) const;
  // Ends the process: a push below the set is a broken invariant.
  [[noreturn]] static void pushed_out_of_order();

  Boundaries b_;
};

}  // namespace support

template <>
struct fmt::formatter<support::RangeSet> : fmt::formatter<std::string_view> {
  auto format(const support::RangeSet& r, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(r.to_string(), ctx);
  }
};
