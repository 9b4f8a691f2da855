/*
 * Decodes, cuts and joins chunks packed into two words, where the first word is either the start
 * of a text range or a code that changes what the second word means. Reads go through value() and
 * len(); merge() checks nothing itself, so can_merge() has to hold before it is called.
 */
#include "vesk-internal/tracker/richtext_chunk.h"

#include <fmt/format.h>

#include "vesk-common/panic.h"

namespace vesk_internal {

using vesk_common::panic;

RichtextChunk::Value RichtextChunk::value() const {
  switch (start_) {
    case kUnknown:
      return Unknown{end_};
    case kStartAnchor:
      return StyleAnchor{end_, AnchorType::Start};
    case kEndAnchor:
      return StyleAnchor{end_, AnchorType::End};
    case kMoveAnchor:
      return MoveAnchor{};
    default:
      return Text{start_, end_};
  }
}

std::uint32_t RichtextChunk::len() const {
  // Tested before the anchors because kUnknown also lies above kMaxIndex and would otherwise count
  // as one element.
  if (start_ == kUnknown) return end_;
  if (start_ >= kMaxIndex) return 1;
  return end_ - start_;
}

RichtextChunk RichtextChunk::_slice(std::uint32_t from, std::uint32_t to) const {
  if (from > to) panic("assertion failed: range.start <= range.end");
  if (start_ == kUnknown) {
    if (to - from > end_) panic("assertion failed: range.len() <= self.len()");
    return unknown(to - from);
  }
  if (start_ >= kMaxIndex) {
    // An anchor cannot be cut, so an empty slice panics as well as a longer one.
    if (to - from != 1) panic(fmt::format("an anchor is sliced to {}..{}", from, to));
    return *this;
  }
  if (to - from > end_ - start_)
    panic(fmt::format("range {}..{} out of chunk {}..{}", from, to, start_, end_));
  // Offsets are relative to the chunk: 1..3 of text 10..15 gives text 11..13.
  return text(start_ + from, start_ + to);
}

// Anchors never merge. Text merges only when the store ranges touch: 0..3 and 3..5 become 0..5,
// while 0..3 and 4..5 stay apart.
bool RichtextChunk::can_merge(const RichtextChunk& next) const {
  if (start_ == kUnknown) return next.start_ == kUnknown;
  return is_text() && next.is_text() && end_ == next.start_;
}

void RichtextChunk::merge(const RichtextChunk& next) {
  if (start_ == kUnknown) {
    end_ += next.end_;
  } else {
    end_ = next.end_;
  }
}

std::string RichtextChunk::debug() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Text>) {
          return fmt::format("RichtextChunk {{ value: Text({}..{}) }}", v.start, v.end);
        } else if constexpr (std::is_same_v<T, StyleAnchor>) {
          return fmt::format("RichtextChunk {{ value: StyleAnchor {{ id: {}, anchor_type: {} }} }}",
                             v.id, v.anchor_type == AnchorType::Start ? "Start" : "End");
        } else if constexpr (std::is_same_v<T, Unknown>) {
          return fmt::format("RichtextChunk {{ value: Unknown({}) }}", v.len);
        } else {
          return "RichtextChunk { value: MoveAnchor }";
        }
      },
      value());
}

}  // namespace vesk_internal
