// Op content in its two forms. `InnerContent` is the form the op log keeps:
// list and text ops whose inserted data lives in shared value lists and the
// shared text arena, map sets, shared tree ops, and ops of container kinds
// this engine stores without interpreting them (`FutureInnerContent`).
// `RawOpContent` is the exchange form, in which a transaction creates ops
// before they are interned: it carries its inserted values and text itself.
// The shared arena converts the second into the first.
//
// Value types; copies share value lists, text buffers, interned keys and
// tree ops by count, and deep-copy the owned value of an unknown op.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vesk-common/container_id.h"
#include "vesk-common/id.h"
#include "vesk-common/internal_string.h"
#include "vesk-common/value.h"
#include "vesk-fractional-index/fractional_index.h"
#include "vesk-internal/op/list_op.h"
#include "vesk-internal/op/owned_value.h"

namespace vesk_internal {

using vesk_common::ContainerID;
using vesk_common::TreeID;
using vesk_fractional_index::FractionalIndex;

struct TreeOp {
  enum class Kind : std::uint8_t { Create, Move, Delete };
  Kind kind = Kind::Create;
  TreeID target;
  std::optional<TreeID> parent;             // Create and Move; none: a root node
  std::optional<FractionalIndex> position;  // Create and Move

  static TreeOp create(TreeID target, std::optional<TreeID> parent, FractionalIndex position) {
    return {Kind::Create, target, parent, std::move(position)};
  }
  static TreeOp move(TreeID target, std::optional<TreeID> parent, FractionalIndex position) {
    return {Kind::Move, target, parent, std::move(position)};
  }
  static TreeOp remove(TreeID target) { return {Kind::Delete, target, std::nullopt, std::nullopt}; }
  // The node a create or a move puts its target under; none for the root,
  // the deleted root and a delete. Such a node must have been created in
  // the op's causal past.
  std::optional<TreeID> parent_node() const;
  std::string debug() const;
};

struct MapSet {
  InternalString key;
  std::optional<VeskValue> value;  // none: the key is deleted
  std::string debug() const;
};

// An op of a container kind this engine does not know, kept verbatim.
struct UnknownOp {
  std::int32_t prop = 0;
  std::unique_ptr<OwnedValue> value;

  UnknownOp(std::int32_t p, OwnedValue v) : prop(p), value(std::make_unique<OwnedValue>(std::move(v))) {}
  UnknownOp(const UnknownOp& o) : prop(o.prop), value(std::make_unique<OwnedValue>(*o.value)) {}
  UnknownOp(UnknownOp&&) noexcept = default;
  UnknownOp& operator=(const UnknownOp& o) {
    if (this != &o) *this = UnknownOp(o);
    return *this;
  }
  UnknownOp& operator=(UnknownOp&&) noexcept = default;
};

class FutureInnerContent {
 public:
  static FutureInnerContent Counter(double delta) { return FutureInnerContent(delta); }
  static FutureInnerContent Unknown(std::int32_t prop, OwnedValue value) {
    return FutureInnerContent(UnknownOp(prop, std::move(value)));
  }
  const double* as_counter() const { return std::get_if<double>(&v_); }
  const UnknownOp* as_unknown() const { return std::get_if<UnknownOp>(&v_); }
  // "Counter(1.5)" or "Unknown { prop: 3, value: I64(2) }".
  std::string debug() const;

 private:
  explicit FutureInnerContent(double d) : v_(d) {}
  explicit FutureInnerContent(UnknownOp u) : v_(std::move(u)) {}
  std::variant<double, UnknownOp> v_;
};

class InnerContent {
 public:
  InnerContent(InnerListOp op) : v_(std::move(op)) {}                        // NOLINT
  InnerContent(MapSet op) : v_(std::move(op)) {}                             // NOLINT
  InnerContent(std::shared_ptr<const TreeOp> op) : v_(std::move(op)) {}      // NOLINT
  InnerContent(FutureInnerContent op) : v_(std::move(op)) {}                 // NOLINT
  // A list op built in place (an edit's op is made once per keystroke).
  template <class T>
  InnerContent(std::in_place_type_t<InnerListOp>, std::in_place_type_t<T> t, T&& op)
      : v_(std::in_place_type<InnerListOp>, t, std::move(op)) {}

  const InnerListOp* as_list() const { return std::get_if<InnerListOp>(&v_); }
  InnerListOp* as_list() { return std::get_if<InnerListOp>(&v_); }
  const MapSet* as_map() const { return std::get_if<MapSet>(&v_); }
  const TreeOp* as_tree() const {
    const auto* t = std::get_if<std::shared_ptr<const TreeOp>>(&v_);
    return t ? t->get() : nullptr;
  }
  const std::shared_ptr<const TreeOp>* tree_ptr() const { return std::get_if<std::shared_ptr<const TreeOp>>(&v_); }
  const FutureInnerContent* as_future() const { return std::get_if<FutureInnerContent>(&v_); }

  std::size_t atom_len() const { return as_list() ? as_list()->atom_len() : 1; }
  // Atoms [from, to); single-atom contents only as (0, 1).
  InnerContent slice(std::size_t from, std::size_t to) const;
  // Bytes this op adds to an encoded block, by the type of its container.
  std::size_t estimate_storage_size(vesk_common::ContainerType type) const;
  // Calls `visit` with every container the op creates, in value order.
  void visit_created_children(const std::function<void(const ContainerID&)>& visit) const;
  // "List(...)", "Map(...)", "Tree(...)", "Future(...)".
  std::string debug() const;

 private:
  std::variant<InnerListOp, MapSet, std::shared_ptr<const TreeOp>, FutureInnerContent> v_;
};

// The exchange form of list ops: inserts carry their values or text.
struct RawListInsert {
  std::vector<VeskValue> values;
  std::size_t pos = 0;
};
struct RawListInsertText {
  std::string text;
  std::uint32_t unicode_len = 0;
  std::uint32_t pos = 0;
};
using ListOp = std::variant<RawListInsert, RawListInsertText, DeleteSpanWithId, ListMove, ListSet, StyleStart, StyleEnd>;

struct RawCounter {
  double delta = 0;
};
struct RawUnknown {
  std::int32_t prop = 0;
  OwnedValue value;
};
using RawOpContent = std::variant<MapSet, ListOp, std::shared_ptr<const TreeOp>, RawCounter, RawUnknown>;

}  // namespace vesk_internal
