// `RichtextChunk`: what a span of a CRDT tracker holds, in two 32-bit words.
// A start below 0xFFFFFFFC is a range [start, end) of the tracker's text or
// value store; the codes above it mark unknown content of `end` elements
// (0xFFFFFFFF), a style anchor whose style is entry `end` of the calculator's
// style list (0xFFFFFFFE start, 0xFFFFFFFD end) and a move anchor
// (0xFFFFFFFC), each anchor one element long.
//
// A plain value.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "vesk-internal/op/text_chunk.h"

namespace vesk_internal {

class RichtextChunk {
 public:
  static constexpr std::uint32_t kUnknown = 0xFFFFFFFF;
  static constexpr std::uint32_t kStartAnchor = 0xFFFFFFFE;
  static constexpr std::uint32_t kEndAnchor = 0xFFFFFFFD;
  static constexpr std::uint32_t kMoveAnchor = 0xFFFFFFFC;
  // Text ranges stay below the codes.
  static constexpr std::uint32_t kMaxIndex = kMoveAnchor;

  struct Text {
    std::uint32_t start;
    std::uint32_t end;
  };
  struct StyleAnchor {
    std::uint32_t id;
    AnchorType anchor_type;
  };
  struct Unknown {
    std::uint32_t len;
  };
  struct MoveAnchor {};
  using Value = std::variant<Text, StyleAnchor, Unknown, MoveAnchor>;

  static RichtextChunk text(std::uint32_t start, std::uint32_t end) { return {start, end}; }
  static RichtextChunk unknown(std::uint32_t len) { return {kUnknown, len}; }
  static RichtextChunk style_anchor(std::uint32_t id, AnchorType type) {
    return {type == AnchorType::Start ? kStartAnchor : kEndAnchor, id};
  }
  static RichtextChunk move_anchor() { return {kMoveAnchor, 0}; }

  Value value() const;
  std::uint32_t len() const;
  bool is_text() const { return start_ < kMaxIndex; }
  bool is_unknown() const { return start_ == kUnknown; }
  std::uint32_t raw_start() const { return start_; }
  std::uint32_t raw_end() const { return end_; }

  // Elements [from, to); anchors only whole.
  RichtextChunk _slice(std::uint32_t from, std::uint32_t to) const;
  bool can_merge(const RichtextChunk& next) const;
  void merge(const RichtextChunk& next);

  friend bool operator==(const RichtextChunk&, const RichtextChunk&) = default;
  // "RichtextChunk { value: Text(0..3) }" and the like.
  std::string debug() const;

 private:
  RichtextChunk(std::uint32_t start, std::uint32_t end) : start_(start), end_(end) {}
  std::uint32_t start_;
  std::uint32_t end_;
};

}  // namespace vesk_internal
