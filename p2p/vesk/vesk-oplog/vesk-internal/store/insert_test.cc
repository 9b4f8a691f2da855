#include <gtest/gtest.h>

#include "vesk-internal/store/testing/store_fixture.h"

namespace vesk_internal {
namespace {

using testing::StoreFixture;
using testing::text_of;

std::vector<std::shared_ptr<ChangesBlock>> blocks_of(const ChangeStore& s) {
  std::lock_guard lock(s.inner_mutex());
  std::vector<std::shared_ptr<ChangesBlock>> out;
  for (const auto& [k, b] : s.inner_locked().mem_blocks) out.push_back(b);
  return out;
}

TEST(ChangeStoreInsert, MergesAppendsAndStartsBlocks) {
  StoreFixture f;
  f.add(f.next_text(1, 0, "abc"));
  auto blocks = blocks_of(f.store);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0]->estimated_size, 4u + 3u);
  EXPECT_FALSE(blocks[0]->flushed);

  // Contiguous, same message and time: merged into the one change.
  f.add(f.next_text(1, 3, "de"));
  blocks = blocks_of(f.store);
  ASSERT_EQ(blocks.size(), 1u);
  ASSERT_EQ(blocks[0]->content.changes->size(), 1u);
  EXPECT_EQ(text_of(blocks[0]->content.changes->front()), "abcde");
  EXPECT_EQ(blocks[0]->counter_range, (std::pair<Counter, Counter>{0, 5}));
  EXPECT_EQ(blocks[0]->lamport_range, (std::pair<Lamport, Lamport>{0, 5}));

  // Another message: a second change of the same block.
  Change other = f.next_text(1, 5, "f");
  other.commit_msg = std::make_shared<const std::string>("note");
  f.add(std::move(other));
  blocks = blocks_of(f.store);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0]->content.changes->size(), 2u);
  // The merged "de" joined the first op and added nothing.
  EXPECT_EQ(blocks[0]->estimated_size, 7u + 5u);

  // One that does not fit starts a block keyed by its own id.
  Change big = f.next_text(1, 6, std::string(4090, 'x'), 1);
  f.add(std::move(big));
  blocks = blocks_of(f.store);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[1]->counter_range, (std::pair<Counter, Counter>{6, 4096}));
}

// A change of one op merged into the change before grows the block by that
// op's own size when the op stays apart (another container), by nothing
// when it joins the last op.
TEST(ChangeStoreInsert, MergedOneOpChangeAddsItsOpSize) {
  StoreFixture f;
  f.add(f.next_text(1, 0, "abc"));
  const std::size_t before = blocks_of(f.store)[0]->estimated_size;
  Change set = f.map_change({1, 3}, 3, Frontiers(ID{1, 2}), 1);
  const Op& op = set.ops.front();
  const std::size_t op_size = op.content.estimate_storage_size(op.container.get_type());
  f.add(std::move(set));
  auto blocks = blocks_of(f.store);
  ASSERT_EQ(blocks.size(), 1u);
  ASSERT_EQ(blocks[0]->content.changes->size(), 1u);
  EXPECT_EQ(blocks[0]->content.changes->front().ops.size(), 2u);
  EXPECT_EQ(blocks[0]->estimated_size, before + op_size);
  f.add(f.map_change({1, 4}, 4, Frontiers(ID{1, 3}), 1));
  EXPECT_EQ(blocks_of(f.store)[0]->estimated_size, before + 2 * op_size);
}

TEST(ChangeStoreInsert, EstimateCountsDependencies) {
  StoreFixture f;
  struct Case {
    std::vector<ID> deps;
    std::size_t expected;
  } cases[] = {{{}, 4 + 3}, {{{2, 0}}, 4 + 3}, {{{2, 0}, {3, 0}, {4, 0}}, 12 + 3}};
  for (const Case& c : cases) {
    EXPECT_EQ(estimate_change_size(f.text_change({1, 0}, 0, Frontiers::from_ids(c.deps), "abc")),
              c.expected);
  }
}

TEST(ChangeStoreInsert, CutsOversizedChanges) {
  {
    // 1500 map sets: the first piece takes what fits (1363 ops, 4093
    // bytes); the second depends on the last op of the first.
    StoreFixture f;
    f.add(f.map_change({1, 0}, 0, {}, 1500));
    auto blocks = blocks_of(f.store);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0]->counter_range, (std::pair<Counter, Counter>{0, 1363}));
    EXPECT_EQ(blocks[0]->estimated_size, 4093u);
    EXPECT_EQ(blocks[1]->counter_range, (std::pair<Counter, Counter>{1363, 1500}));
    const Change& second = blocks[1]->content.changes->front();
    EXPECT_EQ(second.deps, Frontiers(ID{1, 1362}));
    EXPECT_EQ(second.lamport, 1363u);
  }
  {
    // 10,000 characters: the first piece is exactly the budget; the later
    // pieces continue its one text op, so they join it.
    StoreFixture f;
    f.add(f.text_change({1, 0}, 0, {}, std::string(10000, 'a')));
    auto blocks = blocks_of(f.store);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0]->estimated_size, 4096u);
    EXPECT_EQ(blocks[0]->counter_range, (std::pair<Counter, Counter>{0, 10000}));
    EXPECT_EQ(text_of(blocks[0]->content.changes->front()), std::string(10000, 'a'));
  }
  // 1364 map sets are exactly 4096 bytes: one block; 1365 are cut only
  // when split is allowed.
  struct Case {
    int ops;
    bool split;
    std::size_t blocks;
  } cases[] = {{1364, true, 1}, {1365, true, 2}, {1365, false, 1}};
  for (const Case& c : cases) {
    StoreFixture f;
    f.add(f.map_change({1, 0}, 0, {}, c.ops), c.split);
    EXPECT_EQ(blocks_of(f.store).size(), c.blocks) << c.ops << " " << c.split;
  }
}

TEST(ChangeStoreInsert, CuttingAdvancesWithNoRoomLeft) {
  // 1100 dependencies leave no room in any first piece: it still takes one
  // character, and the rest follows in the next piece.
  StoreFixture f;
  std::vector<ID> deps;
  for (PeerID p = 2; p < 1102; ++p) deps.push_back({p, 0});
  f.add(f.text_change({1, 0}, 10, Frontiers::from_ids(deps), "abcdef"));
  auto blocks = blocks_of(f.store);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0]->counter_range, (std::pair<Counter, Counter>{0, 6}));
  EXPECT_EQ(text_of(blocks[0]->content.changes->front()), "abcdef");
  EXPECT_EQ(blocks[0]->content.changes->front().deps.size(), 1100u);
}

TEST(ChangeStoreInsert, DatesTooFarApartForOneBlockGetTwo) {
  // Each date is read back alone; written into one block, the difference of
  // the two would not fit the timestamp column.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  StoreFixture f;
  f.add(f.map_change({1, 0}, 0, {}, 1, kMin));
  f.add(f.map_change({1, 1}, 1, Frontiers(ID{1, 0}), 1, kMax));
  // Another message, so that it is appended rather than merged.
  Change third = f.map_change({1, 2}, 2, Frontiers(ID{1, 1}), 1, kMax);
  third.commit_msg = std::make_shared<const std::string>("third");
  f.add(std::move(third));
  auto blocks = blocks_of(f.store);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[1]->content.changes->size(), 2u);
  auto image = f.store.encode_all(f.vv, f.frontiers);
  ASSERT_TRUE(image);
  ChangeStore back = ChangeStore::new_mem(SharedArena(), f.interval);
  ASSERT_TRUE(back.import_all(*image));
  std::vector<std::int64_t> dates;
  back.visit_all_changes([&](const Change& c) { dates.push_back(c.timestamp); });
  EXPECT_EQ(dates, (std::vector<std::int64_t>{kMin, kMax, kMax}));
}

TEST(ChangeStoreInsert, ALamportBelowTheBlocksEndStartsABlock) {
  StoreFixture f;
  f.add(f.map_change({1, 0}, 10, {}, 2, 0));
  // No dependency named: one on 1@1 (Lamport 11) would be refused on load.
  Change lower = f.map_change({1, 2}, 5, Frontiers(), 1, 0);
  lower.commit_msg = std::make_shared<const std::string>("not merged");
  f.add(std::move(lower));
  ASSERT_EQ(blocks_of(f.store).size(), 2u);
  auto image = f.store.encode_all(f.vv, f.frontiers);
  ASSERT_TRUE(image);
  ChangeStore back = ChangeStore::new_mem(SharedArena(), f.interval);
  ASSERT_TRUE(back.import_all(*image));
  std::vector<Lamport> lamports;
  back.visit_all_changes([&](const Change& c) { lamports.push_back(c.lamport); });
  EXPECT_EQ(lamports, (std::vector<Lamport>{10, 5}));
}

TEST(ChangeStoreInsertDeathTest, CounterGapAborts) {
  StoreFixture f;
  f.add(f.next_text(1, 0, "abc"));
  EXPECT_DEATH(f.store.insert_change_inner(f.text_change({1, 5}, 5, Frontiers(ID{1, 4}), "x"), true,
                                           false, nullptr),
               "counter should be continuous");
}

TEST(ChangeStoreInsert, RollbackRecordsShapesOnce) {
  StoreFixture f;
  f.add(f.next_text(1, 0, "abcde"));
  f.add(f.next_text(1, 5, "fghij"));  // block 0@1 holds 0..10, unflushed
  ChangeStoreRollback rb;
  rb.start_version = std::make_shared<const VersionVector>(VersionVector{{1, 10}});

  f.store.insert_change_inner(f.next_text(1, 10, "k"), true, false, &rb);
  f.vv.insert(1, 11);
  ASSERT_EQ(rb.shapes.size(), 1u);
  const auto& shape = rb.shapes.at(ID{1, 0});
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->counter_end, 10);
  EXPECT_EQ(shape->lamport_end, 10u);
  EXPECT_EQ(shape->estimated_size, 4u + 5u);
  EXPECT_EQ(shape->change_count, 1u);
  ASSERT_TRUE(shape->last_change);
  EXPECT_EQ(shape->last_change->op_count, 1u);
  EXPECT_EQ(shape->last_change->last_op->atom_len(), 10u);

  // A second extension in the same import records nothing new.
  f.store.insert_change_inner(f.next_text(1, 11, "l"), true, false, &rb);
  f.vv.insert(1, 12);
  EXPECT_EQ(rb.shapes.at(ID{1, 0})->counter_end, 10);

  // A flushed block records an absent shape; a block of the import itself
  // (key at or above the start version) is never recorded.
  StoreFixture g;
  g.add(g.next_text(1, 0, "abc"));
  g.store.flush_and_compact(g.vv, g.frontiers);
  ChangeStoreRollback rb2;
  rb2.start_version = std::make_shared<const VersionVector>(VersionVector{{1, 3}});
  g.store.insert_change_inner(g.next_text(1, 3, "d"), true, false, &rb2);
  ASSERT_EQ(rb2.shapes.size(), 1u);
  EXPECT_FALSE(rb2.shapes.at(ID{1, 0}));

  ChangeStoreRollback rb3;
  rb3.start_version = std::make_shared<const VersionVector>(VersionVector{{2, 0}});
  g.store.insert_change_inner(g.text_change({2, 0}, 0, {}, "x"), true, false, &rb3);
  g.store.insert_change_inner(g.text_change({2, 1}, 1, Frontiers(ID{2, 0}), "y", 1), true, false,
                              &rb3);
  EXPECT_TRUE(rb3.shapes.empty());
}

TEST(ChangeStoreInsert, RootNameCacheStaysCurrent) {
  StoreFixture f;
  f.add(f.next_text(1, 0, "abc"));
  // Built on first use: roots "t" (text) and nothing else.
  const std::vector<std::string> t{"t"}, notes{"notes"}, none{};
  EXPECT_FALSE(f.store.old_history_may_touch_root_names(none));
  EXPECT_TRUE(f.store.old_history_may_touch_root_names(t));
  EXPECT_FALSE(f.store.old_history_may_touch_root_names(notes));
  EXPECT_EQ(f.store.root_names_state(), RootHistoryNamesState::State::Known);

  const ContainerIdx notes_idx =
      f.arena.register_container(ContainerID::new_root("notes", vesk_common::ContainerType::Map));
  Change c = f.map_change({1, 3}, 3, Frontiers(ID{1, 2}), 1, 5);
  c.ops[0].container = notes_idx;
  f.add(std::move(c));
  EXPECT_TRUE(f.store.old_history_may_touch_root_names(notes));

  // A mergeable child's name is not a root name of its own.
  const ContainerID parent = ContainerID::new_root("notes", vesk_common::ContainerType::Map);
  const ContainerID child =
      ContainerID::new_mergeable(parent, "sub", vesk_common::ContainerType::Map);
  const ContainerIdx child_idx = f.arena.register_container(child);
  Change m = f.map_change({1, 4}, 4, Frontiers(ID{1, 3}), 1, 6);
  m.ops[0].container = child_idx;
  f.add(std::move(m));
  const std::vector<std::string> child_name{std::string(child.name().as_str())};
  EXPECT_FALSE(f.store.old_history_may_touch_root_names(child_name));

  // A name past the budget gives up: every question is answered yes.
  const std::string huge(kRootNameBudget, 'n');
  const ContainerIdx huge_idx =
      f.arena.register_container(ContainerID::new_root(huge, vesk_common::ContainerType::Map));
  Change h = f.map_change({1, 5}, 5, Frontiers(ID{1, 4}), 1, 7);
  h.ops[0].container = huge_idx;
  f.add(std::move(h));
  EXPECT_EQ(f.store.root_names_state(), RootHistoryNamesState::State::GivenUp);
  EXPECT_TRUE(f.store.old_history_may_touch_root_names(std::vector<std::string>{"anything"}));
}

}  // namespace
}  // namespace vesk_internal
