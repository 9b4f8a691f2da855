// The causal graph's undo of an import: nodes split or extended in the
// scope come back as they were, nodes added or loaded in it go, and the
// unhandled dependency points and the unparsed version are restored.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vesk-internal/dag/app_dag.h"
#include "vesk-internal/store/testing/store_fixture.h"

namespace vesk_internal {
namespace {

using testing::StoreFixture;

constexpr PeerID kA = 1, kB = 2, kC = 3, kD = 4, kE = 5;

std::string graph_text(const AppDag& dag) {
  std::string out = fmt::format("vv={} frontiers={} unparsed={}\n", dag.vv().debug(),
                                dag.frontiers().debug(), dag.unparsed_vv().debug());
  for (ID id : dag.unhandled_dep_points()) out += fmt::format("point {}\n", id);
  for (const AppDagNode& n : dag.loaded_nodes()) out += n->debug() + "\n";
  return out;
}

// Adds `n` ops of `peer` after its last op, depending also on `extra`,
// to the store and, when given, to `dag`.
ID add(StoreFixture& f, AppDag* dag, PeerID peer, int n, std::vector<ID> extra = {}) {
  const Counter c = f.vv.get(peer).value_or(0);
  if (c > 0) extra.push_back({peer, c - 1});
  const Frontiers deps = Frontiers::from_ids(extra);
  Lamport lamport = 0;
  for (ID d : extra) lamport = std::max<Lamport>(lamport, static_cast<Lamport>(d.counter) + 100);
  Change ch =
      f.text_change({peer, c}, lamport, deps, std::string(static_cast<std::size_t>(n), 'x'));
  if (dag) {
    // A dependency the graph does not hold leaves the made-up lamport.
    auto lp = dag->try_get_change_lamport_from_deps(deps);
    EXPECT_TRUE(lp);
    if (lp && *lp) ch.lamport = **lp;
    dag->handle_new_change(ch, false);
  }
  f.add(std::move(ch));
  return {peer, c + n - 1};
}

std::shared_ptr<const VersionVector> copy(const VersionVector& v) {
  return std::make_shared<const VersionVector>(v);
}

TEST(AppDagRollback, SplitAndExtendedNodesComeBackWhole) {
  StoreFixture f;
  AppDag dag(f.store);
  add(f, &dag, kA, 10);
  add(f, &dag, kB, 3, {{kA, 9}});
  const std::string before = graph_text(dag);

  dag.begin_import_rollback(copy(dag.vv()));
  add(f, &dag, kC, 1, {{kA, 3}});
  add(f, &dag, kC, 1, {{kA, 6}});  // the same node cut a second time
  add(f, &dag, kB, 2);             // extends B's node
  add(f, &dag, kD, 1, {{kE, 5}});  // a point the graph cannot place
  ASSERT_NE(graph_text(dag), before);
  dag.rollback_import();
  EXPECT_EQ(graph_text(dag), before);
  EXPECT_FALSE(dag.has_import_rollback());
}

TEST(AppDagRollback, LazilyLoadedNodesGoAndConsumedPointsReturn) {
  StoreFixture f;
  add(f, nullptr, kA, 5);
  add(f, nullptr, kB, 2, {{kA, 4}});
  auto image = f.store.encode_all(f.vv, f.frontiers);
  ASSERT_TRUE(image);
  ChangeStore store = ChangeStore::new_mem(f.arena, f.interval);
  ASSERT_TRUE(store.import_all(*image));
  AppDag dag(store);
  ASSERT_TRUE(dag.set_version_by_fast_snapshot_import({f.frontiers, f.vv, std::nullopt, {}}));
  // A change that depends on an op of B before B is loaded leaves a point.
  Change c;
  c.id = {kC, 0};
  c.lamport = 10;
  c.deps = Frontiers(ID{kB, 0});
  c.ops.push_back(Op{0, f.map, MapSet{"k", vesk_common::VeskValue::I64(1)}});
  dag.handle_new_change(c, false);
  ASSERT_EQ(dag.unhandled_dep_points().size(), 1u);
  const std::string before = graph_text(dag);

  dag.begin_import_rollback(copy(dag.vv()));
  auto b = dag.try_get({kB, 0});  // loads B, consuming the point
  ASSERT_TRUE(b && *b);
  const auto points = dag.unhandled_dep_points();
  EXPECT_EQ(std::count(points.begin(), points.end(), ID{kB, 0}), 0);
  auto a = dag.try_get({kA, 0});
  ASSERT_TRUE(a && *a);
  dag.rollback_import();
  EXPECT_EQ(graph_text(dag), before);
  // They load again on demand.
  auto again = dag.try_get({kB, 1});
  ASSERT_TRUE(again && *again);
}

TEST(AppDagRollback, AScopeOnAnEmptyGraphEndsEmpty) {
  StoreFixture f;
  AppDag dag(f.store);
  const std::string before = graph_text(dag);
  dag.begin_import_rollback(copy(dag.vv()));
  add(f, &dag, kA, 3);
  add(f, &dag, kB, 1, {{kA, 1}, {kE, 2}});
  dag.rollback_import();
  EXPECT_EQ(graph_text(dag), before);
  EXPECT_TRUE(dag.unhandled_dep_points().empty());
}

TEST(AppDagRollback, CommitKeepsEverything) {
  StoreFixture f;
  AppDag dag(f.store);
  add(f, &dag, kA, 3);
  dag.begin_import_rollback(copy(dag.vv()));
  add(f, &dag, kB, 1, {{kA, 1}});
  const std::string after = graph_text(dag);
  dag.commit_import_rollback();
  dag.rollback_import();
  EXPECT_EQ(graph_text(dag), after);
}

}  // namespace
}  // namespace vesk_internal
