// The value types of movable-tree changes: `TreeParentId`, where a node
// hangs; `TreeDelta`, the internal tree diff that the tree calculator makes
// and the tree state applies (per node what happens to it and the op that
// now decides its place); and `TreeDiff`, the tree diff of events, which
// names sibling indexes. Both compose by concatenation: the later items
// follow the earlier ones, nothing merged or cancelled.
//
// Plain values; not synchronised.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vesk-common/id.h"
#include "vesk-fractional-index/fractional_index.h"

namespace vesk_internal::delta {

using vesk_common::IdFull;
using vesk_common::TreeID;
using vesk_fractional_index::FractionalIndex;

// The id that stands for no op: after `UnCreate` nothing decides a place.
inline constexpr IdFull kNoneIdFull{std::numeric_limits<std::uint64_t>::max(), 0, 0};

class TreeParentId {
 public:
  enum class Kind : std::uint8_t { Node, Root, Deleted, Unexist };

  static TreeParentId node(TreeID id) { return TreeParentId(Kind::Node, id); }
  static TreeParentId root() { return TreeParentId(Kind::Root, {}); }
  static TreeParentId deleted() { return TreeParentId(Kind::Deleted, {}); }
  static TreeParentId unexist() { return TreeParentId(Kind::Unexist, {}); }

  Kind kind() const { return kind_; }
  bool is_node() const { return kind_ == Kind::Node; }
  // The parent node; `Node` only.
  std::optional<TreeID> tree_id() const {
    return kind_ == Kind::Node ? std::optional<TreeID>(id_) : std::nullopt;
  }

  // "Node(TreeID { peer: 1, counter: 0 })", "Root", "Deleted", "Unexist".
  std::string debug() const;
  friend bool operator==(const TreeParentId&, const TreeParentId&) = default;

 private:
  TreeParentId(Kind kind, TreeID id) : kind_(kind), id_(id) {}
  Kind kind_;
  TreeID id_;
};

struct TreeInternalDiff {
  enum class Kind : std::uint8_t { Create, UnCreate, Move, Delete, MoveInDelete };
  Kind kind = Kind::UnCreate;
  // Not used by `UnCreate`.
  TreeParentId parent = TreeParentId::unexist();
  // Always set for `Create` and `Move`; optional for `Delete` and
  // `MoveInDelete`; none for `UnCreate`.
  std::optional<FractionalIndex> position;

  static TreeInternalDiff create(TreeParentId parent, FractionalIndex position) {
    return {Kind::Create, parent, std::move(position)};
  }
  static TreeInternalDiff uncreate() { return {Kind::UnCreate, TreeParentId::unexist(), {}}; }
  static TreeInternalDiff move(TreeParentId parent, FractionalIndex position) {
    return {Kind::Move, parent, std::move(position)};
  }
  static TreeInternalDiff delete_(TreeParentId parent, std::optional<FractionalIndex> position) {
    return {Kind::Delete, parent, std::move(position)};
  }
  static TreeInternalDiff move_in_delete(TreeParentId parent,
                                         std::optional<FractionalIndex> position) {
    return {Kind::MoveInDelete, parent, std::move(position)};
  }

  std::string debug() const;
  friend bool operator==(const TreeInternalDiff&, const TreeInternalDiff&) = default;
};

struct TreeDeltaItem {
  TreeID target;
  TreeInternalDiff action;
  IdFull last_effective_move_op_id;

  std::string debug() const;
  friend bool operator==(const TreeDeltaItem&, const TreeDeltaItem&) = default;
};

struct TreeDelta {
  std::vector<TreeDeltaItem> diff;

  bool is_empty() const { return diff.empty(); }
  TreeDelta compose(TreeDelta later) &&;
  // "TreeDelta{ diff: [\n" then "\t" + item + ", \n" per item, then "]}".
  std::string debug() const;
  friend bool operator==(const TreeDelta&, const TreeDelta&) = default;
};

struct TreeExternalDiff {
  enum class Kind : std::uint8_t { Create, Move, Delete };
  Kind kind = Kind::Create;
  // `Create` and `Move`.
  TreeParentId parent = TreeParentId::root();
  std::size_t index = 0;
  std::optional<FractionalIndex> position;
  // `Move` and `Delete`.
  TreeParentId old_parent = TreeParentId::root();
  std::size_t old_index = 0;

  static TreeExternalDiff create(TreeParentId parent, std::size_t index, FractionalIndex position) {
    return {Kind::Create, parent, index, std::move(position), TreeParentId::root(), 0};
  }
  static TreeExternalDiff move(TreeParentId parent, std::size_t index, FractionalIndex position,
                               TreeParentId old_parent, std::size_t old_index) {
    return {Kind::Move, parent, index, std::move(position), old_parent, old_index};
  }
  static TreeExternalDiff delete_(TreeParentId old_parent, std::size_t old_index) {
    return {Kind::Delete, TreeParentId::root(), 0, std::nullopt, old_parent, old_index};
  }

  std::string debug() const;
  friend bool operator==(const TreeExternalDiff&, const TreeExternalDiff&) = default;
};

struct TreeDiffItem {
  TreeID target;
  TreeExternalDiff action;

  std::string debug() const;
  friend bool operator==(const TreeDiffItem&, const TreeDiffItem&) = default;
};

struct TreeDiff {
  std::vector<TreeDiffItem> diff;

  bool is_empty() const { return diff.empty(); }
  TreeDiff compose(TreeDiff later) &&;
  // "TreeDiff { diff: [...] }".
  std::string debug() const;
  friend bool operator==(const TreeDiff&, const TreeDiff&) = default;
};

}  // namespace vesk_internal::delta
