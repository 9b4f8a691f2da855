// The map, list and counter handlers of attached containers, and the
// typed lookups of root containers. A value written into a map or list is
// plain (no container reference at any depth); a child container is made
// by `insert_container_with_txn`, whose op names the new container (its id
// is the op's id), and whose result is the child's attached handler.
//
// Copies name the same container of the same document. Any thread: reads
// take the state lock briefly, edits run under the transaction slot.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "vesk-common/container_type.h"
#include "vesk-common/error.h"
#include "vesk-common/value.h"
#include "vesk-internal/handler/handler.h"
#include "vesk-internal/handler/text_handler.h"
#include "vesk-internal/lock/mutex.h"

namespace vesk_internal {

class Transaction;
class VeskDoc;

using vesk_common::ContainerType;

// A map handler is attached to a document's map container, or detached:
// made with the default constructor, it holds its entries itself (plain
// values) until it is inserted as a child container, which copies them
// into the new container. Copies of a detached handler share its entries.
class MapHandler {
 public:
  MapHandler();
  explicit MapHandler(BasicHandler basic) : v_(std::move(basic)) {}

  bool is_attached() const { return std::holds_alternative<BasicHandler>(v_); }
  // The attached form; a detached handler stops the program.
  const BasicHandler& basic() const;
  // The container this detached handler was last copied into.
  std::optional<BasicHandler> attached_to() const;

  // The stored value; a mergeable marker valid for this map and key reads
  // as the mergeable child's container value.
  std::optional<VeskValue> get(std::string_view key) const;
  // The same, child containers as attached handlers.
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
  // A new map child holding a copy of `child`'s entries.
  VeskResult<MapHandler> insert_container_with_txn(Transaction& txn, std::string_view key, const MapHandler& child);
  // A new text child holding a copy of `child`'s text and marks.
  VeskResult<TextHandler> insert_container_with_txn(Transaction& txn, std::string_view key, const TextHandler& child);

  // Copies this map's entries into the new container `id` (created by the
  // op that inserted it into `parent`) and gives its handler.
  VeskResult<MapHandler> attach(Transaction& txn, const BasicHandler& parent, const ContainerID& id) const;

  // "MapHandler Detached" or "MapHandler " and the id.
  std::string debug() const;

 private:
  struct Detached {
    std::unordered_map<std::string, VeskValue> entries;
    std::optional<BasicHandler> attached;
  };
  std::variant<BasicHandler, std::shared_ptr<sync::Mutex<Detached>>> v_;
};

class ListHandler {
 public:
  explicit ListHandler(BasicHandler basic) : basic_(std::move(basic)) {}
  const BasicHandler& basic() const { return basic_; }

  std::size_t len() const;
  std::optional<ValueOrHandler> get_(std::size_t index) const;
  VeskValue get_value() const;

  // OutOfBound beyond the length; inserting at the length appends.
  VeskResult<void> insert_with_txn(Transaction& txn, std::size_t pos, VeskValue value);
  VeskResult<Handler> insert_container_with_txn(Transaction& txn, std::size_t pos, ContainerType kind);
  VeskResult<MapHandler> insert_container_with_txn(Transaction& txn, std::size_t pos, const MapHandler& child);
  // A map child holding a copy of `child`'s entries, through the
  // auto-commit transaction.
  VeskResult<MapHandler> insert_container(std::size_t pos, const MapHandler& child);

 private:
  BasicHandler basic_;
};

// Movable lists count positions two ways: the user position counts the
// visible elements, the op position every slot of the list state (moved
// elements leave slots behind).
class MovableListHandler {
 public:
  explicit MovableListHandler(BasicHandler basic) : basic_(std::move(basic)) {}
  const BasicHandler& basic() const { return basic_; }

  std::size_t len() const;
  VeskValue get_value() const;
  // OutOfBound beyond the visible length.
  VeskResult<void> insert_with_txn(Transaction& txn, std::size_t pos, VeskValue value);
  VeskResult<Handler> insert_container_with_txn(Transaction& txn, std::size_t pos, ContainerType kind);

 private:
  std::size_t op_position(std::size_t user_pos) const;
  BasicHandler basic_;
};

class CounterHandler {
 public:
  explicit CounterHandler(BasicHandler basic) : basic_(std::move(basic)) {}
  const BasicHandler& basic() const { return basic_; }
  double get_value() const;

 private:
  BasicHandler basic_;
};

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
