// The import road's single steps: trimming, parking and waking, the op
// reference checks, the ordering check of local changes, preflight and the
// look-ups by id and lamport.
#include <gtest/gtest.h>

#include <limits>

#include "vesk-internal/oplog/testing/oplog_peer.h"

namespace vesk_internal {
namespace {

using testing::OpLogPeer;
using testing::updates_of;
using vesk_common::IdLp;
using vesk_common::VeskError;
using vesk_common::VeskValue;

// Drives the import steps on small logs, each held by an OpLogPeer. Its commit adds local ops to
// its own log, while make only builds a change, which a test then imports, trims or hands to
// preflight. Counters and lamports start at 0 and the op lengths are chosen by hand, so expected
// ids follow from counting. Peers 1 to 3 are the authors of most changes, and 99 usually stands
// for the receiving log.
constexpr PeerID kP = 1, kQ = 2, kR = 3;

RawOpContent set(const char* key) {
  return MapSet{key, VeskValue::I64(1)};
}

// Each write takes one counter, even for a repeated key, so `n` is also the length of the change
// in atoms.
std::vector<std::pair<ContainerIdx, RawOpContent>> sets(ContainerIdx map, int n) {
  std::vector<std::pair<ContainerIdx, RawOpContent>> ops;
  for (int i = 0; i < n; ++i) ops.emplace_back(map, set("k"));
  return ops;
}

// The changes must be built with the receiver's container indices, because its arena is the one
// used to encode them.
VeskResult<OpLogImportStatus> send(OpLogPeer& to, std::vector<Change> changes) {
  return to.import(updates_of(changes, to.arena));
}

TEST(ImportPipeline, TrimmingCutsAtTheKnownCounter) {
  OpLogPeer p(kP);
  // The log now holds counters 0..4, so 5 is the first unknown one in all the cases below.
  p.commit(sets(p.map, 5));
  const Change whole = p.make({kP, 5}, Frontiers(ID{kP, 4}), sets(p.map, 3));
  const Change across = p.make({kP, 3}, Frontiers(ID{kP, 2}), sets(p.map, 4));
  const Change below = p.make({kP, 1}, Frontiers(ID{kP, 0}), sets(p.map, 4));
  Change empty = p.make({kP, 2}, Frontiers(ID{kP, 1}), {});

  auto w = p.log.trim_the_known_part_of_change(whole);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->id, (ID{kP, 5}));
  EXPECT_EQ(w->atom_len(), 3u);
  // This change covers 3..6: atoms 3 and 4 are cut and 5 and 6 stay. Its dependency moves from P's
  // 2 to P's 4, the op just before the new start.
  auto a = p.log.trim_the_known_part_of_change(across);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->id, (ID{kP, 5}));
  EXPECT_EQ(a->atom_len(), 2u);
  EXPECT_EQ(a->deps, Frontiers(ID{kP, 4}));
  // Counters 1..4 are all known, so nothing is left to import; a change without ops gives nothing
  // either.
  EXPECT_FALSE(p.log.trim_the_known_part_of_change(below));
  EXPECT_FALSE(p.log.trim_the_known_part_of_change(empty));
}

TEST(ImportPipeline, ParkedChangesWakeWhenTheirIdArrives) {
  OpLogPeer source(kP);
  source.commit(sets(source.map, 5));  // 0..4
  source.commit(sets(source.map, 1));  // 5
  const IdSpan first{kP, {0, 5}};
  const IdSpan second{kP, {5, 6}};

  // Waiting for P's 5: P's 4 does not wake it, P's 5 does.
  {
    // Each half of the test uses a fresh receiver, so nothing parked in one can wake in the other.
    OpLogPeer log(99);
    auto r = send(log, {log.make({kQ, 0}, Frontiers(ID{kP, 5}), sets(log.map, 2))});
    ASSERT_TRUE(r && r->pending);
    // The span is the parked change's own counters, 0 up to but not including 2, and not the id it
    // waits for.
    EXPECT_EQ(r->pending->at(kQ), (CounterSpan{0, 2}));
    // What an import reports as waiting is what it parked itself.
    r = log.import(source.export_spans(std::span(&first, 1)));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->pending);
    EXPECT_FALSE(log.log.vv().includes_id({kQ, 0}));
    EXPECT_FALSE(log.log.pending().empty());
    r = log.import(source.export_spans(std::span(&second, 1)));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->pending);
    // Success counts the woken change too, although this import carried only P's op 5.
    EXPECT_EQ(r->success.at(kQ), (CounterSpan{0, 2}));
    EXPECT_TRUE(log.log.pending().empty());
  }

  // Waiting for P's 5 and R's 2: when P's ops come first it is parked again
  // under R's 2, claimed once.
  OpLogPeer log(99);
  auto r =
      send(log, {log.make({kQ, 0}, Frontiers::from_ids({ID{kP, 5}, ID{kR, 2}}), sets(log.map, 2))});
  ASSERT_TRUE(r && r->pending);
  // The number of claimed spans is noted here so that parking the change a second time can be seen
  // not to claim its counters again.
  const auto claims_before = log.log.pending().claims().at(kQ).spans().size();
  // An empty version exports P's whole history, 0..5, which meets one of the two dependencies.
  r = log.import(source.export_from({}));
  ASSERT_TRUE(r);
  const auto& parked = log.log.pending().parked();
  ASSERT_TRUE(parked.contains(kR));
  // Parked changes are keyed by the peer and then the counter they wait for, so the entry has
  // moved from P's 5 to R's 2.
  EXPECT_TRUE(parked.at(kR).contains(2));
  EXPECT_FALSE(parked.contains(kP));
  EXPECT_EQ(log.log.pending().claims().at(kQ).spans().size(), claims_before);

  // Three ops give R the counters 0..2, so the last one is just the id the parked change needs.
  r = send(log, {log.make({kR, 0}, {}, sets(log.map, 3))});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->pending);
  EXPECT_TRUE(log.log.vv().includes_id({kQ, 1}));
  EXPECT_TRUE(log.log.pending().empty());
}

TEST(ImportPipeline, TheLamportComesFromTheDependencies) {
  OpLogPeer log(99);
  log.commit(sets(log.map, 3));
  // The change claims lamport 500, but its dependency, op 2 of peer 99, has lamport 2, so the
  // import must give it 3.
  Change c = log.make({kQ, 0}, Frontiers(ID{99, 2}), sets(log.map, 1), /*lamport=*/500);
  ASSERT_TRUE(send(log, {c}));
  EXPECT_EQ(log.log.get_lamport_at(kQ, 0), 3u);
}

TEST(ImportPipeline, StyleEndsNeedTheirStartJustBefore) {
  OpLogPeer log(99);
  const ContainerIdx other =
      log.arena.register_container(ContainerID::new_root("other", ContainerType::Text));
  const RawOpContent start = ListOp{StyleStart{0, 1, "b", VeskValue::Bool(true), 4}};
  struct Case {
    const char* name;
    std::vector<Change> changes;
    bool ok;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"an end at counter 0", {log.make({kP, 0}, {}, {{log.text, ListOp{StyleEnd{}}}})}, false});
  cases.push_back({"a start in another text",
                   {log.make({kP, 0}, {}, {{other, start}}),
                    log.make({kP, 1}, Frontiers(ID{kP, 0}), {{log.text, ListOp{StyleEnd{}}}})},
                   false});
  cases.push_back({"a map op before",
                   {log.make({kP, 0}, {}, {{log.map, set("k")}}),
                    log.make({kP, 1}, Frontiers(ID{kP, 0}), {{log.text, ListOp{StyleEnd{}}}})},
                   false});
  // The pair may be split over two changes, as long as the start is the op at the counter just
  // before and in the same text.
  cases.push_back({"its start in the change before",
                   {log.make({kP, 0}, {}, {{log.text, start}}),
                    log.make({kP, 1}, Frontiers(ID{kP, 0}), {{log.text, ListOp{StyleEnd{}}}})},
                   true});
  for (auto& c : cases) {
    OpLogPeer fresh(99);
    fresh.arena.register_container(ContainerID::new_root("other", ContainerType::Text));
    // The changes hold container indices of `log`, so they are encoded with its arena and read
    // into that of `fresh`.
    auto r = fresh.import(updates_of(c.changes, log.arena));
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) {
      // The end is the only op of the last change, so its counter is the number of changes less
      // one: 0 when it stands alone, 1 after another change.
      EXPECT_EQ(r.error().message(),
                "Decode error: (Text style end anchor " +
                    fmt::format("{}", ID{kP, static_cast<Counter>(c.changes.size() - 1)}) +
                    " is not preceded by a style start anchor in the same text)")
          << c.name;
      // The valid change before the bad one must not stay behind either.
      EXPECT_TRUE(fresh.log.vv().empty()) << c.name;
    }
  }
}

TEST(ImportPipeline, MovableListOpsNeedTheirElementInTheirPast) {
  OpLogPeer log(99);
  const RawOpContent insert = ListOp{RawListInsert{{VeskValue::I64(1)}, 0}};
  // A target is named by lamport and peer, not by counter; {0, kP} is printed as L0@1 in the error
  // below.
  auto move = [](IdLp target) -> RawOpContent { return ListOp{ListMove{0, target, 0}}; };
  struct Case {
    const char* name;
    std::vector<Change> changes;
    bool ok;
  };
  std::vector<Case> cases;
  // P inserts at lamport 0; Q's change depends on it or not.
  cases.push_back({"an earlier op of the same peer",
                   {log.make({kP, 0}, {}, {{log.mlist, insert}, {log.mlist, move({0, kP})}})},
                   true});
  cases.push_back({"an element of another peer in its past",
                   {log.make({kP, 0}, {}, {{log.mlist, insert}}),
                    log.make({kQ, 0}, Frontiers(ID{kP, 0}), {{log.mlist, move({0, kP})}})},
                   true});
  // Q's move has lamport 1, above the element's 0, so comparing lamports alone would let it
  // through. Only the missing dependency makes it wrong.
  cases.push_back({"a concurrent element",
                   {log.make({kP, 0}, {}, {{log.mlist, insert}, {log.map, set("x")}}),
                    log.make({kQ, 0}, {}, {{log.map, set("y")}, {log.mlist, move({0, kP})}})},
                   false});
  // P's first op has lamport 0 itself, so the move names itself as its element.
  cases.push_back(
      {"its own lamport", {log.make({kP, 0}, {}, {{log.mlist, move({0, kP})}})}, false});
  // The target is in Q's past here, but the op found there writes to a map.
  cases.push_back({"an op that is no insert",
                   {log.make({kP, 0}, {}, {{log.map, set("x")}}),
                    log.make({kQ, 0}, Frontiers(ID{kP, 0}), {{log.mlist, move({0, kP})}})},
                   false});
  // The op is an insert this time, but the element belongs to the plain list and not to the
  // movable one.
  cases.push_back({"an insert into another list",
                   {log.make({kP, 0}, {}, {{log.list, insert}}),
                    log.make({kQ, 0}, Frontiers(ID{kP, 0}), {{log.mlist, move({0, kP})}})},
                   false});
  for (auto& c : cases) {
    OpLogPeer fresh(99);
    auto r = fresh.import(updates_of(c.changes, log.arena));
    EXPECT_EQ(r.has_value(), c.ok) << c.name << (r ? "" : ": " + r.error().message());
    if (!r) {
      EXPECT_NE(r.error().message().find("targets element L0@1, which is not in the list's"),
                std::string::npos)
          << c.name << ": " << r.error().message();
    }
  }
}

TEST(ImportPipeline, LocalChangesMustNotReuseParkedCounters) {
  OpLogPeer log(kP);
  log.commit(sets(log.map, 2));
  // A change of P's own from elsewhere, waiting for Q.
  ASSERT_TRUE(send(
      log, {log.make({kP, 4}, Frontiers::from_ids({ID{kP, 3}, ID{kQ, 0}}), sets(log.map, 2))}));
  // The log alone would allow counter 2, as it holds 0..1. The parked change covers 4..5, so 5
  // counts as the peer's last counter.
  auto r = log.log.check_change_greater_than_last_peer_id(kP, 2, log.log.frontiers());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Concurrent ops with the same peer id is not allowed. PeerID: 1, LastCounter: 5, "
            "CurrentCounter: 2");
  // Counter 6 is the first one past the parked change.
  EXPECT_TRUE(log.log.check_change_greater_than_last_peer_id(kP, 6, log.log.frontiers()));

  // Detached editing: the counter must follow the peer's last op in the
  // dependencies' past.
  OpLogPeer q(kQ);
  q.commit(sets(q.map, 3));
  Configure settings = q.log.config();
  // The setting reaches the log because the copied config shares its cells.
  settings.set_detached_editing(true);
  // Q's log already holds op 2, yet 2 is accepted: the last op of Q in the past of these
  // dependencies is 1.
  EXPECT_TRUE(q.log.check_change_greater_than_last_peer_id(kQ, 2, Frontiers(ID{kQ, 1})));
  r = q.log.check_change_greater_than_last_peer_id(kQ, 3, Frontiers(ID{kQ, 1}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), VeskError::Kind::ConcurrentOpsWithSamePeerID);
  EXPECT_EQ(r.error().last_counter(), 1);
  // A dependency the log does not hold is reported as such, since the peer's last op in its past
  // cannot be found.
  r = q.log.check_change_greater_than_last_peer_id(kQ, 3, Frontiers(ID{kR, 0}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), VeskError::Kind::FrontiersNotFound);
  // Counter 0 looks at the parked changes only.
  EXPECT_TRUE(q.log.check_change_greater_than_last_peer_id(kQ, 0, Frontiers(ID{kR, 0})));
}

TEST(ImportPipeline, PreflightFlags) {
  OpLogPeer log(99);
  log.commit(sets(log.map, 1));
  struct Case {
    const char* name;
    std::vector<Change> changes;
    bool detached;
    ImportPreflight want;
  };
  // A text insert needs a rollback only when attached, while a movable-list set needs one even
  // when detached. A batch that is already known has nothing to apply and nothing to undo. No case
  // here has a shallow root, so that flag stays false.
  const std::vector<Case> cases = {
      {"map ops only", {log.make({kP, 0}, {}, sets(log.map, 1))}, false, {true, false, false}},
      {"a text op attached",
       {log.make({kP, 0}, {}, {{log.text, ListOp{RawListInsertText{"a", 1, 0}}}})},
       false,
       {true, false, true}},
      {"a text insert detached",
       {log.make({kP, 0}, {}, {{log.text, ListOp{RawListInsertText{"a", 1, 0}}}})},
       true,
       {true, false, false}},
      {"a movable-list set detached",
       {log.make({kP, 0}, {}, {{log.mlist, ListOp{ListSet{{0, 99}, VeskValue::Null()}}}})},
       true,
       {true, false, true}},
      // It may find the parked changes full after others went in.
      {"waiting for an unknown op",
       {log.make({kP, 0}, Frontiers(ID{kQ, 4}), sets(log.map, 1))},
       false,
       {false, false, true}},
      {"already known", {log.make({99, 0}, {}, sets(log.map, 1))}, false, {false, false, false}},
  };
  for (const auto& c : cases) {
    // All cases share one log, so preflight must not apply anything: had the first case gone in,
    // the second, with the same id, would count as known.
    auto r = log.log.preflight_import_changes(c.changes, c.detached);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->any_applicable, c.want.any_applicable) << c.name;
    EXPECT_EQ(r->deps_before_shallow_root, c.want.deps_before_shallow_root) << c.name;
    EXPECT_EQ(r->needs_rollback, c.want.needs_rollback) << c.name;
  }
}

TEST(ImportPipeline, LookUpsByIdAndLamport) {
  OpLogPeer log(kP);
  // This commit takes counters and lamports 0..2. The text below is one op of four atoms, 3..6, so
  // 7 is the first unknown position in both numberings.
  log.commit(sets(log.map, 3), 10);
  log.commit({{log.text, ListOp{RawListInsertText{"abcd", 4, 0}}}}, 30);
  EXPECT_EQ(log.log.get_lamport_at(kP, 4), 4u);
  EXPECT_FALSE(log.log.get_lamport_at(kP, 7));
  // The result is the start of the last op in the change that holds the counter. Counter 1 gives
  // 2, which also shows that the two commits stayed separate changes. Counter 5 lies inside the
  // text op, which starts at 3.
  EXPECT_EQ(log.log.get_max_lamport_at(kP, 1), 2u);
  EXPECT_EQ(log.log.get_max_lamport_at(kP, 5), 3u);
  EXPECT_EQ(log.log.get_max_lamport_at(kQ, 0), std::numeric_limits<Lamport>::max());
  EXPECT_EQ(log.log.idlp_to_id(kP, 5), (ID{kP, 5}));
  EXPECT_FALSE(log.log.idlp_to_id(kP, 7));
  // Without frontiers there is no change to read, and the time is 0.
  EXPECT_EQ(log.log.get_greatest_timestamp({}), 0);
  EXPECT_EQ(log.log.get_greatest_timestamp(log.log.frontiers()), 30);
  // The span takes the last map op and the first text atom, so it crosses from one change into the
  // other.
  auto changes = log.log.iter_changes({kP, {2, 4}});
  ASSERT_TRUE(changes);
  EXPECT_FALSE(changes->empty());
}

TEST(ImportPipeline, AForkHoldsTheHistoryUpToItsFrontiers) {
  OpLogPeer log(kP);
  log.commit(sets(log.map, 3));
  // Taken before the second commit, so the fork must leave out counters 3 and 4.
  const Frontiers at = log.log.frontiers();
  log.commit(sets(log.map, 2));
  auto image = log.log.fork_changes_up_to(at);
  ASSERT_TRUE(image && *image);
  OpLogPeer fork(kQ);
  // The image is loaded into another peer's empty log, so the version, frontiers and op count
  // checked below come from the image alone.
  ASSERT_TRUE(fork.log.decode_change_store(**image));
  EXPECT_EQ(fork.log.vv(), (VersionVector{{kP, 3}}));
  EXPECT_EQ(fork.log.frontiers(), at);
  EXPECT_EQ(fork.log.op_count(), 3);
  // An unknown id is no error: the call succeeds and holds no image.
  auto unknown = log.log.fork_changes_up_to(Frontiers(ID{kR, 0}));
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
}

}  // namespace
}  // namespace vesk_internal
