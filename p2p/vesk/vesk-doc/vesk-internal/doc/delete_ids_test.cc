// A delete names the ids of the elements at its positions. A peer's delete
// that names others is refused with the document as it was, also where
// the elements it removes came before the import (the importing replay
// knows them only by their places in the state), where the import
// extends the document's own version in one run (the linear road) and
// where the document's own edits to the same container meet it; so is a
// delete of elements outside its causal past, which no edit makes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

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

// "abcdef" in the root text "t", or [1, 2, 3] in the root list or movable
// list "l", from counter 0 of `doc`'s peer.
void fill(VeskDoc& doc, ContainerType kind) {
  doc.start_auto_commit();
  if (kind == ContainerType::Text) {
    ASSERT_TRUE(try_get_text(doc, "t")->insert(0, "abcdef", PosType::Unicode));
  } else if (kind == ContainerType::List) {
    auto list = try_get_list(doc, "l");
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(list->insert(i, VeskValue::I64(i + 1)));
  } else {
    auto list = try_get_movable_list(doc, "l");
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(list->insert(i, VeskValue::I64(i + 1)));
  }
  doc.commit_then_renew();
}

// One element put first into what `fill` made, by `doc`'s own peer.
void insert_first(VeskDoc& doc, ContainerType kind) {
  doc.start_auto_commit();
  if (kind == ContainerType::Text) {
    ASSERT_TRUE(try_get_text(doc, "t")->insert(0, "X", PosType::Unicode));
  } else if (kind == ContainerType::List) {
    ASSERT_TRUE(try_get_list(doc, "l")->insert(0, VeskValue::I64(0)));
  } else {
    ASSERT_TRUE(try_get_movable_list(doc, "l")->insert(0, VeskValue::I64(0)));
  }
  doc.commit_then_renew();
}

// The first change of a new peer: one delete in what `fill` made.
HostileBytes delete_of_peer(PeerID peer, Frontiers deps, Lamport lamport, ContainerType kind,
                            DeleteSpanWithId del) {
  SharedArena arena;
  const ContainerIdx c = arena.register_container(ContainerID::new_root(kind == ContainerType::Text ? "t" : "l", kind));
  Change change;
  change.id = ID{peer, 0};
  change.deps = std::move(deps);
  change.lamport = lamport;
  change.push_op(arena.inner_convert_op(ListOp{del}, 0, c));
  return testing::updates_blob(std::span(&change, 1), arena);
}

std::string value_of(VeskDoc& doc, ContainerType kind) {
  if (kind == ContainerType::Text) return try_get_text(doc, "t")->to_string();
  if (kind == ContainerType::List) return try_get_list(doc, "l")->get_value().debug();
  return try_get_movable_list(doc, "l")->get_value().debug();
}

// `doc` refuses `blob` and stays as it was.
void expect_refused(VeskDoc& doc, const HostileBytes& blob) {
  const HostileBytes before = snapshot_of(doc);
  const VersionVector vv = doc.oplog_vv();
  auto r = doc.import_with_history_mode(blob, InternalString(), 0);
  EXPECT_FALSE(r) << "accepted";
  EXPECT_EQ(doc.oplog_vv(), vv);
  EXPECT_EQ(snapshot_of(doc), before);
}

constexpr ContainerType kSequences[] = {ContainerType::Text, ContainerType::List, ContainerType::MovableList};
constexpr PeerID kPeer = 77;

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
    const char* root = c.kind == ContainerType::Text ? "t" : "l";
    ASSERT_NO_FATAL_FAILURE(fill(a, c.kind));
    // One document extends its version in one run; the other holds an
    // edit of its own in another container, so the import is no run.
    VeskDoc linear, other;
    ASSERT_NO_FATAL_FAILURE(sync(a, linear));
    ASSERT_NO_FATAL_FAILURE(sync(a, other));
    other.start_auto_commit();
    ASSERT_TRUE(try_get_map(other, "m")->insert("k", VeskValue::I64(1)));
    other.commit_then_renew();
    const HostileBytes blob = with_delete(a, root, c.kind, DeleteSpanWithId{ID{a.peer_id(), c.named}, c.span});
    for (VeskDoc* doc : {&linear, &other}) expect_refused(*doc, blob);
  }
}

// The document holds the content and an edit of its own before it in the
// same container; a peer's delete from the version before that edit
// replays on the content as it was there, which the state no longer holds
// at the same places.
TEST(DeleteIds, ConcurrentDeletesNamingOthersAreRefusedAndHonestOnesTaken) {
  for (ContainerType kind : kSequences) {
    SCOPED_TRACE(fmt::format("{}", kind));
    VeskDoc a;
    ASSERT_NO_FATAL_FAILURE(fill(a, kind));
    const ID head = *a.oplog_frontiers().as_single();
    VeskDoc doc;
    ASSERT_NO_FATAL_FAILURE(sync(a, doc));
    ASSERT_NO_FATAL_FAILURE(insert_first(doc, kind));
    // Position 1 holds the "b" or the 2 (counter 1) at the delete's version.
    const Counter other = kind == ContainerType::Text ? 4 : 2;
    expect_refused(doc, delete_of_peer(kPeer, Frontiers(head), head.counter + 1, kind,
                                       DeleteSpanWithId{ID{a.peer_id(), other}, DeleteSpan{1, 1}}));
    auto r = doc.import_with_history_mode(
        delete_of_peer(kPeer, Frontiers(head), head.counter + 1, kind,
                       DeleteSpanWithId{ID{a.peer_id(), 1}, DeleteSpan{1, 1}}),
        InternalString(), 0);
    ASSERT_TRUE(r) << r.error().message();
    auto full = doc.export_(ExportMode::all_updates());
    ASSERT_TRUE(full);
    VeskDoc fresh;
    auto again = fresh.import_with_history_mode(*full, InternalString(), 0);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(value_of(fresh, kind), value_of(doc, kind));
    if (kind == ContainerType::Text) {
      EXPECT_EQ(value_of(doc, kind), "Xacdef");
    }
  }
}

// A delete of elements its version does not hold: the document has them
// when the delete comes, so a replay on the state's content finds them at
// the delete's positions, while every replay of the history that checks
// the delete out at its version finds nothing there.
TEST(DeleteIds, DeletesOfElementsOutsideTheirPastAreRefused) {
  for (ContainerType kind : kSequences) {
    SCOPED_TRACE(fmt::format("{}", kind));
    VeskDoc a;
    ASSERT_NO_FATAL_FAILURE(fill(a, kind));
    VeskDoc doc;
    ASSERT_NO_FATAL_FAILURE(sync(a, doc));
    expect_refused(doc, delete_of_peer(kPeer, Frontiers(), 0, kind,
                                       DeleteSpanWithId{ID{a.peer_id(), 0}, DeleteSpan{0, 3}}));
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
