// `IdToCursor`: for every op id a CRDT tracker recorded, where the op's
// effect lies in the tracker's rope: the leaves holding the elements an
// insert created, the element ids a delete removed (op counter + k removed
// the k-th id of the span, which runs backwards for a backward delete), or
// the element a move removed and the leaf of the anchor it created. Per
// peer a list of fragments in counter order; a fragment covers at most 256
// ids, and consecutive one-element inserts into one leaf extend one entry.
//
// Every leaf index stored must name the leaf that holds those ids now: the
// tracker re-points the index after every cut of a rope element. Broken
// invariants stop the program; there are no recoverable errors.
//
// A plain value used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "fanleaf/btree.h"
#include "vesk-common/id.h"
#include "vesk-common/span.h"
#include "vesk-internal/utils/len_cache_trait.h"
#include "vesk-internal/version/frontiers.h"

namespace vesk_internal {

using fanleaf::LeafIndex;
using vesk_common::IdSpan;

// The next `len` op ids of a fragment live in `leaf`.
struct InsertEntry {
  LeafIndex leaf;
  std::uint32_t len = 0;

  std::size_t rle_len() const { return len; }
  InsertEntry _slice(std::size_t from, std::size_t to) const {
    return {leaf, static_cast<std::uint32_t>(to - from)};
  }
  InsertEntry split(std::size_t at) {
    InsertEntry right{leaf, len - static_cast<std::uint32_t>(at)};
    len = static_cast<std::uint32_t>(at);
    return right;
  }
  bool can_merge(const InsertEntry& next) const { return next.leaf == leaf; }
  void merge_right(const InsertEntry& next) { len += next.len; }
  void merge_left(const InsertEntry& prev) { len += prev.len; }
  std::expected<void, InsertEntry> try_insert(std::size_t, InsertEntry&& other) {
    return std::unexpected(std::move(other));
  }
  bool can_remove() const { return len == 0; }
};

}  // namespace vesk_internal

template <>
struct fmt::formatter<vesk_internal::InsertEntry> : fmt::formatter<std::string_view> {
  auto format(const vesk_internal::InsertEntry& e, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "Insert {{ leaf: {}, len: {} }}", e.leaf, e.len);
  }
};

namespace vesk_internal {

struct InsertSetTrait : LenCacheTrait {
  using Elem = InsertEntry;
  static Cache get_elem_cache(const Elem& e) { return e.len; }
};

// The elements an insert fragment created, as runs of leaves: a plain list
// up to 31 entries, a B-tree by length beyond.
class InsertSet {
 public:
  static constexpr std::size_t kLargeFrom = 32;

  InsertSet() = default;
  explicit InsertSet(InsertEntry one) : small_{one}, len_(one.len) {}
  InsertSet(const InsertSet& o);
  InsertSet& operator=(const InsertSet& o);
  InsertSet(InsertSet&&) noexcept = default;
  InsertSet& operator=(InsertSet&&) noexcept = default;

  std::uint32_t len() const { return len_; }
  bool is_large() const { return large_ != nullptr; }
  // Entries in order (of either form).
  std::vector<InsertEntry> entries() const;
  const std::vector<InsertEntry>& small() const { return small_; }
  std::vector<InsertEntry>& small_mut() { return small_; }
  void set_small(std::vector<InsertEntry> entries);
  // `f` with every entry overlapping offsets [from, to) and the offset the
  // entry starts at, in order; a large set starts at `from` by its tree
  // rather than walking every entry before it.
  void for_each_between(std::uint32_t from, std::uint32_t to,
                        const std::function<void(const InsertEntry&, std::uint32_t)>& f) const;
  // The leaf holding offset `offset`.
  LeafIndex leaf_at(std::uint32_t offset) const;
  // Offsets [from, to) now live in `leaf`.
  void update(std::uint32_t from, std::uint32_t to, LeafIndex leaf);
  void add_len(std::uint32_t n) { len_ += n; }

 private:
  using Tree = fanleaf::BTree<InsertSetTrait>;
  void make_large();
  std::vector<InsertEntry> small_;
  std::unique_ptr<Tree> large_;
  std::uint32_t len_ = 0;
};

struct MoveCursor {
  LeafIndex to;
  ID from;
};

// What the ops of one fragment did.
using IdCursor = std::variant<InsertSet, IdSpan, MoveCursor>;

struct Fragment {
  Counter counter = 0;
  IdCursor cursor;
  std::uint32_t len() const;
};

struct InsertPiece {
  LeafIndex leaf;
  IdSpan span;
};
struct DeletePiece {
  IdSpan target;
};
struct MovePiece {
  ID op;
  ID from;
  LeafIndex to;
};
using IdPiece = std::variant<InsertPiece, DeletePiece, MovePiece>;

class IdToCursor {
 public:
  static constexpr std::uint32_t kMaxFragment = 256;

  // Appends, merging into the peer's last fragment when allowed.
  void insert(PeerID peer, Counter counter, IdCursor cursor);
  // Appends one fragment as it is.
  void insert_without_split(PeerID peer, Counter counter, IdCursor cursor);
  std::optional<LeafIndex> get_insert(ID id) const;
  // What the ops in `span` did, in counter order.
  std::vector<IdPiece> iter(IdSpan span) const;
  void update_insert(IdSpan span, LeafIndex leaf);
  void update_insert_batch(const std::vector<std::pair<IdSpan, LeafIndex>>& pairs);

  const std::vector<Fragment>* fragments(PeerID peer) const;

 private:
  std::unordered_map<PeerID, std::vector<Fragment>, PeerHash> map_;
};

}  // namespace vesk_internal
