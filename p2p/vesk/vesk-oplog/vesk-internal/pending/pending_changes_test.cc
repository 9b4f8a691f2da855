/*
 * Tests how changes that cannot be applied yet are parked under the id they wait for, how counter
 * spans are claimed without overlap, and how an undo record puts both back. Fixture supplies an
 * arena with three containers and builds changes of map sets, while MiniLog runs the receive loop:
 * classify a change, park it or apply it, then drain what its arrival released. Parking and
 * claiming are separate steps on the same PendingChanges object, so a test calls claim itself when
 * it needs claims. Calls that mutate take either null or a rollback record, and consuming the
 * record undoes what was done under it.
 */
#include "vesk-internal/pending/pending_changes.h"

#include <gtest/gtest.h>

#include "vesk-internal/arena/shared_arena.h"

namespace vesk_internal {
namespace {

using vesk_common::ContainerType;
using Kind = ApplyState::Kind;

// The arena has to stay the first member: the container fields are initialised from it in
// declaration order.
struct Fixture {
  SharedArena arena;
  ContainerIdx map = arena.register_container(ContainerID::new_root("m", ContainerType::Map));
  ContainerIdx text = arena.register_container(ContainerID::new_root("t", ContainerType::Text));
  ContainerIdx movable =
      arena.register_container(ContainerID::new_root("l", ContainerType::MovableList));

  // A change of `len` map sets at (peer, counter).
  Change change(ID id, int len, std::vector<ID> deps = {}, ContainerIdx c = {}) {
    // Op i takes counter id.counter + i, so id {1, 5} with len 3 covers counters 5 to 7 and ends
    // at 8. A default ContainerIdx selects the map container.
    Change ch;
    ch.id = id;
    ch.deps = Frontiers::from_ids(deps);
    for (int i = 0; i < len; ++i)
      ch.push_op(Op{id.counter + i, c == ContainerIdx{} ? map : c, MapSet{"k", VeskValue::I64(i)}});
    return ch;
  }
};

// Version vector entries are exclusive ends. With {1, 8} a change over 5 to 7 is wholly known,
// while {1, 6} ends inside it, so it is Ready even though its dependency 50@2 is unknown. With {1,
// 3} the id reported missing is 4@1, the one just before the change, not the first absent counter
// 3. A trimmed dependency takes precedence over missing own ops.
TEST(PendingChanges, ApplyState) {
  Fixture f;
  const ID trimmed_id{9, 3};
  const auto trimmed = [&](ID id) { return id == trimmed_id; };
  struct Case {
    const char* what;
    VersionVector vv;
    Change change;
    ApplyState expect;
  } cases[] = {
      {"all known", {{1, 8}}, f.change({1, 5}, 3, {{2, 0}}), {Kind::AlreadyApplied, {}}},
      {"overlap checks continuation", {{1, 6}}, f.change({1, 5}, 3, {{2, 50}}), {Kind::Ready, {}}},
      {"own ops missing",
       {{1, 3}},
       f.change({1, 5}, 3, {{2, 0}}),
       {Kind::MissingDependency, {1, 4}}},
      {"own ops missing, trimmed dep",
       {{1, 3}},
       f.change({1, 5}, 3, {trimmed_id}),
       {Kind::ReachesTrimmedHistory, {}}},
      {"dep not yet known",
       {{2, 9}},
       f.change({1, 0}, 1, {{2, 9}}),
       {Kind::MissingDependency, {2, 9}}},
      {"dep known", {{2, 10}}, f.change({1, 0}, 1, {{2, 9}}), {Kind::Ready, {}}},
      {"first change of a new peer", {}, f.change({1, 0}, 2), {Kind::Ready, {}}},
      {"dep of an unknown peer",
       {},
       f.change({1, 0}, 1, {{3, 0}}),
       {Kind::MissingDependency, {3, 0}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(remote_change_apply_state(c.vv, trimmed, c.change), c.expect) << c.what;
}

TEST(PendingChanges, ClaimsGapsAndOverlaps) {
  Fixture f;
  PendingChanges p;
  // Claims 0..10 and leaves a dependency mark of 4 for peer 2. The next claim covers 5..15, of
  // which just 10..15 is free, so its span is keyed by 10 while its change still starts at 5.
  p.claim(f.change({1, 0}, 10, {{2, 4}}), nullptr);
  p.claim(f.change({1, 5}, 10, {{2, 2}}), nullptr);
  const auto& spans = p.claims().at(1).spans();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans.at(0).end, 10);
  EXPECT_EQ(spans.at(10).end, 15);
  EXPECT_EQ(spans.at(10).change->id, (ID{1, 5}));  // the second holds only the gap
  EXPECT_EQ(p.dependency_marks().at(2), 4);        // the larger mark stays
  // The answer is the last counter held, not the exclusive end: the span ending at 15 gives 14,
  // and asking from 15 finds nothing. Peer 2 has no claims, so its 4 comes from the dependency
  // mark.
  EXPECT_EQ(p.last_parked_at_or_after(1, 14), 14);
  EXPECT_EQ(p.last_parked_at_or_after(1, 15), std::nullopt);
  EXPECT_EQ(p.last_parked_at_or_after(2, 3), 4);

  ClaimedSpans<const Change*> table;
  const Change holder = f.change({1, 2}, 3);
  // The key is the span's start and the number its exclusive end, so the table holds 2..5 and
  // 8..9.
  table.spans()[2] = {&holder, 5};
  table.spans()[8] = {&holder, 9};
  using Gaps = std::vector<std::pair<Counter, Counter>>;
  EXPECT_EQ(table.gaps(0, 20), (Gaps{{0, 2}, {5, 8}, {9, 20}}));
  EXPECT_EQ(table.gaps(2, 5), Gaps{});
  EXPECT_EQ(table.gaps(3, 3), Gaps{});
  EXPECT_TRUE(table.overlapping(5, 6).empty());
  EXPECT_TRUE(table.overlapping(0, 2).empty());
  // Stretching the first span to 6 makes it reach counter 5; before that, 2..5 and 5..6 only
  // touched, which is no overlap.
  table.spans()[2].end = 6;
  ASSERT_EQ(table.overlapping(5, 6).size(), 1u);
  EXPECT_EQ(table.overlapping(5, 6)[0].first, 2);

  p.release_claims_below(1, 10, nullptr);
  ASSERT_EQ(p.claims().at(1).spans().size(), 1u);
  EXPECT_TRUE(p.claims().at(1).spans().contains(10));
  // Once the last span is released the peer's own entry must go too, not stay behind empty.
  p.release_claims_below(1, 15, nullptr);
  EXPECT_FALSE(p.claims().contains(1));
}

// The op log's loop in small: park what cannot be applied, and when a
// change is applied release what waited for it, in counter order.
struct MiniLog {
  VersionVector vv;
  PendingChanges pending;
  std::vector<ID> applied;

  void receive(Change c, PendingChangesRollback* rb = nullptr) {
    std::vector<Change> queue{std::move(c)};
    while (!queue.empty()) {
      Change next = std::move(queue.front());
      queue.erase(queue.begin());
      const ApplyState st = remote_change_apply_state(vv, nullptr, next);
      if (st.kind == Kind::MissingDependency) {
        // Parked under the id whose arrival will release it. A change with several missing
        // dependencies waits for one at a time.
        pending.park(st.missing, {0, std::move(next)}, rb);
        continue;
      }
      // Drops changes that are already applied, so receiving a duplicate has no effect.
      if (st.kind != Kind::Ready) continue;
      applied.push_back(next.id);
      // The version vector must advance before the drain, which takes its limits from it, and
      // before released changes are classified again.
      vv.insert(next.id.peer, next.ctr_end());
      // Ends are exclusive, so end - 1 is the last known counter. Released changes go back through
      // the queue and are parked again if something else is still missing.
      for (const auto& [peer, end] : vv) {
        for (PendingChange& pc : pending.take_parked_up_to(peer, end - 1, rb))
          queue.push_back(std::move(pc.change));
      }
    }
  }
};

TEST(PendingChanges, ParkedUntilDependenciesArriveThenReleasedInOrder) {
  Fixture f;
  MiniLog log;
  log.receive(f.change({1, 4}, 2, {{1, 3}}));  // waits for 3@1
  log.receive(f.change({2, 0}, 1, {{1, 5}}));  // waits for 5@1
  log.receive(f.change({1, 2}, 2, {{1, 1}}));  // waits for 1@1
  EXPECT_TRUE(log.applied.empty());
  EXPECT_EQ(log.pending.version_range().at(1), (vesk_common::CounterSpan{2, 6}));
  // Sets off a chain: peer 1 now ends at 2, which releases the waiter on 1@1; that raises the end
  // to 4 and releases the waiter on 3@1, which raises it to 6 and frees the change of peer 2.
  log.receive(f.change({1, 0}, 2));
  EXPECT_EQ(log.applied, (std::vector<ID>{{1, 0}, {1, 2}, {1, 4}, {2, 0}}));
  EXPECT_TRUE(log.pending.parked().empty());
}

TEST(PendingChanges, RollbackRestoresParkedChangesAndClaims) {
  Fixture f;
  MiniLog log;
  log.receive(f.change({1, 4}, 2, {{1, 3}}));
  log.pending.claim(f.change({1, 4}, 2, {{1, 3}}), nullptr);
  const auto parked_before = log.pending.parked().at(1).at(3).size();

  PendingChangesRollback rb;
  log.receive(f.change({1, 4}, 2, {{1, 3}}), &rb);  // a second one on the same slot
  log.receive(f.change({3, 1}, 1, {{3, 0}}), &rb);  // a new slot
  log.pending.claim(f.change({3, 1}, 1, {{4, 7}}), &rb);
  log.pending.claim(f.change({1, 2}, 6, {{1, 1}}), &rb);  // only 2..4 and 6..8 are new
  // Removes 2..4 as well as the older claim 4..6, so the rollback has to restore one span and must
  // not bring back the other.
  log.pending.release_claims_below(1, 6, &rb);
  EXPECT_EQ(log.pending.parked().at(1).at(3).size(), parked_before + 1);
  EXPECT_TRUE(log.pending.parked().contains(3));

  // Rolling back consumes the record, hence the move; the draining step below starts a new one.
  std::move(rb).rollback(log.pending);
  EXPECT_EQ(log.pending.parked().at(1).at(3).size(), parked_before);
  EXPECT_FALSE(log.pending.parked().contains(3));
  EXPECT_FALSE(log.pending.claims().contains(3));
  EXPECT_FALSE(log.pending.dependency_marks().contains(4));
  EXPECT_EQ(log.pending.dependency_marks().at(1), 3);
  const auto& spans = log.pending.claims().at(1).spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans.at(4).end, 6);

  // Draining during an import is undone too: the entries come back.
  PendingChangesRollback drain;
  // Peer 1 now ends at 4, so everything waiting on 3@1 is drained. The rollback touches
  // log.pending alone; log.vv and log.applied keep what was applied.
  log.receive(f.change({1, 0}, 4), &drain);
  EXPECT_TRUE(log.pending.parked().empty());
  std::move(drain).rollback(log.pending);
  EXPECT_EQ(log.pending.parked().at(1).at(3).size(), parked_before);
}

TEST(PendingChanges, ReplayAndRollbackSensitiveOps) {
  Fixture f;
  PendingChanges p;
  p.claim(f.change({2, 0}, 4), nullptr);
  p.claim(f.change({1, 3}, 3), nullptr);
  p.claim(f.change({1, 0}, 5), nullptr);  // only 0..3 is new
  // Replay order is by peer and then counter, whatever the order of claiming, and the change
  // claimed last comes back cut to its three new ops.
  const auto replay = p.replay_changes();
  ASSERT_EQ(replay.size(), 3u);
  EXPECT_EQ(replay[0].id, (ID{1, 0}));
  EXPECT_EQ(replay[0].atom_len(), 3u);
  EXPECT_EQ(replay[1].id, (ID{1, 3}));
  EXPECT_EQ(replay[2].id, (ID{2, 0}));

  EXPECT_FALSE(p.has_import_rollback_ops(false));
  p.park({1, 9}, {7, f.change({1, 10}, 1, {}, f.movable)}, nullptr);
  EXPECT_TRUE(p.has_import_rollback_ops(false));
  EXPECT_FALSE(p.has_import_rollback_ops(true));  // a map set is no move or set
  Change style;
  style.id = {1, 20};
  style.push_op(Op{20, f.text, InnerListOp(StyleEnd{})});
  p.park({1, 19}, {0, std::move(style)}, nullptr);
  EXPECT_TRUE(p.has_import_rollback_ops(true));
  EXPECT_EQ(p.parked().at(1).at(9).front().tag, 7u);
}

}  // namespace
}  // namespace vesk_internal
