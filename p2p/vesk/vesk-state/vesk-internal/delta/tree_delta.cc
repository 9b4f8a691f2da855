/*
 * Joins tree diffs end to end and prints the tree value types as debug text. Each type prints
 * itself by calling `debug` on the parts it holds, from a diff down through its items and actions
 * to the parent ids. An action prints just the fields that its kind uses, so the filler that the
 * factories put in the others doesn't show. The compose methods consume the left side and put its
 * items first, so the order of the changes is kept.
 */
#include "vesk-internal/delta/tree_delta.h"

#include <fmt/format.h>

#include "vesk-common/debug_text.h"

namespace vesk_internal::delta {
namespace {

using vesk_common::DebugStruct;

std::string position_text(const std::optional<FractionalIndex>& p) {
  return p ? p->debug() : std::string("None");
}
// `Delete` and `MoveInDelete` may lack a position, so their text tells a set one, `Some(...)`,
// from `None`; `position_text` prints a set one bare.
std::string opt_position_text(const std::optional<FractionalIndex>& p) {
  return p ? "Some(" + p->debug() + ")" : std::string("None");
}

}  // namespace

std::string TreeParentId::debug() const {
  switch (kind_) {
    case Kind::Node:
      return fmt::format("Node({})", id_);
    case Kind::Root:
      return "Root";
    case Kind::Deleted:
      return "Deleted";
    case Kind::Unexist:
      break;
  }
  return "Unexist";
}

std::string TreeInternalDiff::debug() const {
  switch (kind) {
    case Kind::Create:
    case Kind::Move:
      return DebugStruct(kind == Kind::Create ? "Create" : "Move", false)
          .field("parent", parent.debug())
          .field("position", position_text(position))
          .finish();
    case Kind::Delete:
    case Kind::MoveInDelete:
      return DebugStruct(kind == Kind::Delete ? "Delete" : "MoveInDelete", false)
          .field("parent", parent.debug())
          .field("position", opt_position_text(position))
          .finish();
    case Kind::UnCreate:
      break;
  }
  return "UnCreate";
}

std::string TreeDeltaItem::debug() const {
  return DebugStruct("TreeDeltaItem", false)
      .field("target", fmt::format("{}", target))
      .field("action", action.debug())
      .field("last_effective_move_op_id", fmt::format("{}", last_effective_move_op_id))
      .finish();
}

TreeDelta TreeDelta::compose(TreeDelta later) && {
  diff.insert(diff.end(), std::make_move_iterator(later.diff.begin()),
              std::make_move_iterator(later.diff.end()));
  // `*this` is an lvalue even in a method for rvalues; without the move the whole vector would be
  // copied into the result.
  return std::move(*this);
}

std::string TreeDelta::debug() const {
  std::string out = "TreeDelta{ diff: [\n";
  // Each item ends with a comma and a newline, the last included; with no items the text still
  // spans two lines.
  for (const TreeDeltaItem& item : diff) out += "\t" + item.debug() + ", \n";
  return out + "]}";
}

std::string TreeExternalDiff::debug() const {
  switch (kind) {
    case Kind::Create:
      return DebugStruct("Create", false)
          .field("parent", parent.debug())
          .field("index", fmt::to_string(index))
          .field("position", position_text(position))
          .finish();
    case Kind::Move:
      return DebugStruct("Move", false)
          .field("parent", parent.debug())
          .field("index", fmt::to_string(index))
          .field("position", position_text(position))
          .field("old_parent", old_parent.debug())
          .field("old_index", fmt::to_string(old_index))
          .finish();
    case Kind::Delete:
      break;
  }
  // The new parent and index are left out: `delete_` fills them with root and 0, which would read
  // as a real place.
  return DebugStruct("Delete", false)
      .field("old_parent", old_parent.debug())
      .field("old_index", fmt::to_string(old_index))
      .finish();
}

std::string TreeDiffItem::debug() const {
  return DebugStruct("TreeDiffItem", false)
      .field("target", fmt::format("{}", target))
      .field("action", action.debug())
      .finish();
}

TreeDiff TreeDiff::compose(TreeDiff later) && {
  diff.insert(diff.end(), std::make_move_iterator(later.diff.begin()),
              std::make_move_iterator(later.diff.end()));
  return std::move(*this);
}

std::string TreeDiff::debug() const {
  std::string items = "[";
  for (std::size_t i = 0; i < diff.size(); ++i) items += (i ? ", " : "") + diff[i].debug();
  items += "]";
  return DebugStruct("TreeDiff", false).field("diff", items).finish();
}

}  // namespace vesk_internal::delta
