/*
 * Answers questions about a set by searching its sorted boundaries, and builds new sets by merging
 * two boundary lists. Membership queries go through upper, whose result is odd inside a range and
 * even outside. The four set operators share combine and differ only in the truth function they
 * pass. Whatever builds a set must keep the boundaries strictly increasing, since both the search
 * and the parity rest on it.
 */
#include "support/range_set.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ostream>

namespace support {

RangeSet RangeSet::range(std::uint64_t start, std::uint64_t end) {
  RangeSet r;
  if (start < end) {
    r.b_.push_back(start);
    r.b_.push_back(end);
  }
  return r;
}

RangeSet RangeSet::from(std::uint64_t start) {
  RangeSet r;
  r.b_.push_back(start);
  return r;
}

std::optional<RangeSet> RangeSet::from_boundaries(std::span<const std::uint64_t> boundaries) {
  RangeSet r;
  r.b_.reserve(boundaries.size());
  for (std::size_t i = 0; i < boundaries.size(); ++i) {
    if (i > 0 && boundaries[i] <= boundaries[i - 1]) return std::nullopt;
    r.b_.push_back(boundaries[i]);
  }
  return r;
}

void RangeSet::pushed_out_of_order() {
  std::fputs("RangeSet: ranges must be pushed in increasing order\n", stderr);
  std::abort();
}

std::optional<std::uint64_t> RangeSet::first() const {
  if (b_.empty()) return std::nullopt;
  return b_[0];
}

std::optional<std::uint64_t> RangeSet::end() const {
  if (b_.empty() || is_open()) return std::nullopt;
  return b_.back();
}

// Counts the boundaries at or below x. With boundaries 2, 5, 9 it gives 1 for 2 (inside) and 2 for
// 5 (outside, as ends are exclusive).
std::size_t RangeSet::upper(std::uint64_t x) const {
  return static_cast<std::size_t>(std::upper_bound(b_.begin(), b_.end(), x) - b_.begin());
}

bool RangeSet::contains(std::uint64_t x) const { return upper(x) % 2 == 1; }

bool RangeSet::intersects(std::uint64_t start, std::uint64_t end) const {
  if (end <= start) return false;
  std::size_t i = upper(start);
  if (i % 2 == 1) return true;
  // start is in a gap, so b_[i] begins the next range: on 2, 5, 9, asking for [5, 9) tests 9 < 9
  // and finds nothing.
  return i < b_.size() && b_[i] < end;
}

bool RangeSet::any_from(std::uint64_t x) const {
  std::size_t i = upper(x);
  return i % 2 == 1 || i < b_.size();
}

template <class Op>
RangeSet RangeSet::combine(const RangeSet& o, Op op) const {
  // Sweep both boundary lists in order; each boundary flips membership of
  // its own set, and the result gets a boundary wherever its membership
  // flips.
  RangeSet out;
  std::size_t i = 0, j = 0;
  // Both sets begin outside, so op must give false for two falses.
  bool in_a = false, in_b = false, in_out = false;
  while (i < b_.size() || j < o.b_.size()) {
    std::uint64_t x;
    if (j >= o.b_.size() || (i < b_.size() && b_[i] < o.b_[j])) {
      x = b_[i++];
      in_a = !in_a;
    } else if (i >= b_.size() || o.b_[j] < b_[i]) {
      x = o.b_[j++];
      in_b = !in_b;
    } else {
      // A shared boundary flips both at once. Taken one by one, [2, 5) | [5, 8) would leave and
      // re-enter at 5 and store it twice.
      x = b_[i++];
      ++j;
      in_a = !in_a;
      in_b = !in_b;
    }
    bool now = op(in_a, in_b);
    if (now != in_out) {
      out.b_.push_back(x);
      in_out = now;
    }
  }
  return out;
}

RangeSet RangeSet::operator|(const RangeSet& o) const {
  return combine(o, [](bool a, bool b) { return a || b; });
}
RangeSet RangeSet::operator&(const RangeSet& o) const {
  return combine(o, [](bool a, bool b) { return a && b; });
}
RangeSet RangeSet::operator-(const RangeSet& o) const {
  return combine(o, [](bool a, bool b) { return a && !b; });
}
RangeSet RangeSet::operator^(const RangeSet& o) const {
  return combine(o, [](bool a, bool b) { return a != b; });
}

std::string RangeSet::to_string() const {
  std::string out = "{";
  for (std::size_t i = 0; i < b_.size(); i += 2) {
    if (i > 0) out += ", ";
    if (i + 1 < b_.size()) {
      out += fmt::format("[{}, {})", b_[i], b_[i + 1]);
    } else {
      out += fmt::format("[{}, ..)", b_[i]);
    }
  }
  return out + "}";
}

std::ostream& operator<<(std::ostream& os, const RangeSet& r) { return os << r.to_string(); }

}  // namespace support
