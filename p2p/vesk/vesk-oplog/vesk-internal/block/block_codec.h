// A change block as bytes: the writer `encode_block` (a run of consecutive
// changes of one peer into the envelope's five range numbers and eight
// sections), the partial readers that pull single facts out of a block
// without decoding its ops (`decode_block_range`, `decode_header`,
// `decode_cids`, `decode_keys`), and `parse_block`, the full decode into
// changes whose containers are registered in a shared arena.
//
// Body sections: the container table (records of is_root, kind, peer index
// and counter or name-key index), the key table (length-prefixed UTF-8),
// the position table (sorted fractional positions as shared-prefix length
// and rest), the ops table, the delete-start table and the values.
//
// Readers refuse malformed bytes with DecodeError ("Decode block error ...",
// "Failed to read ...") or DecodeDataCorruptionError and change nothing but
// the arena registrations of a successful parse. The writer aborts on
// broken invariants (an empty block, an unregistered container, an op on a
// container of the wrong kind). Pure functions apart from the arena.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "vesk-common/error.h"
#include "vesk-internal/arena/shared_arena.h"
#include "vesk-internal/block/header.h"

namespace vesk_internal {

struct BlockRange {
  Counter counter_start = 0;
  Counter counter_end = 0;
  Lamport lamport_start = 0;
  Lamport lamport_end = 0;
  friend bool operator==(const BlockRange&, const BlockRange&) = default;
};

// `changes` must be non-empty, of one peer, with every container
// registered in `arena`.
Bytes encode_block(std::span<const Change> changes, const SharedArena& arena);

vesk_common::VeskResult<BlockRange> decode_block_range(ByteView bytes);
vesk_common::VeskResult<std::shared_ptr<ChangesBlockHeader>> decode_header(ByteView bytes);
// The same into `h` and its scratch (see decode_changes_header_into).
vesk_common::VeskResult<void> decode_header_into(ByteView bytes, ChangesBlockHeader& h, HeaderScratch& scratch);
// Fills the header's key and container cells (decoding the header first
// when none is given) and returns it.
vesk_common::VeskResult<std::shared_ptr<ChangesBlockHeader>> decode_cids(
    ByteView bytes, std::shared_ptr<ChangesBlockHeader> header = nullptr);
vesk_common::VeskResult<std::vector<InternalString>> decode_keys(ByteView section);
// Fills the header's style-start cell from the ops section alone, no value
// read, and returns it: a text delete is checked against the anchors of
// every block it covers, and parsing whole blocks for that would cost an
// import as much as the history it edits.
vesk_common::VeskResult<const std::vector<std::pair<Counter, std::uint32_t>>*> decode_style_starts(
    ByteView bytes, const std::shared_ptr<ChangesBlockHeader>& header);

// The block's changes, their containers registered in `arena`. `header` is
// the block's decoded header (its cells are filled on the way).
vesk_common::VeskResult<std::vector<Change>> parse_block(ByteView bytes, const std::shared_ptr<ChangesBlockHeader>& header,
                                                         SharedArena& arena);

// The position limit of list and text ops: every position lies below it.
inline constexpr std::int64_t kMaxSequencePosition = 0x3FFFFFFF;
// "Sequence op position is out of range: <op>" for decoded list ops whose
// positions break the limit (and style ranges and empty deletes).
vesk_common::VeskResult<void> check_positions(const InnerListOp& op);

}  // namespace vesk_internal
