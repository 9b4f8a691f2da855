/*
 * Hands out consecutive indexes for pushed content and later turns a range of them back into the
 * stored pieces it covers. Both stores record just the first index of a piece: it ends where the
 * next one begins, or at `len_` for the last, so the pieces lie in rising order without gaps and
 * can be binary searched. Text also needs its character indexes turned into byte offsets, which
 * the two helpers do by walking UTF-8 lead bytes.
 */
#include "vesk-internal/tracker/tracker_values.h"

#include <fmt/format.h>

#include <algorithm>

#include "vesk-common/panic.h"
#include "vesk-internal/tracker/richtext_chunk.h"

namespace vesk_internal {

using vesk_common::panic;

namespace {

// Bytes of one UTF-8 character from its first byte.
std::size_t char_width(std::uint8_t b) {
  // `b` must be a lead byte: a continuation byte such as 0x80 would fall through to 4. 0xC3 >> 5
  // is 6, so two bytes; 0xE2 >> 4 is 0xE, so three.
  if (b < 0x80) return 1;
  if ((b >> 5) == 0x6) return 2;
  if ((b >> 4) == 0xE) return 3;
  return 4;
}

// The byte offset of character `k` of `bytes`, or none past its end.
std::optional<std::size_t> byte_offset(std::span<const std::uint8_t> bytes, std::size_t k) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < k; ++i) {
    if (at >= bytes.size()) return std::nullopt;
    at += char_width(bytes[at]);
  }
  // `k` equal to the character count gives the size, a valid end offset. A last character cut
  // short carries `at` past the size and gives none.
  return at <= bytes.size() ? std::optional<std::size_t>(at) : std::nullopt;
}

}  // namespace

IndexRange TrackerValues::push(ValueSlice slice) {
  const std::uint64_t n = slice.len();
  // Summed in 64 bits, so the limit check sees the true end rather than a wrapped one.
  const std::uint64_t end = std::uint64_t{len_} + n;
  if (end >= RichtextChunk::kMaxIndex) panic("list tracker values exceed the u32 index space");
  // An empty slice is not stored, which keeps `starts_` strictly rising.
  if (n == 0) return {len_, len_};
  const auto* next = slice.as_range();
  const auto* last = slices_.empty() ? nullptr : slices_.back().as_range();
  // Range 3..5 followed by 5..9 of the same list becomes 3..9 under the old start, so `starts_`
  // gains no entry.
  if (next && last && last->list == next->list && last->end == next->start) {
    slices_.back() = ValueSlice::range(last->list, last->start, next->end);
  } else {
    starts_.push_back(len_);
    slices_.push_back(std::move(slice));
  }
  const std::uint32_t start = len_;
  len_ = static_cast<std::uint32_t>(end);
  return {start, len_};
}

void TrackerValues::for_each_slice(std::uint32_t start, std::uint32_t end,
                                   const std::function<void(const ValueSlice&, std::uint32_t)>& f) {
  if (end > len_) panic(fmt::format("range {}..{} beyond the {} tracker values", start, end, len_));
  if (start >= end) return;
  auto holds = [&](std::size_t i) {
    const std::uint32_t s = starts_[i];
    const std::uint32_t e = i + 1 < starts_.size() ? starts_[i + 1] : len_;
    return s <= start && start < e;
  };
  // Tries the slice where the last call stopped, then the one after it, so that a forward walk
  // avoids the search.
  std::size_t i = last_slice_;
  if (!(i < slices_.size() && holds(i))) {
    if (i + 1 < slices_.size() && holds(i + 1)) {
      ++i;
    } else {
      // The first start above `start`, less one, is the slice holding it. With starts 0, 4, 9 and
      // `start` 5, that is slice 1.
      i = static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), start) -
                                   starts_.begin()) -
          1;
    }
  }
  for (; i < slices_.size(); ++i) {
    const std::uint32_t s = starts_[i];
    const std::uint32_t e = i + 1 < starts_.size() ? starts_[i + 1] : len_;
    const std::uint32_t from = std::max(s, start);
    const std::uint32_t to = std::min(e, end);
    if (from < to) {
      const ValueSlice& slice = slices_[i];
      if (from == s && to == e) {
        f(slice, from - start);
      } else if (slice.as_single()) {
        panic("a single tracker value is asked for in part");
      } else {
        f(slice.slice(from - s, to - s), from - start);
      }
    }
    if (e >= end) break;
  }
  last_slice_ = std::min(i, slices_.empty() ? 0 : slices_.size() - 1);
}

IndexRange TrackerTexts::push(const BytesSlice& text, std::uint32_t n) {
  const std::uint64_t end = std::uint64_t{len_} + n;
  if (end >= RichtextChunk::kMaxIndex) panic("rich-text tracker text exceeds the u32 index space");
  if (n == 0) return {len_, len_};
  const std::uint32_t start = len_;
  // When bytes equal characters, an index is already a byte offset, so such text stays whole.
  // Other long text is cut at character ends to bound later walks: 300 two-byte characters give
  // pieces of 128, 128 and 44.
  if (text.size() > 256 && text.size() != n) {
    const auto bytes = text.bytes();
    std::size_t piece_start = 0;
    std::uint32_t piece_first = len_;
    std::uint32_t chars = 0;
    std::size_t at = 0;
    while (at < bytes.size()) {
      at = std::min(bytes.size(), at + char_width(bytes[at]));
      ++chars;
      if (at - piece_start >= 256 || at == bytes.size()) {
        pieces_.emplace_back(piece_first, text.sub(static_cast<std::uint32_t>(piece_start),
                                                   static_cast<std::uint32_t>(at)));
        piece_first = start + chars;
        piece_start = at;
      }
    }
    if (chars != n) panic("op unicode_len does not match its text");
  } else {
    pieces_.emplace_back(len_, text);
  }
  len_ = static_cast<std::uint32_t>(end);
  return {start, len_};
}

IndexRange TrackerTexts::push_from(const BytesSlice& text, std::uint32_t n, std::uint32_t skip) {
  if (skip == 0) return push(text, n);
  std::size_t offset = skip;
  // In a 6-byte text of 5 characters whose second takes two bytes, skipping 2 gives offset 3.
  if (text.size() != n) {
    auto found = byte_offset(text.bytes(), skip);
    if (!found) panic("skip is within the op text");
    offset = *found;
  }
  if (offset > text.size()) panic("assertion failed: start <= end");
  return push(text.sub(static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(text.size())),
              n - skip);
}

void TrackerTexts::for_each_slice(
    std::uint32_t start, std::uint32_t end,
    const std::function<void(const BytesSlice&, std::uint32_t)>& f) const {
  if (end > len_)
    panic(fmt::format("range {}..{} beyond the {} tracker characters", start, end, len_));
  if (start >= end) return;
  auto it = std::upper_bound(pieces_.begin(), pieces_.end(), start,
                             [](std::uint32_t v, const auto& p) { return v < p.first; });
  std::size_t i = static_cast<std::size_t>(it - pieces_.begin()) - 1;
  std::optional<std::pair<BytesSlice, std::uint32_t>> pending;
  for (; i < pieces_.size(); ++i) {
    const auto& [first, bytes] = pieces_[i];
    const std::uint32_t last = i + 1 < pieces_.size() ? pieces_[i + 1].first : len_;
    const std::uint32_t from = std::max(first, start);
    const std::uint32_t to = std::min(last, end);
    if (from < to) {
      std::size_t a = from - first;
      std::size_t b = to - first;
      if (bytes.size() != last - first) {
        const auto fa = byte_offset(bytes.bytes(), a);
        const auto fb = byte_offset(bytes.bytes(), b);
        if (!fa || !fb) panic("assertion failed: end <= max_len");
        a = *fa;
        b = *fb;
      }
      if (a > b) panic("assertion failed: start <= end");
      BytesSlice part = bytes.sub(static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b));
      // Rejoins pieces that `push` cut from one text; the offset kept is that of the first part.
      if (pending && pending->first.same_buffer(part) && pending->first.end() == part.start()) {
        pending->first = BytesSlice(part.buffer(), pending->first.start(), part.end());
      } else {
        if (pending) f(pending->first, pending->second);
        pending.emplace(std::move(part), from - start);
      }
    }
    if (last >= end) break;
  }
  // A part is held until one that does not continue it arrives, so the last is still waiting here.
  if (pending) f(pending->first, pending->second);
}

}  // namespace vesk_internal
