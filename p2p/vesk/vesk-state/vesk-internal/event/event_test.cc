/*
 * Checks the change records of diff.h as plain values, with no document or state behind them: when
 * a diff counts as empty, how two diffs join, that an owned batch no longer needs its producer,
 * and the exact debug text. `Diff` and `InternalDiff` have no equality operator, so the tests
 * compare their debug text or look into the form they hold. Each test builds its own records and
 * shares nothing with the others but the two small builders.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "vesk-internal/event/diff.h"

namespace vesk_internal {
namespace {

using vesk_common::IdFull;
using vesk_common::IdLp;
using vesk_common::VeskValue;

ListValueChunk chunk(std::initializer_list<std::int64_t> ns) {
  ListValueChunk c;
  for (auto n : ns) c.push(ValueOrHandler(VeskValue::I64(n)));
  return c;
}

TextMeta meta(std::initializer_list<std::pair<const char*, VeskValue>> entries) {
  TextMeta m;
  for (const auto& [k, v] : entries) m.map.emplace(k, v);
  return m;
}

TEST(Diffs, Emptiness) {
  // A retain without attributes changes nothing, yet it is an item, and emptiness counts items,
  // not effects.
  ListDiff retain_only;
  retain_only.push_retain(3, {});
  // Only the element map is filled and the list part stays empty, so `is_empty` has to look at
  // both.
  delta::MovableListInnerDelta elements_only;
  elements_only.elements.emplace(vesk_common::CompactIdLp(1, 1),
                                 delta::ElementDelta{std::nullopt, VeskValue::I64(1), true, {}});
  delta::MapDelta one_key;
  // A key without a value still counts as a change.
  one_key.updated.emplace("k", std::nullopt);

  struct Case {
    // Streamed on a mismatch, since the loop alone wouldn't show which row failed.
    const char* name;
    bool empty;
  };
  const std::vector<std::pair<Case, InternalDiff>> internal = {
      {{"counter 0.0", true}, InternalDiff::counter(0.0)},
      {{"counter -0.0", true}, InternalDiff::counter(-0.0)},
      {{"counter NaN", false}, InternalDiff::counter(std::nan(""))},
      {{"counter 1", false}, InternalDiff::counter(1)},
      {{"unknown", true}, InternalDiff::unknown()},
      {{"empty list", true}, InternalDiff(delta::Delta<SliceWithId>{})},
      {{"empty rich text", true}, InternalDiff(RichtextRawDiff{})},
      {{"empty map", true}, InternalDiff(delta::MapDelta{})},
      {{"map with a key", false}, InternalDiff(one_key)},
      {{"empty tree", true}, InternalDiff(delta::TreeDelta{})},
      {{"empty movable list", true}, InternalDiff(delta::MovableListInnerDelta{})},
      {{"movable list with only an element", false}, InternalDiff(elements_only)},
  };
  for (const auto& [c, d] : internal) EXPECT_EQ(d.is_empty(), c.empty) << c.name;

  const std::vector<std::pair<Case, Diff>> external = {
      {{"counter -0.0", true}, Diff::counter(-0.0)},
      {{"counter NaN", false}, Diff::counter(std::numeric_limits<double>::quiet_NaN())},
      {{"unknown", true}, Diff::unknown()},
      {{"empty list", true}, Diff(ListDiff{})},
      {{"list of one retain", false}, Diff(retain_only)},
      {{"empty text", true}, Diff(TextDiff{})},
      {{"empty resolved map", true}, Diff(delta::ResolvedMapDelta{})},
      {{"empty tree", true}, Diff(delta::TreeDiff{})},
  };
  for (const auto& [c, d] : external) EXPECT_EQ(d.is_empty(), c.empty) << c.name;
}

TEST(Diffs, ComposeByKind) {
  // 2.5 and -2.5 sum to exactly 0.0: the compose succeeds and its result is empty.
  auto counter = Diff::compose(Diff::counter(2.5), Diff::counter(-2.5));
  ASSERT_TRUE(counter);
  EXPECT_EQ(counter->as_counter(), 0.0);
  EXPECT_TRUE(counter->is_empty());

  // Lists: insert [1, 2], then delete the first and insert 3 after the
  // second, composed into one rope.
  ListDiff a;
  a.push_insert(chunk({1, 2}), {});
  ListDiff b;
  // These steps run on [1, 2]: drop 1, pass over 2, add 3.
  b.push_delete(1);
  b.push_retain(1, {});
  b.push_insert(chunk({3}), ListDeltaMeta{true});
  auto list = Diff::compose(Diff(a), Diff(b));
  ASSERT_TRUE(list);
  // The deleted 1 came from the earlier insert, so the two cancel out and no delete is left. The 2
  // and 3 stay separate items, each with its own `from_move`.
  EXPECT_EQ(list->debug(),
            "List([Replace { value: ArrayVec { vec: [Value(I64(2))] }, attr: ListDeltaMeta { "
            "from_move: false }, delete: 0 }, Replace { value: ArrayVec { vec: [Value(I64(3))] }, "
            "attr: ListDeltaMeta { from_move: true }, delete: 0 }])");

  delta::ResolvedMapDelta m1, m2;
  m1.updated.emplace("k", delta::ResolvedMapValue{ValueOrHandler(VeskValue::I64(1)), IdLp{1, 1}});
  m2.updated.emplace("k", delta::ResolvedMapValue{ValueOrHandler(VeskValue::I64(2)), IdLp{2, 1}});
  auto map = Diff::compose(Diff(m1), Diff(m2));
  ASSERT_TRUE(map);
  // The id tells which of the two entries for `k` was kept: the later one.
  EXPECT_EQ(map->as_map()->updated.at("k").idlp, (IdLp{2, 1}));

  delta::TreeDiff t1, t2;
  t1.diff.push_back({{1, 0}, delta::TreeExternalDiff::delete_(delta::TreeParentId::root(), 0)});
  t2.diff.push_back({{2, 0}, delta::TreeExternalDiff::delete_(delta::TreeParentId::root(), 1)});
  auto tree = Diff::compose(Diff(t1), Diff(t2));
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->as_tree()->diff.size(), 2u);

  // Refusals hand the earlier diff back unchanged.
  TextDiff text;
  text.push_insert(StringSlice::from_str("hi"), {});
  // `Diff(text)` copies, so `text` is still whole for the comparison below.
  auto mixed = Diff::compose(Diff(text), Diff(m1));
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().debug(), Diff(text).debug());
  // Two unknown diffs have the same kind but nothing that could be joined, so they are refused
  // too.
  EXPECT_FALSE(Diff::compose(Diff::unknown(), Diff::unknown()));
  EXPECT_FALSE(Diff::compose(Diff::counter(1), Diff(ListDiff{})));
}

TEST(Diffs, AttributesLaidOverEarlierOnes) {
  TextMeta earlier = meta({{"bold", VeskValue::Null()}, {"link", VeskValue::from("a.b")}});
  // The later value replaces the null under `bold`; `link`, which the later set doesn't name,
  // stays.
  earlier.compose(meta({{"bold", VeskValue::Bool(true)}}));
  EXPECT_EQ(earlier, meta({{"bold", VeskValue::Bool(true)}, {"link", VeskValue::from("a.b")}}));
  EXPECT_EQ(earlier.debug(),
            "TextMeta({\"bold\": Bool(true), \"link\": String(VeskStringValue(\"a.b\"))})");

  ListDeltaMeta moved{true};
  // A later false doesn't clear an earlier true: once marked as moved, the value stays so.
  moved.compose(ListDeltaMeta{false});
  EXPECT_TRUE(moved.from_move);
  EXPECT_EQ(fmt::format("{}", ListDeltaMeta{}), "ListDeltaMeta { from_move: false }");

  // Through the text rope: a later retain with a style over an insert.
  TextDiff typed;
  typed.push_insert(StringSlice::from_str("abc"), meta({{"link", VeskValue::from("x")}}));
  TextDiff bolded;
  // The retain covers 2 of the 3 characters, so the insert is split: `ab` gets bold beside its
  // link, `c` keeps the link alone.
  bolded.push_retain(2, meta({{"bold", VeskValue::Bool(true)}}));
  auto both = Diff::compose(Diff(typed), Diff(bolded));
  ASSERT_TRUE(both);
  const auto items = both->as_text()->items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].as_replace()->value.as_str(), "ab");
  EXPECT_EQ(items[0].attr(),
            meta({{"bold", VeskValue::Bool(true)}, {"link", VeskValue::from("x")}}));
  EXPECT_EQ(items[1].as_replace()->value.as_str(), "c");
  EXPECT_EQ(items[1].attr(), meta({{"link", VeskValue::from("x")}}));
}

TEST(Diffs, OwnedCopyOfABorrowedBatch) {
  // Held by pointer so that the test can destroy the records while the batch copy lives on.
  auto producer = std::make_unique<std::vector<InternalContainerDiff>>();
  producer->push_back({InternalDiff::counter(1.5), std::nullopt,
                       ContainerIdx::from_index_and_type(0, vesk_common::ContainerType::Counter),
                       false, DiffMode::Import});
  delta::MapDelta md;
  md.updated.emplace("k", delta::MapValue{VeskValue::I64(3), 1, 2});
  // Differs from the first entry in kept change, revived flag and mode, so a field lost in copying
  // would show.
  producer->push_back({InternalDiff(md), KeptChange{Diff::counter(2)},
                       ContainerIdx::from_index_and_type(1, vesk_common::ContainerType::Map), true,
                       DiffMode::Checkout});
  auto version = std::make_unique<Frontiers>(Frontiers::from_ids({{1, 4}, {2, 7}}));

  InternalDocDiff borrowed =
      InternalDocDiff::borrowed("origin", EventTrigger::Import, *version, *producer);
  EXPECT_FALSE(borrowed.is_owned());
  InternalDocDiff owned = std::move(borrowed).into_owned();
  producer.reset();
  // Built afresh, not copied from `*version`, so the expected value doesn't depend on the records
  // being destroyed.
  const Frontiers want = Frontiers::from_ids({{1, 4}, {2, 7}});
  version.reset();

  // From here on the producer's entries and version are gone; a pointer still borrowed would
  // dangle.
  EXPECT_TRUE(owned.is_owned());
  EXPECT_EQ(owned.origin.as_str(), "origin");
  EXPECT_EQ(owned.trigger, EventTrigger::Import);
  EXPECT_EQ(owned.version_after(), want);
  const auto diffs = owned.container_diffs();
  ASSERT_EQ(diffs.size(), 2u);
  EXPECT_EQ(diffs[0].diff.debug(), "Internal(Counter(1.5))");
  EXPECT_EQ(diffs[0].mode, DiffMode::Import);
  EXPECT_EQ(diffs[1].diff.as_internal()->as_map()->updated.at("k"),
            (delta::MapValue{VeskValue::I64(3), 1, 2}));
  EXPECT_TRUE(diffs[1].revived);
  // Stops the test when either optional is unset, as the next line dereferences both.
  ASSERT_TRUE(diffs[1].kept && diffs[1].kept->diff);
  EXPECT_EQ(diffs[1].kept->diff->as_counter(), 2.0);
}

TEST(Diffs, DebugForms) {
  EXPECT_EQ(DiffVariant().debug(), "None");
  EXPECT_EQ(DiffVariant(InternalDiff::unknown()).debug(), "Internal(Unknown)");
  EXPECT_EQ(DiffVariant(Diff::counter(3)).debug(), "External(Counter(3.0))");
  EXPECT_EQ(DiffVariant(Diff::counter(3)).debug(true), "External(\n    Counter(3.0),\n)");
  // Even with no items, the tree text has a newline after the opening bracket.
  EXPECT_EQ(InternalDiff(delta::TreeDelta{}).debug(), "Tree(TreeDelta{ diff: [\n]})");
  EXPECT_EQ(Diff(ListDiff{}).debug(), "List([])");
  EXPECT_EQ(Index::key("a").debug(), "Key(\"a\")");
  EXPECT_EQ(Index::seq(3).debug(), "Seq(3)");
  EXPECT_EQ(Index::node({1, 0}).debug(), "Node(TreeID { peer: 1, counter: 0 })");
}

}  // namespace
}  // namespace vesk_internal
