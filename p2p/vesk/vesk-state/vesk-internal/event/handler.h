// Container handlers as events carry them: `Handler`, the reading and
// editing face of one container, and `ValueOrHandler`, an event value that
// is a plain `VeskValue` or the handler of a child container in its place
// (the items of list events and the values of map events).
//
// A handler is attached: it names a container of a document by its id, a
// shared handle on the document and the container's index in the
// document's arena; or detached: it stands for a typed detached handler
// (a child read out of detached content) and shares that handler's
// content, whose form only the typed handlers know (`handler_as` gives the
// typed handler back; the handler module hands the content out with the
// typed handler's answers to `id` and `debug`, so this layer needs none of
// the handlers). The document record itself (`VeskDocInner`) belongs
// to the document facade; this header only holds handles to it, so states
// and events can be built and tested before any document exists (a handler
// made there may hold no document). Events only carry attached handlers.
//
// Plain values: copies share the document handle. Safe to read from any
// thread.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "vesk-common/container_id.h"
#include "vesk-common/value.h"
#include "vesk-internal/arena/container_idx.h"

namespace vesk_internal {

class SharedArena;
// The document's inner record, defined by the document facade.
class VeskDocInner;

using vesk_common::ContainerID;
using vesk_common::VeskValue;

// The attached form: id, document and the container's arena index (kind in
// its top bits).
class BasicHandler {
 public:
  BasicHandler(ContainerID id, std::shared_ptr<VeskDocInner> doc, ContainerIdx idx)
      : id_(std::move(id)), doc_(std::move(doc)), idx_(idx) {}

  const ContainerID& id() const { return id_; }
  const std::shared_ptr<VeskDocInner>& doc() const { return doc_; }
  ContainerIdx container_idx() const { return idx_; }

  // The same container of the same document object.
  friend bool operator==(const BasicHandler& a, const BasicHandler& b) {
    return a.doc_ == b.doc_ && a.idx_ == b.idx_ && a.id_ == b.id_;
  }

 private:
  ContainerID id_;
  std::shared_ptr<VeskDocInner> doc_;
  ContainerIdx idx_;
};

// What the typed form of a detached handler answers, given with its
// content by the handler module.
struct DetachedFace {
  ContainerID (*id)(const std::shared_ptr<void>& content);
  std::string (*debug)(const std::shared_ptr<void>& content);
};

class Handler {
 public:
  // The variants in their order, which is the in-memory order of the
  // container kinds.
  enum class Kind : std::uint8_t { Text, Map, List, MovableList, Tree, Counter, Unknown };

  // The handler of the kind the id names, attached through `basic`.
  static Handler attached(BasicHandler basic);
  // Registers the id in the document's arena (an id already known keeps its
  // index) and gives the attached handler of its kind.
  static Handler new_attached(const ContainerID& id, std::shared_ptr<VeskDocInner> doc,
                              SharedArena& arena);
  // The detached handler of `kind` (not Unknown) over a typed detached
  // handler's `content`, for the handler module.
  static Handler detached(Kind kind, std::shared_ptr<void> content, const DetachedFace& face);

  bool is_attached() const { return std::holds_alternative<BasicHandler>(v_); }
  Kind kind() const { return kind_; }
  // The detached id of its kind when detached.
  ContainerID id() const;
  // The attached form; a detached handler stops the program.
  const BasicHandler& basic() const;
  ContainerIdx container_idx() const { return basic().container_idx(); }
  // The shared content of a detached handler; null when attached.
  const std::shared_ptr<void>& detached_content() const;
  Handler to_handler() const { return *this; }

  // "Map(MapHandler cid:3@1:Map)", "Text(TextHandler(Normal(Text 3@1)))",
  // "Unknown(UnknownHandler)"; detached: "Map(MapHandler Detached)" and
  // so on, with the typed handler's own form.
  std::string debug() const;

  // The same container of the same document, or the same detached content.
  friend bool operator==(const Handler& a, const Handler& b) { return a.kind_ == b.kind_ && a.v_ == b.v_; }

 private:
  struct Detached {
    std::shared_ptr<void> content;
    const DetachedFace* face;
    // The same content; its face follows from the kind.
    friend bool operator==(const Detached& a, const Detached& b) { return a.content == b.content; }
  };
  Handler(Kind kind, BasicHandler basic) : kind_(kind), v_(std::move(basic)) {}
  Handler(Kind kind, Detached detached) : kind_(kind), v_(std::move(detached)) {}
  Kind kind_;
  std::variant<BasicHandler, Detached> v_;
};

class ValueOrHandler {
 public:
  ValueOrHandler(VeskValue value) : v_(std::move(value)) {}    // NOLINT: as the engine converts
  ValueOrHandler(Handler handler) : v_(std::move(handler)) {}  // NOLINT

  // A value whose container references become attached handlers of the
  // document (registering them in the arena); any other value stays a value.
  static ValueOrHandler from_value(VeskValue value, const std::shared_ptr<VeskDocInner>& doc,
                                   SharedArena& arena);

  bool is_value() const { return std::holds_alternative<VeskValue>(v_); }
  const VeskValue* as_value() const { return std::get_if<VeskValue>(&v_); }
  const Handler* as_handler() const { return std::get_if<Handler>(&v_); }
  // The value, or the container value of the handler's id.
  VeskValue to_value() const;

  // "Value(...)" or "Handler(...)".
  std::string debug() const;

  // Values deeply equal (values_eq), handlers the same container.
  friend bool operator==(const ValueOrHandler& a, const ValueOrHandler& b);

 private:
  std::variant<VeskValue, Handler> v_;
};

}  // namespace vesk_internal

template <>
struct fmt::formatter<vesk_internal::Handler> : fmt::formatter<std::string_view> {
  auto format(const vesk_internal::Handler& h, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(h.debug(), ctx);
  }
};

// "{}" and "{:#}" both give the one-line form: a handler has no pretty form.
template <>
struct fmt::formatter<vesk_internal::ValueOrHandler> {
  constexpr auto parse(format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') ++it;
    return it;
  }
  auto format(const vesk_internal::ValueOrHandler& v, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", v.debug());
  }
};
