/*
 * Runs the map, list and tree handlers against documents held in memory. Each test makes its own
 * document and starts auto-commit before the first edit. Edits then go through
 * `run_with_transaction` or through a handler's own insert, and the results are read back through
 * the handlers, with most values compared by their debug text. Failed edits are checked by error
 * kind or by the position and length they report.
 */
#include "vesk-internal/handler/container_handlers.h"

#include <gtest/gtest.h>

#include "vesk-internal/doc/doc.h"
#include "vesk-internal/handler/edit.h"
#include "vesk-internal/handler/tree_handler.h"
#include "vesk-internal/txn/transaction.h"

namespace vesk_internal {
namespace {

// The counter the next op will take, or -1 when no transaction is open, so the difference of two
// calls counts the ops made in between. The slot is given back on return, which lets an edit
// between the calls take it.
Counter next_counter(VeskDoc& doc) {
  auto slot = doc.inner()->txn.lock();
  return *slot ? (*slot)->next_counter() : -1;
}

TEST(MapHandler, DetachedHoldsItsEntriesUntilInserted) {
  MapHandler detached;
  EXPECT_EQ(detached.debug(), "MapHandler Detached");
  ASSERT_TRUE(detached.insert("title", VeskValue::String("v1")));
  ASSERT_TRUE(detached.insert("when", VeskValue::I64(7)));
  EXPECT_EQ(detached.get("when")->debug(), VeskValue::I64(7).debug());
  // The container reference sits one level down, inside a list, and is still refused.
  auto nested = detached.insert("bad", VeskValue::List({VeskValue::Container(
                                           ContainerID::new_root("x", ContainerType::Text))}));
  ASSERT_FALSE(nested.has_value());
  EXPECT_TRUE(nested.error().is(VeskError::Kind::ArgErr));

  VeskDoc doc;
  doc.start_auto_commit();
  ListHandler versions = *try_get_list(doc, "versions");
  // Inside a transaction a detached map takes no write, except one that
  // changes nothing.
  auto slot = doc.inner()->txn.lock();
  // The stored value is already 7, so this write succeeds with nothing to do; 8 would be a change
  // and gives the misuse error.
  EXPECT_TRUE(detached.insert_with_txn(**slot, "when", VeskValue::I64(7)).has_value());
  auto misuse = detached.insert_with_txn(**slot, "when", VeskValue::I64(8));
  ASSERT_FALSE(misuse.has_value());
  EXPECT_TRUE(misuse.error().is(VeskError::Kind::MisuseDetachedContainer));
  // `next_counter` and `insert_container` take the slot again on this thread, and the engine's
  // mutexes are not recursive, so it must be free by now.
  slot.release();

  const Counter before = next_counter(doc);
  auto child = versions.insert_container(0, detached);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  // The list insert, then one map set per entry.
  EXPECT_EQ(next_counter(doc), before + 3);
  EXPECT_EQ(child->get("title")->debug(), VeskValue::String("v1").debug());
  ASSERT_TRUE(detached.attached_to().has_value());
  EXPECT_EQ(detached.attached_to()->id(), child->basic().id());
  EXPECT_EQ(versions.len(), 1u);
  const auto item = versions.get_(0);
  ASSERT_TRUE(item.has_value());
  ASSERT_NE(item->as_handler(), nullptr);
  EXPECT_EQ(item->as_handler()->id(), child->basic().id());
  // The detached handler keeps its own entries.
  EXPECT_EQ(detached.get_value().as_map()->entries().size(), 2u);
  // The list holds one element, so positions 0 and 1 would do; 3 lies beyond, and the error
  // carries the length it was checked against.
  auto past = versions.insert_container(3, detached);
  ASSERT_FALSE(past.has_value());
  EXPECT_TRUE(past.error().is(VeskError::Kind::OutOfBound));
  EXPECT_EQ(past.error().len(), 1u);
}

TEST(ListHandler, InsertBoundsAndValues) {
  VeskDoc doc;
  doc.start_auto_commit();
  ListHandler list = *try_get_list(doc, "l");
  auto r = run_with_transaction(doc.inner(), [&](Transaction& txn) -> VeskResult<void> {
    // The first two inserts append, at position 0 of length 0 and position 1 of length 1. The
    // third finds length 2, where 2 would still append and 3 fails.
    if (auto a = list.insert_with_txn(txn, 0, VeskValue::I64(1)); !a) return a;
    if (auto b = list.insert_with_txn(txn, 1, VeskValue::I64(2)); !b) return b;
    return list.insert_with_txn(txn, 3, VeskValue::I64(3));
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().pos(), 3u);
  EXPECT_EQ(r.error().len(), 2u);
  // The two good inserts stay although the edit as a whole returned an error.
  EXPECT_EQ(list.get_value().debug(), VeskValue::List({VeskValue::I64(1), VeskValue::I64(2)}).debug());
  // Index 2 equals the length: a valid place to insert, but nothing to read.
  EXPECT_FALSE(list.get_(2).has_value());
}

TEST(MapHandler, ChildContainers) {
  VeskDoc doc;
  doc.start_auto_commit();
  MapHandler meta = *try_get_map(doc, "meta");
  std::optional<Handler> text;
  ASSERT_TRUE(run_with_transaction(doc.inner(), [&](Transaction& txn) -> VeskResult<void> {
    auto t = meta.insert_container_with_txn(txn, "body", ContainerType::Text);
    if (!t) return std::unexpected(t.error());
    text = *t;
    return {};
  }));
  // This insert runs its own auto-commit step, so it has to come after the edit above has returned
  // and left the transaction slot.
  TextHandler body(text->basic());
  ASSERT_TRUE(body.insert(0, "hi", PosType::Unicode));
  const auto got = meta.get_("body");
  ASSERT_TRUE(got.has_value());
  ASSERT_NE(got->as_handler(), nullptr);
  EXPECT_EQ(got->as_handler()->id(), text->id());
  EXPECT_EQ(body.to_string(), "hi");
}

TEST(TreeHandler, NodesAndTheirMetaMaps) {
  VeskDoc doc;
  doc.start_auto_commit();
  const ContainerID id = ContainerID::new_root("tree", ContainerType::Tree);
  // The typed root lookups cover maps, lists, texts and movable lists; the tree root gets its
  // state here and its handler from the id.
  ensure_root_container(doc, id);
  TreeHandler tree(Handler::new_attached(id, doc.inner(), doc.inner()->arena).basic());
  std::optional<TreeID> a;
  std::optional<TreeID> b;
  auto r = run_with_transaction(doc.inner(), [&](Transaction& txn) -> VeskResult<void> {
    auto x = tree.create_with_txn(txn, TreeParentId::root(), 0);
    if (!x) return std::unexpected(x.error());
    a = *x;
    // Index 0 fits both creates, as neither the root nor `a` has a child yet.
    auto y = tree.create_with_txn(txn, TreeParentId::node(*a), 0);
    if (!y) return std::unexpected(y.error());
    b = *y;
    return {};
  });
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(tree.get_node_parent(*a), TreeParentId::root());
  EXPECT_EQ(tree.get_node_parent(*b), TreeParentId::node(*a));
  auto meta = tree.get_meta(*b);
  ASSERT_TRUE(meta.has_value());
  ASSERT_TRUE(meta->insert("name", VeskValue::String("leaf")));
  EXPECT_EQ(meta->get("name")->debug(), VeskValue::String("leaf").debug());
  // A well-formed id that no create op in this document has made.
  const TreeID never{12345, 99};
  EXPECT_TRUE(tree.is_node_unexist(never));
  auto far = run_with_transaction(doc.inner(), [&](Transaction& txn) -> VeskResult<void> {
    // The root has one child, `a`, as `b` lies under `a`; so 5 is past the last allowed index, 1.
    auto z = tree.create_with_txn(txn, TreeParentId::root(), 5);
    if (!z) return std::unexpected(z.error());
    return {};
  });
  ASSERT_FALSE(far.has_value());
  EXPECT_TRUE(far.error().is(VeskError::Kind::TreeError));
  auto missing = tree.get_meta(never);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(VeskError::Kind::TreeError));
}

}  // namespace
}  // namespace vesk_internal
