#include <gtest/gtest.h>

#include <functional>

#include "vesk-internal/block/envelope.h"
#include "vesk-internal/diff/testing/state_peer.h"
#include "vesk-internal/diff/tree_calculator.h"

namespace vesk_internal {
namespace {

using testing::OpLogPeer;
using testing::StatePeer;
using vesk_common::ContainerType;
using vesk_common::IdLp;
using vesk_common::VeskValue;

std::shared_ptr<const TreeOp> tree_op(TreeOp op) { return std::make_shared<const TreeOp>(std::move(op)); }

FractionalIndex at(std::uint8_t b) { return FractionalIndex::from_bytes({b, 0x80}); }

// A peer's own chain replayed in linear mode: a move of a node under its
// own child is not effected there either.
TEST(TreeDiffTest, LinearReplayRefusesAMoveIntoTheNodesOwnSubtree) {
  StatePeer a(1);
  const TreeID parent{1, 0}, child{1, 1};
  a.commit({{a.tree, tree_op(TreeOp::create(parent, std::nullopt, at(10)))}});
  a.commit({{a.tree, tree_op(TreeOp::create(child, parent, at(20)))}});
  a.commit({{a.tree, tree_op(TreeOp::move(parent, child, at(30)))}});
  const auto kept = a.lines();
  auto replay = testing::state_at(a.log(), a.log().vv());
  ASSERT_TRUE(replay) << replay.error().message();
  EXPECT_EQ(testing::state_lines((*replay)->state, a.log().arena()), kept);
  ASSERT_TRUE(kept.contains("cid:root-tree:Tree"));
  EXPECT_NE(kept.at("cid:root-tree:Tree").find("\"id\": String(VeskStringValue(\"1@1\"))"),
            std::string::npos);
}

std::string text_of(StatePeer& p) {
  auto lines = p.lines();
  auto it = lines.find("cid:root-text:Text");
  return it == lines.end() ? "" : it->second;
}

void exchange(StatePeer& a, StatePeer& b) {
  ASSERT_TRUE(b.import(a.net.export_from(b.log().vv())));
  ASSERT_TRUE(a.import(b.net.export_from(a.log().vv())));
}

// Typing one character per change, the way an editor sends keystrokes.
void type(StatePeer& p, std::size_t pos, std::string_view s, bool backwards = false) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const std::size_t at = backwards ? pos : pos + i;
    const char c = backwards ? s[s.size() - 1 - i] : s[i];
    p.commit({{p.net.text, ListOp{RawListInsertText{std::string(1, c), 1,
                                                     static_cast<std::uint32_t>(at)}}}});
  }
}

TEST(DiffCalculatorTest, ConcurrentInsertsAtOnePlaceNeverInterleave) {
  struct Case {
    const char* name;
    std::string base;
    std::size_t pos;
    bool backwards_a;
    bool backwards_b;
    std::vector<std::string> allowed;
  };
  const std::vector<Case> cases = {
      {"both at the start of an empty text", "", 0, false, false, {"abcxyz", "xyzabc"}},
      {"both in the middle", "hello", 2, false, false, {"heabcxyzllo", "hexyzabcllo"}},
      {"both at the end", "hello", 5, false, false, {"helloabcxyz", "helloxyzabc"}},
      {"one types backwards", "hello", 2, true, false, {"heabcxyzllo", "hexyzabcllo"}},
      {"both type backwards", "", 0, true, true, {"abcxyz", "xyzabc"}},
  };
  for (const Case& c : cases) {
    StatePeer a(1), b(2);
    if (!c.base.empty()) {
      a.commit({{a.net.text, ListOp{RawListInsertText{
                                 c.base, static_cast<std::uint32_t>(c.base.size()), 0}}}});
      ASSERT_TRUE(b.import(a.net.export_from(b.log().vv())));
    }
    type(a, c.pos, "abc", c.backwards_a);
    type(b, c.pos, "xyz", c.backwards_b);
    exchange(a, b);
    const std::string merged = text_of(a);
    EXPECT_EQ(merged, text_of(b)) << c.name;
    bool ok = false;
    for (const std::string& want : c.allowed)
      ok = ok || merged == fmt::format("[{}]TextMeta({{}})", want);
    EXPECT_TRUE(ok) << c.name << ": " << merged;
  }
}

TEST(DiffCalculatorTest, ThreePeersTypingAtOnePlaceKeepTheirRunsWhole) {
  StatePeer a(1), b(2), c(3);
  type(a, 0, "aaa");
  type(b, 0, "bbb");
  type(c, 0, "ccc");
  exchange(a, b);
  exchange(b, c);
  exchange(a, c);
  const std::string merged = text_of(a);
  EXPECT_EQ(merged, text_of(b));
  EXPECT_EQ(merged, text_of(c));
  for (const char* run : {"aaa", "bbb", "ccc"})
    EXPECT_NE(merged.find(run), std::string::npos) << merged;
}

// Diffs to an old version read winners, element places and the tree's
// replay from the history cache: only the ops the old version lacks are
// replayed, and the cache is built once.
TEST(HistoryCacheTest, ADiffToAnOldVersionReplaysOnlyWhatTheVersionLacks) {
  // Tree nodes are named by the ops that create them (2@1 and 3@1).
  StatePeer a(1), b(2);
  a.commit({{a.net.mlist, ListOp{RawListInsert{{VeskValue::I64(0), VeskValue::I64(1)}, 0}}},
            {a.tree, tree_op(TreeOp::create({1, 2}, std::nullopt, at(10)))}});
  a.commit({{a.tree, tree_op(TreeOp::create({1, 3}, std::nullopt, at(20)))}});
  const IdLp first{0, 1};
  for (int i = 0; i < 60; ++i) {
    a.commit({{a.net.map, MapSet{i % 2 ? "x" : "y", VeskValue::I64(i)}},
              {a.net.mlist, ListOp{ListSet{first, VeskValue::I64(i)}}}});
    // The element at position 0 to the end: the 0 and the 1 by turns.
    a.commit({{a.net.mlist, ListOp{ListMove{0, i % 2 ? IdLp{1, 1} : first, 1}}},
              {a.tree, tree_op(TreeOp::move({1, 2}, i % 2 ? std::optional(TreeID{1, 3}) : std::nullopt,
                                            at(static_cast<std::uint8_t>(30 + i))))}});
  }
  ASSERT_TRUE(b.import(a.net.export_from(b.log().vv())));
  b.commit({{b.net.map, MapSet{"x", VeskValue::I64(-1)}},
            {b.net.mlist, ListOp{ListSet{first, VeskValue::I64(-1)}}},
            {b.tree, tree_op(TreeOp::move({1, 3}, TreeID{1, 2}, at(5)))}});
  const VersionVector before_b = a.log().vv();
  ASSERT_TRUE(a.import(b.net.export_from(a.log().vv())));
  const VersionVector merged = a.log().vv();
  const std::size_t built = a.cache->slow_visits();

  auto old = testing::state_at(a.log(), before_b);
  ASSERT_TRUE(old);
  const auto want_old = testing::state_lines((*old)->state, a.log().arena());
  const auto want_merged = a.lines();
  ASSERT_NE(want_old, want_merged);
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(testing::apply_diff_between(a.state, a.calc, a.log(), merged, before_b));
    EXPECT_EQ(a.calc.replayed_ops(), 3u);
    EXPECT_EQ(a.lines(), want_old);
    ASSERT_TRUE(testing::apply_diff_between(a.state, a.calc, a.log(), before_b, merged));
    EXPECT_EQ(a.calc.replayed_ops(), 3u);
    EXPECT_EQ(a.lines(), want_merged);
  }
  EXPECT_EQ(a.cache->slow_visits(), built);
}

// An import undone after its changes went in drops the cache; the next diff
// builds it again from what the log holds, even when the undone ids come
// back with other ops.
TEST(HistoryCacheTest, AnUndoneImportLeavesNoTraceInTheCache) {
  StatePeer a(1), b(2);
  a.commit({{a.net.map, MapSet{"k", VeskValue::I64(1)}},
            {a.net.mlist, ListOp{RawListInsert{{VeskValue::I64(7)}, 0}}}});
  ASSERT_TRUE(b.import(a.net.export_from(b.log().vv())));
  OpLogPeer s(3);
  ASSERT_TRUE(s.import(a.net.export_from({})));
  // Sets the key, then names an element that never was: undone.
  std::vector<Change> bad{s.make({3, 0}, s.log.frontiers(),
                                 {{s.map, MapSet{"k", VeskValue::I64(9)}},
                                  {s.mlist, ListOp{ListMove{0, IdLp{900, 77}, 0}}}})};
  ASSERT_FALSE(a.import(testing::updates_of(bad, s.arena)));
  std::vector<Change> good{s.make({3, 0}, s.log.frontiers(), {{s.text, ListOp{RawListInsertText{"z", 1, 0}}}})};
  ASSERT_TRUE(a.import(testing::updates_of(good, s.arena)));
  b.commit({{b.net.map, MapSet{"k", VeskValue::I64(2)}}});
  ASSERT_TRUE(a.import(b.net.export_from(a.log().vv())));
  const auto lines = a.lines();
  EXPECT_EQ(lines.at("cid:root-map:Map"), "Map(VeskMapValue({\"k\": I64(2)}))");
  auto replay = testing::state_at(a.log(), a.log().vv());
  ASSERT_TRUE(replay);
  EXPECT_EQ(testing::state_lines((*replay)->state, a.log().arena()), lines);
}

// A change that claims the trackers' placeholder peer (the decoder refuses
// it; here it is put into the log by hand) is an error of the diff wherever
// a tracker meets it, for every sequence kind, never a stop.
TEST(DiffCalculatorTest, ThePlaceholderPeerIsAnErrorForEverySequenceKind) {
  StatePeer a(1);
  const std::vector<std::pair<const char*, std::pair<ContainerIdx, RawOpContent>>> cases = {
      {"text", {a.net.text, ListOp{RawListInsertText{"ab", 2, 0}}}},
      {"list", {a.net.list, ListOp{RawListInsert{{VeskValue::I64(1)}, 0}}}},
      {"movable list", {a.net.mlist, ListOp{RawListInsert{{VeskValue::I64(1)}, 0}}}},
  };
  for (const auto& [name, op] : cases) {
    OpLogPeer p(5);
    auto cache = testing::install_history_cache(p.log);
    const ContainerIdx c = p.arena.register_container(*a.net.arena.get_container_id(op.first));
    Change change = p.make({kPlaceholderPeer, 0}, {}, {{c, op.second}});
    p.log.insert_new_change(std::move(change), false);
    DiffCalculator calc(DiffCalculatorRetainMode::Persist);
    auto r = calc.try_calc_diff_internal(p.log, {}, {}, p.log.vv(), p.log.frontiers());
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind(), vesk_common::VeskError::Kind::InvalidPeerID) << name;
  }
}

// Between two versions neither of which holds the other the replay starts
// at their common version, and some replayed ops do not know all of it. B
// deletes its two elements, before which A inserted one; A deletes its
// own. Over the common content each delete meets what the other one named
// (C's change, imported between A's two, keeps them apart, so the common
// version holds A's insert); the diff both ways is still the one a replay
// from nothing gives.
TEST(DiffCalculatorTest, ADiffBetweenConcurrentVersionsTakesEachDeleteWhereItWasMade) {
  const auto values = [](std::size_t n) {
    return ListOp{RawListInsert{std::vector<VeskValue>(n, VeskValue::I64(1)), 0}};
  };
  const auto text = [](std::size_t n) {
    return ListOp{RawListInsertText{std::string(n, 'x'), static_cast<std::uint32_t>(n), 0}};
  };
  struct Case {
    const char* name;
    ContainerIdx OpLogPeer::*container;
    std::function<ListOp(std::size_t)> insert;
  };
  const std::vector<Case> cases = {{"text", &OpLogPeer::text, text},
                                   {"list", &OpLogPeer::list, values},
                                   {"movable list", &OpLogPeer::mlist, values}};
  for (const Case& c : cases) {
    StatePeer a(1), b(2), c3(3);
    const ContainerIdx in_a = a.net.*c.container, in_b = b.net.*c.container;
    b.commit({{in_b, c.insert(2)}});
    ASSERT_TRUE(a.import(b.net.export_from(a.log().vv())));
    a.commit({{in_a, c.insert(1)}});
    ASSERT_TRUE(c3.import(b.net.export_from(c3.log().vv())));
    c3.commit({{c3.net.map, MapSet{"k", VeskValue::I64(1)}}});
    ASSERT_TRUE(a.import(c3.net.export_from(a.log().vv())));
    b.commit({{in_b, ListOp{DeleteSpanWithId{{2, 0}, {0, 2}}}}});
    a.commit({{in_a, ListOp{DeleteSpanWithId{{1, 0}, {0, 1}}}}});
    ASSERT_TRUE(a.import(b.net.export_from(a.log().vv())));
    const VersionVector b_deleted{{1, 1}, {2, 3}}, a_deleted{{1, 2}, {2, 2}, {3, 1}};
    for (const auto& [from, to] :
         {std::pair(b_deleted, a_deleted), std::pair(a_deleted, b_deleted)}) {
      auto want = testing::state_at(a.log(), to);
      ASSERT_TRUE(want) << c.name << ": " << want.error().message();
      for (const bool persist : {false, true}) {
        auto moved = testing::state_at(a.log(), from);
        ASSERT_TRUE(moved);
        DiffCalculator calc(persist ? DiffCalculatorRetainMode::Persist
                                    : DiffCalculatorRetainMode::Once);
        auto r = testing::apply_diff_between((*moved)->state, calc, a.log(), from, to);
        EXPECT_TRUE(r) << c.name << " from " << from.debug() << ": " << r.error().message();
        if (!r) continue;
        EXPECT_EQ(testing::state_lines((*moved)->state, a.log().arena()),
                  testing::state_lines((*want)->state, a.log().arena()))
            << c.name << " from " << from.debug();
      }
    }
  }
}

// A stored block read lazily while a diff runs that turns out bad is an
// error of the diff naming the block, for text and lists alike.
TEST(DiffCalculatorTest, ABadBlockMetWhileDiffingIsAnError) {
  for (const bool text : {true, false}) {
    StatePeer a(1), b(2);
    const ContainerIdx c = text ? a.net.text : a.net.list;
    if (text)
      a.commit({{c, ListOp{RawListInsertText{"hello", 5, 0}}}});
    else
      a.commit({{c, ListOp{RawListInsert{{VeskValue::I64(1), VeskValue::I64(2), VeskValue::I64(3)}, 0}}}});
    ASSERT_TRUE(b.import(a.net.export_from({})));
    const ContainerIdx bc = text ? b.net.text : b.net.list;
    b.commit({{bc, ListOp{DeleteSpanWithId{{1, 1}, {1, 2}}}}});
    ASSERT_TRUE(a.import(b.net.export_from(a.log().vv())));
    auto image = a.log().change_store().encode_all(a.log().vv(), a.log().frontiers());
    ASSERT_TRUE(image);

    OpLogPeer lazy(50);
    auto cache = testing::install_history_cache(lazy.log);
    ASSERT_TRUE(lazy.log.decode_change_store(*image));
    // A's block holds no head, so the load left it as bytes; its ops no
    // longer read.
    const auto key = block_key({1, 0});
    auto good = lazy.log.change_store().kv()->store->get(key);
    ASSERT_TRUE(good && *good);
    auto block = EncodedBlock::deserialize((**good).span());
    ASSERT_TRUE(block);
    block->values = {};
    block->ops = {};
    lazy.log.change_store().kv()->store->set(key, support::SharedBytes::copy_of(block->serialize()));

    DiffCalculator calc(DiffCalculatorRetainMode::Persist);
    const VersionVector old{{1, text ? 5 : 3}};
    auto r = calc.try_calc_diff_internal(lazy.log, lazy.log.vv(), lazy.log.frontiers(), old,
                                         lazy.log.dag().vv_to_frontiers(old));
    ASSERT_FALSE(r) << (text ? "text" : "list");
    EXPECT_NE(r.error().message().find("cannot parse change block 0@1"), std::string::npos)
        << r.error().message();
  }
}

TEST(DiffCalculatorTest, EqualVersionsGiveNothingAndTouchNoCalculator) {
  StatePeer a(1);
  a.commit({{a.net.map, MapSet{"k", VeskValue::I64(1)}}});
  DiffCalculator calc(DiffCalculatorRetainMode::Once);
  for (int twice = 0; twice < 2; ++twice) {
    auto r = calc.try_calc_diff_internal(a.log(), a.log().vv(), a.log().frontiers(), a.log().vv(),
                                         a.log().frontiers());
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->diffs.empty());
    EXPECT_EQ(r->mode, DiffMode::Linear);
  }
  EXPECT_TRUE(calc.calculator_handles().empty());
  // Still unused: one real calculation is allowed.
  EXPECT_TRUE(calc.try_calc_diff_internal(a.log(), {}, {}, a.log().vv(), a.log().frontiers()));
}

TEST(DiffCalculatorDeathTest, AOnceCalculatorServesOneCalculation) {
  StatePeer a(1);
  a.commit({{a.net.map, MapSet{"k", VeskValue::I64(1)}}});
  DiffCalculator calc(DiffCalculatorRetainMode::Once);
  ASSERT_TRUE(calc.try_calc_diff_internal(a.log(), {}, {}, a.log().vv(), a.log().frontiers()));
  EXPECT_DEATH((void)calc.try_calc_diff_internal(a.log(), a.log().vv(), a.log().frontiers(), {}, {}),
               "DiffCalculator with retain_mode Once can only be used once");
}

// The document's own calculator works in checkout mode and still reports
// the mode the op log chose; a container created by a map insert inside
// the span comes as revived with no diff, one level below the map.
TEST(DiffCalculatorTest, APersistCalculatorReportsTheLogsModeAndCreatedContainers) {
  StatePeer a(1);
  const ContainerID child = ContainerID::new_normal({1, 0}, ContainerType::List);
  a.net.commit({{a.net.map, MapSet{"child", VeskValue::Container(child)}}});
  auto r = a.calc.try_calc_diff_internal(a.log(), {}, {}, a.log().vv(), a.log().frontiers());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->mode, DiffMode::Linear);
  ASSERT_EQ(r->diffs.size(), 2u);
  for (const InternalContainerDiff& d : r->diffs) {
    EXPECT_EQ(d.mode, DiffMode::Checkout);
    if (d.container == a.net.map) {
      EXPECT_FALSE(d.revived);
      ASSERT_TRUE(d.diff.as_internal());
    } else {
      EXPECT_EQ(a.log().arena().get_container_id(d.container), child);
      EXPECT_TRUE(d.revived);
      EXPECT_TRUE(d.diff.is_none());
    }
  }
}

TEST(DiffCalculatorTest, CounterDiffsAddWhatTheTargetHasAndTakeWhatTheSourceHas) {
  StatePeer a(1), b(2);
  a.commit({{a.counter, RawCounter{3}}});
  a.commit({{a.counter, RawCounter{4}}});
  b.commit({{b.counter, RawCounter{2}}});
  ASSERT_TRUE(a.import(b.net.export_from(a.log().vv())));
  const VersionVector s{{2, 1}}, t{{1, 2}};
  DiffCalculator calc(DiffCalculatorRetainMode::Persist);
  auto r = calc.try_calc_diff_internal(a.log(), s, a.log().dag().vv_to_frontiers(s), t,
                                       a.log().dag().vv_to_frontiers(t));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->diffs.size(), 1u);
  EXPECT_EQ(r->diffs[0].diff.as_internal()->as_counter(), 5.0);
}

// A under B by one peer, B under A by the other, at equal lamports: the
// greater peer's move would make a cycle and is not effected.
TEST(TreeDiffTest, ConcurrentMovesIntoEachOtherKeepTheFirstInMergeOrder) {
  StatePeer a(1), b(2);
  const TreeID na{1, 0}, nb{1, 1};
  a.commit({{a.tree, tree_op(TreeOp::create(na, std::nullopt, at(10)))},
            {a.tree, tree_op(TreeOp::create(nb, std::nullopt, at(20)))}});
  ASSERT_TRUE(b.import(a.net.export_from({})));
  a.commit({{a.tree, tree_op(TreeOp::move(na, nb, at(10)))}});
  b.commit({{b.tree, tree_op(TreeOp::move(nb, na, at(10)))}});
  exchange(a, b);
  EXPECT_EQ(a.lines(), b.lines());
  const std::string tree = a.lines().at("cid:root-tree:Tree");
  // B stays at the top with A under it.
  EXPECT_NE(tree.find("\"id\": String(VeskStringValue(\"1@1\")), \"index\": I64(0), \"meta\": "
                      "Container(Normal(Map 1@1)), \"parent\": Null"),
            std::string::npos)
      << tree;
  auto replay = testing::state_at(a.log(), a.log().vv());
  ASSERT_TRUE(replay);
  EXPECT_EQ(testing::state_lines((*replay)->state, a.log().arena()), a.lines());
}

// Checking out before a subtree existed uncreates children before their
// parent; undoing the deletion of a node with children creates its whole
// subtree again, parents first.
TEST(TreeDiffTest, CheckoutsUncreateAndRecreateWholeSubtrees) {
  StatePeer a(1);
  const TreeID p{1, 0}, c1{1, 1}, c2{1, 2};
  a.commit({{a.tree, tree_op(TreeOp::create(p, std::nullopt, at(10)))}});
  const VersionVector empty_tree{{1, 1}};
  a.commit({{a.tree, tree_op(TreeOp::create(c1, p, at(10)))},
            {a.tree, tree_op(TreeOp::create(c2, p, at(20)))}});
  const VersionVector full = a.log().vv();
  a.commit({{a.tree, tree_op(TreeOp::remove(p))}});
  const VersionVector deleted = a.log().vv();

  TreeDiffCalculator calc(a.tree);
  calc.start_tracking(DiffMode::Checkout);
  auto diff = [&](const VersionVector& from, const VersionVector& to) {
    const Frontiers ff = a.log().dag().vv_to_frontiers(from);
    const Frontiers tf = a.log().dag().vv_to_frontiers(to);
    const DiffCalcVersionInfo info{from, to, ff, tf, from, true};
    auto d = calc.diff(a.log(), info);
    EXPECT_TRUE(d);
    std::vector<std::pair<TreeID, delta::TreeInternalDiff::Kind>> out;
    for (const auto& item : d->diff) out.emplace_back(item.target, item.action.kind);
    return out;
  };
  using K = delta::TreeInternalDiff::Kind;
  (void)diff({}, full);
  EXPECT_EQ(diff(full, empty_tree), (std::vector<std::pair<TreeID, K>>{{c2, K::UnCreate}, {c1, K::UnCreate}}));
  (void)diff(empty_tree, deleted);
  EXPECT_EQ(diff(deleted, full),
            (std::vector<std::pair<TreeID, K>>{{p, K::Create}, {c1, K::Create}, {c2, K::Create}}));
  EXPECT_TRUE(diff(full, full).empty());
}

// Ops of containers the filter refuses are not replayed; it is asked only
// about containers that have ops in the replayed span.
TEST(DiffCalculatorTest, TheContainerFilterKeepsOpsOfRefusedContainersOut) {
  StatePeer a(1), b(2);
  a.commit({{a.net.text, ListOp{RawListInsertText{"ab", 2, 0}}}, {a.net.list, ListOp{RawListInsert{{VeskValue::I64(1)}, 0}}}});
  ASSERT_TRUE(b.import(a.net.export_from({})));
  a.commit({{a.net.map, MapSet{"k", VeskValue::I64(1)}}});
  b.commit({{b.net.text, ListOp{RawListInsertText{"c", 1, 0}}}});
  const VersionVector from = a.log().vv();
  ASSERT_TRUE(a.import(b.net.export_from(a.log().vv())));
  std::vector<ContainerIdx> asked;
  const ContainerFilter filter = [&](ContainerIdx c) {
    asked.push_back(c);
    return c != a.net.text;
  };
  DiffCalculator calc(DiffCalculatorRetainMode::Persist);
  auto r = calc.try_calc_diff_internal(a.log(), a.log().vv(), a.log().frontiers(), from,
                                       a.log().dag().vv_to_frontiers(from), &filter);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->diffs.empty());
  for (const ContainerIdx c : asked) EXPECT_EQ(c, a.net.text);
  EXPECT_FALSE(asked.empty());
}

// In checkout mode the elements are resolved against the history cache: a
// moved element comes with its new place and its value unmarked.
TEST(DiffCalculatorTest, MovableListElementsAreResolvedAtTheTarget) {
  StatePeer a(1);
  a.commit({{a.net.mlist, ListOp{RawListInsert{{VeskValue::I64(1), VeskValue::I64(2)}, 0}}}});
  const VersionVector before = a.log().vv();
  const IdLp first{0, 1};
  a.commit({{a.net.mlist, ListOp{ListMove{0, first, 1}}}});
  const VersionVector moved = a.log().vv();
  auto elements = [&](const VersionVector& from, const VersionVector& to) {
    auto r = a.calc.try_calc_diff_internal(a.log(), from, a.log().dag().vv_to_frontiers(from), to,
                                           a.log().dag().vv_to_frontiers(to));
    EXPECT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->diffs.size(), 1u);
    return r->diffs[0].diff.as_internal()->as_movable_list()->elements;
  };
  auto e = elements(before, moved);
  ASSERT_TRUE(e.contains(vesk_common::CompactIdLp(1, 0)));
  const delta::ElementDelta& m = e.at(vesk_common::CompactIdLp(1, 0));
  EXPECT_FALSE(m.value_updated);
  EXPECT_EQ(m.pos, (IdLp{2, 1}));
  EXPECT_EQ(m.value, VeskValue::I64(1));
  // Back before the move: the element returns to its insert's place.
  e = elements(moved, before);
  EXPECT_EQ(e.at(vesk_common::CompactIdLp(1, 0)).pos, (IdLp{0, 1}));
}

// A linear run puts a style's start anchor at its start and its end
// anchor one past its end (the start anchor counts), also when the start
// op lies in an earlier change outside the replayed span.
TEST(RichtextDiffTest, LinearStylesPlaceBothAnchors) {
  for (const bool split : {false, true}) {
    StatePeer a(1);
    a.commit({{a.net.text, ListOp{RawListInsertText{"abcdef", 6, 0}}}});
    const VersionVector from = a.log().vv();
    const RawOpContent start = ListOp{StyleStart{2, 5, "bold", VeskValue::Bool(true), 4}};
    VersionVector mid;
    if (split) {
      a.net.commit({{a.net.text, start}});
      mid = a.log().vv();
      a.net.commit({{a.net.text, ListOp{StyleEnd{}}}});
    } else {
      a.net.commit({{a.net.text, start}, {a.net.text, ListOp{StyleEnd{}}}});
    }
    const VersionVector base = split ? mid : from;
    DiffCalculator calc(DiffCalculatorRetainMode::Once);
    auto r = calc.try_calc_diff_internal(a.log(), base, a.log().dag().vv_to_frontiers(base),
                                         a.log().vv(), a.log().frontiers());
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->diffs.size(), 1u);
    EXPECT_EQ(r->diffs[0].mode, DiffMode::Linear);
    std::vector<std::string> items;
    for (const auto& item : r->diffs[0].diff.as_internal()->as_richtext_raw()->items()) {
      if (const auto* keep = item.as_retain()) {
        items.push_back(fmt::format("retain {}", keep->len));
      } else if (const StyleAnchor* anchor = item.as_replace()->value.as_style()) {
        items.push_back(anchor->anchor_type == AnchorType::Start ? "start" : "end");
      }
    }
    const std::vector<std::string> want =
        split ? std::vector<std::string>{"retain 6", "end"}
              : std::vector<std::string>{"retain 2", "start", "retain 3", "end"};
    EXPECT_EQ(items, want) << (split ? "split" : "one change");
  }
}

}  // namespace
}  // namespace vesk_internal
