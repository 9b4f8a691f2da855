// A delete names the ids of the elements at its positions. A peer's delete
// that names others is refused with the document as it was, also where
// the elements it removes came before the import (the importing replay
// knows them only by their places in the state) and where the import
// extends the document's own version in one run (the linear road).
#include <gtest/gtest.h>

#include "vesk-internal/doc/doc.h"
#include "vesk-internal/doc/testing/exchange.h"
#include "vesk-internal/doc/testing/hostile_inputs.h"
#include "vesk-internal/handler/container_handlers.h"
#include "vesk-internal/handler/text_handler.h"

namespace vesk_internal {
namespace {

using testing::HostileBytes;
using testing::sync;
using vesk_common::ContainerType;

HostileBytes snapshot_of(VeskDoc& doc) {
  auto blob = doc.export_(ExportMode::snapshot());
  EXPECT_TRUE(blob) << blob.error().message();
  return blob ? *blob : HostileBytes();
}

// `doc`'s history and one delete by its peer on top of it.
HostileBytes with_delete(VeskDoc& doc, const char* root, ContainerType kind, DeleteSpanWithId del) {
  auto history = doc.export_(ExportMode::all_updates());
  EXPECT_TRUE(history);
  const ID head = *doc.oplog_frontiers().as_single();
  SharedArena arena;
  const ContainerIdx c = arena.register_container(ContainerID::new_root(root, kind));
  Change change;
  change.id = head.inc(1);
  change.deps = Frontiers(head);
  change.lamport = static_cast<Lamport>(head.counter + 1);
  change.push_op(arena.inner_convert_op(ListOp{del}, change.id.counter, c));
  return testing::append_changes(*history, std::span(&change, 1), arena);
}

TEST(DeleteIds, DeletesOfEarlierContentNamingOthersAreRefused) {
  struct Case {
    const char* name;
    ContainerType kind;
    // The counter the delete names (the content's peer) and its span.
    Counter named;
    DeleteSpan span;
  };
  // "abcdef" or [1, 2, 3] from counter 0.
  const Case cases[] = {
      {"text, another character", ContainerType::Text, 4, DeleteSpan{1, 1}},
      {"text, a backward delete", ContainerType::Text, 3, DeleteSpan{2, -2}},
      {"text, past the text", ContainerType::Text, 1, DeleteSpan{1, 9}},
      {"list, another element", ContainerType::List, 2, DeleteSpan{1, 1}},
      {"movable list, another element", ContainerType::MovableList, 0, DeleteSpan{1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VeskDoc a;
    a.start_auto_commit();
    const char* root = c.kind == ContainerType::Text ? "t" : "l";
    if (c.kind == ContainerType::Text) {
      ASSERT_TRUE(try_get_text(a, root)->insert(0, "abcdef", PosType::Unicode));
    } else if (c.kind == ContainerType::List) {
      auto list = try_get_list(a, root);
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(list->insert(i, VeskValue::I64(i + 1)));
    } else {
      auto list = try_get_movable_list(a, root);
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(list->insert(i, VeskValue::I64(i + 1)));
    }
    a.commit_then_renew();
    // One document extends its version in one run; the other holds an
    // edit of its own in another container, so the import is no run.
    VeskDoc linear, other;
    ASSERT_NO_FATAL_FAILURE(sync(a, linear));
    ASSERT_NO_FATAL_FAILURE(sync(a, other));
    other.start_auto_commit();
    ASSERT_TRUE(try_get_map(other, "m")->insert("k", VeskValue::I64(1)));
    other.commit_then_renew();
    const HostileBytes blob = with_delete(a, root, c.kind, DeleteSpanWithId{ID{a.peer_id(), c.named}, c.span});
    for (VeskDoc* doc : {&linear, &other}) {
      const HostileBytes before = snapshot_of(*doc);
      const VersionVector vv = doc->oplog_vv();
      auto r = doc->import_with_history_mode(blob, InternalString(), 0);
      EXPECT_FALSE(r) << "accepted";
      EXPECT_EQ(doc->oplog_vv(), vv);
      EXPECT_EQ(snapshot_of(*doc), before);
    }
  }
}

TEST(DeleteIds, HonestDeletesOfEarlierContentAreTaken) {
  VeskDoc a;
  a.start_auto_commit();
  TextHandler text = *try_get_text(a, "t");
  ASSERT_TRUE(text.insert(0, "abcdef", PosType::Unicode));
  a.commit_then_renew();
  VeskDoc b;
  ASSERT_NO_FATAL_FAILURE(sync(a, b));
  ASSERT_TRUE(text.delete_(1, 3, PosType::Unicode));
  a.commit_then_renew();
  ASSERT_NO_FATAL_FAILURE(sync(a, b));
  EXPECT_EQ(try_get_text(b, "t")->to_string(), "aef");
}

}  // namespace
}  // namespace vesk_internal
