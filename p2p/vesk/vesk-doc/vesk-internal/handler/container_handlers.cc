/*
 * Gives map, list, movable list and counter containers two forms behind one interface. A handler
 * holds either a BasicHandler pointing into a document or a shared, mutex-guarded content of its
 * own. Edits to a document travel through a transaction as an op with an event hint, while edits
 * to detached content change it in place. To put a child into a document, the code checks the
 * child's subtree, emits the op that creates an empty container, then lets `attach` fill it,
 * recursing through nested children. The detached original keeps its items and only remembers its
 * copy.
 */
#include "vesk-internal/handler/container_handlers.h"

#include <fmt/format.h>

#include <limits>
#include <type_traits>
#include <vector>

#include "vesk-common/mergeable.h"
#include "vesk-common/panic.h"
#include "vesk-internal/doc/doc.h"
#include "vesk-internal/handler/edit.h"
#include "vesk-internal/handler/tree_handler.h"
#include "vesk-internal/state/tree/tree_state.h"
#include "vesk-internal/state/state.h"
#include "vesk-internal/txn/transaction.h"

namespace vesk_internal {

using vesk_common::panic;

// A child of detached content, and an item or entry of it.
using ChildHandler =
    std::variant<MapHandler, ListHandler, MovableListHandler, CounterHandler, TextHandler, TreeHandler>;
using DetachedItem = std::variant<VeskValue, ChildHandler>;

// Handlers reach this through a shared pointer, so a change made through one copy of a detached
// handler shows in its other copies.
struct MapContent {
  std::unordered_map<std::string, DetachedItem> entries;
  // Set at the end of a successful `attach`, and replaced if the same content is attached again.
  // Setting it does not turn the content into an attached one: the handler still reads and edits
  // `entries`.
  std::optional<BasicHandler> attached;
};
// Serves lists and movable lists alike. A detached movable list therefore has no dead slots, and a
// user position is simply an index into `items`.
struct ListContent {
  std::vector<DetachedItem> items;
  std::optional<BasicHandler> attached;
};
struct CounterContent {
  // The sum of the increments so far; `attach` turns it into a single increment op.
  double value = 0.0;
  std::optional<BasicHandler> attached;
};
// The lock and the data it guards sit in one object, so whoever holds the shared pointer also
// holds the means to lock it.
struct DetachedMap : sync::Mutex<MapContent> {};
struct DetachedList : sync::Mutex<ListContent> {};
struct DetachedCounter : sync::Mutex<CounterContent> {};

// The content behind a detached handler, or none for an attached one.
struct HandlerAccess {
  // The return type is read off the second alternative of `v_`, so one body serves each handler
  // kind. The caller gets its own shared pointer, which keeps the content alive even if the
  // handler goes away.
  template <class H>
  static auto content(const H& h) -> std::remove_cvref_t<decltype(std::get<1>(h.v_))> {
    if (h.is_attached()) return nullptr;
    return std::get<1>(h.v_);
  }
  // A detached handler of kind H over `content`, the content of another.
  template <class H>
  static H detached(const std::shared_ptr<void>& content) {
    // Starts from a default-made handler, whose own content is then replaced by the one passed in.
    H h;
    using Content = typename std::remove_cvref_t<decltype(std::get<1>(h.v_))>::element_type;
    // The cast is unchecked: `content` must really point to the content type of H. Callers keep to
    // this by testing the handler's kind first or by fixing H when the content is stored.
    h.v_ = std::static_pointer_cast<Content>(content);
    return h;
  }
  // Panics instead of returning an error, so callers must test `is_attached()` first. The returned
  // reference points into `h` and is valid only as long as `h` keeps it.
  template <class H>
  static const BasicHandler& basic(const H& h, const char* what) {
    if (const auto* b = std::get_if<BasicHandler>(&h.v_)) return *b;
    panic(std::string("InternalError: the attached form of a detached ") + what);
  }
};

// An attached handler answers with itself. A detached one answers with the copy recorded by its
// last completed `attach`, or with nothing if there was none.
template <class Content>
std::optional<BasicHandler> DetachableHandler<Content>::attached_to() const {
  if (const auto* b = std::get_if<BasicHandler>(&v_)) return *b;
  return std::get<1>(v_)->lock()->attached;
}
// The member's body is visible only in this source file, so the content types it is used with are
// instantiated here.
template class DetachableHandler<DetachedMap>;
template class DetachableHandler<DetachedList>;
template class DetachableHandler<DetachedCounter>;

// A placeholder built from the largest peer number and counter 0. Detached containers of one kind
// all share it, so it cannot tell two of them apart; `content_address` is used for that.
ContainerID detached_id(ContainerType kind) {
  return ContainerID::new_normal(ID{std::numeric_limits<PeerID>::max(), 0}, kind);
}

namespace {

using Emit = std::function<VeskResult<void>(const VeskValue&)>;

// Takes the state lock and gives it up on return, so callers can walk the value and take the lock
// again for its children. A container with no stored value reads as its type's default value.
VeskValue container_value(const BasicHandler& b) {
  auto state = b.doc()->lock_state();
  if (std::optional<VeskValue> v = (*state)->store().get_value(b.container_idx())) return std::move(*v);
  return b.id().container_type().default_value();
}

// Pairs the value with its document and arena, which `from_value` needs to turn a container id
// into a handler.
ValueOrHandler wrap(const BasicHandler& b, VeskValue v) {
  return ValueOrHandler::from_value(std::move(v), b.doc(), b.doc()->shared_arena());
}

// Left without a general body, so using a type that has no specialization below fails at build
// time instead of giving a wrong kind.
template <class H>
ContainerType kind_of();
template <>
ContainerType kind_of<MapHandler>() { return ContainerType::Map; }
template <>
ContainerType kind_of<ListHandler>() { return ContainerType::List; }
template <>
ContainerType kind_of<MovableListHandler>() { return ContainerType::MovableList; }
template <>
ContainerType kind_of<CounterHandler>() { return ContainerType::Counter; }
template <>
ContainerType kind_of<TextHandler>() { return ContainerType::Text; }
template <>
ContainerType kind_of<TreeHandler>() { return ContainerType::Tree; }

template <class H>
bool attached(const H& h) { return h.is_attached(); }

template <class H>
Handler::Kind handler_kind_of() {
  if constexpr (std::same_as<H, TextHandler>) return Handler::Kind::Text;
  if constexpr (std::same_as<H, MapHandler>) return Handler::Kind::Map;
  if constexpr (std::same_as<H, ListHandler>) return Handler::Kind::List;
  if constexpr (std::same_as<H, MovableListHandler>) return Handler::Kind::MovableList;
  if constexpr (std::same_as<H, TreeHandler>) return Handler::Kind::Tree;
  if constexpr (std::same_as<H, CounterHandler>) return Handler::Kind::Counter;
}

// A detached handler's answers for the event layer, through its typed form.
template <class H>
const DetachedFace& detached_face() {
  // One table exists for each H and lives as long as the program, so handlers can refer to it. The
  // lambdas capture nothing: the content comes in as an argument and H supplies the type that was
  // erased.
  static constexpr DetachedFace face{
      [](const std::shared_ptr<void>& c) { return HandlerAccess::detached<H>(c).id(); },
      [](const std::shared_ptr<void>& c) { return HandlerAccess::detached<H>(c).debug(); }};
  return face;
}

ContainerID child_id(const ChildHandler& c) {
  return std::visit([](const auto& h) { return h.id(); }, c);
}

// A child becomes a container id, not its contents. For a detached child that is the placeholder
// id, so two detached maps in one list give equal values here.
VeskValue item_value(const DetachedItem& item) {
  if (const auto* v = std::get_if<VeskValue>(&item)) return *v;
  return VeskValue::Container(child_id(std::get<ChildHandler>(item)));
}

// A detached child is handed out as itself: reads and edits of what `get_`
// gives act on the content the parent holds.
std::optional<ValueOrHandler> item_value_or_handler(const DetachedItem& item) {
  if (const auto* v = std::get_if<VeskValue>(&item)) return ValueOrHandler(*v);
  return std::visit(
      [](const auto& h) {
        using H = std::remove_cvref_t<decltype(h)>;
        // A detached parent may hold a child that is already attached. Such a child comes back in
        // its attached form, so edits to it go to its document.
        if (h.is_attached()) return ValueOrHandler(Handler::attached(h.basic()));
        return ValueOrHandler(
            Handler::detached(handler_kind_of<H>(), HandlerAccess::content(h), detached_face<H>()));
      },
      std::get<ChildHandler>(item));
}

// The detached content of `c`, as an address to compare, or null.
const void* content_address(const ChildHandler& c) {
  // An attached child has no content here and gives null, which `reaches` takes as the end of a
  // branch.
  return std::visit([](const auto& h) -> const void* { return HandlerAccess::content(h).get(); }, c);
}

// The items of a detached list or movable list; null for an attached one
// or a child of another kind.
std::shared_ptr<DetachedList> detached_list_of(const ChildHandler& c) {
  // Both list kinds keep a DetachedList, so callers can walk them with the same code.
  if (const auto* l = std::get_if<ListHandler>(&c)) return HandlerAccess::content(*l);
  if (const auto* ml = std::get_if<MovableListHandler>(&c)) return HandlerAccess::content(*ml);
  return nullptr;
}

// Whether `target` is the content of `c` or of a detached handler below it.
// Each content is locked on its own, never `target` itself, so a cycle
// about to be made is found without waiting on a lock the caller holds.
bool reaches(const ChildHandler& c, const void* target) {
  const void* here = content_address(c);
  if (here == nullptr) return false;
  // Compared before anything is locked, which is what keeps `target` from being locked. Example: A
  // holds B and the caller wants to put A into B. A is not the target, so its children are
  // gathered; B then matches here and the insert is refused.
  if (here == target) return true;
  // Children are copied out first so that the lock on this content ends before the recursion
  // starts. The copies are cheap handles onto the same content, so their addresses still compare
  // correctly.
  std::vector<ChildHandler> below;
  if (const auto* m = std::get_if<MapHandler>(&c)) {
    auto content = HandlerAccess::content(*m)->lock();
    for (const auto& [key, item] : content->entries)
      if (const auto* h = std::get_if<ChildHandler>(&item)) below.push_back(*h);
  } else if (const auto list = detached_list_of(c)) {
    auto content = list->lock();
    for (const auto& item : content->items)
      if (const auto* h = std::get_if<ChildHandler>(&item)) below.push_back(*h);
  } else if (const auto* t = std::get_if<TreeHandler>(&c)) {
    // A tree's children are the metadata maps of its nodes. Text and counter handlers match none
    // of these branches and leave `below` empty.
    for (MapHandler& meta : t->detached_meta_maps()) below.push_back(std::move(meta));
  }
  for (const ChildHandler& h : below)
    if (reaches(h, target)) return true;
  return false;
}

VeskError cycle_error() {
  return VeskError::ArgErr("Cannot insert a detached container into itself or into one of its descendants");
}

// Guard 3: an attached child belongs to `doc` (and passes guard 2); a
// detached one holds no handler of another document at any depth.
VeskResult<void> ensure_not_attached_to_other_doc(const ChildHandler& c, const std::shared_ptr<VeskDocInner>& doc) {
  const bool is_attached = std::visit([](const auto& h) { return attached(h); }, c);
  if (is_attached) {
    const BasicHandler& b = std::visit([](const auto& h) -> const BasicHandler& { return h.basic(); }, c);
    // Compares the document pointers, so this asks for the very same document object, not one with
    // equal content.
    if (b.doc() != doc) return std::unexpected(VeskError::ArgErr("Cannot insert a container attached to another VeskDoc"));
    return ensure_no_unknown_container_in_attached(Handler::attached(b));
  }
  // Works on both map entries and list items. It stops at the first offending child and returns
  // that child's error.
  const auto check_items = [&](const auto& items) -> VeskResult<void> {
    for (const auto& item : items) {
      const DetachedItem& it = [&]() -> const DetachedItem& {
        // A map entry is a key and item pair, a list element is the item itself. The explicit
        // return type hands back a reference, so no item is copied.
        if constexpr (requires { item.second; }) {
          return item.second;
        } else {
          return item;
        }
      }();
      if (const auto* h = std::get_if<ChildHandler>(&it))
        if (auto r = ensure_not_attached_to_other_doc(*h, doc); !r) return r;
    }
    return {};
  };
  // The lock guard is a temporary that lives until the whole expression ends, so this content
  // stays locked while its children are checked. The recursion relies on there being no cycle
  // among contents, which the detached inserts refuse to create.
  if (const auto* m = std::get_if<MapHandler>(&c)) return check_items(HandlerAccess::content(*m)->lock()->entries);
  if (const auto list = detached_list_of(c)) return check_items(list->lock()->items);
  if (const auto* t = std::get_if<TreeHandler>(&c)) {
    for (const MapHandler& meta : t->detached_meta_maps())
      if (auto r = ensure_not_attached_to_other_doc(ChildHandler(meta), doc); !r) return r;
  }
  // Reached by detached text and counters, which have no child containers to check, and by trees
  // whose metadata maps all passed.
  return {};
}

// Emits the op that places a new container of the child's kind (through
// `emit`, given the container value) and copies the child into it.
template <class H>
VeskResult<H> insert_child(Transaction& txn, const BasicHandler& parent, const H& child, const Emit& emit) {
  // Checked before anything is emitted, so a refused child leaves no op behind. As nested children
  // come through here too, each level checks its own subtree again.
  if (auto r = ensure_not_attached_to_other_doc(ChildHandler(child), parent.doc()); !r)
    return std::unexpected(std::move(r).error());
  // The id is taken from the transaction's next counter because it must match the op that `emit`
  // is about to add. With peer 7 and next counter 12 the container is named by counter 12 of peer
  // 7. An op emitted between this line and the next would break that match.
  const ContainerID id = ContainerID::new_normal(ID{txn.peer(), txn.next_counter()}, kind_of<H>());
  if (auto r = emit(VeskValue::Container(id)); !r) return std::unexpected(std::move(r).error());
  // Runs after the creating op, since the ops that fill the container need it to exist. The result
  // is the handler of the copy, not of `child`.
  return child.attach(txn, parent, id);
}

// Used where the caller has no need of the typed handler: only the success or the error is kept.
VeskResult<void> insert_child_any(Transaction& txn, const BasicHandler& parent, const ChildHandler& child,
                                  const Emit& emit) {
  return std::visit(
      [&](const auto& h) -> VeskResult<void> {
        auto r = insert_child(txn, parent, h, emit);
        if (!r) return std::unexpected(std::move(r).error());
        return {};
      },
      child);
}

// A copy of the attached container `id` (with its subtree) as a new child.
VeskResult<void> insert_copy_of(Transaction& txn, const BasicHandler& parent, const ContainerID& id, const Emit& emit) {
  // Turns the id into a handler of the right kind, so that the copy goes through the attached
  // branch of that kind's `attach`. The source is only read.
  const Handler h = Handler::new_attached(id, parent.doc(), parent.doc()->shared_arena());
  switch (h.kind()) {
    case Handler::Kind::Map:
      return insert_child_any(txn, parent, MapHandler(h.basic()), emit);
    case Handler::Kind::List:
      return insert_child_any(txn, parent, ListHandler(h.basic()), emit);
    case Handler::Kind::MovableList:
      return insert_child_any(txn, parent, MovableListHandler(h.basic()), emit);
    case Handler::Kind::Counter:
      return insert_child_any(txn, parent, CounterHandler(h.basic()), emit);
    case Handler::Kind::Text:
      return insert_child_any(txn, parent, TextHandler(h.basic()), emit);
    case Handler::Kind::Tree:
      return insert_child_any(txn, parent, TreeHandler(h.basic()), emit);
    case Handler::Kind::Unknown:
      break;
  }
  // Only the unknown kind gets here, and for that kind this call returns the error to report.
  return ensure_no_unknown_container_in_attached(h);
}

// The lambda holds `txn` and `b` by reference, so both must outlive it. The key is copied, so the
// caller's string view need not. The same key and value go into the op and into the event hint.
Emit map_emit(Transaction& txn, const BasicHandler& b, std::string_view key) {
  return [&txn, &b, k = InternalString(key)](const VeskValue& v) {
    return txn.apply_local_op(b.container_idx(), MapSet{k, v}, EventHint{EventHint::Map{k, v}}, b.doc());
  };
}

// `op_pos` goes into the op and counts dead slots; `user_pos` goes into the event hint and counts
// visible elements. They differ only for movable lists. As in `map_emit`, `txn` and `b` are held
// by reference.
Emit list_emit(Transaction& txn, const BasicHandler& b, std::size_t op_pos, std::size_t user_pos) {
  return [&txn, &b, op_pos, user_pos](const VeskValue& v) {
    return txn.apply_local_op(b.container_idx(), ListOp(RawListInsert{{v}, op_pos}),
                              EventHint{EventHint::InsertList{1, user_pos}}, b.doc());
  };
}

// Emits the op that creates the child and gives its attached handler; a
// counter child is born with its amount, 0.0.
VeskResult<Handler> create_child(Transaction& txn, const BasicHandler& parent, ContainerType kind, const Emit& emit) {
  // Same rule as in `insert_child`: the id is fixed by the next counter, so the very next op must
  // be the one `emit` adds.
  const ContainerID id = ContainerID::new_normal(ID{txn.peer(), txn.next_counter()}, kind);
  if (auto r = emit(VeskValue::Container(id)); !r) return std::unexpected(std::move(r).error());
  Handler child = Handler::new_attached(id, parent.doc(), parent.doc()->shared_arena());
  if (kind == ContainerType::Counter) {
    auto r = txn.apply_local_op(child.container_idx(), RawCounter{0.0}, EventHint{EventHint::Counter{0.0}}, parent.doc());
    if (!r) return std::unexpected(std::move(r).error());
  }
  return child;
}

// `parent` only lends its document and arena. A kind mismatch panics, as the id is built from the
// same handler type that is asked for here.
template <class H>
H new_target(const BasicHandler& parent, const ContainerID& id, const char* what) {
  const Handler h = Handler::new_attached(id, parent.doc(), parent.doc()->shared_arena());
  if (h.id().container_type() != kind_of<H>())
    panic(std::string("InternalError: a ") + what + " attached to a container of another kind");
  return H(h.basic());
}

// Runs `make` through the auto-commit transaction of `doc`.
template <class R>
VeskResult<R> with_auto_txn(const std::shared_ptr<VeskDocInner>& doc, const std::function<VeskResult<R>(Transaction&)>& make) {
  // The transaction callback can report only success or an error, so the made value leaves through
  // this variable. It is filled just before the callback reports success, which is why it may be
  // read once `r` has been checked.
  std::optional<R> out;
  auto r = run_with_transaction(doc, [&](Transaction& txn) -> VeskResult<void> {
    auto made = make(txn);
    if (!made) return std::unexpected(std::move(made).error());
    out.emplace(std::move(*made));
    return {};
  });
  if (!r) return std::unexpected(std::move(r).error());
  return std::move(*out);
}

}  // namespace

// Walks an attached container and its descendants and returns an error at the first one of unknown
// kind. Text and counters end a branch, lists and maps lead on through the container ids among
// their items, and trees through the metadata map of each node.
VeskResult<void> ensure_no_unknown_container_in_attached(const Handler& handler) {
  switch (handler.kind()) {
    case Handler::Kind::Text:
    case Handler::Kind::Counter:
      return {};
    case Handler::Kind::Unknown:
      return std::unexpected(VeskError::ArgErr(fmt::format(
          "Cannot create a container of type {}: the type is unknown to this version of Vesk", handler.id().container_type())));
    case Handler::Kind::Map:
    case Handler::Kind::List:
    case Handler::Kind::MovableList: {
      const BasicHandler& b = handler.basic();
      const VeskValue value = container_value(b);
      // The ids are collected before any is followed. A value that is neither a list nor a map
      // leaves this empty and the check passes.
      std::vector<ContainerID> ids;
      if (const auto* list = value.as_list()) {
        for (const VeskValue& item : list->items())
          if (const ContainerID* id = item.as_container()) ids.push_back(*id);
      } else if (const auto* map = value.as_map()) {
        for (const auto& [key, item] : map->entries())
          if (const ContainerID* id = item.as_container()) ids.push_back(*id);
      }
      for (const ContainerID& id : ids) {
        if (auto r = ensure_no_unknown_container_in_attached(Handler::new_attached(id, b.doc(), b.doc()->shared_arena())); !r) return r;
      }
      return {};
    }
    case Handler::Kind::Tree: {
      const TreeHandler tree(handler.basic());
      // Node ids are copied out inside the callback and used after it, since `get_meta` and the
      // recursion read the document's state again.
      std::vector<TreeID> nodes;
      with_state(handler.basic().doc(), handler.basic().container_idx(), [&](State& s) {
        const TreeState* t = s.as_tree();
        if (t == nullptr) panic("InternalError: a tree handler on a container that is not a tree");
        for (const TreeNode& n : t->get_all_tree_nodes_under(TreeParentId::root())) nodes.push_back(n.id);
      });
      for (const TreeID node : nodes) {
        auto meta = tree.get_meta(node);
        if (!meta) return std::unexpected(std::move(meta).error());
        if (auto r = ensure_no_unknown_container_in_attached(Handler::attached(meta->basic())); !r) return r;
      }
      return {};
    }
  }
  return {};
}

// Gives nothing when the kinds differ, and that test is also what makes the cast in
// `HandlerAccess::detached` valid. The result shares the container or content of `h`, so edits
// through either show in both.
template <ChildHandlerKind H>
std::optional<H> handler_as(const Handler& h) {
  if (h.kind() != handler_kind_of<H>()) return std::nullopt;
  if (h.is_attached()) return H(h.basic());
  return HandlerAccess::detached<H>(h.detached_content());
}
// One line for each child kind; a kind missing here would leave callers in other source files
// without a definition to link to.
template std::optional<MapHandler> handler_as(const Handler&);
template std::optional<ListHandler> handler_as(const Handler&);
template std::optional<MovableListHandler> handler_as(const Handler&);
template std::optional<CounterHandler> handler_as(const Handler&);
template std::optional<TextHandler> handler_as(const Handler&);
template std::optional<TreeHandler> handler_as(const Handler&);

// --- map ---

MapHandler::MapHandler() : DetachableHandler(std::make_shared<DetachedMap>()) {}

const BasicHandler& MapHandler::basic() const { return HandlerAccess::basic(*this, "map handler"); }

ContainerID MapHandler::id() const { return is_attached() ? basic().id() : detached_id(ContainerType::Map); }

std::optional<VeskValue> MapHandler::get(std::string_view key) const {
  if (!is_attached()) {
    auto content = std::get<1>(v_)->lock();
    // The map is keyed by std::string and uses the default hash, so the view has to become a
    // string before the lookup.
    auto it = content->entries.find(std::string(key));
    if (it == content->entries.end()) return std::nullopt;
    return item_value(it->second);
  }
  const BasicHandler& b = basic();
  std::optional<VeskValue> v;
  {
    auto state = b.doc()->lock_state();
    // Reads the raw stored value under the lock; the scope ends the lock before the marker is
    // looked at.
    v = (*state)->store().map_get(b.container_idx(), key);
  }
  if (!v) return v;
  // A stored value may be a marker that stands for a mergeable child. The caller then gets a
  // container id built from this map's id, the key and the kind, instead of the marker itself.
  if (std::optional<ContainerType> kind = vesk_common::parse_mergeable_marker(b.id(), key, *v)) {
    return VeskValue::Container(ContainerID::new_mergeable(b.id(), key, *kind));
  }
  return v;
}

std::optional<ValueOrHandler> MapHandler::get_(std::string_view key) const {
  if (!is_attached()) {
    auto content = std::get<1>(v_)->lock();
    auto it = content->entries.find(std::string(key));
    if (it == content->entries.end()) return std::nullopt;
    return item_value_or_handler(it->second);
  }
  // Goes through `get` so that a marker is already replaced by its container id when the value is
  // wrapped.
  std::optional<VeskValue> v = get(key);
  if (!v) return std::nullopt;
  return wrap(basic(), std::move(*v));
}

VeskValue MapHandler::get_value() const {
  if (is_attached()) return container_value(basic());
  auto content = std::get<1>(v_)->lock();
  vesk_common::VeskMap out;
  // Children show up as container ids, as in `item_value`; their contents are not expanded.
  for (const auto& [key, item] : content->entries) out.insert_or_assign(key, item_value(item));
  return VeskValue::Map(std::move(out));
}

VeskResult<void> MapHandler::insert_with_txn(Transaction& txn, std::string_view key, VeskValue value) {
  if (auto r = ensure_no_regular_container_value(value); !r) return r;
  // Writing a value equal to the current one succeeds without emitting an op. If "a" holds 1,
  // inserting 1 does nothing and inserting 2 emits a MapSet. This comes before the attached test,
  // so on a detached map an equal value succeeds and only a differing one gives the misuse error.
  if (std::optional<VeskValue> old = get(key); old && vesk_common::value::values_eq(*old, value)) return {};
  if (!is_attached()) return std::unexpected(VeskError::MisuseDetachedContainer("inner_state"));
  const BasicHandler& b = basic();
  // The hint copies the value here, before the next line moves it into the op; swapping the two
  // would leave the hint with a moved-from value.
  EventHint hint{EventHint::Map{InternalString(key), value}};
  return txn.apply_local_op(b.container_idx(), MapSet{InternalString(key), std::move(value)}, std::move(hint), b.doc());
}

VeskResult<void> MapHandler::insert(std::string_view key, VeskValue value) {
  if (!is_attached()) {
    // The attached path gets this check inside `insert_with_txn`, so the detached path has to make
    // it itself.
    if (auto r = ensure_no_regular_container_value(value); !r) return r;
    std::get<1>(v_)->lock()->entries.insert_or_assign(std::string(key), DetachedItem(std::move(value)));
    return {};
  }
  return run_with_transaction(basic().doc(), [&](Transaction& txn) { return insert_with_txn(txn, key, value); });
}

// Unlike a plain insert, this has no equality shortcut: each successful call creates a new
// container and points the key at it, even if the key already held one of the same kind.
VeskResult<Handler> MapHandler::insert_container_with_txn(Transaction& txn, std::string_view key, ContainerType kind) {
  if (!is_attached()) return std::unexpected(VeskError::MisuseDetachedContainer("inner_state"));
  return create_child(txn, basic(), kind, map_emit(txn, basic(), key));
}

namespace {

template <class H>
VeskResult<H> map_insert_child(const MapHandler& map, Transaction& txn, std::string_view key, const H& child) {
  if (!map.is_attached()) return std::unexpected(VeskError::MisuseDetachedContainer("inner_state"));
  return insert_child(txn, map.basic(), child, map_emit(txn, map.basic(), key));
}

}  // namespace

template <ChildHandlerKind H>
VeskResult<H> MapHandler::insert_container_with_txn(Transaction& txn, std::string_view key,
                                                    const H& child) {
  return map_insert_child(*this, txn, key, child);
}

namespace {

// What comes back differs by form. On an attached map it is the handler of the new copy, so later
// edits belong there. On a detached map it is `child` itself, sharing its content with the entry
// just stored.
template <class H>
VeskResult<H> map_insert_container(MapHandler& map, std::string_view key, const H& child) {
  if (map.is_attached()) {
    return with_auto_txn<H>(map.basic().doc(), [&](Transaction& txn) { return map.insert_container_with_txn(txn, key, child); });
  }
  const auto content = HandlerAccess::content(map);
  // Runs before the lock below is taken, because `reaches` locks contents of its own. Inserting a
  // map into itself is caught at the first comparison.
  if (reaches(ChildHandler(child), content.get())) return std::unexpected(cycle_error());
  content->lock()->entries.insert_or_assign(std::string(key), DetachedItem(ChildHandler(child)));
  return child;
}

}  // namespace

template <ChildHandlerKind H>
VeskResult<H> MapHandler::insert_container(std::string_view key, const H& child) {
  return map_insert_container(*this, key, child);
}

// Copies this map into the freshly created container `id`. Both branches write plain values
// through `insert_with_txn` and children through their own creating ops; only the source of the
// entries differs.
VeskResult<MapHandler> MapHandler::attach(Transaction& txn, const BasicHandler& parent, const ContainerID& id) const {
  MapHandler target = new_target<MapHandler>(parent, id, "map");
  const BasicHandler& tb = target.basic();
  if (is_attached()) {
    // A snapshot, so the ops emitted in the loop do not disturb what is being iterated, even
    // though they go to the same document.
    const VeskValue value = get_value();
    const auto* map = value.as_map();
    if (map == nullptr) panic("InternalError: a map value that is not a map");
    for (const auto& [key, v] : map->entries()) {
      if (const ContainerID* child = v.as_container()) {
        if (auto r = insert_copy_of(txn, tb, *child, map_emit(txn, tb, key)); !r) return std::unexpected(std::move(r).error());
      } else if (auto r = target.insert_with_txn(txn, key, v); !r) {
        return std::unexpected(std::move(r).error());
      }
    }
    return target;
  }
  // Held for the whole copy, so the entries cannot change under the loop. Each nested child locks
  // its own content in the same way.
  auto content = std::get<1>(v_)->lock();
  // The entries are unordered, so the order of the emitted ops, and with it the counters in the
  // new children's ids, is not fixed.
  for (const auto& [key, item] : content->entries) {
    if (const auto* child = std::get_if<ChildHandler>(&item)) {
      if (auto r = insert_child_any(txn, tb, *child, map_emit(txn, tb, key)); !r) return std::unexpected(std::move(r).error());
    } else if (auto r = target.insert_with_txn(txn, key, std::get<VeskValue>(item)); !r) {
      return std::unexpected(std::move(r).error());
    }
  }
  // Comes last on purpose of the rule in `attached_to`: if an entry fails, the function has
  // already returned and the earlier record stays. Nested children that were copied before the
  // failure have recorded theirs.
  content->attached = tb;
  return target;
}

std::string MapHandler::debug() const {
  if (!is_attached()) return "MapHandler Detached";
  return fmt::format("MapHandler {}", basic().id());
}

// --- list ---

namespace {

// Copies the items of a detached list, or the value of an attached one,
// into the new list `target` through `insert_value` and `emit_at`.
template <class H>
VeskResult<void> copy_items(const H& source, Transaction& txn, H& target,
                            const std::function<Emit(std::size_t)>& emit_at) {
  // `emit_at(i)` gives the emitter that places a child at index i; plain values go through the
  // target's own `insert_with_txn` instead.
  const BasicHandler& tb = target.basic();
  if (source.is_attached()) {
    const VeskValue value = source.get_value();
    const auto* list = value.as_list();
    if (list == nullptr) panic("InternalError: a list value that is not a list");
    // The target starts empty and gains one element per step, so its length is i when item i is
    // placed. A source of [x, child, y] is written at 0, 1 and 2, each an append that passes the
    // bounds check.
    for (std::size_t i = 0; i < list->items().size(); ++i) {
      const VeskValue& v = list->items()[i];
      if (const ContainerID* child = v.as_container()) {
        if (auto r = insert_copy_of(txn, tb, *child, emit_at(i)); !r) return r;
      } else if (auto r = target.insert_with_txn(txn, i, v); !r) {
        return r;
      }
    }
    return {};
  }
  auto content = HandlerAccess::content(source)->lock();
  for (std::size_t i = 0; i < content->items.size(); ++i) {
    const DetachedItem& item = content->items[i];
    if (const auto* child = std::get_if<ChildHandler>(&item)) {
      if (auto r = insert_child_any(txn, tb, *child, emit_at(i)); !r) return r;
    } else if (auto r = target.insert_with_txn(txn, i, std::get<VeskValue>(item)); !r) {
      return r;
    }
  }
  // Reached only when each item was copied, so a failed copy leaves the earlier record alone.
  content->attached = tb;
  return {};
}

// Attached: through the auto-commit transaction; detached: into the list's
// own items.
template <class L>
VeskResult<void> list_insert(L& list, std::size_t pos, VeskValue value) {
  if (list.is_attached()) {
    return run_with_transaction(list.basic().doc(),
                                [&](Transaction& txn) { return list.insert_with_txn(txn, pos, value); });
  }
  if (auto r = ensure_no_regular_container_value(value); !r) return r;
  auto content = HandlerAccess::content(list)->lock();
  // A position equal to the size is allowed and appends. With three items, 3 is accepted and 4 is
  // out of bound. The test and the insert share one lock, so the size cannot change between them.
  if (pos > content->items.size()) return std::unexpected(out_of_bound(pos, content->items.size()));
  content->items.insert(content->items.begin() + static_cast<std::ptrdiff_t>(pos), DetachedItem(std::move(value)));
  return {};
}

VeskValue detached_list_value(const std::shared_ptr<DetachedList>& m) {
  auto content = m->lock();
  std::vector<VeskValue> out;
  out.reserve(content->items.size());
  for (const DetachedItem& item : content->items) out.push_back(item_value(item));
  return VeskValue::List(std::move(out));
}

}  // namespace

ListHandler::ListHandler() : DetachableHandler(std::make_shared<DetachedList>()) {}

const BasicHandler& ListHandler::basic() const { return HandlerAccess::basic(*this, "list handler"); }

ContainerID ListHandler::id() const { return is_attached() ? basic().id() : detached_id(ContainerType::List); }

// Counts the items of the content or asks the list state of the document. A state of another kind
// panics, as the handler then points at the wrong container.
std::size_t ListHandler::len() const {
  if (!is_attached()) return std::get<1>(v_)->lock()->items.size();
  std::size_t n = 0;
  with_state(basic().doc(), basic().container_idx(), [&](State& s) {
    const ListState* list = s.as_list();
    if (list == nullptr) panic("InternalError: a list handler on a container that is not a list");
    n = list->len();
  });
  return n;
}

std::optional<ValueOrHandler> ListHandler::get_(std::size_t index) const {
  if (!is_attached()) {
    auto content = std::get<1>(v_)->lock();
    if (index >= content->items.size()) return std::nullopt;
    return item_value_or_handler(content->items[index]);
  }
  std::optional<VeskValue> v;
  with_state(basic().doc(), basic().container_idx(), [&](State& s) {
    const ListState* list = s.as_list();
    if (list == nullptr) panic("InternalError: a list handler on a container that is not a list");
    // The value is copied because `e` points into the state, which is to be used only inside the
    // callback. An index past the end gives null and leaves `v` empty.
    if (const auto* e = list->get(index)) v = e->v;
  });
  if (!v) return std::nullopt;
  return wrap(basic(), std::move(*v));
}

VeskValue ListHandler::get_value() const {
  if (!is_attached()) return detached_list_value(std::get<1>(v_));
  return container_value(basic());
}

VeskResult<void> ListHandler::insert_with_txn(Transaction& txn, std::size_t pos, VeskValue value) {
  // `len` works for both forms, so a bad position is reported as out of bound even on a detached
  // list; the misuse error comes only for a valid position.
  if (const std::size_t n = len(); pos > n) return std::unexpected(out_of_bound(pos, n));
  if (!is_attached()) return std::unexpected(VeskError::MisuseDetachedContainer("inner_state"));
  if (auto r = ensure_no_regular_container_value(value); !r) return r;
  // A plain list has no separate op positions, so the op and the event hint carry the same `pos`.
  return txn.apply_local_op(basic().container_idx(), ListOp(RawListInsert{{std::move(value)}, pos}),
                            EventHint{EventHint::InsertList{1, pos}}, basic().doc());
}

VeskResult<void> ListHandler::insert(std::size_t pos, VeskValue value) {
  return list_insert(*this, pos, std::move(value));
}

VeskResult<Handler> ListHandler::insert_container_with_txn(Transaction& txn, std::size_t pos, ContainerType kind) {
  if (const std::size_t n = len(); pos > n) return std::unexpected(out_of_bound(pos, n));
  if (!is_attached()) return std::unexpected(VeskError::MisuseDetachedContainer("inner_state"));
  // Passing `pos` twice says that op and user positions agree in a plain list.
  return create_child(txn, basic(), kind, list_emit(txn, basic(), pos, pos));
}

namespace {

template <class H>
VeskResult<H> list_insert_child(const ListHandler& list, Transaction& txn, std::size_t pos, const H& child) {
  // Checked here because the emitter adds its op without looking at the length.
  if (const std::size_t n = list.len(); pos > n) return std::unexpected(out_of_bound(pos, n));
  if (!list.is_attached()) return std::unexpected(VeskError::MisuseDetachedContainer("inner_state"));
  return insert_child(txn, list.basic(), child, list_emit(txn, list.basic(), pos, pos));
}

}  // namespace

template <ChildHandlerKind H>
VeskResult<H> ListHandler::insert_container_with_txn(Transaction& txn, std::size_t pos, const H& child) {
  return list_insert_child(*this, txn, pos, child);
}

namespace {

// A detached list or movable list keeps the child itself; an attached one
// inserts a copy through the auto-commit transaction.
template <class L, class H>
VeskResult<H> list_insert_container(L& list, std::size_t pos, const H& child) {
  if (list.is_attached()) {
    return with_auto_txn<H>(list.basic().doc(), [&](Transaction& txn) {
      return list.insert_container_with_txn(txn, pos, child);
    });
  }
  const auto content = HandlerAccess::content(list);
  // Done before locking the list's own content, for the same reason as in `map_insert_container`.
  // A cycle is therefore reported ahead of a bad position.
  if (reaches(ChildHandler(child), content.get())) return std::unexpected(cycle_error());
  auto items = content->lock();
  if (pos > items->items.size()) return std::unexpected(out_of_bound(pos, items->items.size()));
  items->items.insert(items->items.begin() + static_cast<std::ptrdiff_t>(pos),
                      DetachedItem(ChildHandler(child)));
  return child;
}

}  // namespace

template <ChildHandlerKind H>
VeskResult<H> ListHandler::insert_container(std::size_t pos, const H& child) {
  return list_insert_container(*this, pos, child);
}

VeskResult<ListHandler> ListHandler::attach(Transaction& txn, const BasicHandler& parent, const ContainerID& id) const {
  ListHandler target = new_target<ListHandler>(parent, id, "list");
  // `list_emit` keeps a reference to the handler it is given, so `tb` has to live until
  // `copy_items` is done.
  const BasicHandler tb = target.basic();
  auto r = copy_items<ListHandler>(*this, txn, target, [&](std::size_t i) { return list_emit(txn, tb, i, i); });
  if (!r) return std::unexpected(std::move(r).error());
  return target;
}

std::string ListHandler::debug() const {
  if (!is_attached()) return "ListHandler Detached";
  return fmt::format("ListHandler {}", basic().id());
}

// --- movable list ---

MovableListHandler::MovableListHandler() : DetachableHandler(std::make_shared<DetachedList>()) {}

const BasicHandler& MovableListHandler::basic() const { return HandlerAccess::basic(*this, "movable list handler"); }

ContainerID MovableListHandler::id() const {
  return is_attached() ? basic().id() : detached_id(ContainerType::MovableList);
}

// The number of visible elements, which is the range of user positions. Dead slots are not
// counted; `op_position` deals with them.
std::size_t MovableListHandler::len() const {
  if (!is_attached()) return std::get<1>(v_)->lock()->items.size();
  std::size_t n = 0;
  with_state(basic().doc(), basic().container_idx(), [&](State& s) {
    const MovableListState* list = s.as_movable_list();
    if (list == nullptr) panic("InternalError: a movable list handler on a container of another kind");
    n = list->len();
  });
  return n;
}

VeskValue MovableListHandler::get_value() const {
  if (!is_attached()) return detached_list_value(std::get<1>(v_));
  return container_value(basic());
}

// Turns a position among visible elements into one among all slots. With slots [A, dead, B, C],
// user position 1 means B and gives slot 2, so the new element lands after the dead slot.
// `user_pos` must be at most the visible length, or this panics.
std::size_t MovableListHandler::op_position(std::size_t user_pos) const {
  std::size_t op_pos = 0;
  with_state(basic().doc(), basic().container_idx(), [&](State& s) {
    const MovableListState* list = s.as_movable_list();
    if (list == nullptr) panic("InternalError: a movable list handler on a container of another kind");
    // No element sits at the end position, so the search below would find nothing. The end maps to
    // the count of all slots: with [A, dead, B, C], user position 3 gives 4, and trailing dead
    // slots are passed over.
    if (user_pos == list->len()) {
      op_pos = list->include_dead_len();
      return;
    }
    // The slot of the user_pos-th visible element.
    std::size_t slot = 0;
    // `seen` counts visible elements passed and `slot` counts all slots passed, so they drift
    // apart by one at each dead slot.
    std::size_t seen = 0;
    bool found = false;
    list->for_each_item([&](const movable_list::ListItem& item) {
      // Once the element is found, the remaining calls must leave `slot` alone.
      if (found) return;
      // A slot that no element points to is dead: it moves `slot` on but not `seen`.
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
  // The checks run in the order bound, value, form, so a detached list reports a bad position or
  // value before the misuse error.
  if (const std::size_t n = len(); pos > n) return std::unexpected(out_of_bound(pos, n));
  if (auto r = ensure_no_regular_container_value(value); !r) return r;
  if (!is_attached()) return std::unexpected(VeskError::MisuseDetachedContainer("with_state"));
  // Worked out against the current state, so no other op may be added before the one below, or the
  // slot could be off. The event hint keeps the user's `pos`.
  const std::size_t at = op_position(pos);
  return txn.apply_local_op(basic().container_idx(), ListOp(RawListInsert{{std::move(value)}, at}),
                            EventHint{EventHint::InsertList{1, pos}}, basic().doc());
}

VeskResult<void> MovableListHandler::insert(std::size_t pos, VeskValue value) {
  return list_insert(*this, pos, std::move(value));
}

VeskResult<Handler> MovableListHandler::insert_container_with_txn(Transaction& txn, std::size_t pos,
                                                                  ContainerType kind) {
  if (const std::size_t n = len(); pos > n) return std::unexpected(out_of_bound(pos, n));
  if (!is_attached()) return std::unexpected(VeskError::MisuseDetachedContainer("with_state"));
  const std::size_t at = op_position(pos);
  return create_child(txn, basic(), kind, list_emit(txn, basic(), at, pos));
}

template <ChildHandlerKind H>
VeskResult<H> MovableListHandler::insert_container_with_txn(Transaction& txn, std::size_t pos,
                                                            const H& child) {
  if (const std::size_t n = len(); pos > n) return std::unexpected(out_of_bound(pos, n));
  if (!is_attached()) return std::unexpected(VeskError::MisuseDetachedContainer("with_state"));
  const std::size_t at = op_position(pos);
  // `insert_child` makes its checks and then emits the creating op first, so `at` still fits the
  // state when that op is applied. The ops that fill the child come after it.
  return insert_child(txn, basic(), child, list_emit(txn, basic(), at, pos));
}

template <ChildHandlerKind H>
VeskResult<H> MovableListHandler::insert_container(std::size_t pos, const H& child) {
  return list_insert_container(*this, pos, child);
}

VeskResult<MovableListHandler> MovableListHandler::attach(Transaction& txn, const BasicHandler& parent,
                                                          const ContainerID& id) const {
  MovableListHandler target = new_target<MovableListHandler>(parent, id, "movable list");
  const BasicHandler tb = target.basic();
  // The new list has no dead slots: op and user positions agree.
  auto r = copy_items<MovableListHandler>(*this, txn, target, [&](std::size_t i) { return list_emit(txn, tb, i, i); });
  if (!r) return std::unexpected(std::move(r).error());
  return target;
}

// Prints the id in both forms, so a detached movable list shows the placeholder id, not the word
// "Detached" as the other handlers do.
std::string MovableListHandler::debug() const { return fmt::format("MovableListHandler {}", id()); }

// --- counter ---

CounterHandler::CounterHandler() : DetachableHandler(std::make_shared<DetachedCounter>()) {}

const BasicHandler& CounterHandler::basic() const { return HandlerAccess::basic(*this, "counter handler"); }

ContainerID CounterHandler::id() const { return is_attached() ? basic().id() : detached_id(ContainerType::Counter); }

// An attached counter reads its container value, which must be a double; anything else panics.
double CounterHandler::get_value() const {
  if (!is_attached()) return std::get<1>(v_)->lock()->value;
  const VeskValue v = container_value(basic());
  const std::optional<double> d = v.as_double();
  if (!d) panic("InternalError: a counter value that is not a double");
  return *d;
}

VeskResult<void> CounterHandler::increment_with_txn(Transaction& txn, double amount) {
  if (!is_attached()) return std::unexpected(VeskError::MisuseDetachedContainer("inner_state"));
  return txn.apply_local_op(basic().container_idx(), RawCounter{amount}, EventHint{EventHint::Counter{amount}},
                            basic().doc());
}

VeskResult<void> CounterHandler::increment(double amount) {
  if (is_attached())
    return run_with_transaction(basic().doc(), [&](Transaction& txn) { return increment_with_txn(txn, amount); });
  // Adds under the lock, which lasts to the end of the statement, so concurrent increments on
  // shared content are not lost.
  std::get<1>(v_)->lock()->value += amount;
  return {};
}

VeskResult<CounterHandler> CounterHandler::attach(Transaction& txn, const BasicHandler& parent,
                                                  const ContainerID& id) const {
  CounterHandler target = new_target<CounterHandler>(parent, id, "counter");
  if (is_attached()) {
    // The target is new, so one increment by the source's current value carries the sum over: a
    // counter at 2.5 becomes a single op of 2.5. A value of 0.0 still emits an op, just as
    // `create_child` does for a new counter.
    if (auto r = target.increment_with_txn(txn, get_value()); !r) return std::unexpected(std::move(r).error());
    return target;
  }
  auto content = std::get<1>(v_)->lock();
  if (auto r = target.increment_with_txn(txn, content->value); !r) return std::unexpected(std::move(r).error());
  // Recorded only after the increment went through, as for maps and lists.
  content->attached = target.basic();
  return target;
}

std::string CounterHandler::debug() const {
  if (!is_attached()) return "CounterHandler Detached";
  return fmt::format("CounterHandler {}", basic().id());
}

namespace {

// True for a name that starts with the prefix and goes on with a payload that the validator
// accepts. The length test stops the chain early, so the `substr` calls see a name at least as
// long as the prefix.
bool is_mergeable_root_name(std::string_view name) {
  constexpr std::string_view kPrefix = "\xF0\x9F\xA4\x9D:";
  return name.size() >= kPrefix.size() && name.substr(0, kPrefix.size()) == kPrefix &&
         vesk_common::validate_mergeable_payload(name.substr(kPrefix.size()));
}

}  // namespace

// Makes sure a root container has an arena entry and a state. Ids that are not roots, and roots
// whose name has the mergeable form, are left untouched. A failure to make the state panics, so
// callers have no error to handle.
void ensure_root_container(const VeskDoc& doc, const ContainerID& id) {
  if (!id.is_root() || is_mergeable_root_name(id.name().as_str())) return;
  const auto& inner = doc.inner();
  // Held across both the registration and the creation of the state, so the two steps happen as
  // one for others who take this lock.
  auto state = inner->lock_state();
  inner->shared_arena().register_container(id);
  if (auto r = (*state)->store().ensure_container(id); !r) {
    panic("InternalError: a root container state cannot be made: " + r.error().message());
  }
}

namespace {

template <class H>
std::optional<H> try_get_root(const VeskDoc& doc, std::string_view name, ContainerType kind) {
  const ContainerID id = ContainerID::new_root(name, kind);
  // Asked first because `ensure_root_container` would otherwise create the container; looking up a
  // name the document does not have must leave the document as it is.
  if (!doc.has_container(id)) return std::nullopt;
  ensure_root_container(doc, id);
  // Called again for the index, which `ensure_root_container` does not return and which the
  // BasicHandler needs.
  const ContainerIdx idx = doc.inner()->shared_arena().register_container(id);
  return H(BasicHandler(id, doc.inner(), idx));
}

}  // namespace

// This and the next three lookups tie each handler type to its matching container type. The kind
// is part of the id, so a list stored under the same name is not found here.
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

// Every child kind for every container that takes children.
#define VESK_CHILD_INSERTS(H)                                                                     \
  template VeskResult<H> MapHandler::insert_container_with_txn<H>(Transaction&, std::string_view, \
                                                                  const H&);                      \
  template VeskResult<H> MapHandler::insert_container<H>(std::string_view, const H&);             \
  template VeskResult<H> ListHandler::insert_container_with_txn<H>(Transaction&, std::size_t,     \
                                                                   const H&);                     \
  template VeskResult<H> ListHandler::insert_container<H>(std::size_t, const H&);                 \
  template VeskResult<H> MovableListHandler::insert_container_with_txn<H>(Transaction&,           \
                                                                          std::size_t, const H&); \
  template VeskResult<H> MovableListHandler::insert_container<H>(std::size_t, const H&);
// Each use instantiates six members, so the six child kinds give 36 definitions for other source
// files to link to. A new child kind needs a line here, and also a place in ChildHandler,
// `kind_of`, `handler_kind_of`, `insert_copy_of` and the `handler_as` list.
VESK_CHILD_INSERTS(MapHandler)
VESK_CHILD_INSERTS(ListHandler)
VESK_CHILD_INSERTS(MovableListHandler)
VESK_CHILD_INSERTS(CounterHandler)
VESK_CHILD_INSERTS(TextHandler)
VESK_CHILD_INSERTS(TreeHandler)
#undef VESK_CHILD_INSERTS

}  // namespace vesk_internal
