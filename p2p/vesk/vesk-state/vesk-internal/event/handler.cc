/*
 * Builds handlers, renders them as text and compares event values. The kind of an attached handler
 * is derived from its container id, while a detached one is given its kind and a table of
 * functions that answer for its content. Every later question first looks at which of the two
 * forms is held, then reads the id directly or goes through that table.
 */
#include "vesk-internal/event/handler.h"

#include "vesk-common/panic.h"
#include "vesk-internal/arena/shared_arena.h"

namespace vesk_internal {
namespace {

Handler::Kind kind_of(vesk_common::ContainerType t) {
  using K = vesk_common::ContainerType::Kind;
  // Cases are matched by name, so the two enums need not share numeric values.
  switch (t.kind()) {
    case K::Text:
      return Handler::Kind::Text;
    case K::Map:
      return Handler::Kind::Map;
    case K::List:
      return Handler::Kind::List;
    case K::MovableList:
      return Handler::Kind::MovableList;
    case K::Tree:
      return Handler::Kind::Tree;
    case K::Counter:
      return Handler::Kind::Counter;
    case K::Unknown:
      break;
  }
  return Handler::Kind::Unknown;
}

}  // namespace

Handler Handler::attached(BasicHandler basic) {
  // The kind is read before basic is moved from; inside the return expression the order of the two
  // would not be fixed.
  const Kind kind = kind_of(basic.id().container_type());
  return Handler(kind, std::move(basic));
}

Handler Handler::new_attached(const ContainerID& id, std::shared_ptr<VeskDocInner> doc,
                              SharedArena& arena) {
  const ContainerIdx idx = arena.register_container(id);
  return attached(BasicHandler(id, std::move(doc), idx));
}

Handler Handler::detached(Kind kind, std::shared_ptr<void> content, const DetachedFace& face) {
  // Unknown would index past the six names in debug(), and null content is how detached_content()
  // reports an attached handler. The face is kept by address, so it must outlive the handler and
  // its copies.
  if (kind == Kind::Unknown || content == nullptr)
    vesk_common::panic("InternalError: a detached handler of an unknown kind or without content");
  return Handler(kind, Detached{std::move(content), &face});
}

const BasicHandler& Handler::basic() const {
  if (const auto* b = std::get_if<BasicHandler>(&v_)) return *b;
  vesk_common::panic("InternalError: the attached form of a detached handler");
}

ContainerID Handler::id() const {
  if (const auto* b = std::get_if<BasicHandler>(&v_)) return b->id();
  const Detached& d = std::get<Detached>(v_);
  return d.face->id(d.content);
}

const std::shared_ptr<void>& Handler::detached_content() const {
  // Static, because the function returns a reference that has to stay valid after the call.
  static const std::shared_ptr<void> none;
  if (const auto* d = std::get_if<Detached>(&v_)) return d->content;
  return none;
}

std::string Handler::debug() const {
  if (!is_attached()) {
    // Indexed by the numeric kind, so the order must follow Kind: MovableList is 3 and picks the
    // fourth name.
    static constexpr const char* kNames[] = {"Text", "Map", "List", "MovableList", "Tree", "Counter"};
    const Detached& d = std::get<Detached>(v_);
    return std::string(kNames[static_cast<int>(kind_)]) + "(" + d.face->debug(d.content) + ")";
  }
  const BasicHandler& basic_ = basic();
  const std::string text = fmt::format("{}", basic_.id());
  switch (kind_) {
    case Kind::Text:
      return "Text(TextHandler(" + basic_.id().debug() + "))";
    case Kind::Map:
      return "Map(MapHandler " + text + ")";
    case Kind::List:
      return "List(ListHandler " + text + ")";
    case Kind::MovableList:
      return "MovableList(MovableListHandler " + text + ")";
    case Kind::Tree:
      return "Tree(TreeHandler " + text + ")";
    case Kind::Counter:
      return "Counter(CounterHandler " + text + ")";
    case Kind::Unknown:
      break;
  }
  return "Unknown(UnknownHandler)";
}

ValueOrHandler ValueOrHandler::from_value(VeskValue value, const std::shared_ptr<VeskDocInner>& doc,
                                          SharedArena& arena) {
  // The pointer refers into value, which lives until the call returns.
  if (const ContainerID* id = value.as_container()) return Handler::new_attached(*id, doc, arena);
  return value;
}

VeskValue ValueOrHandler::to_value() const {
  if (const VeskValue* v = as_value()) return *v;
  // Only the id survives; the document handle is dropped.
  return VeskValue::Container(std::get<Handler>(v_).id());
}

std::string ValueOrHandler::debug() const {
  if (const VeskValue* v = as_value()) return "Value(" + v->debug() + ")";
  return "Handler(" + std::get<Handler>(v_).debug() + ")";
}

bool operator==(const ValueOrHandler& a, const ValueOrHandler& b) {
  // Both sides must hold the same alternative before b's pointer is dereferenced below. A
  // container value and a handler of that same container therefore compare unequal.
  if (a.v_.index() != b.v_.index()) return false;
  if (const VeskValue* v = a.as_value()) return vesk_common::value::values_eq(*v, *b.as_value());
  return *a.as_handler() == *b.as_handler();
}

}  // namespace vesk_internal
