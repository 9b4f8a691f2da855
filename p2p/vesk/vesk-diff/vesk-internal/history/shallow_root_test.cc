// The history cache's answers about a shallow root's container states.
#include <gtest/gtest.h>

#include "vesk-internal/history/container_history_cache.h"
#include "vesk-internal/oplog/oplog.h"
#include "vesk-internal/state/apply_context.h"
#include "vesk-internal/state/state.h"

namespace vesk_internal {
namespace {

using vesk_common::ContainerType;
using vesk_common::VeskValue;

// Members are initialized in declaration order: the log and the container indexes need the arena,
// and the cache needs the log's change store, so reordering them would break construction.
struct Root {
  SharedArena arena;
  Configure conf;
  std::shared_ptr<std::atomic<std::uint64_t>> peer =
      std::make_shared<std::atomic<std::uint64_t>>(1);
  OpLog log{arena, conf};
  ContainerIdx list = arena.register_container(ContainerID::new_root("l", ContainerType::List));
  ContainerIdx text = arena.register_container(ContainerID::new_root("t", ContainerType::Text));
  ContainerHistoryCache cache{log.change_store()};

  // Builds each container's state by applying its diff as an import, and hands the store to the
  // cache only once it is filled. A failed ASSERT returns from this helper alone, leaving the
  // cache without a store while the calling test runs on.
  void attach(const std::vector<std::pair<ContainerIdx, InternalDiff>>& states) {
    auto store = std::make_shared<ShallowRootStore>(InnerStore(arena, conf, peer));
    for (const auto& [idx, diff] : states) {
      auto w = store->store.get_or_insert(idx);
      ASSERT_TRUE(w && *w);
      (*w)->state()->apply_diff(diff, DiffApplyContext{nullptr, &arena, DiffMode::Import});
    }
    cache.set_shallow_root_store(std::move(store));
  }
};

// Each value becomes its own slice with its own id (peer, lamport, counter), so the state's order
// is the order given here and need not follow the counters.
InternalDiff list_of(std::vector<std::pair<IdFull, std::int64_t>> elems) {
  delta::Delta<SliceWithId> d;
  for (const auto& [id, v] : elems)
    d.push(delta::DeltaItem<SliceWithId>::insert(
        SliceWithId{ValueSlice::single(VeskValue::I64(v)), std::nullopt, id}));
  return InternalDiff(std::move(d));
}

// The id is that of the first character; later ones take the following counters, so "abc" at
// counter 0 covers 0 to 2.
RichtextStateChunk text_chunk(std::string_view s, IdFull id) {
  return RichtextStateChunk(TextChunk(BytesSlice::from_text(s), id));
}

TEST(ShallowRootTest, WithoutAStoreEveryFinderAnswersEmpty) {
  Root r;
  EXPECT_TRUE(r.cache.find_list_chunks_in(r.list, {7, {0, 5}}).empty());
  EXPECT_TRUE(r.cache.find_text_chunks_in(r.text, {7, {0, 5}}).empty());
  EXPECT_TRUE(r.cache.find_text_chunks_in_shallow_root_order(r.text).empty());
  EXPECT_FALSE(r.cache.find_text_style_end_in_shallow_root(r.text, 7, 0));
  EXPECT_FALSE(r.cache.shallow_root_has_movable_list_elem(r.list, {0, 7}));
}

TEST(ShallowRootTest, ListChunksOfABackwardSpanComeInCounterOrder) {
  Root r;
  // Items are stored out of counter order, with one from peer 8 among them, so the expected result
  // can only come from filtering and sorting.
  r.attach({{r.list, list_of({{{7, 14, 4}, 40}, {{8, 0, 0}, 80}, {{7, 10, 0}, 0},
                              {{7, 11, 1}, 10}, {{7, 13, 3}, 30}, {{7, 12, 2}, 20}})}});
  std::vector<Counter> counters;
  for (const SliceWithId& s : r.cache.find_list_chunks_in(r.list, {7, {3, 0}}))
    counters.push_back(s.id.counter);
  // The backward span {3, 0} includes its start and excludes its end: counters 3, 2 and 1 match,
  // while 0 and 4 stay out.
  EXPECT_EQ(counters, (std::vector<Counter>{1, 2, 3}));
}

TEST(ShallowRootTest, TextChunksCoverEachCounterOnceAndStylesAreFoundAtTheirStart) {
  Root r;
  auto style = std::make_shared<const StyleOp>(
      StyleOp{20, 7, 6, InternalString("bold"), VeskValue::Bool(true), TextStyleInfoFlag{4}});
  RichtextRawDiff d;
  d.push_insert(RichtextStateChunk::style(style, AnchorType::Start), {});
  d.push_insert(text_chunk("abc", {7, 10, 0}), {});
  // Overlaps the chunk before it: "abc" covers counters 0 to 2 and "bcd" covers 1 to 3, so b and c
  // are present twice in the state.
  d.push_insert(text_chunk("bcd", {7, 11, 1}), {});
  d.push_insert(RichtextStateChunk::style(style, AnchorType::End), {});
  r.attach({{r.text, InternalDiff(std::move(d))}});

  std::string joined;
  Counter next = 0;
  for (const RichtextStateChunk& c : r.cache.find_text_chunks_in(r.text, {7, {0, 7}})) {
    if (const TextChunk* t = c.as_text()) {
      // Each text chunk must start where the last one ended, so a gap or a repeated counter fails
      // here.
      EXPECT_EQ(t->id().counter, next);
      next = t->id().counter + static_cast<Counter>(t->unicode_len());
      joined += t->as_str();
    } else {
      joined += "|";
    }
  }
  // Only "d" is left of the second chunk. The style start has counter 6, so its mark follows the
  // text although it comes first in the state, and the end anchor adds no second mark.
  EXPECT_EQ(joined, "abcd|");

  auto found = r.cache.find_text_style_end_in_shallow_root(r.text, 7, 6);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first.key, InternalString("bold"));
  EXPECT_EQ(found->second, 0u);
  // The lookup needs the exact counter of the style's start: 6 finds it and 7 does not.
  EXPECT_FALSE(r.cache.find_text_style_end_in_shallow_root(r.text, 7, 7));
  // The root-order finder returns the state as stored: two anchors and both overlapping text
  // chunks, with nothing merged or left out.
  EXPECT_EQ(r.cache.find_text_chunks_in_shallow_root_order(r.text).size(), 4u);
}

}  // namespace
}  // namespace vesk_internal
