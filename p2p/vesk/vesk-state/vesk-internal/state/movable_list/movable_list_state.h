// `MovableListState`: the current value of one movable-list container. List
// items are positions that never change their order (every insert and every
// move makes one); elements are the values, each standing on one list item,
// named by the (peer, Lamport) of its insert and carrying the id of the op
// that last set its value. An item that holds no element is invisible and
// stays as a placeholder. Items live in a fanleaf B-tree counting all items
// (include-dead indexes, what ops and diffs use) and visible ones (user
// indexes, what events use).
//
// Local moves remove the old item; remote moves leave it invisible. Diffs
// are checked by `validate_diff` before they are applied. The fast snapshot
// (movable_list_snapshot.cc) writes an element id or a last-set id only
// where it differs from the id it usually equals.
//
// Broken invariants (a dangling leaf, an item pointing at a missing element,
// an op or diff of another kind) stop the program. One caller at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "fanleaf/btree.h"
#include "vesk-common/container_id.h"
#include "vesk-common/debug_text.h"
#include "vesk-common/error.h"
#include "vesk-common/id.h"
#include "vesk-common/value.h"
#include "vesk-internal/event/diff.h"
#include "vesk-internal/state/apply_context.h"
#include "vesk-internal/version/version_vector.h"

namespace vesk_internal {

using vesk_common::CompactIdLp;
using vesk_common::IdFull;
using vesk_common::IdLp;
using vesk_common::VeskResult;
using vesk_common::VeskValue;

namespace movable_list {

struct ListItem {
  std::optional<CompactIdLp> pointed_by;
  IdFull id;

  std::size_t rle_len() const { return 1; }
  ListItem _slice(std::size_t, std::size_t) const { return *this; }
  ListItem split(std::size_t) { return *this; }
  bool can_merge(const ListItem&) const { return false; }
  void merge_right(const ListItem&) {}
  void merge_left(const ListItem&) {}
  std::expected<void, ListItem> try_insert(std::size_t, ListItem&& e) {
    return std::unexpected(std::move(e));
  }
  bool can_remove() const { return false; }
  friend bool operator==(const ListItem&, const ListItem&) = default;
};

}  // namespace movable_list
}  // namespace vesk_internal

template <>
struct fmt::formatter<vesk_internal::movable_list::ListItem> : fmt::formatter<std::string_view> {
  auto format(const vesk_internal::movable_list::ListItem& e, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "ListItem {{ pointed_by: {}, id: {} }}",
                          e.pointed_by ? "Some" : "None", e.id);
  }
};

namespace vesk_internal {
namespace movable_list {

struct Cache {
  std::uint32_t include_dead_len = 0;
  std::uint32_t user_len = 0;
  friend bool operator==(const Cache&, const Cache&) = default;
};
struct CacheDiff {
  std::int64_t include_dead_len = 0;
  std::int64_t user_len = 0;
};

}  // namespace movable_list
}  // namespace vesk_internal

// "Cache { include_dead_len: 3, user_len: 2 }"; the alternate form one
// field a line.
template <>
struct fmt::formatter<vesk_internal::movable_list::Cache> : vesk_common::AlternateSpec {
  auto format(const vesk_internal::movable_list::Cache& c, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}",
                          vesk_common::DebugStruct("Cache", alternate)
                              .field("include_dead_len", fmt::to_string(c.include_dead_len))
                              .field("user_len", fmt::to_string(c.user_len))
                              .finish());
  }
};

namespace vesk_internal {
namespace movable_list {

struct MovableListTreeTrait {
  using Elem = ListItem;
  using Cache = movable_list::Cache;
  using CacheDiff = movable_list::CacheDiff;
  static constexpr bool use_diff = true;
  static Cache get_elem_cache(const Elem& e) { return {1, e.pointed_by ? 1u : 0u}; }
  static CacheDiff calc_cache_internal(Cache& c, std::span<const fanleaf::Child<Cache>> children) {
    Cache n;
    for (const auto& ch : children) {
      n.include_dead_len += ch.cache.include_dead_len;
      n.user_len += ch.cache.user_len;
    }
    CacheDiff d{std::int64_t{n.include_dead_len} - c.include_dead_len,
                std::int64_t{n.user_len} - c.user_len};
    c = n;
    return d;
  }
  static void add_cache_diff(Cache& c, const CacheDiff& d) {
    c.include_dead_len = static_cast<std::uint32_t>(c.include_dead_len + d.include_dead_len);
    c.user_len = static_cast<std::uint32_t>(c.user_len + d.user_len);
  }
  static CacheDiff diff_from_cache(const Cache& c) { return {c.include_dead_len, c.user_len}; }
  static void merge_diffs(CacheDiff& a, const CacheDiff& b) {
    a.include_dead_len += b.include_dead_len;
    a.user_len += b.user_len;
  }
  static CacheDiff cache_difference(const Cache& n, const Cache& o) {
    return {std::int64_t{n.include_dead_len} - o.include_dead_len,
            std::int64_t{n.user_len} - o.user_len};
  }
};

struct Element {
  VeskValue value;
  IdLp value_id;
  IdLp pos;
};

// Where an element stood and stands after `update_pos`.
struct UpdatePosResult {
  std::optional<fanleaf::LeafIndex> new_leaf;
  std::optional<fanleaf::LeafIndex> old_leaf;
  bool new_was_empty = false;
};

struct EventPos {
  std::optional<std::size_t> insert;
  std::optional<std::size_t> remove;
  bool became_visible = false;
};

enum class IndexKind : std::uint8_t { ForUser, ForOp };

struct IdLpHash {
  std::size_t operator()(const IdLp& id) const noexcept { return std::hash<IdLp>{}(id); }
};
struct CompactHash {
  std::size_t operator()(const CompactIdLp& id) const noexcept {
    return std::hash<IdLp>{}(id.to_idlp());
  }
};

}  // namespace movable_list

class MovableListState {
 public:
  using Element = movable_list::Element;
  using IndexKind = movable_list::IndexKind;
  using ListItem = movable_list::ListItem;
  // The id of an element or position not given yet.
  static constexpr IdLp kPlaceholder{0, std::numeric_limits<vesk_common::PeerID>::max()};

  explicit MovableListState(ContainerIdx idx) : idx_(idx) {}

  ContainerIdx idx() const { return idx_; }
  std::size_t len() const { return items_.root_cache().user_len; }
  std::size_t include_dead_len() const { return items_.root_cache().include_dead_len; }
  bool is_empty() const { return include_dead_len() == 0; }
  const std::unordered_map<CompactIdLp, Element, movable_list::CompactHash>& elements() const {
    return elements_;
  }

  // --- the inner state ---
  void push_inner(IdFull item, std::optional<std::tuple<CompactIdLp, VeskValue, IdLp>> elem);
  movable_list::UpdatePosResult update_pos(CompactIdLp elem, IdLp pos, bool remove_old);
  std::optional<VeskValue> update_value(CompactIdLp elem, VeskValue value, IdLp value_id);
  std::optional<std::size_t> get_list_item_index(IdLp item, IndexKind kind) const;
  std::optional<std::size_t> get_child_index(const ContainerID& id, IndexKind kind) const;
  movable_list::EventPos convert_update_to_event_pos(const movable_list::UpdatePosResult& r) const;
  void list_drain(std::size_t start, std::size_t end,
                  const std::function<void(CompactIdLp, const Element&)>& removed);

  // --- queries ---
  std::optional<VeskValue> get(std::size_t index, IndexKind kind) const;
  const ListItem* get_list_item(IdLp item) const;
  // The list item at include-dead index `p` (below the length).
  const ListItem& item_at(std::size_t p) const;
  ID item_id_at(std::size_t p) const { return item_at(p).id.id(); }
  bool references_absent_elem(const delta::MovableListInnerDelta& diff) const;
  // Every list item in order.
  void for_each_item(const std::function<void(const ListItem&)>& f) const;

  // --- container state ---
  std::vector<ContainerID> apply_local_op(const RawOp& raw, const Op& op);
  VeskResult<void> validate_diff(const InternalDiff& diff) const;
  Diff apply_diff_and_convert(const InternalDiff& diff, const DiffApplyContext& ctx);
  void apply_diff(const InternalDiff& diff, const DiffApplyContext& ctx) {
    (void)apply_diff_and_convert(diff, ctx);
  }
  Diff to_diff(const DiffApplyContext& ctx) const;
  VeskValue get_value() const;
  std::vector<ContainerID> get_child_containers() const;

  void encode_snapshot_fast(std::vector<std::uint8_t>& out) const;
  // `within`, when given, is the version of the history the state belongs
  // to: every id the state names must lie within it, and its positions are
  // no more than the ops it holds.
  static VeskResult<MovableListState> decode_snapshot_fast(ContainerIdx idx, const VeskValue& value,
                                                           std::span<const std::uint8_t> bytes,
                                                           const VersionVector* within = nullptr);

  friend bool operator==(const MovableListState& a, const MovableListState& b);

 private:
  using Tree = fanleaf::BTree<movable_list::MovableListTreeTrait>;
  fanleaf::LeafIndex insert_item(std::size_t include_dead_index, IdFull id);
  std::size_t leaf_index(fanleaf::LeafIndex leaf, IndexKind kind) const;
  // The user index of include-dead position p (the user length at the end).
  std::size_t user_index_of(std::size_t p) const;
  void set_pointed_by(fanleaf::LeafIndex leaf, std::optional<CompactIdLp> elem);

  ContainerIdx idx_;
  Tree items_;
  std::unordered_map<IdLp, fanleaf::LeafIndex, movable_list::IdLpHash> item_leaves_;
  std::unordered_map<CompactIdLp, Element, movable_list::CompactHash> elements_;
  std::unordered_map<ContainerID, CompactIdLp> child_elements_;
};

}  // namespace vesk_internal
