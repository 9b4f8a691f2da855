/*
 * Builds handlers from container ids and wraps values, then compares kinds, ids and debug strings
 * with fixed expectations. Each test has its own arena and passes a null document, so what it
 * checks rests on the id and the arena alone.
 */
#include "vesk-internal/event/handler.h"

#include <gtest/gtest.h>

#include "vesk-internal/arena/shared_arena.h"

namespace vesk_internal {
namespace {

using vesk_common::ContainerType;

TEST(Handler, NewAttachedRegistersAndTakesTheKindOfTheId) {
  SharedArena arena;
  const ContainerID list = ContainerID::new_normal({7, 3}, ContainerType::List);
  Handler h = Handler::new_attached(list, nullptr, arena);
  EXPECT_EQ(h.kind(), Handler::Kind::List);
  EXPECT_EQ(h.id(), list);
  // The arena started empty, so finding the id here shows that building the handler registered it.
  EXPECT_EQ(arena.id_to_idx(list), h.container_idx());
  // An id already known keeps its index.
  EXPECT_EQ(Handler::new_attached(list, nullptr, arena), h);
  EXPECT_EQ(h.to_handler(), h);

  struct Case {
    ContainerID id;
    Handler::Kind kind;
    const char* debug;
  };
  // Debug strings print a normal id with its second number first: {1, 2} becomes 2@1. A root id
  // shows its name and type, and the unknown kind shows no id. Several rows reuse {1, 2} in one
  // arena, so the container type has to keep those ids apart.
  const Case cases[] = {
      {ContainerID::new_root("t", ContainerType::Text), Handler::Kind::Text,
       "Text(TextHandler(Root(\"t\" Text)))"},
      {ContainerID::new_normal({1, 2}, ContainerType::Map), Handler::Kind::Map,
       "Map(MapHandler cid:2@1:Map)"},
      {list, Handler::Kind::List, "List(ListHandler cid:3@7:List)"},
      {ContainerID::new_normal({1, 2}, ContainerType::MovableList), Handler::Kind::MovableList,
       "MovableList(MovableListHandler cid:2@1:MovableList)"},
      {ContainerID::new_normal({1, 2}, ContainerType::Tree), Handler::Kind::Tree,
       "Tree(TreeHandler cid:2@1:Tree)"},
      {ContainerID::new_normal({1, 2}, ContainerType::Counter), Handler::Kind::Counter,
       "Counter(CounterHandler cid:2@1:Counter)"},
      {ContainerID::new_normal({1, 2}, ContainerType::Unknown(9)), Handler::Kind::Unknown,
       "Unknown(UnknownHandler)"},
  };
  for (const Case& c : cases) {
    Handler x = Handler::new_attached(c.id, nullptr, arena);
    EXPECT_EQ(x.kind(), c.kind) << c.debug;
    EXPECT_EQ(x.debug(), c.debug);
  }
}

TEST(ValueOrHandler, ContainerValuesBecomeHandlers) {
  SharedArena arena;
  const ContainerID child = ContainerID::new_normal({2, 0}, ContainerType::Map);
  // A container value is turned into a handler on the way in, and to_value below must give back
  // the same container value.
  ValueOrHandler v = ValueOrHandler::from_value(VeskValue::Container(child), nullptr, arena);
  ASSERT_NE(v.as_handler(), nullptr);
  EXPECT_EQ(v.to_value(), VeskValue::Container(child));
  EXPECT_EQ(v.debug(), "Handler(Map(MapHandler cid:0@2:Map))");

  // A value that is no container reference stays a value, and two such values compare by content.
  ValueOrHandler plain = ValueOrHandler::from_value(VeskValue::I64(4), nullptr, arena);
  EXPECT_TRUE(plain.is_value());
  EXPECT_EQ(plain.debug(), "Value(I64(4))");
  EXPECT_EQ(plain, ValueOrHandler(VeskValue::I64(4)));
  // A handler never equals the value of its id.
  EXPECT_FALSE(v == ValueOrHandler(VeskValue::Container(child)));
}

}  // namespace
}  // namespace vesk_internal
