/*
 * These tests drive a whole document state through batches of container diffs and through local
 * operations, then read back its containers, events, caches and text lengths. A batch goes in
 * through Doc::apply, which wraps the entries in one document diff that moves the state to a fixed
 * version, so a rejected batch shows itself by the frontiers staying empty. Container indices come
 * from the arena in the fixture, and a child needs its parent known there before its diff can be
 * placed. The steps inside a test build on one another: later checks rely on the containers,
 * transactions and cached deletions left by earlier ones.
 */
#include "vesk-internal/state/doc_state.h"

#include <gtest/gtest.h>

#include "vesk-internal/state/testing/doc_state_fixture.h"

namespace vesk_internal {
namespace {

using vesk_common::ContainerType;

// Adds batch building to the fixture. Each diff passed to apply ends at version 9@0 in
// Frontiers(ID{9, 0}), so two successful calls leave the same frontiers, and a check on them shows
// only that some batch went through.
struct Doc : testing::DocStateFixture {
  static InternalContainerDiff entry(ContainerIdx idx, InternalDiff d,
                                     DiffMode mode = DiffMode::Import) {
    return InternalContainerDiff{DiffVariant(std::move(d)), std::nullopt, idx, false, mode};
  }
  VeskResult<void> apply(std::vector<InternalContainerDiff> diffs, DiffMode mode = DiffMode::Import,
                         EventTrigger trigger = EventTrigger::Import) {
    return state.apply_diff(
        InternalDocDiff::owned("", trigger, Frontiers(ID{9, 0}), std::move(diffs)), mode);
  }
};

// Skips `at` values and then inserts. On an empty list, at = 0 is a valid diff while at = 5
// retains past the end, which is how a test gets a batch with one bad entry.
delta::Delta<SliceWithId> list_insert(std::size_t at, std::vector<VeskValue> values) {
  delta::Delta<SliceWithId> d;
  d.push(delta::DeltaItem<SliceWithId>::retain(at));
  d.push(delta::DeltaItem<SliceWithId>::insert(
      SliceWithId{ValueSlice::make(std::move(values)), std::nullopt, {2, 0, 0}}));
  return d;
}

delta::MapDelta map_set(std::string key, VeskValue v, std::uint32_t lamp = 1) {
  delta::MapDelta d;
  d.updated[InternalString(key)] = delta::MapValue{std::move(v), lamp, 2};
  return d;
}

TEST(DocStateTest, BatchesAreValidatedFirstAndAppliedParentsFirst) {
  Doc doc;
  const ContainerIdx map = doc.root("m", ContainerType::Map);
  const ContainerIdx list = doc.root("l", ContainerType::List);
  const ContainerID child = ContainerID::new_normal({2, 5}, ContainerType::List);

  doc.state.start_txn();
  // The transaction is opened by hand, so the refusal comes from the open transaction and not from
  // the diff, which is a valid insert at 0.
  EXPECT_EQ(doc.apply({Doc::entry(list, list_insert(0, {VeskValue::I64(1)}))}).error().message(),
            "Transaction error (apply_diff should not be called in a transaction)");
  doc.state.commit_txn(Frontiers(), std::nullopt);

  // One invalid diff: nothing applies.
  EXPECT_FALSE(doc.apply({Doc::entry(list, list_insert(0, {VeskValue::I64(1)})),
                          Doc::entry(list, list_insert(5, {VeskValue::I64(2)}))}));
  // Both outcomes mean that nothing was applied: the list was never created, or it exists and is
  // empty. The first entry of the batch was valid, so a value here would mean entries are applied
  // before all are validated.
  EXPECT_TRUE((*doc.state.store().get_container(list)) == nullptr ||
              (*doc.state.store().get_container(list))->as_list()->is_empty());
  EXPECT_TRUE(doc.state.frontiers().empty());

  // The child's diff comes first in the batch; its parent's diff creates it
  // (its parent known to the arena, as the op log learns it from the op).
  doc.state.set_event_recording(true);
  const ContainerIdx child_idx = doc.arena.register_container(child);
  doc.arena.set_parent(child_idx, map);
  ASSERT_TRUE(doc.apply({Doc::entry(child_idx, list_insert(0, {VeskValue::I64(7)})),
                         Doc::entry(map, map_set("c", VeskValue::Container(child)))}));
  auto events = doc.state.take_events();
  ASSERT_EQ(events.size(), 2u);
  // The batch listed the child first, yet the map's event leads, because the child has a place in
  // the document only after the map holds it under "c".
  EXPECT_EQ(events[0].first, map);
  EXPECT_EQ(events[1].first, child_idx);
  EXPECT_EQ(doc.state.frontiers(), Frontiers(ID{9, 0}));
  EXPECT_EQ(doc.state.get_logical_child_index(map, child), Index::key("c"));

  // A container the arena cannot place is skipped; the rest applies.
  const ContainerIdx dangling =
      doc.arena.register_container(ContainerID::new_normal({3, 3}, ContainerType::List));
  ASSERT_TRUE(doc.apply({Doc::entry(dangling, list_insert(0, {VeskValue::I64(1)})),
                         Doc::entry(list, list_insert(0, {VeskValue::I64(3)}))}));
  // A length of 1 shows two things: the unplaceable entry did not stop the one after it, and the
  // batch rejected earlier left no value behind, which would have made it 2.
  EXPECT_EQ((*doc.state.store().get_container(list))->as_list()->len(), 1u);
}

TEST(DocStateTest, DeletedContainersAndTheirCaches) {
  Doc doc;
  const ContainerIdx map = doc.root("m", ContainerType::Map);
  const ContainerIdx tree = doc.root("t", ContainerType::Tree);
  const ContainerID child = ContainerID::new_normal({1, 0}, ContainerType::Map);
  ASSERT_TRUE(doc.local(map, MapSet{"k", VeskValue::Container(child)}));
  const ContainerIdx child_idx = *doc.arena.id_to_idx(child);
  EXPECT_EQ(doc.arena.get_registered_parent(child_idx),
            ParentLink::of(map));  // registered before the map applied it
  EXPECT_FALSE(doc.state.is_deleted(child_idx));
  // Overwriting "k" with a plain value drops the last reference to the child, so the child counts
  // as deleted although its index stays registered.
  ASSERT_TRUE(doc.local(map, MapSet{"k", VeskValue::I64(1)}));
  EXPECT_TRUE(doc.state.is_deleted(child_idx));
  EXPECT_TRUE(doc.state.dead_static().contains(child_idx));

  // Imports of maps keep both sets; a tree diff empties the movable one; a
  // checkout both.
  ASSERT_TRUE(doc.apply({Doc::entry(map, map_set("x", VeskValue::I64(1), 50))}));
  EXPECT_TRUE(doc.state.dead_static().contains(child_idx));
  ASSERT_TRUE(doc.local(tree, std::make_shared<const TreeOp>(TreeOp::create(
                                  {1, 90}, std::nullopt, FractionalIndex::default_index()))));
  const ContainerIdx meta = *doc.arena.id_to_idx(tree_meta_container({1, 90}));
  ASSERT_TRUE(doc.local(tree, std::make_shared<const TreeOp>(TreeOp::remove({1, 90}))));
  EXPECT_TRUE(doc.state.is_deleted(meta));
  EXPECT_TRUE(doc.state.dead_movable().contains(meta));
  ASSERT_TRUE(doc.local(tree, std::make_shared<const TreeOp>(TreeOp::create(
                                  {1, 91}, std::nullopt, FractionalIndex::default_index()))));
  EXPECT_TRUE(doc.state.dead_movable().contains(meta));  // a create keeps it
  ASSERT_TRUE(doc.local(tree, std::make_shared<const TreeOp>(TreeOp::move(
                                  {1, 91}, std::nullopt, FractionalIndex::default_index()))));
  EXPECT_TRUE(doc.state.dead_movable().empty());  // a move empties it
  ASSERT_TRUE(doc.apply({Doc::entry(map, map_set("y", VeskValue::I64(1), 60))}, DiffMode::Checkout,
                        EventTrigger::Checkout));
  // The move above has already emptied the movable set, so this step checks the static one, which
  // the import before it left alone.
  EXPECT_TRUE(doc.state.dead_static().empty());
}

TEST(DocStateTest, TextLengthsAndCheckoutNeeds) {
  Doc doc;
  const ContainerIdx text = doc.root("t", ContainerType::Text);
  for (PosType u :
       {PosType::Bytes, PosType::Unicode, PosType::Utf16, PosType::Event, PosType::Entity}) {
    EXPECT_EQ(doc.state.get_text_len(text, u), 0u);
  }
  // "a😀" gives a different length in each unit: 1 + 4 = 5 bytes, 1 + 2 = 3 UTF-16 units and 2
  // scalars. The bold style adds a start and an end anchor, which count as entities only, so the
  // entity length is 2 + 2 = 4.
  ASSERT_TRUE(doc.local(text, ListOp{RawListInsertText{"a😀", 2, 0}}));
  ASSERT_TRUE(doc.local(text, ListOp{StyleStart{0, 1, "bold", VeskValue::Bool(true), 0x84}}));
  EXPECT_EQ(doc.state.get_text_len(text, PosType::Bytes), 5u);
  EXPECT_EQ(doc.state.get_text_len(text, PosType::Utf16), 3u);
  EXPECT_EQ(doc.state.get_text_len(text, PosType::Unicode), 2u);
  EXPECT_EQ(doc.state.get_text_len(text, PosType::Entity), 4u);

  const ContainerIdx ml = doc.root("ml", ContainerType::MovableList);
  delta::MovableListInnerDelta d;
  // The element names no list item, and the list part of the diff stays empty, so the diff alone
  // does not say where the element belongs; the state has to ask for a checkout diff.
  d.elements.emplace(CompactIdLp(1, 1), delta::ElementDelta{std::nullopt, VeskValue::I64(1), true,
                                                            vesk_common::IdLp{1, 1}});
  const std::vector<InternalContainerDiff> diffs{Doc::entry(ml, InternalDiff(std::move(d)))};
  EXPECT_TRUE(doc.state.needs_checkout_diff(diffs));
}

}  // namespace
}  // namespace vesk_internal
