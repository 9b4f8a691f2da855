// The elements of a CRDT tracker's rope: `FugueSpan`, a run of consecutive
// op ids holding content of one `RichtextChunk`, with its status in the
// tracker's current version and in the target version of a diff, and the
// ids beside which it was inserted (its left origin, and the first element
// right of it that the inserting peer had). Spans slice and merge under the
// rules the fanleaf tree asks of its elements.
//
// Also the batch item of status changes (`LeafUpdate`) and the item of the
// rope's edit script (`CrdtRopeDelta`).
//
// A span keeps its status at two versions: the tracker's current one, which
// checkouts move and diffs read, and the version ops are applied at
// (`anchor`), so that an op made at an older version than the current one
// finds its place without the current status being moved back to it.
//
// Ids with peer 2^64 - 1 stand for content that existed before the replayed
// history (the tracker's placeholder). Optional ids are stored in the compact
// form whose excluded counter, 2^31 - 1, no op atom can have.
//
// Plain values.
#pragma once

#include <fmt/format.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <variant>

#include "fanleaf/index.h"
#include "vesk-common/id.h"
#include "vesk-common/span.h"
#include "vesk-internal/block/header.h"  // kPlaceholderPeer
#include "vesk-internal/tracker/richtext_chunk.h"

namespace vesk_internal {

using vesk_common::CompactId;
using vesk_common::CompactOption;
using vesk_common::IdFull;
using vesk_common::IdSpan;

struct Status {
  bool future = false;
  std::int16_t delete_times = 0;

  bool is_activated() const { return delete_times == 0 && !future; }
  friend bool operator==(const Status&, const Status&) = default;
};

// Which of a span's statuses a rope query or update reads and writes.
enum class StatusSlot : std::uint8_t { Current, Diff, Anchor };

using OptId = CompactOption<CompactId>;
OptId opt_id(std::optional<ID> id);
std::optional<ID> id_of(const OptId& id);

struct FugueSpan {
  IdFull id;
  OptId real_id;
  Status status;
  std::optional<Status> diff_status;
  Status anchor;
  OptId origin_left;
  OptId origin_right;
  RichtextChunk content = RichtextChunk::unknown(0);

  std::size_t rle_len() const { return content.len(); }
  // The status of a query slot (the diff slot reads as the current one).
  const Status& status_at(StatusSlot slot) const { return slot == StatusSlot::Anchor ? anchor : status; }
  ID id_start() const { return id.id(); }
  ID id_last() const { return {id.peer, id.counter + static_cast<Counter>(rle_len()) - 1}; }
  IdSpan id_span() const {
    return {id.peer, {id.counter, id.counter + static_cast<Counter>(rle_len())}};
  }
  bool contains_id(ID other) const {
    return other.peer == id.peer && other.counter >= id.counter &&
           std::int64_t{other.counter} <
               std::int64_t{id.counter} + static_cast<std::int64_t>(rle_len());
  }
  // The real id of element `offset`: real_id when known, else its id.
  ID real_id_at(std::size_t offset) const;

  FugueSpan _slice(std::size_t from, std::size_t to) const;
  FugueSpan split(std::size_t offset);
  bool can_merge(const FugueSpan& next) const;
  void merge_right(const FugueSpan& next);
  void merge_left(const FugueSpan& prev);
  std::expected<void, FugueSpan> try_insert(std::size_t, FugueSpan&& other) {
    return std::unexpected(std::move(other));
  }
  bool can_remove() const { return rle_len() == 0; }

  std::string debug() const;
};

struct LeafUpdate {
  fanleaf::LeafIndex leaf;
  IdSpan id_span;
  std::int16_t delete_diff = 0;
  std::optional<bool> set_future;
};

struct CrdtRopeDelta {
  enum class Kind : std::uint8_t { Retain, Delete, Insert };
  Kind kind = Kind::Retain;
  std::size_t len = 0;  // Retain and Delete
  // Insert
  RichtextChunk chunk = RichtextChunk::unknown(0);
  ID id;
  std::optional<Lamport> lamport;

  static CrdtRopeDelta retain(std::size_t n) {
    return {Kind::Retain, n, RichtextChunk::unknown(0), {}, {}};
  }
  static CrdtRopeDelta remove(std::size_t n) {
    return {Kind::Delete, n, RichtextChunk::unknown(0), {}, {}};
  }
  static CrdtRopeDelta insert(RichtextChunk chunk, ID id, std::optional<Lamport> lamport) {
    return {Kind::Insert, 0, chunk, id, lamport};
  }
  std::string debug() const;
};

}  // namespace vesk_internal

template <>
struct fmt::formatter<vesk_internal::FugueSpan> : fmt::formatter<std::string_view> {
  auto format(const vesk_internal::FugueSpan& s, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", s.debug());
  }
};
