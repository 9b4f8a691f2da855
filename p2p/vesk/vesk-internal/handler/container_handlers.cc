/*
 * Turns calls on map, list, movable list and counter handlers into ops on a transaction, and reads
 * their values back from the document's state under its lock. An attached handler names a
 * container of a document; a map handler can also be detached, holding its entries itself until it
 * is inserted somewhere. Inserting a child follows one order: its id is taken from the
 * transaction's next counter, the op that puts that id into the parent is applied, and then the
 * child's own content is written by further ops. The functions at the end look up root containers
 * by name and give the handlers to start from.
 */
#include "vesk-internal/handler/container_handlers.h"

#include <fmt/format.h>

#include "vesk-common/mergeable.h"
#include "vesk-common/panic.h"
#include "vesk-internal/doc/doc.h"
#include "vesk-internal/handler/edit.h"
#include "vesk-internal/state/state.h"
#include "vesk-internal/txn/transaction.h"

namespace vesk_internal {

using vesk_common::panic;

namespace {

// A container for which the store has no value reads as the default of its type, so callers get a
// value in either case.
VeskValue container_value(const BasicHandler& b) {
  auto state = b.doc()->state.lock();
  if (std::optional<VeskValue> v = (*state)->store().get_value(b.container_idx())) return std::move(*v);
  return b.id().container_type().default_value();
}

// Passes the document and its arena along with the value, so it takes an attached handler's basic
// part; a detached map has neither to give.
ValueOrHandler wrap(const BasicHandler& b, VeskValue v) {
  return ValueOrHandler::from_value(std::move(v), b.doc(), b.doc()->arena);
}

// Emits the op that creates the child and gives its attached handler; a
// counter child is born with its amount, 0.0.
VeskResult<Handler> create_child(Transaction& txn, const BasicHandler& parent, ContainerType kind,
                                 const std::function<VeskResult<void>(const VeskValue&)>& emit) {
  // The id has to be read before emit runs, because the op that emit applies uses up that counter.
  // With peer 7 and next counter 12 the child is named by ID{7, 12}, and a counter child's first
  // amount goes into the op after it.
  const ContainerID id = ContainerID::new_normal(ID{txn.peer(), txn.next_counter()}, kind);
  if (auto r = emit(VeskValue::Container(id)); !r) return std::unexpected(std::move(r).error());
  Handler child = Handler::new_attached(id, parent.doc(), parent.doc()->arena);
  if (kind == ContainerType::Counter) {
    auto r = txn.apply_local_op(child.container_idx(), RawCounter{0.0}, EventHint{EventHint::Counter{0.0}}, parent.doc());
    if (!r) return std::unexpected(std::move(r).error());
  }
  return child;
}

}  // namespace

// The content of a detached map sits behind a shared pointer and a mutex, which lets attach, a
// const method, still record in it where the map went.
MapHandler::MapHandler() : v_(std::make_shared<sync::Mutex<Detached>>()) {}

// Panics on a detached map, so callers test is_attached() first or, as in the child checks below,
// rely on the short circuit of &&.
const BasicHandler& MapHandler::basic() const {
  if (const auto* b = std::get_if<BasicHandler>(&v_)) return *b;
  panic("InternalError: the attached form of a detached map handler");
}

// For a detached map this gives what a finished attach recorded, so the holder of the old handler
// can find the container its entries were copied into.
std::optional<BasicHandler> MapHandler::attached_to() const {
  if (const auto* b = std::get_if<BasicHandler>(&v_)) return *b;
  return std::get<1>(v_)->lock()->attached;
}

// Gives nullopt for a missing key in both forms. An attached map may hold a marker in place of a
// child; the caller then sees a container value instead of the marker.
std::optional<VeskValue> MapHandler::get(std::string_view key) const {
  if (!is_attached()) {
    auto content = std::get<1>(v_)->lock();
    auto it = content->entries.find(std::string(key));
    if (it == content->entries.end()) return std::nullopt;
    return it->second;
  }
  const BasicHandler& b = basic();
  std::optional<VeskValue> v;
  {
    // The inner block ends the lock once the value is fetched; the marker check below needs only
    // the value, the key and the map's id.
    auto state = b.doc()->state.lock();
    v = (*state)->store().map_get(b.container_idx(), key);
  }
  if (!v) return v;
  if (std::optional<ContainerType> kind = vesk_common::parse_mergeable_marker(b.id(), key, *v)) {
    // This child id is computed from the map's id, the key and the kind, with no peer or counter
    // in it, so peers holding the same marker under the same key come to the same container.
    return VeskValue::Container(ContainerID::new_mergeable(b.id(), key, *kind));
  }
  return v;
}

std::optional<ValueOrHandler> MapHandler::get_(std::string_view key) const {
  std::optional<VeskValue> v = get(key);
  if (!v) return std::nullopt;
  if (!is_attached()) return ValueOrHandler(std::move(*v));
  return wrap(basic(), std::move(*v));
}

VeskValue MapHandler::get_value() const {
  if (is_attached()) return container_value(basic());
  auto content = std::get<1>(v_)->lock();
  vesk_common::VeskMap out;
  for (const auto& [key, value] : content->entries) out.insert_or_assign(key, value);
  return VeskValue::Map(std::move(out));
}

// Checks run in a fixed order: a refused value is an error even if the key already holds its
// equal, and an equal value succeeds before the attached test is made.
VeskResult<void> MapHandler::insert_with_txn(Transaction& txn, std::string_view key, VeskValue value) {
  if (auto r = ensure_no_regular_container_value(value); !r) return r;
  // Setting "k" to 1 where it already reads 1 emits no op and uses no counter. The comparison is
  // with what get returns, so a marker is compared as the container it stands for.
  if (std::optional<VeskValue> old = get(key); old && vesk_common::value::values_eq(*old, value)) return {};
  if (!is_attached()) return std::unexpected(VeskError::MisuseDetachedContainer("inner_state"));
  const BasicHandler& b = basic();
  // The hint copies the value and must be built first, since the next statement moves the value
  // into the op.
  EventHint hint{EventHint::Map{InternalString(key), value}};
  return txn.apply_local_op(b.container_idx(), MapSet{InternalString(key), std::move(value)}, std::move(hint), b.doc());
}

// A detached map has no transaction to run in, so the entry is written straight into its own
// content, replacing an earlier one under the same key. The attached form opens a transaction
// around insert_with_txn.
VeskResult<void> MapHandler::insert(std::string_view key, VeskValue value) {
  if (!is_attached()) {
    if (auto r = ensure_no_regular_container_value(value); !r) return r;
    std::get<1>(v_)->lock()->entries.insert_or_assign(std::string(key), std::move(value));
    return {};
  }
  return run_with_transaction(basic().doc(), [&](Transaction& txn) { return insert_with_txn(txn, key, value); });
}

// The old value is not compared here: each call makes a child with a new id, so a second call on
// the same key replaces the first child with an empty one.
VeskResult<Handler> MapHandler::insert_container_with_txn(Transaction& txn, std::string_view key, ContainerType kind) {
  if (!is_attached()) return std::unexpected(VeskError::MisuseDetachedContainer("inner_state"));
  const BasicHandler& b = basic();
  return create_child(txn, b, kind, [&](const VeskValue& v) {
    return txn.apply_local_op(b.container_idx(), MapSet{InternalString(key), v},
                              EventHint{EventHint::Map{InternalString(key), v}}, b.doc());
  });
}

VeskResult<MapHandler> MapHandler::insert_container_with_txn(Transaction& txn, std::string_view key,
                                                             const MapHandler& child) {
  if (!is_attached()) return std::unexpected(VeskError::MisuseDetachedContainer("inner_state"));
  // A detached child belongs to no document and passes. Its attached test must come first, as
  // basic() would panic on it.
  if (child.is_attached() && child.basic().doc() != basic().doc()) {
    return std::unexpected(VeskError::ArgErr("Cannot insert a container attached to another VeskDoc"));
  }
  const BasicHandler& b = basic();
  const ContainerID id = ContainerID::new_normal(ID{txn.peer(), txn.next_counter()}, ContainerType::Map);
  const VeskValue v = VeskValue::Container(id);
  // The op that places the child in this map comes before attach, whose ops write into the child
  // and so need it to be created already.
  auto r = txn.apply_local_op(b.container_idx(), MapSet{InternalString(key), v},
                              EventHint{EventHint::Map{InternalString(key), v}}, b.doc());
  if (!r) return std::unexpected(std::move(r).error());
  return child.attach(txn, b, id);
}

// The text form of the same steps; here the child's document is compared without an attached test,
// and the copying is left to the text handler's own attach.
VeskResult<TextHandler> MapHandler::insert_container_with_txn(Transaction& txn, std::string_view key,
                                                              const TextHandler& child) {
  if (!is_attached()) return std::unexpected(VeskError::MisuseDetachedContainer("inner_state"));
  if (child.basic().doc() != basic().doc()) {
    return std::unexpected(VeskError::ArgErr("Cannot insert a container attached to another VeskDoc"));
  }
  const BasicHandler& b = basic();
  const ContainerID id = ContainerID::new_normal(ID{txn.peer(), txn.next_counter()}, ContainerType::Text);
  const VeskValue v = VeskValue::Container(id);
  auto r = txn.apply_local_op(b.container_idx(), MapSet{InternalString(key), v},
                              EventHint{EventHint::Map{InternalString(key), v}}, b.doc());
  if (!r) return std::unexpected(std::move(r).error());
  return child.attach(txn, b, id);
}

// Copies the entries into the container named by id, which the caller has just created, and
// returns a handler for that copy. An error part way leaves this function at once; the ops applied
// before it are not taken back here.
VeskResult<MapHandler> MapHandler::attach(Transaction& txn, const BasicHandler& parent, const ContainerID& id) const {
  const Handler h = Handler::new_attached(id, parent.doc(), parent.doc()->arena);
  if (h.kind() != Handler::Kind::Map) panic("InternalError: a map attached to a container of another kind");
  MapHandler target(h.basic());
  // An attached source is copied by value and stays where it is, so the result is a second,
  // independent map. Its child containers would need copies of their own, hence the error on the
  // first one met.
  if (is_attached()) {
    const VeskValue value = get_value();
    const auto* map = value.as_map();
    if (map == nullptr) panic("InternalError: a map value that is not a map");
    for (const auto& [key, v] : map->entries()) {
      if (v.as_container() != nullptr) {
        return std::unexpected(VeskError::NotImplemented("copying child containers of an attached map"));
      }
      if (auto r = target.insert_with_txn(txn, key, v); !r) return std::unexpected(std::move(r).error());
    }
    return target;
  }
  // The lock is held through the whole copy, so the entries cannot change between the first op and
  // the recording of the target. The inserts go to the attached target, which reads the document's
  // state and not this content.
  auto content = std::get<1>(v_)->lock();
  for (const auto& [key, v] : content->entries) {
    if (auto r = target.insert_with_txn(txn, key, v); !r) return std::unexpected(std::move(r).error());
  }
  // Set only after the last entry went in; after a failed copy attached_to() does not point at a
  // half-filled map.
  content->attached = target.basic();
  return target;
}

std::string MapHandler::debug() const {
  if (!is_attached()) return "MapHandler Detached";
  return fmt::format("MapHandler {}", basic().id());
}

std::size_t ListHandler::len() const {
  std::size_t n = 0;
  with_state(basic_.doc(), basic_.container_idx(), [&](State& s) {
    const ListState* list = s.as_list();
    if (list == nullptr) panic("InternalError: a list handler on a container that is not a list");
    n = list->len();
  });
  return n;
}

// An index with no element gives nullopt. The element's value is copied out inside the callback,
// as the pointer belongs to the list state, and it is wrapped after with_state has returned.
std::optional<ValueOrHandler> ListHandler::get_(std::size_t index) const {
  std::optional<VeskValue> v;
  with_state(basic_.doc(), basic_.container_idx(), [&](State& s) {
    const ListState* list = s.as_list();
    if (list == nullptr) panic("InternalError: a list handler on a container that is not a list");
    if (const auto* e = list->get(index)) v = e->v;
  });
  if (!v) return std::nullopt;
  return wrap(basic_, std::move(*v));
}

VeskValue ListHandler::get_value() const { return container_value(basic_); }

VeskResult<void> ListHandler::insert_with_txn(Transaction& txn, std::size_t pos, VeskValue value) {
  // A position equal to the length appends: with 3 elements, 3 is accepted and 4 is out of bound.
  // The position is judged before the value, so a call wrong in both ways reports the position.
  if (const std::size_t n = len(); pos > n) return std::unexpected(out_of_bound(pos, n));
  if (auto r = ensure_no_regular_container_value(value); !r) return r;
  return txn.apply_local_op(basic_.container_idx(), ListOp(RawListInsert{{std::move(value)}, pos}),
                            EventHint{EventHint::InsertList{1, pos}}, basic_.doc());
}

VeskResult<Handler> ListHandler::insert_container_with_txn(Transaction& txn, std::size_t pos, ContainerType kind) {
  if (const std::size_t n = len(); pos > n) return std::unexpected(out_of_bound(pos, n));
  return create_child(txn, basic_, kind, [&](const VeskValue& v) {
    return txn.apply_local_op(basic_.container_idx(), ListOp(RawListInsert{{v}, pos}),
                              EventHint{EventHint::InsertList{1, pos}}, basic_.doc());
  });
}

// The bound and the document are checked before the first op, so a call refused for either leaves
// the transaction as it was.
VeskResult<MapHandler> ListHandler::insert_container_with_txn(Transaction& txn, std::size_t pos,
                                                              const MapHandler& child) {
  if (const std::size_t n = len(); pos > n) return std::unexpected(out_of_bound(pos, n));
  if (child.is_attached() && child.basic().doc() != basic_.doc()) {
    return std::unexpected(VeskError::ArgErr("Cannot insert a container attached to another VeskDoc"));
  }
  const ContainerID id = ContainerID::new_normal(ID{txn.peer(), txn.next_counter()}, ContainerType::Map);
  auto r = txn.apply_local_op(basic_.container_idx(), ListOp(RawListInsert{{VeskValue::Container(id)}, pos}),
                              EventHint{EventHint::InsertList{1, pos}}, basic_.doc());
  if (!r) return std::unexpected(std::move(r).error());
  return child.attach(txn, basic_, id);
}

VeskResult<MapHandler> ListHandler::insert_container(std::size_t pos, const MapHandler& child) {
  // The transaction's callback returns no value, so the new handler leaves it through this
  // optional, which is filled on the path that returns success and read only after r was found
  // good.
  std::optional<MapHandler> out;
  auto r = run_with_transaction(basic_.doc(), [&](Transaction& txn) -> VeskResult<void> {
    auto made = insert_container_with_txn(txn, pos, child);
    if (!made) return std::unexpected(std::move(made).error());
    out.emplace(std::move(*made));
    return {};
  });
  if (!r) return std::unexpected(std::move(r).error());
  return std::move(*out);
}

std::size_t MovableListHandler::len() const {
  std::size_t n = 0;
  with_state(basic_.doc(), basic_.container_idx(), [&](State& s) {
    const MovableListState* list = s.as_movable_list();
    if (list == nullptr) panic("InternalError: a movable list handler on a container of another kind");
    n = list->len();
  });
  return n;
}

VeskValue MovableListHandler::get_value() const { return container_value(basic_); }

// Turns a position among visible elements into one among all slots, dead ones included, which is
// what the op needs. With slots A, dead, B, position 0 gives 0, position 1 gives 2 and position 2,
// the end, gives 3. A position above the visible length panics, so callers check the bound first.
std::size_t MovableListHandler::op_position(std::size_t user_pos) const {
  std::size_t op_pos = 0;
  with_state(basic_.doc(), basic_.container_idx(), [&](State& s) {
    const MovableListState* list = s.as_movable_list();
    if (list == nullptr) panic("InternalError: a movable list handler on a container of another kind");
    if (user_pos == list->len()) {
      // The end lies behind trailing dead slots too: with A, dead the visible length is 1, and
      // position 1 gives 2.
      op_pos = list->include_dead_len();
      return;
    }
    // The slot of the user_pos-th visible element.
    std::size_t slot = 0;
    std::size_t seen = 0;
    bool found = false;
    list->for_each_item([&](const movable_list::ListItem& item) {
      // Returning ends the callback for one item, not the walk, so this flag keeps slot fixed
      // while the remaining items pass by.
      if (found) return;
      // An item with no pointed_by is a dead slot: it moves slot forward but not seen.
      if (item.pointed_by) {
        if (seen == user_pos) {
          found = true;
          return;
        }
        ++seen;
      }
      ++slot;
    });
    if (!found) panic("InternalError: a movable list element below the visible length is missing");
    op_pos = slot;
  });
  return op_pos;
}

VeskResult<void> MovableListHandler::insert_with_txn(Transaction& txn, std::size_t pos, VeskValue value) {
  if (const std::size_t n = len(); pos > n) return std::unexpected(out_of_bound(pos, n));
  if (auto r = ensure_no_regular_container_value(value); !r) return r;
  // The op carries the slot position and the event hint the visible one. They differ as soon as a
  // dead slot precedes the element, so they must not be swapped.
  const std::size_t at = op_position(pos);
  return txn.apply_local_op(basic_.container_idx(), ListOp(RawListInsert{{std::move(value)}, at}),
                            EventHint{EventHint::InsertList{1, pos}}, basic_.doc());
}

VeskResult<Handler> MovableListHandler::insert_container_with_txn(Transaction& txn, std::size_t pos,
                                                                  ContainerType kind) {
  if (const std::size_t n = len(); pos > n) return std::unexpected(out_of_bound(pos, n));
  // Worked out before the child's op is applied, while pos still refers to the list that was
  // measured.
  const std::size_t at = op_position(pos);
  return create_child(txn, basic_, kind, [&](const VeskValue& v) {
    return txn.apply_local_op(basic_.container_idx(), ListOp(RawListInsert{{v}, at}),
                              EventHint{EventHint::InsertList{1, pos}}, basic_.doc());
  });
}

// A counter the store has no value for goes through its type's default, which must be a double as
// well or this panics.
double CounterHandler::get_value() const {
  const VeskValue v = container_value(basic_);
  const std::optional<double> d = v.as_double();
  if (!d) panic("InternalError: a counter value that is not a double");
  return *d;
}

namespace {

// Both the prefix and a valid payload are needed; a name with the prefix and a payload that fails
// validation counts as an ordinary root. The size test comes first because the last substr throws
// on a name shorter than the prefix.
bool is_mergeable_root_name(std::string_view name) {
  constexpr std::string_view kPrefix = "\xF0\x9F\xA4\x9D:";
  return name.size() >= kPrefix.size() && name.substr(0, kPrefix.size()) == kPrefix &&
         vesk_common::validate_mergeable_payload(name.substr(kPrefix.size()));
}

}  // namespace

// Makes sure the state of an ordinary root exists. Other ids, and roots with a mergeable name,
// return before anything is registered. The state lock is held over both the registration and the
// making of the state.
void ensure_root_container(const VeskDoc& doc, const ContainerID& id) {
  if (!id.is_root() || is_mergeable_root_name(id.name().as_str())) return;
  const auto& inner = doc.inner();
  auto state = inner->state.lock();
  inner->arena.register_container(id);
  if (auto r = (*state)->store().ensure_container(id); !r) {
    panic("InternalError: a root container state cannot be made: " + r.error().message());
  }
}

namespace {

// The kind is part of the root's id, so the same name under another kind is another container. An
// id that has_container denies gives nullopt before anything is registered or made.
template <class H>
std::optional<H> try_get_root(const VeskDoc& doc, std::string_view name, ContainerType kind) {
  const ContainerID id = ContainerID::new_root(name, kind);
  if (!doc.has_container(id)) return std::nullopt;
  ensure_root_container(doc, id);
  // ensure_root_container returns no index, so the id is registered again; for a known id this
  // gives the index it already has.
  const ContainerIdx idx = doc.inner()->arena.register_container(id);
  return H(BasicHandler(id, doc.inner(), idx));
}

}  // namespace

std::optional<MapHandler> try_get_map(const VeskDoc& doc, std::string_view name) {
  return try_get_root<MapHandler>(doc, name, ContainerType::Map);
}
std::optional<ListHandler> try_get_list(const VeskDoc& doc, std::string_view name) {
  return try_get_root<ListHandler>(doc, name, ContainerType::List);
}
std::optional<TextHandler> try_get_text(const VeskDoc& doc, std::string_view name) {
  return try_get_root<TextHandler>(doc, name, ContainerType::Text);
}
std::optional<MovableListHandler> try_get_movable_list(const VeskDoc& doc, std::string_view name) {
  return try_get_root<MovableListHandler>(doc, name, ContainerType::MovableList);
}

}  // namespace vesk_internal
