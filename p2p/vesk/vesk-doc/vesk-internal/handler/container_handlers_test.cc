#include "vesk-internal/handler/container_handlers.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "vesk-internal/doc/doc.h"
#include "vesk-internal/doc/testing/local_edit.h"
#include "vesk-internal/handler/edit.h"
#include "vesk-internal/handler/tree_handler.h"
#include "vesk-internal/txn/transaction.h"

namespace vesk_internal {
namespace {

using testing::next_counter;

TEST(MapHandler, DetachedHoldsItsEntriesUntilInserted) {
  MapHandler detached;
  EXPECT_EQ(detached.debug(), "MapHandler Detached");
  ASSERT_TRUE(detached.insert("title", VeskValue::String("v1")));
  ASSERT_TRUE(detached.insert("when", VeskValue::I64(7)));
  EXPECT_EQ(detached.get("when")->debug(), VeskValue::I64(7).debug());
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
  EXPECT_TRUE(detached.insert_with_txn(**slot, "when", VeskValue::I64(7)).has_value());
  auto misuse = detached.insert_with_txn(**slot, "when", VeskValue::I64(8));
  ASSERT_FALSE(misuse.has_value());
  EXPECT_TRUE(misuse.error().is(VeskError::Kind::MisuseDetachedContainer));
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
  auto past = versions.insert_container(3, detached);
  ASSERT_FALSE(past.has_value());
  EXPECT_TRUE(past.error().is(VeskError::Kind::OutOfBound));
  EXPECT_EQ(past.error().len(), 1u);
}

// Detached content of every kind shares itself between copies, reads its
// children by the detached id and is copied into the document depth first
// by one insert, each detached handler then naming its new container.
TEST(DetachedHandlers, NestedContentOfEveryKindAttaches) {
  MapHandler root;
  ListHandler list;
  MovableListHandler moves;
  CounterHandler count;
  MapHandler leaf;
  EXPECT_EQ(list.debug(), "ListHandler Detached");
  EXPECT_EQ(count.debug(), "CounterHandler Detached");
  EXPECT_EQ(moves.id(), ContainerID::new_normal(ID{~PeerID{0}, 0}, ContainerType::MovableList));
  ASSERT_TRUE(root.insert("a", VeskValue::I64(1)));
  ASSERT_TRUE(list.insert(0, VeskValue::I64(2)));
  ASSERT_TRUE(leaf.insert("c", VeskValue::String("d")));
  ASSERT_TRUE(list.insert_container(1, leaf));
  ASSERT_TRUE(moves.insert(0, VeskValue::String("x")));
  ASSERT_TRUE(count.increment(3.5));
  ASSERT_TRUE(root.insert_container("b", list));
  ASSERT_TRUE(root.insert_container("m", moves));
  ASSERT_TRUE(root.insert_container("n", count));
  // A copy shares the content; a child reads as its handler, whose value is
  // its container value.
  ListHandler same = list;
  ASSERT_TRUE(same.insert(2, VeskValue::Bool(true)));
  EXPECT_EQ(list.len(), 3u);
  EXPECT_EQ(list.get_(1)->to_value().debug(), VeskValue::Container(leaf.id()).debug());
  auto far = list.insert(5, VeskValue::Null());
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().pos(), 5u);
  EXPECT_EQ(far.error().len(), 3u);

  VeskDoc doc;
  doc.start_auto_commit();
  ListHandler top = *try_get_list(doc, "l");
  const Counter before = next_counter(doc);
  auto made = top.insert_container(0, root);
  ASSERT_TRUE(made) << made.error().message();
  // The list insert, a, b and its 3 items, c, m and its item, n and its amount.
  EXPECT_EQ(next_counter(doc), before + 11);
  doc.commit_then_renew();

  // What another peer reads after importing the update.
  VeskDoc other;
  ASSERT_TRUE(other.import_with_history_mode(*doc.export_(ExportMode::all_updates()), InternalString(""), 0));
  MapHandler got(try_get_list(other, "l")->get_(0)->as_handler()->basic());
  EXPECT_EQ(got.get("a")->debug(), VeskValue::I64(1).debug());
  ListHandler got_list(got.get_("b")->as_handler()->basic());
  ASSERT_EQ(got_list.len(), 3u);
  EXPECT_EQ(got_list.get_(2)->to_value().debug(), VeskValue::Bool(true).debug());
  EXPECT_EQ(MapHandler(got_list.get_(1)->as_handler()->basic()).get("c")->debug(), VeskValue::String("d").debug());
  EXPECT_EQ(MovableListHandler(got.get_("m")->as_handler()->basic()).get_value().debug(),
            VeskValue::List({VeskValue::String("x")}).debug());
  EXPECT_EQ(CounterHandler(got.get_("n")->as_handler()->basic()).get_value(), 3.5);
  for (const std::optional<BasicHandler>& at :
       {root.attached_to(), list.attached_to(), leaf.attached_to(), moves.attached_to(), count.attached_to()})
    EXPECT_TRUE(at.has_value());
  EXPECT_EQ(list.attached_to()->id(), got_list.basic().id());
  // Later edits of detached content stay out of the document.
  ASSERT_TRUE(list.insert(0, VeskValue::I64(9)));
  EXPECT_EQ(ListHandler(*list.attached_to()).len(), 3u);
}

// A detached map or list hands out its child handlers themselves: edits
// through what `get_` gives land in the content the parent holds, and go
// into the document with it.
TEST(DetachedHandlers, ReadChildrenAreTheChildHandlers) {
  MapHandler root;
  ListHandler list;
  TextHandler text;
  CounterHandler count;
  MovableListHandler moves;
  ASSERT_TRUE(root.insert_container("l", list));
  ASSERT_TRUE(root.insert_container("t", text));
  ASSERT_TRUE(root.insert_container("n", count));
  ASSERT_TRUE(list.insert_container(0, moves));

  const auto l = root.get_("l");
  ASSERT_TRUE(l && l->as_handler()) << (l ? l->debug() : "none");
  const Handler& lh = *l->as_handler();
  EXPECT_FALSE(lh.is_attached());
  EXPECT_EQ(lh.debug(), "List(ListHandler Detached)");
  EXPECT_EQ(l->to_value().debug(), VeskValue::Container(list.id()).debug());
  EXPECT_FALSE(handler_as<MapHandler>(lh));
  EXPECT_EQ(*root.get_("l"), *l);
  EXPECT_FALSE(*root.get_("t") == *l);
  ASSERT_TRUE(handler_as<ListHandler>(lh)->insert(1, VeskValue::I64(5)));
  EXPECT_EQ(list.len(), 2u);
  ASSERT_TRUE(handler_as<TextHandler>(*root.get_("t")->as_handler())->insert(0, "hi", PosType::Unicode));
  EXPECT_EQ(text.to_string(), "hi");
  ASSERT_TRUE(handler_as<CounterHandler>(*root.get_("n")->as_handler())->increment(2));
  EXPECT_EQ(count.get_value(), 2);
  const auto m = list.get_(0);
  ASSERT_TRUE(m && m->as_handler());
  ASSERT_TRUE(handler_as<MovableListHandler>(*m->as_handler())->insert(0, VeskValue::String("x")));
  EXPECT_EQ(moves.len(), 1u);

  VeskDoc doc;
  doc.start_auto_commit();
  auto made = try_get_list(doc, "top")->insert_container(0, root);
  ASSERT_TRUE(made) << made.error().message();
  const auto got = made->get_("l");
  ASSERT_TRUE(got && got->as_handler() && got->as_handler()->is_attached());
  ListHandler got_list = *handler_as<ListHandler>(*got->as_handler());
  EXPECT_EQ(got_list.get_(1)->to_value().debug(), VeskValue::I64(5).debug());
  EXPECT_EQ(MovableListHandler(got_list.get_(0)->as_handler()->basic()).len(), 1u);
  EXPECT_EQ(handler_as<TextHandler>(*made->get_("t")->as_handler())->to_string(), "hi");
  EXPECT_EQ(CounterHandler(made->get_("n")->as_handler()->basic()).get_value(), 2);
}

// An attached container inserted as a child is copied with its whole
// subtree under new ids; the two then live apart.
TEST(DetachedHandlers, AttachedSubtreeIsCopied) {
  VeskDoc doc;
  doc.start_auto_commit();
  MapHandler meta = *try_get_map(doc, "meta");
  ListHandler items;
  ASSERT_TRUE(items.insert(0, VeskValue::I64(1)));
  ASSERT_TRUE(meta.insert("k", VeskValue::String("v")));
  auto inner = meta.insert_container("items", items);
  ASSERT_TRUE(inner);
  MapHandler copy = *try_get_map(doc, "copy");
  auto made = copy.insert_container("dup", meta);
  ASSERT_TRUE(made) << made.error().message();
  ListHandler dup_items(made->get_("items")->as_handler()->basic());
  EXPECT_NE(dup_items.basic().id(), inner->basic().id());
  EXPECT_EQ(dup_items.get_value().debug(), inner->get_value().debug());
  EXPECT_EQ(made->get("k")->debug(), VeskValue::String("v").debug());
  ASSERT_TRUE(dup_items.insert(1, VeskValue::I64(2)));
  EXPECT_EQ(inner->len(), 1u);
}

// Refused inserts write nothing: a handler of another document (also deep
// inside detached content), a subtree holding a kind this engine does not
// know, detached content put inside itself.
TEST(DetachedHandlers, GuardsRefuseBeforeAnyOp) {
  VeskDoc doc;
  doc.start_auto_commit();
  VeskDoc stranger;
  stranger.start_auto_commit();
  MapHandler foreign = *try_get_map(stranger, "m");
  ListHandler top = *try_get_list(doc, "l");

  MapHandler outer;
  ListHandler middle;
  ASSERT_TRUE(outer.insert_container("mid", middle));
  ASSERT_TRUE(middle.insert_container(0, foreign));

  const ContainerID odd = ContainerID::new_normal(ID{doc.peer_id(), 0}, ContainerType::Unknown(7));
  MapHandler holder = *try_get_map(doc, "holder");
  MapHandler forest = *try_get_map(doc, "forest");
  auto r = run_with_transaction(doc.inner(), [&](Transaction& txn) -> VeskResult<void> {
    auto h = holder.insert_container_with_txn(txn, "odd", ContainerType::Unknown(7));
    if (!h) return std::unexpected(h.error());
    EXPECT_EQ(h->id(), odd);
    // And one in the metadata of a tree node.
    auto t = forest.insert_container_with_txn(txn, "tree", ContainerType::Tree);
    if (!t) return std::unexpected(t.error());
    TreeHandler tree(t->basic());
    auto node = tree.create_with_txn(txn, TreeParentId::root(), 0);
    if (!node) return std::unexpected(node.error());
    auto meta = tree.get_meta(*node);
    if (!meta) return std::unexpected(meta.error());
    auto deep = meta->insert_container_with_txn(txn, "odd", ContainerType::Unknown(7));
    if (!deep) return std::unexpected(deep.error());
    return {};
  });
  ASSERT_TRUE(r) << r.error().message();
  doc.commit_then_renew();

  struct Case {
    const char* name;
    std::function<VeskResult<MapHandler>()> insert;
    std::string message;
  };
  const std::string other_doc = "Invalid argument (Cannot insert a container attached to another VeskDoc)";
  const std::string unknown =
      "Invalid argument (Cannot create a container of type Unknown(7): the type is unknown to this version of Vesk)";
  const std::vector<Case> cases = {
      {"attached to another document", [&] { return top.insert_container(0, foreign); }, other_doc},
      {"nested in detached content", [&] { return top.insert_container(0, outer); }, other_doc},
      {"unknown kind below", [&] { return top.insert_container(0, holder); }, unknown},
      {"unknown kind under a tree node", [&] { return top.insert_container(0, forest); }, unknown},
  };
  for (const Case& c : cases) {
    const Counter before = next_counter(doc);
    auto got = c.insert();
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.message) << c.name;
    EXPECT_EQ(next_counter(doc), before) << c.name;
    EXPECT_EQ(top.len(), 0u) << c.name;
  }

  MapHandler a;
  ListHandler b;
  ASSERT_TRUE(a.insert_container("b", b));
  EXPECT_FALSE(b.insert_container(0, a));
  EXPECT_FALSE(a.insert_container("self", a));
  EXPECT_EQ(b.len(), 0u);
}

TEST(ListHandler, InsertBoundsAndValues) {
  VeskDoc doc;
  doc.start_auto_commit();
  ListHandler list = *try_get_list(doc, "l");
  auto r = run_with_transaction(doc.inner(), [&](Transaction& txn) -> VeskResult<void> {
    if (auto a = list.insert_with_txn(txn, 0, VeskValue::I64(1)); !a) return a;
    if (auto b = list.insert_with_txn(txn, 1, VeskValue::I64(2)); !b) return b;
    return list.insert_with_txn(txn, 3, VeskValue::I64(3));
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().pos(), 3u);
  EXPECT_EQ(r.error().len(), 2u);
  EXPECT_EQ(list.get_value().debug(), VeskValue::List({VeskValue::I64(1), VeskValue::I64(2)}).debug());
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
  ensure_root_container(doc, id);
  TreeHandler tree(Handler::new_attached(id, doc.inner(), doc.inner()->arena).basic());
  std::optional<TreeID> a;
  std::optional<TreeID> b;
  auto r = run_with_transaction(doc.inner(), [&](Transaction& txn) -> VeskResult<void> {
    auto x = tree.create_with_txn(txn, TreeParentId::root(), 0);
    if (!x) return std::unexpected(x.error());
    a = *x;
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
  const TreeID never{12345, 99};
  EXPECT_TRUE(tree.is_node_unexist(never));
  auto far = run_with_transaction(doc.inner(), [&](Transaction& txn) -> VeskResult<void> {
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

const ContainerID kRunTree = ContainerID::new_root("tree", ContainerType::Tree);

TreeHandler tree_of(VeskDoc& d) {
  return TreeHandler(Handler::new_attached(kRunTree, d.inner(), d.inner()->arena).basic());
}

// The ids of the root's children, in order.
std::vector<VeskValue> order(const TreeHandler& t) {
  std::vector<VeskValue> ids;
  const VeskValue nodes = t.get_value();
  for (std::size_t i = 0; i < nodes.as_list()->size(); ++i)
    ids.push_back(*(*nodes.as_list())[i].as_map()->find("id"));
  return ids;
}

// `n` root children at one position, each made at once by a replica of its
// own (each first child of an empty tree takes the same default key).
void take_run_of_one_position(VeskDoc& doc, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    VeskDoc other;
    other.start_auto_commit();
    ensure_root_container(other, kRunTree);
    ASSERT_TRUE(tree_of(other).create(TreeParentId::root(), 0));
    other.commit_then_renew();
    ASSERT_TRUE(doc.import_with_history_mode(*other.export_(ExportMode::all_updates()), InternalString(), 0));
  }
}

// Siblings at one position, as replicas that each made a node at once
// give them: a create among them moves only the siblings between its place
// and the nearer end of their run, and keeps the order of all others.
TEST(TreeHandler, CreateAmongSiblingsOfOnePositionMovesTheNearerSide) {
  constexpr std::size_t kRun = 40;
  const struct {
    std::size_t index, ops;
  } cases[] = {{1, 2}, {kRun - 1, 2}, {3, 4}, {kRun - 3, 4}, {kRun / 2, kRun / 2 + 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    VeskDoc doc;
    take_run_of_one_position(doc, kRun);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    doc.start_auto_commit();
    TreeHandler tree = tree_of(doc);
    std::vector<VeskValue> expected = order(tree);
    const Counter before = doc.oplog_vv().get(doc.peer_id()).value_or(0);
    auto made = tree.create(TreeParentId::root(), c.index);
    ASSERT_TRUE(made) << made.error().message();
    doc.commit_then_renew();
    EXPECT_EQ(doc.oplog_vv().get(doc.peer_id()).value_or(0) - before, static_cast<Counter>(c.ops));
    expected.insert(expected.begin() + static_cast<std::ptrdiff_t>(c.index),
                    VeskValue::String(fmt::format("{}@{}", made->counter, made->peer)));
    EXPECT_EQ(order(tree), expected);
    // A replica that takes the whole history reads the same order.
    auto copy = VeskDoc::from_snapshot(*doc.export_(ExportMode::snapshot()));
    ASSERT_TRUE(copy);
    EXPECT_EQ(order(tree_of(*copy)), expected);
  }
}

// No key lies between two equal ones, so a create inside a run of them must
// move one side of it; the moved siblings get keys of their own, so each
// member of a run moves at most once: creates into a run of n cost at most
// n moves in all, whatever places they take.
TEST(TreeHandler, CreatesIntoARunOfOnePositionMoveEachSiblingAtMostOnce) {
  constexpr std::size_t kRun = 64;
  VeskDoc doc;
  take_run_of_one_position(doc, kRun);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  doc.start_auto_commit();
  TreeHandler tree = tree_of(doc);
  std::vector<VeskValue> expected = order(tree);
  std::mt19937 rng(7);
  const Counter start = doc.oplog_vv().get(doc.peer_id()).value_or(0);
  for (std::size_t k = 0; k < kRun; ++k) {
    const std::size_t at = 1 + rng() % (expected.size() - 1);
    SCOPED_TRACE(at);
    auto made = tree.create(TreeParentId::root(), at);
    ASSERT_TRUE(made) << made.error().message();
    doc.commit_then_renew();
    expected.insert(expected.begin() + static_cast<std::ptrdiff_t>(at),
                    VeskValue::String(fmt::format("{}@{}", made->counter, made->peer)));
    ASSERT_EQ(order(tree), expected);
  }
  const Counter ops = doc.oplog_vv().get(doc.peer_id()).value_or(0) - start;
  EXPECT_LE(ops, static_cast<Counter>(2 * kRun));
  auto copy = VeskDoc::from_snapshot(*doc.export_(ExportMode::snapshot()));
  ASSERT_TRUE(copy);
  EXPECT_EQ(order(tree_of(*copy)), expected);
}

}  // namespace
}  // namespace vesk_internal
