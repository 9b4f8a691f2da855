// A change block in memory (`ChangesBlock`): a run of consecutive changes
// of one peer, held as parsed changes, as its encoded bytes, or as both
// while the bytes are still exact. A block read from storage stays bytes
// until an op is needed; its ranges, dependencies and causal-graph runs
// come from the header section alone, decoded at most once per bytes.
//
// Also here: references into a parsed block (`BlockChangeRef`, one change;
// `BlockOpRef`, one op) and the iterator over a change's ops restricted to
// a counter range (`RichOpBlockIter`, yielding `RichOp`s).
//
// Blocks are shared (`std::shared_ptr`) and changed only by copy-on-write:
// the static operations taking `std::shared_ptr<ChangesBlock>&` clone a
// shared block before changing it, so an old holder keeps seeing the block
// as it was. Not safe for concurrent mutation; the header cell may be
// filled from any holder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "support/shared_bytes.h"
#include "vesk-internal/arena/shared_arena.h"
#include "vesk-internal/block/header.h"

namespace vesk_internal {

// The encoded bytes of a block with its lazily decoded header; copies
// share both.
class ChangesBlockBytes {
 public:
  explicit ChangesBlockBytes(support::SharedBytes bytes)
      : bytes_(std::move(bytes)), header_(std::make_shared<OnceCell<std::shared_ptr<ChangesBlockHeader>>>()) {}

  const support::SharedBytes& bytes() const { return bytes_; }
  vesk_common::VeskResult<void> ensure_header() const;
  // The decoded header; ensure_header must have succeeded.
  const std::shared_ptr<ChangesBlockHeader>& header() const;
  vesk_common::VeskResult<std::vector<Change>> parse(SharedArena& arena) const;

 private:
  support::SharedBytes bytes_;
  std::shared_ptr<OnceCell<std::shared_ptr<ChangesBlockHeader>>> header_;
};

using SharedChanges = std::shared_ptr<std::vector<Change>>;

struct ChangesBlockContent {
  enum class State : std::uint8_t { Changes, Bytes, Both };
  State state = State::Changes;
  SharedChanges changes;                 // Changes and Both
  std::optional<ChangesBlockBytes> bytes;  // Bytes and Both

  // The list to change; afterwards the content is Changes (bytes would be
  // stale).
  vesk_common::VeskResult<std::vector<Change>*> changes_mut(SharedArena& arena);
  // "ChangesBlockContent::Bytes", or the variant with its change list.
  std::string debug() const;
};

// One run of the causal graph built from a block: a node's seed.
struct DagNodeSeed {
  PeerID peer = 0;
  Counter cnt = 0;
  Lamport lamport = 0;
  Frontiers deps;
  bool has_successor = false;
  std::size_t len = 0;
};

class ChangesBlock {
 public:
  PeerID peer = 0;
  std::pair<Counter, Counter> counter_range;
  std::pair<Lamport, Lamport> lamport_range;
  std::size_t estimated_size = 0;
  bool flushed = false;
  ChangesBlockContent content;
  std::optional<ArenaExtent> parsed_extent;

  // A block holding only `bytes` (flushed, estimated size = byte length).
  static vesk_common::VeskResult<ChangesBlock> from_bytes(support::SharedBytes bytes);
  // A block of new changes, not yet flushed; `changes` must not be empty.
  static ChangesBlock from_changes(std::vector<Change> changes, std::size_t estimated_size);

  // Makes sure the block holds parsed changes (Bytes becomes Both).
  static vesk_common::VeskResult<void> ensure_changes(std::shared_ptr<ChangesBlock>& block, SharedArena& arena);
  // The block's bytes; a parsed block drops its changes (Both, Changes
  // become Bytes; Changes are encoded first).
  static ChangesBlockBytes to_bytes(std::shared_ptr<ChangesBlock>& block, const SharedArena& arena);

  bool is_parsed() const { return content.changes != nullptr; }
  // Causal-graph runs of the block's changes, merged where one continues
  // the previous; from the header alone when the block holds only bytes.
  std::vector<DagNodeSeed> iter_dag_nodes() const;

  std::string debug() const;
};

struct BlockOpRef {
  std::shared_ptr<const ChangesBlock> block;
  std::size_t change_index = 0;
  std::size_t op_index = 0;
  const Op& op() const { return (*block->content.changes)[change_index].ops[op_index]; }
};

// One change of a parsed block.
class BlockChangeRef {
 public:
  // The block must be parsed and the index in range, else the program stops.
  BlockChangeRef(std::shared_ptr<const ChangesBlock> block, std::size_t index);
  const std::shared_ptr<const ChangesBlock>& block() const { return block_; }
  std::size_t change_index() const { return index_; }
  const Change& operator*() const { return (*block_->content.changes)[index_]; }
  const Change* operator->() const { return &**this; }
  // The op holding `counter`; none at or past the change's end.
  std::optional<BlockOpRef> get_op_with_counter(Counter counter) const;

 private:
  std::shared_ptr<const ChangesBlock> block_;
  std::size_t index_;
};

// An op seen with its peer, Lamport time and change timestamp, standing for
// its atoms [start, end).
struct RichOp {
  Op op;
  PeerID peer = 0;
  Lamport lamport = 0;
  std::int64_t timestamp = 0;
  std::size_t start = 0;
  std::size_t end = 0;

  // The op cut to [start, end) (the op itself when that is all of it).
  Op sliced() const;
  static class RichOpBlockIter new_iter_by_cnt_range(std::shared_ptr<const ChangesBlock> block, std::size_t change_index,
                                                     Counter start, Counter end);
};

class RichOpBlockIter {
 public:
  std::optional<RichOp> next();

 private:
  friend struct RichOp;
  RichOpBlockIter(std::shared_ptr<const ChangesBlock> block, std::size_t change_index, Counter start, Counter end,
                  std::size_t op_index)
      : block_(std::move(block)), change_index_(change_index), start_(start), end_(end), op_index_(op_index) {}
  std::shared_ptr<const ChangesBlock> block_;
  std::size_t change_index_;
  Counter start_, end_;
  std::size_t op_index_;
};

}  // namespace vesk_internal
