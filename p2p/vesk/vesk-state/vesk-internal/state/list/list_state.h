// `ListState`: the current value of one list container: its values in
// order, each with the full id of the insert that made it, and an index from
// child containers to where they stand. Up to 4 elements live in a plain
// vector; more in a fanleaf B-tree of one element per leaf, counting
// elements, with a map from child container to its leaf. The fast snapshot
// is the values (a list body), the peer table and one column table of
// (peer index, counter, Lamport minus counter) rows.
//
// Positions beyond the list and ops or diffs of another kind are broken
// invariants that stop the program; diffs are checked by `validate_diff`
// first. A plain value of one container; one caller at a time.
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
#include "vesk-common/error.h"
#include "vesk-common/value.h"
#include "vesk-internal/event/diff.h"
#include "vesk-internal/state/apply_context.h"
#include "vesk-internal/utils/len_cache_trait.h"

namespace vesk_internal {

using vesk_common::IdFull;
using vesk_common::VeskResult;
using vesk_common::VeskValue;

namespace list_state {

struct Elem {
  VeskValue v;
  IdFull id;

  std::size_t rle_len() const { return 1; }
  Elem _slice(std::size_t, std::size_t) const { return *this; }
  Elem split(std::size_t) { return *this; }
  bool can_merge(const Elem&) const { return false; }
  void merge_right(const Elem&) {}
  void merge_left(const Elem&) {}
  std::expected<void, Elem> try_insert(std::size_t, Elem&& e) {
    return std::unexpected(std::move(e));
  }
  bool can_remove() const { return false; }
  friend bool operator==(const Elem&, const Elem&) = default;
};

}  // namespace list_state
}  // namespace vesk_internal

template <>
struct fmt::formatter<vesk_internal::list_state::Elem> : fmt::formatter<std::string_view> {
  auto format(const vesk_internal::list_state::Elem& e, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "Elem {{ v: {}, id: {} }}", e.v.debug(), e.id);
  }
};

namespace vesk_internal {
namespace list_state {

struct ListImpl : LenCacheTrait {
  using Elem = list_state::Elem;
  static Cache get_elem_cache(const Elem&) { return 1; }
};

}  // namespace list_state

class ListState {
 public:
  static constexpr std::size_t kTinyMax = 4;
  using Elem = list_state::Elem;

  explicit ListState(ContainerIdx idx) : idx_(idx) {}
  ListState(const ListState& o);
  ListState& operator=(const ListState& o);
  ListState(ListState&&) noexcept = default;
  ListState& operator=(ListState&&) noexcept = default;

  ContainerIdx idx() const { return idx_; }
  std::size_t len() const { return tree_ ? tree_->root_cache() : elems_.size(); }
  bool is_empty() const { return len() == 0; }
  bool is_tiny() const { return !tree_; }

  void insert(std::size_t pos, VeskValue value, IdFull id);
  void insert_batch(std::size_t pos, std::vector<VeskValue> values, IdFull id);
  VeskValue remove(std::size_t pos);
  // Removes [start, end); the ids of removed child containers go to
  // `removed` when given.
  void delete_range(std::size_t start, std::size_t end,
                    std::vector<ContainerID>* removed = nullptr);
  const Elem* get(std::size_t pos) const;
  std::optional<std::size_t> get_child_container_index(const ContainerID& id) const;
  void for_each(const std::function<void(const Elem&)>& f) const;
  std::vector<VeskValue> to_vec() const;

  std::vector<ContainerID> apply_local_op(const RawOp& raw, const Op& op);
  VeskResult<void> validate_diff(const InternalDiff& diff) const;
  void apply_diff(const InternalDiff& diff, const DiffApplyContext& ctx);
  Diff apply_diff_and_convert(const InternalDiff& diff, const DiffApplyContext& ctx);
  Diff to_diff(const DiffApplyContext& ctx) const;
  VeskValue get_value() const { return VeskValue::List(to_vec()); }
  std::vector<ContainerID> get_child_containers() const;

  // The bytes after the container header; the decoder is given the value
  // section (a list) and the bytes after it.
  void encode_snapshot_fast(std::vector<std::uint8_t>& out) const;
  static VeskResult<ListState> decode_snapshot_fast(ContainerIdx idx, const VeskValue& value,
                                                    std::span<const std::uint8_t> bytes);

  friend bool operator==(const ListState& a, const ListState& b);

 private:
  using Tree = fanleaf::BTree<list_state::ListImpl>;
  using Finder = fanleaf::LengthFinder<list_state::ListImpl>;
  void upgrade();
  void downgrade_tree_if_tiny();
  void rebuild_tiny_child_index();
  fanleaf::LeafIndex leaf_at(std::size_t pos) const;

  ContainerIdx idx_;
  std::vector<Elem> elems_;
  std::unordered_map<ContainerID, std::size_t> tiny_child_index_;
  std::unique_ptr<Tree> tree_;
  std::unordered_map<ContainerID, fanleaf::LeafIndex> child_container_to_leaf_;
};

// Event values of the list states: child containers become their handlers.
ValueOrHandler to_event_value(const VeskValue& v, const DiffApplyContext& ctx);

}  // namespace vesk_internal
