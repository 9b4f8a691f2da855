// The side stores of CRDT trackers: the spans of a tracker hold index
// ranges, and the values or text those ranges stand for live here.
// `TrackerValues` keeps the values list and movable-list inserts brought (a
// run of consecutive inserts from one shared value list stays one slice);
// `TrackerTexts` keeps the text of text inserts, counted in Unicode scalar
// values, in pieces of about 256 bytes when they hold multi-byte characters.
// Both hand out a fresh index range per insert and give back the content of
// a range.
//
// Indices stay below 0xFFFFFFFC, whose codes mark anchors and unknown
// content; a store that would grow past that stops the program. Plain
// values owned by one diff calculator.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "vesk-internal/arena/str_arena.h"
#include "vesk-internal/op/value_slice.h"

namespace vesk_internal {

using IndexRange = std::pair<std::uint32_t, std::uint32_t>;

class TrackerValues {
 public:
  IndexRange push(ValueSlice slice);
  // Calls `f` with each stored slice's part inside [start, end) and its
  // offset from `start`.
  void for_each_slice(std::uint32_t start, std::uint32_t end,
                      const std::function<void(const ValueSlice&, std::uint32_t)>& f);
  std::uint32_t len() const { return len_; }
  std::size_t slice_count() const { return slices_.size(); }

 private:
  std::vector<std::uint32_t> starts_;
  std::vector<ValueSlice> slices_;
  std::size_t last_slice_ = 0;
  std::uint32_t len_ = 0;
};

class TrackerTexts {
 public:
  // `text` holds `n` characters.
  IndexRange push(const BytesSlice& text, std::uint32_t n);
  // The text without its first `skip` characters.
  IndexRange push_from(const BytesSlice& text, std::uint32_t n, std::uint32_t skip);
  // Calls `f` with the bytes of the characters [start, end), joined where
  // they continue one another in one buffer, and each part's offset from
  // `start`.
  void for_each_slice(std::uint32_t start, std::uint32_t end,
                      const std::function<void(const BytesSlice&, std::uint32_t)>& f) const;
  std::uint32_t len() const { return len_; }
  std::size_t piece_count() const { return pieces_.size(); }

 private:
  std::vector<std::pair<std::uint32_t, BytesSlice>> pieces_;
  std::uint32_t len_ = 0;
};

}  // namespace vesk_internal
