#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "vesk-internal/dag/app_dag.h"
#include "vesk-internal/dag/causal_iter.h"
#include "vesk-internal/dag/dag_algorithms.h"
#include "vesk-internal/dag/replay_iter.h"
#include "vesk-internal/store/testing/store_fixture.h"

namespace vesk_internal {
namespace {

// A history built change by change into both the change store and a DAG,
// with a brute-force model of every op's causal past beside it.
struct Hist {
  testing::StoreFixture f;
  std::unique_ptr<AppDag> dag = std::make_unique<AppDag>(f.store);
  std::int64_t ts = 0;
  // Per op, everything up to and including it.
  std::map<ID, VersionVector> past;

  // `n` ops of `peer`, after its own last op and `extra`.
  ID add(PeerID peer, int n, std::vector<ID> extra = {}, bool map = false) {
    const Counter c = f.vv.get(peer).value_or(0);
    if (c > 0) extra.push_back({peer, c - 1});
    // Changes depend on heads only: drop what another dependency covers.
    std::erase_if(extra, [&](ID x) {
      return std::any_of(extra.begin(), extra.end(), [&](ID y) { return x != y && covers(y, x); });
    });
    Frontiers deps = Frontiers::from_ids(extra);
    auto lamport = dag->try_get_change_lamport_from_deps(deps);
    EXPECT_TRUE(lamport && *lamport);
    Change ch = map ? f.map_change({peer, c}, **lamport, deps, n, ts += 1000)
                    : f.text_change({peer, c}, **lamport, deps,
                                    std::string(static_cast<std::size_t>(n), 'x'), 0, ts += 1000);
    dag->handle_new_change(ch, false);
    VersionVector vv;
    for (ID d : deps.ids()) vv.extend_to_include_vv(past.at(d));
    for (int i = 0; i < n; ++i) {
      vv.insert(peer, c + i + 1);
      past[{peer, c + i}] = vv;
    }
    f.add(std::move(ch));
    return {peer, c + n - 1};
  }

  // Brute-force version vector of a set of ops.
  VersionVector vv_of(const Frontiers& fr) const {
    VersionVector vv;
    for (ID id : fr.ids()) vv.extend_to_include_vv(past.at(id));
    return vv;
  }
  bool covers(ID a, ID b) const { return past.at(a).includes_id(b); }
};

// A fresh DAG over a reloaded copy of `h`'s store that knows only the
// version, as after opening a snapshot.
struct Lazy {
  ChangeStore store;
  std::unique_ptr<AppDag> dag;
  explicit Lazy(Hist& h)
      : store(ChangeStore::new_mem(h.f.arena, std::make_shared<std::atomic<std::int64_t>>(0))) {
    auto image = h.f.store.encode_all(h.f.vv, h.f.frontiers);
    EXPECT_TRUE(image);
    EXPECT_TRUE(store.import_all(*image));
    dag = std::make_unique<AppDag>(store);
    EXPECT_TRUE(
        dag->set_version_by_fast_snapshot_import({h.f.frontiers, h.f.vv, std::nullopt, {}}));
  }
};

AppDagNode get(const AppDag& dag, ID id) {
  auto got = dag.try_get(id);
  EXPECT_TRUE(got);
  EXPECT_TRUE(got && *got) << fmt::format("{}", id);
  return got && *got ? **got : nullptr;
}

struct NodeShape {
  ID start;
  std::size_t len;
  bool has_successor;
  friend bool operator==(const NodeShape&, const NodeShape&) = default;
  friend std::ostream& operator<<(std::ostream& os, const NodeShape& n) {
    return os << fmt::format("{}+{}{}", n.start, n.len, n.has_successor ? "*" : "");
  }
};

std::vector<NodeShape> shapes(const AppDag& dag) {
  std::vector<NodeShape> out;
  for (const auto& n : dag.loaded_nodes()) out.push_back({n->id_start(), n->len, n->has_successor});
  return out;
}

TEST(AppDag, WalksOfACyclicGraphEndWithAnError) {
  // A store that took (1,0) and (2,0) depending on each other without the
  // import's check: the version walks meet a node twice and stop.
  testing::StoreFixture f;
  f.add(f.text_change({1, 0}, 0, Frontiers(ID{2, 0}), "a"));
  f.add(f.text_change({2, 0}, 0, Frontiers(ID{1, 0}), "b"));
  for (const Frontiers& at : {Frontiers(ID{1, 0}), Frontiers::from_ids({{1, 0}, {2, 0}})}) {
    AppDag dag(f.store);
    ASSERT_TRUE(dag.set_version_by_fast_snapshot_import({f.frontiers, f.vv, std::nullopt, {}}));
    auto vv = dag.try_frontiers_to_vv(at);
    ASSERT_FALSE(vv);
    EXPECT_NE(vv.error().message().find("lead back to it"), std::string::npos) << vv.error().message();
  }
}

TEST(AppDag, ExtendsMarksAndSplitsNodes) {
  Hist h;
  h.add(1, 5);
  h.add(1, 2);  // continues peer 1's node
  EXPECT_EQ(shapes(*h.dag), (std::vector<NodeShape>{{{1, 0}, 7, false}}));
  const AppDagNode before = get(*h.dag, {1, 3});

  h.add(2, 1, {{1, 6}});  // depends on the node's end: marked
  h.add(1, 1);            // so peer 1 starts a new node although counters continue
  EXPECT_EQ(shapes(*h.dag),
            (std::vector<NodeShape>{{{1, 0}, 7, true}, {{1, 7}, 1, false}, {{2, 0}, 1, false}}));

  h.add(3, 1, {{1, 3}});  // inside the first node: split after 1@3
  auto head = get(*h.dag, {1, 2});
  auto tail = get(*h.dag, {1, 5});
  EXPECT_EQ(head->id_start(), (ID{1, 0}));
  EXPECT_EQ(head->len, 4u);
  EXPECT_EQ(tail->id_start(), (ID{1, 4}));
  EXPECT_EQ(tail->len, 3u);
  EXPECT_EQ(tail->deps, Frontiers(ID{1, 3}));
  EXPECT_EQ(tail->lamport, head->lamport + 4);
  EXPECT_TRUE(tail->has_successor);
  // The pointer handed out before the split still holds the old value.
  EXPECT_EQ(before->len, 7u);
  EXPECT_FALSE(before->has_successor);
  EXPECT_TRUE(h.dag->unhandled_dep_points().empty());
}

TEST(AppDag, TwoCutsInOneNodeInEitherOrder) {
  for (bool low_first : {true, false}) {
    Hist h;
    h.add(1, 10);
    ID a{1, 2}, b{1, 6};
    if (!low_first) std::swap(a, b);
    h.add(2, 1, {a});
    h.add(3, 1, {b});
    EXPECT_EQ(shapes(*h.dag), (std::vector<NodeShape>{{{1, 0}, 3, true},
                                                      {{1, 3}, 4, true},
                                                      {{1, 7}, 3, false},
                                                      {{2, 0}, 1, false},
                                                      {{3, 0}, 1, false}}))
        << low_first;
  }
}

TEST(AppDag, LocalOpRunsFormOnePendingNode) {
  Hist h;
  h.add(1, 2);
  AppDag& dag = *h.dag;
  EXPECT_EQ(dag.frontiers_to_next_lamport(dag.frontiers()), 2u);
  dag.update_version_on_new_local_op(Frontiers(ID{1, 1}), {1, 2}, 2, 3);
  dag.update_version_on_new_local_op(Frontiers(ID{1, 4}), {1, 5}, 5, 2);
  auto pending = dag.pending_txn_node();
  ASSERT_TRUE(pending);
  EXPECT_EQ((*pending)->len, 5u);
  EXPECT_EQ(get(dag, {1, 6})->id_start(), (ID{1, 2}));
  EXPECT_EQ(dag.vv(), (VersionVector{{1, 7}}));
  EXPECT_EQ(dag.frontiers(), Frontiers(ID{1, 6}));
  EXPECT_EQ(**dag.try_get_lamport({1, 6}), 6u);

  Change c = h.f.text_change({1, 2}, 2, Frontiers(ID{1, 1}), "abcde", 0, 99999);
  dag.handle_new_change(c, true);
  EXPECT_FALSE(dag.pending_txn_node());
  EXPECT_EQ(shapes(dag), (std::vector<NodeShape>{{{1, 0}, 7, false}}));
}

TEST(AppDag, LazyLoadingAnswersAsTheEagerGraph) {
  Hist h;
  // Peer 1 in three blocks; peers 2 and 3 depend into its middle and on
  // each other, so loading must cut nodes it did not see cut.
  h.add(1, 4000);
  h.add(1, 4000);
  h.add(2, 3, {{1, 1999}});
  h.add(1, 50);
  h.add(3, 2, {{2, 1}, {1, 8010}});
  h.add(1, 5, {{3, 1}});
  h.add(2, 1);

  Lazy lazy(h);
  AppDag& dag = *lazy.dag;
  EXPECT_EQ(dag.unparsed_vv(), h.f.vv);
  EXPECT_TRUE(dag.loaded_nodes().empty());

  // A negative counter never loads.
  EXPECT_FALSE(*dag.try_get({1, -1}));
  EXPECT_TRUE(dag.loaded_nodes().empty());
  // One block at a time from the top.
  get(dag, {1, 8049});
  const Counter after_top = *dag.unparsed_vv().get(1);
  EXPECT_GT(after_top, 0);
  EXPECT_LE(after_top, 8000);
  // Peer 3 points at 2@1; peer 2 is not loaded yet.
  get(dag, {3, 0});
  EXPECT_FALSE(dag.unhandled_dep_points().empty());
  get(dag, {1, 0});
  EXPECT_FALSE(dag.unparsed_vv().get(1));

  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    auto it = h.past.begin();
    std::advance(it, static_cast<long>(rng() % h.past.size()));
    const ID id = it->first;
    ASSERT_EQ(**dag.try_get_lamport(id), **h.dag->try_get_lamport(id)) << fmt::format("{}", id);
    ASSERT_EQ(dag.get_vv(id)->to_vv(), h.past.at(id)) << fmt::format("{}", id);
  }
  for (PeerID p : {1, 2, 3}) get(dag, {p, 0});
  EXPECT_TRUE(dag.unhandled_dep_points().empty());
  EXPECT_TRUE(dag.unparsed_vv().empty());
  // Every cross-peer dependency is the last op of a node.
  for (const AppDag* g : {&dag, h.dag.get()})
    for (const auto& n : g->loaded_nodes())
      for (ID d : n->deps.ids())
        if (d.peer != n->peer) {
          EXPECT_EQ(get(*g, d)->id_last(), d) << n->debug();
        }
}

TEST(AppDag, CoverageWhileNotFullyLoaded) {
  Hist h;
  h.add(1, 4000);
  h.add(1, 4000);
  h.add(2, 2, {{1, 100}});
  h.add(3, 1, {{2, 1}});
  h.add(4, 1, {{1, 7999}});
  Lazy lazy(h);
  struct Case {
    ID a, b;
    std::optional<bool> want;
  } cases[] = {
      {{3, 0}, {1, 50}, true},        {{3, 0}, {1, 101}, false},
      {{3, 0}, {2, 1}, true},         {{4, 0}, {2, 0}, false},
      {{4, 0}, {1, 7999}, true},      {{9, 1}, {9, 5}, false},  // same peer, no lookup
      {{9, 0}, {1, 0}, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(*lazy.dag->try_does_id_cover(c.a, c.b), c.want) << fmt::format("{} {}", c.a, c.b);
}

TEST(AppDag, VersionConversions) {
  Hist h;
  h.add(1, 3);                    // 1@0..2
  h.add(2, 2, {{1, 1}});          // 2@0..1
  h.add(1, 1);                    // 1@3
  h.add(3, 1, {{2, 1}, {1, 3}});  // 3@0
  AppDag& dag = *h.dag;
  struct Case {
    Frontiers f;
    VersionVector vv;
  } cases[] = {
      {{}, {}},
      {Frontiers(ID{1, 0}), {{1, 1}}},
      {Frontiers(ID{2, 0}), {{1, 2}, {2, 1}}},
      {Frontiers::from_ids({{2, 1}, {1, 3}}), {{1, 4}, {2, 2}}},
      {Frontiers::from_ids({{2, 1}, {1, 2}}), {{1, 3}, {2, 2}}},
      {Frontiers(ID{3, 0}), {{1, 4}, {2, 2}, {3, 1}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(**dag.try_frontiers_to_vv(c.f), c.vv) << c.f.debug();
    EXPECT_EQ(*dag.try_vv_to_frontiers(c.vv), c.f) << c.vv.debug();
  }
  EXPECT_EQ(*dag.try_vv_to_frontiers(dag.vv()), dag.frontiers());
  // A version naming an op of another branch's past reduces to its heads.
  EXPECT_EQ(*dag.try_vv_to_frontiers({{1, 2}, {2, 2}}), Frontiers(ID{2, 1}));
  EXPECT_FALSE(*dag.try_frontiers_to_vv(Frontiers(ID{7, 0})));
  EXPECT_EQ(dag.get_vv({2, 0})->to_vv(), (VersionVector{{1, 2}, {2, 1}}));
  EXPECT_FALSE(dag.get_vv({2, 5}));
  // An id the graph lacks: an error for the checked form, the ids as they are otherwise.
  auto bad = dag.try_vv_to_frontiers({{1, 2}, {7, 3}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), vesk_common::VeskError::Kind::FrontiersNotFound);
  EXPECT_EQ(dag.vv_to_frontiers({{1, 2}, {7, 3}}), Frontiers::from_ids({{1, 1}, {7, 2}}));

  EXPECT_EQ(dag.frontiers_to_next_lamport({}), 0u);
  EXPECT_EQ(dag.frontiers_to_next_lamport(Frontiers::from_ids({{2, 1}, {1, 0}})), 4u);
  EXPECT_EQ(**dag.try_get_change_lamport_from_deps({}), 0u);
  EXPECT_FALSE(*dag.try_get_change_lamport_from_deps(Frontiers(ID{7, 0})));
}

TEST(AppDag, ShrinkFrontiers) {
  Hist h;
  h.add(1, 3);
  h.add(2, 2, {{1, 1}});
  h.add(3, 1, {{2, 0}});
  h.add(4, 1);
  AppDag& dag = *h.dag;
  struct Case {
    Frontiers in, want;
  } cases[] = {
      {Frontiers::from_ids({{1, 0}, {3, 0}}), Frontiers(ID{3, 0})},
      {Frontiers::from_ids({{1, 2}, {2, 1}, {4, 0}}),
       Frontiers::from_ids({{1, 2}, {2, 1}, {4, 0}})},
      {Frontiers::from_ids({{1, 1}, {2, 1}, {3, 0}}), Frontiers::from_ids({{2, 1}, {3, 0}})},
      {Frontiers::from_ids({{1, 1}, {2, 0}, {3, 0}, {4, 0}}),
       Frontiers::from_ids({{3, 0}, {4, 0}})},
  };
  for (const Case& c : cases) EXPECT_EQ(*try_shrink_frontiers(c.in, dag), c.want) << c.in.debug();
  auto missing = try_shrink_frontiers(Frontiers::from_ids({{1, 0}, {8, 4}}), dag);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), vesk_common::VeskError::Kind::FrontiersNotFound);
  EXPECT_EQ(missing.error().id(), (ID{8, 4}));
}

TEST(AppDag, ShallowRoot) {
  // The retained history starts at 1@4 (which depends on trimmed 1@3).
  testing::StoreFixture f;
  f.add(f.text_change({1, 4}, 4, Frontiers(ID{1, 3}), "a", 0, 0));
  f.add(f.text_change({2, 0}, 5, Frontiers(ID{1, 4}), "b", 0, 1000));
  f.add(f.text_change({1, 5}, 5, Frontiers(ID{1, 4}), "c", 0, 2000));
  AppDag dag(f.store);
  ASSERT_TRUE(dag.set_version_by_fast_snapshot_import({Frontiers::from_ids({{1, 5}, {2, 0}}),
                                                       {{1, 6}, {2, 1}},
                                                       VersionVector{{1, 4}},
                                                       Frontiers(ID{1, 4})}));
  EXPECT_EQ(dag.shallow_root_deps(), Frontiers(ID{1, 3}));
  EXPECT_TRUE(dag.is_trimmed({1, 3}));
  EXPECT_FALSE(dag.is_trimmed({1, 4}));
  EXPECT_FALSE(*dag.try_get({1, 2}));
  EXPECT_TRUE(dag.is_trimmed_and_unresolved({1, 2}));
  EXPECT_FALSE(dag.is_trimmed_and_unresolved({1, 3}));

  struct Case {
    Frontiers f;
    bool before;
  } cases[] = {
      {{}, true},
      {Frontiers(ID{1, 2}), true},
      {Frontiers(ID{1, 4}), false},
      {Frontiers(ID{2, 0}), false},
      {Frontiers::from_ids({{1, 5}, {2, 0}}), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dag.is_before_shallow_root(c.f), c.before) << c.f.debug();
    EXPECT_EQ(dag.can_export_shallow_snapshot_on(c.f), !c.before) << c.f.debug();
  }
  EXPECT_FALSE(dag.can_export_shallow_snapshot_on(Frontiers(ID{9, 0})));
  EXPECT_FALSE(dag.can_export_shallow_snapshot_on(Frontiers(ID{2, 1})));

  EXPECT_EQ(**dag.try_frontiers_to_vv(Frontiers(ID{1, 3})), (VersionVector{{1, 4}}));
  EXPECT_EQ(dag.get_vv({2, 0})->to_vv(), (VersionVector{{1, 5}, {2, 1}}));
  EXPECT_EQ(*dag.try_vv_to_frontiers({{1, 3}}), Frontiers(ID{1, 4}));
  EXPECT_EQ(*dag.try_vv_to_frontiers({{1, 6}, {2, 1}}), dag.frontiers());
  EXPECT_EQ(**dag.try_does_id_cover({2, 0}, {1, 1}), true);
  EXPECT_EQ(**dag.try_does_id_cover({1, 3}, {2, 0}), false);

  EXPECT_TRUE(*dag.try_import_deps_before_shallow_root({}));
  EXPECT_TRUE(*dag.try_import_deps_before_shallow_root(Frontiers(ID{1, 1})));
  EXPECT_FALSE(*dag.try_import_deps_before_shallow_root(Frontiers(ID{2, 0})));

  // A complete history is never before its root.
  Hist full;
  full.add(1, 2);
  EXPECT_FALSE(full.dag->is_before_shallow_root({}));
  EXPECT_FALSE(*full.dag->try_import_deps_before_shallow_root({}));
}

// Peers: Q = 1, P = 2, R = 3.
TEST(DagAlgorithms, MeetAndMode) {
  using M = DiffMode;
  struct Case {
    const char* what;
    std::function<void(Hist&)> build;
    Frontiers left, right;
    std::optional<MeetAndMode> want;
  } cases[] = {
      {"right empty",
       [](Hist& h) { h.add(1, 4); },
       Frontiers(ID{1, 3}),
       {},
       MeetAndMode{{}, M::Checkout}},
      {"left empty, one chain",
       [](Hist& h) {
         h.add(1, 4);
         h.add(2, 1, {{1, 3}});
       },
       {},
       Frontiers(ID{2, 0}),
       MeetAndMode{{}, M::Linear}},
      {"left empty, a merge on the chain",
       [](Hist& h) {
         h.add(1, 4);
         h.add(3, 1);
         h.add(2, 1, {{1, 3}, {3, 0}});
       },
       {},
       Frontiers(ID{2, 0}),
       MeetAndMode{{}, M::ImportGreaterUpdates}},
      {"one node, forwards", [](Hist& h) { h.add(1, 10); }, Frontiers(ID{1, 3}),
       Frontiers(ID{1, 7}), MeetAndMode{Frontiers(ID{1, 3}), M::Linear}},
      {"one node, backwards", [](Hist& h) { h.add(1, 10); }, Frontiers(ID{1, 7}),
       Frontiers(ID{1, 3}), MeetAndMode{Frontiers(ID{1, 3}), M::Checkout}},
      {"one node, same op", [](Hist& h) { h.add(1, 10); }, Frontiers(ID{1, 5}), Frontiers(ID{1, 5}),
       MeetAndMode{Frontiers(ID{1, 5}), M::Checkout}},
      {"other peer after left",
       [](Hist& h) {
         h.add(1, 4);
         h.add(2, 1, {{1, 3}});
       },
       Frontiers(ID{1, 3}), Frontiers(ID{2, 0}),
       MeetAndMode{Frontiers(ID{1, 3}), M::ImportGreaterUpdates}},
      {"right's branch also has its own root",
       [](Hist& h) {
         h.add(1, 4);
         h.add(2, 10);
         h.add(2, 1, {{1, 3}});
       },
       Frontiers(ID{1, 3}), Frontiers(ID{2, 10}), std::nullopt},
      {"concurrent above a common op",
       [](Hist& h) {
         h.add(1, 3);
         h.add(2, 2, {{1, 2}});
         h.add(3, 2, {{1, 2}});
       },
       Frontiers(ID{2, 1}), Frontiers(ID{3, 1}), MeetAndMode{Frontiers(ID{1, 2}), M::Checkout}},
      {"two independent roots",
       [](Hist& h) {
         h.add(1, 3);
         h.add(2, 3);
       },
       Frontiers(ID{1, 2}), Frontiers(ID{2, 2}), std::nullopt},
      {"right merges left's two heads",
       [](Hist& h) {
         h.add(1, 2);
         h.add(2, 2, {{1, 1}});
         h.add(3, 2, {{1, 1}});
         h.add(3, 1, {{2, 1}});
       },
       Frontiers::from_ids({{2, 1}, {3, 1}}), Frontiers(ID{3, 2}),
       MeetAndMode{Frontiers::from_ids({{2, 1}, {3, 1}}), M::ImportGreaterUpdates}},
      {"right adds after one of left's heads only",
       [](Hist& h) {
         h.add(1, 2);
         h.add(2, 2, {{1, 1}});
         h.add(3, 2, {{1, 1}});
         h.add(2, 1);
       },
       Frontiers::from_ids({{2, 1}, {3, 1}}), Frontiers::from_ids({{2, 2}, {3, 1}}), std::nullopt},
      {"the same version of two heads",
       [](Hist& h) {
         h.add(1, 2);
         h.add(2, 2, {{1, 0}});
       },
       Frontiers::from_ids({{1, 1}, {2, 1}}), Frontiers::from_ids({{1, 1}, {2, 1}}),
       MeetAndMode{Frontiers::from_ids({{1, 1}, {2, 1}}), M::ImportGreaterUpdates}},
  };
  for (const Case& c : cases) {
    Hist h;
    c.build(h);
    auto got = h.dag->try_find_meet_and_mode(c.left, c.right);
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(*got, c.want) << c.what << ": "
                            << (*got ? fmt::format("{} {}", (*got)->meet,
                                                   static_cast<int>((*got)->mode))
                                     : std::string("nothing"));
  }
}

TEST(DagAlgorithms, LatestSingleHeadCriticalVersion) {
  // Peers 2 and 1 taking turns, one op each: 0@2, 0@1, 1@2, 1@1, 2@2, 2@1.
  // Every op after the first has its own previous op only through the
  // other peer's, so each one is a version all later history passes.
  const auto turns = [](Hist& h) {
    h.add(2, 1);
    for (Counter c = 0; c < 3; ++c) {
      h.add(1, 1, {{2, c}});
      if (c < 2) h.add(2, 1, {{1, c}});
    }
  };
  struct Case {
    const char* what;
    std::function<void(Hist&)> build;
    Frontiers a, b;
    std::optional<ID> want;
  } cases[] = {
      {"one chain",
       [](Hist& h) {
         h.add(1, 3);
         h.add(2, 2, {{1, 2}});
       },
       Frontiers(ID{1, 1}), Frontiers(ID{2, 1}), ID{1, 1}},
      {"branches above a common op",
       [](Hist& h) {
         h.add(1, 3);
         h.add(2, 2, {{1, 2}});
         h.add(3, 2, {{1, 2}});
       },
       Frontiers(ID{2, 1}), Frontiers(ID{3, 1}), ID{1, 2}},
      {"a merge closes the branches",
       [](Hist& h) {
         h.add(1, 3);
         h.add(2, 2, {{1, 2}});
         h.add(3, 2, {{1, 2}});
         h.add(1, 1, {{2, 1}, {3, 1}});
       },
       Frontiers(ID{2, 0}), Frontiers(ID{1, 3}), ID{1, 2}},
      {"two roots",
       [](Hist& h) {
         h.add(1, 3);
         h.add(2, 3);
       },
       Frontiers(ID{1, 2}), Frontiers(ID{2, 2}), std::nullopt},
      {"unknown id", [](Hist& h) { h.add(1, 3); }, Frontiers(ID{1, 2}), Frontiers(ID{5, 0}),
       std::nullopt},
      {"turns: a later version of one peer", turns, Frontiers(ID{1, 1}), Frontiers(ID{1, 2}),
       ID{1, 1}},
      {"turns: an op of the other peer in the middle", turns, Frontiers(ID{2, 1}),
       Frontiers(ID{1, 2}), ID{2, 1}},
      {"turns: the first op", turns, Frontiers(ID{2, 0}), Frontiers(ID{1, 2}), ID{2, 0}},
      {"one peer's runs", [](Hist& h) {
         h.add(1, 3);
         h.add(1, 2);
       },
       Frontiers(ID{1, 1}), Frontiers(ID{1, 4}), ID{1, 1}},
      {"turns, then concurrent edits",
       [&](Hist& h) {
         turns(h);
         h.add(2, 2, {{1, 2}});
         h.add(1, 2);
       },
       Frontiers(ID{1, 4}), Frontiers(ID{2, 4}), ID{1, 2}},
      {"turns, then concurrent edits merged",
       [&](Hist& h) {
         turns(h);
         h.add(2, 2, {{1, 2}});
         h.add(1, 2);
         h.add(2, 1, {{1, 4}});
       },
       Frontiers(ID{1, 2}), Frontiers(ID{2, 5}), ID{1, 2}},
  };
  for (const Case& c : cases) {
    Hist h;
    c.build(h);
    auto got = h.dag->try_latest_single_head_critical_version(c.a, c.b);
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(*got, c.want) << c.what;
  }
}

TEST(DagCausalIter, SlicesAndOrder) {
  Hist h;
  h.add(1, 5);            // common node 1@0..4
  h.add(1, 3);            // extends it: 1@0..7
  h.add(3, 2, {{1, 7}});  // branch B
  h.add(2, 2, {{1, 7}});  // branch A, added after B
  // A target inside one node: one slice starting inside it.
  auto one = DagCausalIter::try_new(*h.dag, Frontiers(ID{1, 1}), {{1, {2, 6}}});
  ASSERT_TRUE(one);
  auto item = one->next();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->slice_start, 2u);
  EXPECT_EQ(item->slice_end, 6u);
  EXPECT_FALSE(one->next());
  EXPECT_EQ(one->frontier(), Frontiers(ID{1, 5}));

  h.add(1, 1);  // same peer's successor of the common node
  auto it = DagCausalIter::try_new(*h.dag, {}, {{1, {0, 9}}, {2, {0, 2}}, {3, {0, 2}}});
  ASSERT_TRUE(it);
  std::vector<ID> order;
  while (auto i = it->next())
    order.push_back(i->node->id_start().inc(static_cast<std::int32_t>(i->slice_start)));
  EXPECT_EQ(order, (std::vector<ID>{{1, 0}, {1, 8}, {2, 0}, {3, 0}}));

  auto missing = DagCausalIter::try_new(*h.dag, {}, {{6, {0, 2}}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), vesk_common::VeskError::Kind::FrontiersNotFound);
}

// Random histories of four peers: the graph's answers against the
// brute-force model, and the causal order against the ops' dependencies.
// Checks one graph of a random history against the brute-force model.
void check_against_model(const AppDag& dag, const Hist& h, const std::vector<ID>& all,
                         std::mt19937& rng, unsigned seed) {
  auto pick = [&] { return all[rng() % all.size()]; };
  auto heads_of = [&](std::vector<ID> ids) {
    std::erase_if(ids, [&](ID x) {
      return std::any_of(ids.begin(), ids.end(), [&](ID y) { return x != y && h.covers(y, x); });
    });
    return Frontiers::from_ids(ids);
  };
  for (int q = 0; q < 60; ++q) {
    const ID a = pick(), b = pick();
    ASSERT_EQ(**dag.try_does_id_cover(a, b), h.covers(a, b)) << seed;
    ASSERT_EQ(dag.get_vv(a)->to_vv(), h.past.at(a)) << seed;
    const Frontiers fr = Frontiers::from_ids({a, b});
    ASSERT_EQ(**dag.try_frontiers_to_vv(fr), h.vv_of(fr)) << seed << " " << fr.debug();
    // The heads of a version convert back to it.
    auto heads = dag.try_vv_to_frontiers(h.vv_of(fr));
    ASSERT_TRUE(heads);
    ASSERT_EQ(*heads, heads_of({a, b})) << seed;

    // When found, the meet is the heads of the common past.
    const Frontiers left = q % 2 ? Frontiers(a) : heads_of({a, pick()});
    const Frontiers right = q % 3 ? Frontiers(b) : heads_of({b, pick()});
    auto meet = dag.try_find_meet_and_mode(left, right);
    ASSERT_TRUE(meet);
    if (*meet) {
      const VersionVector common = h.vv_of(left).intersection(h.vv_of(right));
      ASSERT_EQ(h.vv_of((*meet)->meet), common)
          << seed << " " << left.debug() << " " << right.debug();
      ASSERT_EQ((*meet)->meet, heads_of((*meet)->meet.ids())) << seed;
      if ((*meet)->mode != DiffMode::Checkout) {
        ASSERT_TRUE(h.vv_of(left).partial_cmp(h.vv_of(right)) <= 0) << seed;
      }
    }

    // The critical version is the latest op of the common past that every
    // op of either version's history lies below or above.
    auto crit = dag.try_latest_single_head_critical_version(left, right);
    ASSERT_TRUE(crit);
    VersionVector both = h.vv_of(left);
    both.extend_to_include_vv(h.vv_of(right));
    std::optional<ID> latest;
    for (const auto& entry : h.past) {
      const ID cand = entry.first;
      if (!h.vv_of(left).includes_id(cand) || !h.vv_of(right).includes_id(cand)) continue;
      const bool critical = std::all_of(h.past.begin(), h.past.end(), [&](const auto& e) {
        return !both.includes_id(e.first) || h.covers(cand, e.first) || h.covers(e.first, cand);
      });
      if (critical && (!latest || h.covers(cand, *latest))) latest = cand;
    }
    ASSERT_EQ(*crit, latest) << seed << " " << left.debug() << " " << right.debug();
  }

  // Causal iteration above a random base.
  const ID base_id = pick();
  const VersionVector base = h.past.at(base_id);
  auto target = base.diff(dag.vv()).right;
  auto it = DagCausalIter::try_new(dag, Frontiers(base_id), target);
  ASSERT_TRUE(it);
  VersionVector seen = base;
  std::size_t ops = 0;
  while (auto item = it->next()) {
    for (std::size_t k = item->slice_start; k < item->slice_end; ++k) {
      const ID op = item->node->id_start().inc(static_cast<std::int32_t>(k));
      ASSERT_FALSE(seen.includes_id(op)) << seed;
      // Everything the op depends on came before it.
      VersionVector before = h.past.at(op);
      before.insert(op.peer, op.counter);
      ASSERT_TRUE(before.partial_cmp(seen) <= 0) << seed;
      seen.insert(op.peer, op.counter + 1);
      ++ops;
    }
  }
  EXPECT_EQ(seen, dag.vv()) << seed;
  std::size_t want = 0;
  for (const auto& [peer, span] : target) want += span.len();
  EXPECT_EQ(ops, want) << seed;

  // Replays between random versions: every change above the base once, in
  // causal order, each with its own causal past.
  for (int r = 0; r < 6; ++r) {
    const Frontiers from = heads_of({pick(), pick()});
    const Frontiers to = r % 2 ? heads_of({pick()}) : heads_of({pick(), pick()});
    const VersionVector fv = h.vv_of(from), tv = h.vv_of(to);
    auto replay =
        ReplayIter::try_iter_from_replay_base_causally_filtered(dag, fv, from, tv, to, false, {});
    ASSERT_TRUE(replay) << seed;
    VersionVector done = replay->base_vv();
    ASSERT_EQ(h.vv_of(replay->base_frontiers()), done) << seed;
    VersionVector u = fv;
    u.extend_to_include_vv(tv);
    for (;;) {
      auto item = replay->next();
      ASSERT_TRUE(item) << seed;
      if (!*item) break;
      const Change& c = *(*item)->change;
      const Counter start = (*item)->start;
      ASSERT_EQ(start, std::max(c.id.counter, done.get(c.id.peer).value_or(0))) << seed;
      // The vector lies between the past of the change and the past of the
      // first op to apply (a change cut across nodes gets its node's past).
      VersionVector past_change = h.past.at(c.id), past_start = h.past.at({c.id.peer, start});
      past_change.insert(c.id.peer, c.id.counter);
      past_start.insert(c.id.peer, start);
      ASSERT_TRUE(past_change.partial_cmp(*(*item)->vv) <= 0)
          << seed << " " << (*item)->vv->debug();
      ASSERT_TRUE((*item)->vv->partial_cmp(past_start) <= 0) << seed << " " << (*item)->vv->debug();
      // Everything before the first op to apply was applied already.
      ASSERT_TRUE(past_start.partial_cmp(done) <= 0) << seed;
      done.insert(c.id.peer, std::min<Counter>(c.ctr_end(), (*item)->end));
    }
    ASSERT_EQ(done, u) << seed << " " << from.debug() << " -> " << to.debug();
  }
}

// Random histories of four peers, eagerly built and lazily loaded.
TEST(DagRandom, AgreesWithModel) {
  for (unsigned seed = 1; seed <= 12; ++seed) {
    std::mt19937 rng(seed);
    Hist h;
    std::vector<ID> all;
    for (int step = 0; step < 40; ++step) {
      const PeerID peer = 1 + rng() % 4;
      std::vector<ID> extra;
      const int ndeps = static_cast<int>(rng() % 3);
      for (int d = 0; d < ndeps && !all.empty(); ++d) extra.push_back(all[rng() % all.size()]);
      const Counter first = h.f.vv.get(peer).value_or(0);
      const ID last = h.add(peer, 1 + static_cast<int>(rng() % 4), extra, rng() % 2);
      for (Counter c = first; c <= last.counter; ++c) all.push_back({peer, c});
    }
    check_against_model(*h.dag, h, all, rng, seed);
    Lazy lazy(h);
    check_against_model(*lazy.dag, h, all, rng, seed);
  }
}

struct Replayed {
  ID start;  // (peer, start counter) of each yielded part
  Counter end;
  VersionVector vv;
  friend bool operator==(const Replayed&, const Replayed&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Replayed& r) {
    return os << fmt::format("{}..{} {}", r.start, r.end, r.vv);
  }
};

std::vector<Replayed> drain(ReplayIter& it) {
  std::vector<Replayed> out;
  for (;;) {
    auto item = it.next();
    EXPECT_TRUE(item);
    if (!item || !*item) return out;
    out.push_back({{(*item)->change->id.peer, (*item)->start}, (*item)->end, *(*item)->vv});
  }
}

ReplayIter replay(Hist& h, const Frontiers& from, const Frontiers& to, bool filter_on = false,
                  ContainerIdx filter = {}) {
  auto it = ReplayIter::try_iter_from_replay_base_causally_filtered(
      *h.dag, h.vv_of(from), from, h.vv_of(to), to, filter_on, filter);
  EXPECT_TRUE(it);
  return std::move(*it);
}

TEST(ReplayIter, NoCommonOpsReplayFromEmpty) {
  Hist h;
  h.add(1, 2);
  h.add(1, 1);
  h.add(2, 3);
  ReplayIter it = replay(h, Frontiers(ID{1, 2}), Frontiers(ID{2, 2}));
  EXPECT_TRUE(it.base_frontiers().empty());
  EXPECT_TRUE(it.replay_base_is_critical());
  EXPECT_EQ(it.mode(), DiffMode::Checkout);
  EXPECT_FALSE(it.touched_containers());
  auto got = drain(it);
  std::sort(got.begin(), got.end(),
            [](const Replayed& a, const Replayed& b) { return a.start < b.start; });
  // The end is the node slice's end; a change ending before it is applied whole.
  EXPECT_EQ(got, (std::vector<Replayed>{{{1, 0}, 3, {}}, {{1, 2}, 3, {{1, 2}}}, {{2, 0}, 3, {}}}));
}

TEST(ReplayIter, RegisterOnlyRuleStartsAtFrom) {
  for (bool maps : {true, false}) {
    Hist h;
    h.add(1, 2, {}, maps);
    h.add(1, 1, {}, maps);        // 1@2, from's head
    h.add(2, 2, {{1, 1}}, maps);  // enters below from
    const Frontiers to = Frontiers::from_ids({{1, 2}, {2, 1}});
    ReplayIter it = replay(h, Frontiers(ID{1, 2}), to);
    EXPECT_EQ(it.touched_containers().has_value(), maps);
    if (maps) {
      EXPECT_EQ(it.mode(), DiffMode::ImportGreaterUpdates);
      EXPECT_EQ(it.base_frontiers(), Frontiers(ID{1, 2}));
      EXPECT_EQ(*it.touched_containers(), (std::unordered_set<ContainerIdx>{h.f.map}));
      EXPECT_EQ(drain(it), (std::vector<Replayed>{{{2, 0}, 2, {{1, 2}}}}));
      continue;
    }
    // Text on both sides: the new branch enters below from, so the meet
    // search gives nothing and the lowered common version is the base.
    EXPECT_EQ(it.mode(), DiffMode::Import);
    EXPECT_EQ(it.base_frontiers(), Frontiers(ID{1, 1}));
    EXPECT_TRUE(it.replay_base_is_critical());
    auto got = drain(it);
    std::sort(got.begin(), got.end(),
              [](const Replayed& a, const Replayed& b) { return a.start < b.start; });
    EXPECT_EQ(got, (std::vector<Replayed>{{{1, 2}, 3, {{1, 2}}}, {{2, 0}, 2, {{1, 2}}}}));
  }
}

// The version a replay gives each change is its causal past, whether
// worked out from the graph or grown from the change before, as a linear
// history's changes are (there only the first is worked out).
TEST(ReplayIter, EveryChangeGetsItsPast) {
  const auto past_of = [](const Hist& h, const Change& c) {
    VersionVector out;
    for (ID d : c.deps.ids()) out.extend_to_include_vv(h.past.at(d));
    if (c.id.counter > 0 && out.get(c.id.peer).value_or(0) < c.id.counter) out.insert(c.id.peer, c.id.counter);
    return out;
  };
  for (unsigned seed = 0; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    Hist h;
    ID last{1, 0};
    for (int step = 0; step < 40; ++step) {
      // Seed 0: a linear history of a new peer each change.
      const PeerID peer = seed == 0 ? 1 + static_cast<PeerID>(step) : 1 + rng() % 4;
      std::vector<ID> extra;
      if (seed == 0 && step > 0) extra.push_back(last);
      if (seed != 0 && step > 0 && rng() % 2) extra.push_back(last);
      last = h.add(peer, 1 + static_cast<int>(rng() % 3), extra, rng() % 2);
    }
    ReplayIter it = replay(h, Frontiers(), h.dag->frontiers());
    std::size_t grown = 0, items = 0;
    for (;;) {
      auto item = it.next();
      ASSERT_TRUE(item);
      if (!*item) break;
      ++items;
      if ((*item)->after) ++grown;
      EXPECT_EQ(*(*item)->vv, past_of(h, *(*item)->change)) << fmt::format("{}", (*item)->change->id);
    }
    if (seed == 0) {
      EXPECT_EQ(grown, items - 1);
    }
  }
}

TEST(ReplayIter, CheckoutAndFilter) {
  Hist h;
  h.add(1, 2, {}, true);
  h.add(2, 1, {{1, 1}});  // text
  h.add(2, 2, {}, true);  // map
  h.add(3, 1, {{1, 1}}, true);
  // Back from everything to peer 3's branch: the meet is 1@1.
  ReplayIter back = replay(h, h.dag->frontiers(), Frontiers(ID{3, 0}));
  EXPECT_EQ(back.mode(), DiffMode::Checkout);
  EXPECT_EQ(back.base_frontiers(), Frontiers(ID{1, 1}));
  auto all = drain(back);
  EXPECT_EQ(all.size(), 3u);
  // Only map changes with the filter on; the text change is passed over.
  ReplayIter maps = replay(h, Frontiers(ID{1, 1}), h.dag->frontiers(), true, h.f.map);
  auto got = drain(maps);
  std::sort(got.begin(), got.end(),
            [](const Replayed& a, const Replayed& b) { return a.start < b.start; });
  EXPECT_EQ(got, (std::vector<Replayed>{{{2, 1}, 3, {{1, 2}, {2, 1}}}, {{3, 0}, 1, {{1, 2}}}}));
}

}  // namespace
}  // namespace vesk_internal
