/*
 * Cuts, sizes, prints and inspects the ops that the op log keeps. Op::slice checks the range and
 * moves the counter, then hands the range to InnerContent::slice, which passes list ops on to
 * InnerListOp and accepts other kinds only whole. The size estimate, the child visit and the debug
 * text branch on the kind of content in the same way. Nothing here changes an op in place: slicing
 * returns a new value.
 */
#include "vesk-internal/op/content.h"

#include <limits>

#include "vesk-common/debug_text.h"
#include "vesk-common/panic.h"
#include "vesk-internal/op/op.h"

namespace vesk_internal {

namespace {

using vesk_common::DebugStruct;
using vesk_common::panic;

std::string tree_id_text(const std::optional<TreeID>& id) {
  return id ? fmt::format("Some({})", *id) : std::string("None");
}

}  // namespace

// The parent field may hold the deleted root's id, which stands for no created node, so it is
// filtered out here, while debug() prints the field as it is.
std::optional<TreeID> TreeOp::parent_node() const {
  // The deleted root's id (the tree state's kDeletedTreeRoot).
  constexpr TreeID kDeletedRoot{std::numeric_limits<std::uint64_t>::max(),
                                std::numeric_limits<std::int32_t>::max()};
  if (kind == Kind::Delete || !parent || *parent == kDeletedRoot) return std::nullopt;
  return parent;
}

std::string TreeOp::debug() const {
  switch (kind) {
    case Kind::Create:
    case Kind::Move: {
      DebugStruct s(kind == Kind::Create ? "Create" : "Move", false);
      s.field("target", fmt::format("{}", target)).field("parent", tree_id_text(parent));
      s.field("position", position ? position->debug() : "None");
      return s.finish();
    }
    case Kind::Delete: return DebugStruct("Delete", false).field("target", fmt::format("{}", target)).finish();
  }
  // Reached only if kind holds a value outside the enum.
  return {};
}

std::string MapSet::debug() const {
  DebugStruct s("MapSet", false);
  s.field("key", key.debug());
  s.field("value", value ? fmt::format("Some({})", value->debug()) : std::string("None"));
  return s.finish();
}

std::string FutureInnerContent::debug() const {
  if (const auto* c = as_counter()) return fmt::format("Counter({})", *c);
  const auto& u = std::get<UnknownOp>(v_);
  DebugStruct s("Unknown", false);
  return s.field("prop", fmt::to_string(u.prop)).field("value", u.value->debug()).finish();
}

InnerContent InnerContent::slice(std::size_t from, std::size_t to) const {
  if (const auto* l = as_list()) return InnerContent(l->slice(from, to));
  if (!(from == 0 && to == 1)) panic("assertion failed: from == 0 && to == 1");
  return *this;
}

// Apart from inserts, the result is a fixed figure per kind of op, so a large map or style value
// does not raise it. The container type matters only for a ListInsert.
std::size_t InnerContent::estimate_storage_size(vesk_common::ContainerType type) const {
  using K = vesk_common::ContainerType::Kind;
  if (const auto* l = as_list()) {
    return std::visit(
        [&](const auto& op) -> std::size_t {
          using T = std::decay_t<decltype(op)>;
          if constexpr (std::is_same_v<T, ListInsert>) {
            // Three values give 12 for a List or MovableList and 3 for a Text; a ListInsert into
            // another container type stops the program.
            const std::size_t n = op.slice.as_single() ? 1 : op.slice.len();
            if (type.kind() == K::List || type.kind() == K::MovableList) return 4 * n;
            if (type.kind() == K::Text) return n;
            panic("internal error: entered unreachable code");
          } else if constexpr (std::is_same_v<T, ListInsertText>) {
            // Bytes, not characters: a two-byte character counts as 2 here but as 1 in atom_len().
            return op.slice.size();
          } else if constexpr (std::is_same_v<T, DeleteSpanWithId> || std::is_same_v<T, ListMove>) {
            return 8;
          } else if constexpr (std::is_same_v<T, ListSet>) {
            return 7;
          } else if constexpr (std::is_same_v<T, StyleStart>) {
            return 10;
          } else {
            return 1;
          }
        },
        l->variant());
  }
  if (as_map()) return 3;
  if (as_tree()) return 8;
  // With list, map and tree ruled out the content is a future op, so the pointer is used
  // unchecked. This relies on a tree op holding a non-null pointer.
  return as_future()->as_counter() ? 4 : 6;
}

void InnerContent::visit_created_children(const std::function<void(const ContainerID&)>& visit) const {
  // Reports a value only if it is itself a container; containers nested inside a list or map value
  // are not searched for.
  auto visit_value = [&](const VeskValue& v) {
    if (const auto* c = v.as_container()) visit(*c);
  };
  if (const auto* m = as_map()) {
    if (m->value) visit_value(*m->value);
    return;
  }
  if (const auto* l = as_list()) {
    if (const auto* ins = l->as<ListInsert>()) {
      ins->slice.for_each(visit_value);
    } else if (const auto* set = l->as<ListSet>()) {
      visit_value(set->value);
    }
    return;
  }
  // Creating a tree node also creates a map container, whose id is built from the node's own peer
  // and counter. Moves and deletes create none.
  if (const auto* t = as_tree(); t && t->kind == TreeOp::Kind::Create) {
    visit(ContainerID::new_normal({t->target.peer, t->target.counter}, vesk_common::ContainerType::Map));
  }
}

std::string InnerContent::debug() const {
  if (const auto* l = as_list()) return fmt::format("List({})", l->debug());
  if (const auto* m = as_map()) return fmt::format("Map({})", m->debug());
  if (const auto* t = as_tree()) return fmt::format("Tree({})", t->debug());
  return fmt::format("Future({})", as_future()->debug());
}

Op Op::slice(std::size_t from, std::size_t to) const {
  // An empty range is refused as well as a reversed one, so a slice has at least one atom.
  if (from >= to) panic(fmt::format("{} should be greater than {}", to, from));
  if (to > atom_len()) panic("assertion failed: to <= self.atom_len()");
  // The new op starts at atom `from` of this one: with counter 10, slice(2, 5) starts at 12 and
  // covers 12 to 14.
  return Op{static_cast<Counter>(counter + static_cast<std::int64_t>(from)), container, content.slice(from, to)};
}

std::string Op::debug() const {
  DebugStruct s("Op", false);
  s.field("counter", fmt::to_string(counter)).field("container", container.debug()).field("content", content.debug());
  return s.finish();
}

}  // namespace vesk_internal
