// A range iterator over one sorted table, from the front, from the back or
// from both ends interleaved. Blocks are decoded only when a cursor reaches
// them (through the table's cache); values are slices of decoded blocks.
// Reaching a block that cannot be read is an error of the step that needed
// it. An iterator holds the table and the blocks under its cursors and is
// used by one thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "vesk-common/error.h"
#include "vesk-kv-store/sstable.h"

namespace vesk_kv_store {

struct Bound {
  enum class Kind { Included, Excluded, Unbounded };
  Kind kind = Kind::Unbounded;
  SharedBytes key;

  static Bound included(SharedBytes key) { return {Kind::Included, std::move(key)}; }
  static Bound excluded(SharedBytes key) { return {Kind::Excluded, std::move(key)}; }
  static Bound unbounded() { return {}; }
};

using KvPair = std::pair<SharedBytes, SharedBytes>;
using VeskStatus = vesk_common::VeskResult<void>;

class SsTableIter {
 public:
  // The entries between two bounds. An end before the start yields nothing.
  static vesk_common::VeskResult<SsTableIter> new_scan(std::shared_ptr<const SsTable> table, const Bound& start,
                                                       const Bound& end);

  vesk_common::VeskResult<std::optional<KvPair>> next();
  vesk_common::VeskResult<std::optional<KvPair>> next_back();
  std::optional<SharedBytes> peek_next_key() const;
  std::optional<SharedBytes> peek_next_back_key() const;
  std::optional<SharedBytes> peek_next_value() const;
  std::optional<SharedBytes> peek_next_back_value() const;
  // Moves the front to the start of the following block, dropping the rest
  // of the current one.
  VeskStatus next_block();
  // The block under the front position; null once the front is used up.
  std::shared_ptr<const Block> front_block() const;

 private:
  explicit SsTableIter(std::shared_ptr<const SsTable> table) : table_(std::move(table)) {}
  BlockIter* front_iter() { return front_ ? &*front_ : nullptr; }
  BlockIter* back_iter() { return back_ ? &*back_ : front_iter(); }
  const BlockIter* front_iter() const { return front_ ? &*front_ : nullptr; }
  const BlockIter* back_iter() const { return back_ ? &*back_ : front_iter(); }
  bool front_valid() const { return front_iter() && front_iter()->front_valid(); }
  bool back_valid() const { return back_iter() && back_iter()->back_valid(); }

  VeskStatus advance_front();
  VeskStatus advance_back();
  // The front after its block is done: the next block, or the back's.
  VeskStatus front_to_next_block();
  VeskStatus back_to_previous_block();

  std::shared_ptr<const SsTable> table_;
  // One BlockIter (front_) while both positions lie in one block, else the
  // front block's and the back block's.
  std::optional<BlockIter> front_;
  std::optional<BlockIter> back_;
  std::int64_t next_block_ = 0;
  std::int64_t back_block_ = -1;
};

}  // namespace vesk_kv_store
