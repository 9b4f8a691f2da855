// The map, list, movable-list and counter handlers, attached to a
// document's container or detached (holding their content in memory until
// they are inserted as a child container), and the typed lookups of root
// containers. A value written into a map or list is plain (no container
// reference at any depth); a child container is made by
// `insert_container_with_txn`, whose op names the new container (its id is
// the op's id), and whose result is the child's attached handler. A child
// handler of any kind given there (map, list, movable list, counter, text,
// tree) is copied into the new container: a detached one with its content,
// an attached one with its whole subtree (under new ids).
//
// Copies name the same container of the same document. Any thread: reads
// take the state lock briefly, edits run under the transaction slot.
#pragma once

#include <concepts>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "vesk-common/container_type.h"
#include "vesk-common/error.h"
#include "vesk-common/value.h"
#include "vesk-internal/event/handler.h"
#include "vesk-internal/handler/text_handler.h"
#include "vesk-internal/lock/mutex.h"

namespace vesk_internal {

class Transaction;
class VeskDoc;
class MapHandler;
class ListHandler;
class MovableListHandler;
class CounterHandler;
class TreeHandler;

// The handlers that may be inserted as a child container.
template <class H>
concept ChildHandlerKind =
    std::same_as<H, MapHandler> || std::same_as<H, ListHandler> ||
    std::same_as<H, MovableListHandler> || std::same_as<H, CounterHandler> ||
    std::same_as<H, TextHandler> || std::same_as<H, TreeHandler>;

using vesk_common::ContainerType;

// The in-memory content of detached handlers, each behind its own mutex
// (defined with the handlers).
struct DetachedMap;
struct DetachedList;
struct DetachedCounter;

// The id a detached handler of `kind` reports: Normal {peer 2^64 - 1,
// counter 0, kind}.
ContainerID detached_id(ContainerType kind);

// Guard 2: the container and every attached container below it are of
// kinds this engine knows (ArgErr naming the unknown kind otherwise).
VeskResult<void> ensure_no_unknown_container_in_attached(const Handler& handler);

// The part every handler that may stand detached shares: it is either
// attached to a container or holds its `Content` itself, shared by its
// copies.
template <class Content>
class DetachableHandler {
 public:
  bool is_attached() const { return std::holds_alternative<BasicHandler>(v_); }
  // The attached form, or for a detached handler the container it was last
  // copied into.
  std::optional<BasicHandler> attached_to() const;

 protected:
  explicit DetachableHandler(BasicHandler basic) : v_(std::move(basic)) {}
  explicit DetachableHandler(std::shared_ptr<Content> detached) : v_(std::move(detached)) {}

  std::variant<BasicHandler, std::shared_ptr<Content>> v_;

 private:
  friend struct HandlerAccess;
};

// A map handler is attached to a document's map container, or detached:
// made with the default constructor, it holds its entries itself (plain
// values and child handlers) until it is inserted as a child container,
// which copies them into the new container. Copies of a detached handler
// share its entries.
class MapHandler : public DetachableHandler<DetachedMap> {
 public:
  MapHandler();
  explicit MapHandler(BasicHandler basic) : DetachableHandler(std::move(basic)) {}

  // The attached form; a detached handler stops the program.
  const BasicHandler& basic() const;
  ContainerID id() const;

  // The stored value; a mergeable marker valid for this map and key reads
  // as the mergeable child's container value.
  std::optional<VeskValue> get(std::string_view key) const;
  // The same, child containers as handlers: attached ones of the document,
  // or, in a detached map, the child handler it holds (sharing its
  // content).
  std::optional<ValueOrHandler> get_(std::string_view key) const;
  VeskValue get_value() const;

  // No op when the key already holds an equal value. MisuseDetachedContainer
  // on a detached handler otherwise.
  VeskResult<void> insert_with_txn(Transaction& txn, std::string_view key, VeskValue value);
  // Detached: into the handler's own entries.
  VeskResult<void> insert(std::string_view key, VeskValue value);
  // A new empty child container of `kind` under the key (set anew even
  // when the key holds one); a counter child starts with its op of 0.0.
  VeskResult<Handler> insert_container_with_txn(Transaction& txn, std::string_view key, ContainerType kind);
  // A new child of `child`'s kind holding a copy of its content (a text
  // with its marks, a tree with its nodes and their metadata).
  template <ChildHandlerKind H>
  VeskResult<H> insert_container_with_txn(Transaction& txn, std::string_view key, const H& child);
  // Without a transaction: a detached map keeps the child itself (sharing
  // its content); an attached one inserts a copy through the auto-commit
  // transaction and gives the new container's handler.
  template <ChildHandlerKind H>
  VeskResult<H> insert_container(std::string_view key, const H& child);

  // Copies this map's entries into the new container `id` (created by the
  // op that inserted it into `parent`) and gives its handler.
  VeskResult<MapHandler> attach(Transaction& txn, const BasicHandler& parent, const ContainerID& id) const;

  // "MapHandler Detached" or "MapHandler " and the id.
  std::string debug() const;
};

class ListHandler : public DetachableHandler<DetachedList> {
 public:
  // Detached, with no items.
  ListHandler();
  explicit ListHandler(BasicHandler basic) : DetachableHandler(std::move(basic)) {}
  // The attached form; a detached handler stops the program.
  const BasicHandler& basic() const;
  ContainerID id() const;

  std::size_t len() const;
  // Child containers as handlers, as the map's `get_` gives them.
  std::optional<ValueOrHandler> get_(std::size_t index) const;
  VeskValue get_value() const;

  // OutOfBound beyond the length; inserting at the length appends.
  VeskResult<void> insert_with_txn(Transaction& txn, std::size_t pos, VeskValue value);
  // Detached: into the handler's own items; attached: through the
  // auto-commit transaction.
  VeskResult<void> insert(std::size_t pos, VeskValue value);
  VeskResult<Handler> insert_container_with_txn(Transaction& txn, std::size_t pos, ContainerType kind);
  template <ChildHandlerKind H>
  VeskResult<H> insert_container_with_txn(Transaction& txn, std::size_t pos, const H& child);
  // A child holding a copy of `child`'s content, through the auto-commit
  // transaction; a detached list keeps the child itself.
  template <ChildHandlerKind H>
  VeskResult<H> insert_container(std::size_t pos, const H& child);

  VeskResult<ListHandler> attach(Transaction& txn, const BasicHandler& parent, const ContainerID& id) const;
  // "ListHandler Detached" or "ListHandler " and the id.
  std::string debug() const;
};

// Movable lists count positions two ways: the user position counts the
// visible elements, the op position every slot of the list state (moved
// elements leave slots behind).
class MovableListHandler : public DetachableHandler<DetachedList> {
 public:
  // Detached, with no items.
  MovableListHandler();
  explicit MovableListHandler(BasicHandler basic) : DetachableHandler(std::move(basic)) {}
  const BasicHandler& basic() const;
  ContainerID id() const;

  std::size_t len() const;
  VeskValue get_value() const;
  // OutOfBound beyond the visible length.
  VeskResult<void> insert_with_txn(Transaction& txn, std::size_t pos, VeskValue value);
  VeskResult<void> insert(std::size_t pos, VeskValue value);
  VeskResult<Handler> insert_container_with_txn(Transaction& txn, std::size_t pos, ContainerType kind);
  template <ChildHandlerKind H>
  VeskResult<H> insert_container_with_txn(Transaction& txn, std::size_t pos, const H& child);
  // As the list's: a detached movable list keeps the child itself.
  template <ChildHandlerKind H>
  VeskResult<H> insert_container(std::size_t pos, const H& child);

  VeskResult<MovableListHandler> attach(Transaction& txn, const BasicHandler& parent, const ContainerID& id) const;
  // "MovableListHandler " and the id (the detached id when detached).
  std::string debug() const;

 private:
  std::size_t op_position(std::size_t user_pos) const;
};

class CounterHandler : public DetachableHandler<DetachedCounter> {
 public:
  // Detached, at 0.0.
  CounterHandler();
  explicit CounterHandler(BasicHandler basic) : DetachableHandler(std::move(basic)) {}
  const BasicHandler& basic() const;
  ContainerID id() const;
  double get_value() const;

  VeskResult<void> increment_with_txn(Transaction& txn, double amount);
  // Detached: adds to the handler's own value; attached: through the
  // auto-commit transaction.
  VeskResult<void> increment(double amount);

  // One counter op of the whole amount on the new container, also of 0.0.
  VeskResult<CounterHandler> attach(Transaction& txn, const BasicHandler& parent, const ContainerID& id) const;
  // "CounterHandler Detached" or "CounterHandler " and the id.
  std::string debug() const;
};

// The typed handler `h` stands for: the attached handler of its container,
// or the detached handler whose content it shares; none when `h` is of
// another kind.
template <ChildHandlerKind H>
std::optional<H> handler_as(const Handler& h);

// Root containers exist by name: a plain root always does, and its state is
// made on first access. A mergeable root exists only once its parent map
// says so; none otherwise.
std::optional<MapHandler> try_get_map(const VeskDoc& doc, std::string_view name);
std::optional<ListHandler> try_get_list(const VeskDoc& doc, std::string_view name);
std::optional<TextHandler> try_get_text(const VeskDoc& doc, std::string_view name);
std::optional<MovableListHandler> try_get_movable_list(const VeskDoc& doc, std::string_view name);
// Makes sure a plain root container has a state; other ids are left alone.
void ensure_root_container(const VeskDoc& doc, const ContainerID& id);

}  // namespace vesk_internal
