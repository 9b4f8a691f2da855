// Known-history validation: resent history must say what the log, the
// parked changes and the rest of the batch say; known parts are cut off;
// no change may skip counters of its own peer.
#include <gtest/gtest.h>

#include "vesk-internal/oplog/op_eq.h"
#include "vesk-internal/oplog/testing/oplog_peer.h"

namespace vesk_internal {
namespace {

using testing::OpLogPeer;
using testing::updates_of;
using vesk_common::VeskError;
using vesk_common::VeskValue;

// Feeds hand-built batches to the op log's history check and compares the outcome with an exact
// error text or the trimmed batch. Small helpers build op lists with predictable counters, so a
// changed value or dependency points at one known op id. Where a test needs earlier history, it
// comes from a commit, an import or a loaded snapshot, and the batch is then checked against that
// state without being imported. The check edits its argument in place, so a batch is built afresh
// for each call.
constexpr PeerID kP = 1, kQ = 2, kR = 3;

using Ops = std::vector<std::pair<ContainerIdx, RawOpContent>>;

// The four map sets take counters 0 to 3 and the three-character insert takes 4 to 6, so a change
// starting at 0 ends before 7. `value_at_2` alters only the op at counter 2, which is therefore
// the id a mismatch must name.
Ops history_ops(const OpLogPeer& p, int value_at_2 = 2) {
  Ops ops;
  for (int i = 0; i < 4; ++i)
    ops.emplace_back(p.map, MapSet{"k", VeskValue::I64(i == 2 ? value_at_2 : i)});
  ops.emplace_back(p.text, ListOp{RawListInsertText{"abc", 3, 0}});
  return ops;
}

// The full text is compared, so this has to match the library's message to the last character,
// including the trailing space.
std::string used(ID id) {
  return fmt::format(
      "Every op id should be unique. ID {} has been used. You should use a new PeerID to edit the "
      "content. ",
      id);
}

TEST(KnownHistory, ResentHistoryMustBeTheSame) {
  OpLogPeer p(kP);
  p.commit(history_ops(p));
  // The snapshot's head is Q's, so loading it leaves P's block as bytes.
  ASSERT_TRUE(p.import(updates_of(std::vector<Change>{p.make({kQ, 0}, Frontiers(ID{kP, 6}),
                                                             {{p.map, MapSet{"q", std::nullopt}}})},
                                  p.arena)));
  auto image = p.log.change_store().encode_all(p.log.vv(), p.log.frontiers());
  ASSERT_TRUE(image);
  OpLogPeer lazy(kQ);  // its blocks are still bytes
  ASSERT_TRUE(lazy.log.decode_change_store(*image));

  // Both ways of finding a stored change get the same batches: from a log that made the history
  // itself and from one that loaded it as bytes.
  for (OpLogPeer* log : {&p, &lazy}) {
    OpLogPeer other(kR);  // the batch's own arena
    std::vector<Change> same{other.make({kP, 0}, {}, history_ops(other))};
    ASSERT_TRUE(log->log.check_and_trim_known_part_in_arena(same, other.arena));
    // The log already knows P up to counter 6, so trimming leaves nothing of an identical resend.
    EXPECT_TRUE(same.empty());

    std::vector<Change> changed{other.make({kP, 0}, {}, history_ops(other, 9))};
    auto r = log->log.check_and_trim_known_part_in_arena(changed, other.arena);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), VeskError::Kind::UsedOpID);
    // Value 9 stands where the log holds 2. Counters 0 and 1 agree, so the first differing id is
    // 2@1.
    EXPECT_EQ(r.error().message(), used({kP, 2}));

    // A resent tail with other dependencies at its first counter.
    std::vector<Change> tail{other.make({kP, 4}, Frontiers(ID{kQ, 0}),
                                        {{other.text, ListOp{RawListInsertText{"abc", 3, 0}}}})};
    r = log->log.check_and_trim_known_part_in_arena(tail, other.arena);
    ASSERT_FALSE(r);
    // The insert itself matches the stored one. Inside the stored change, the op at 4 follows 3@1,
    // while the tail claims 0@2, so the dependencies alone cause the refusal.
    EXPECT_EQ(r.error().message(), used({kP, 4}));

    // A resent change reaching past the known part keeps only that part.
    Ops longer = history_ops(other);
    // This extra set takes counter 7, the first one the log does not know.
    longer.emplace_back(other.map, MapSet{"z", VeskValue::I64(0)});
    std::vector<Change> grown{other.make({kP, 0}, {}, std::move(longer))};
    ASSERT_TRUE(log->log.check_and_trim_known_part_in_arena(grown, other.arena));
    ASSERT_EQ(grown.size(), 1u);
    EXPECT_EQ(grown[0].id, (ID{kP, 7}));
    // The slice starts in the middle of the resent change, so its dependency becomes the op just
    // before the cut, 6@1, and not the empty dependencies of the whole.
    EXPECT_EQ(grown[0].deps, Frontiers(ID{kP, 6}));
  }
  // The comparison decoded P's block for itself.
  std::lock_guard lock(lazy.log.change_store().inner_mutex());
  const auto& blocks = lazy.log.change_store().inner_locked().mem_blocks;
  auto it = blocks.find({kP, 0});
  // A block missing from the map passes too; what must not happen is that the check leaves it
  // parsed in the store.
  EXPECT_TRUE(it == blocks.end() || !it->second->is_parsed());
}

TEST(KnownHistory, OpsCompareByMeaning) {
  OpLogPeer a(kP), b(kQ);
  // Converts a raw op through the given peer's own arena, so the two sides of a comparison never
  // share one.
  auto op = [](OpLogPeer& p, ContainerIdx c, RawOpContent raw) {
    return p.arena.inner_convert_op(std::move(raw), 0, c);
  };
  auto del = [](std::int64_t len) -> RawOpContent {
    return ListOp{DeleteSpanWithId{{kR, 4}, {3, len}}};
  };
  // A delete of one element is the same forwards and backwards.
  EXPECT_TRUE(op_eq(a.arena, b.arena, op(a, a.text, del(1)), op(b, b.text, del(-1))));
  // With two elements the sign of the length matters, unlike the single-element case above.
  EXPECT_FALSE(op_eq(a.arena, b.arena, op(a, a.text, del(2)), op(b, b.text, del(-2))));
  // Containers from two arenas compare by id, not by handle.
  const ContainerIdx late =
      b.arena.register_container(ContainerID::new_root("late", ContainerType::Map));
  const ContainerIdx early =
      a.arena.register_container(ContainerID::new_root("late", ContainerType::Map));
  EXPECT_TRUE(op_eq(a.arena, b.arena, op(a, early, MapSet{"k", std::nullopt}),
                    op(b, late, MapSet{"k", std::nullopt})));
  // Key and value are equal here; only the container differs.
  EXPECT_FALSE(op_eq(a.arena, b.arena, op(a, a.map, MapSet{"k", std::nullopt}),
                     op(b, late, MapSet{"k", std::nullopt})));
  // A set without a value is distinct from a set to an explicit null.
  EXPECT_FALSE(op_eq(a.arena, b.arena, op(a, a.map, MapSet{"k", std::nullopt}),
                     op(b, b.map, MapSet{"k", VeskValue::Null()})));
  // The length 2 counts characters, as the accented letter takes two bytes in UTF-8.
  EXPECT_TRUE(op_eq(a.arena, b.arena, op(a, a.text, ListOp{RawListInsertText{"hé", 2, 1}}),
                    op(b, b.text, ListOp{RawListInsertText{"hé", 2, 1}})));
  EXPECT_FALSE(op_eq(a.arena, b.arena, op(a, a.text, ListOp{RawListInsertText{"hé", 2, 1}}),
                     op(b, b.text, ListOp{RawListInsertText{"he", 2, 1}})));
  // NaN is unequal to itself under `==`, yet a resent NaN must still count as the same op.
  EXPECT_TRUE(op_eq(a.arena, b.arena, op(a, a.map, RawCounter{std::nan("")}),
                    op(b, b.map, RawCounter{std::nan("")})));
}

TEST(KnownHistory, ParkedAndBatchChangesMustAgreeWithTheBatch) {
  OpLogPeer log(99);
  auto r = log.import(updates_of(
      std::vector<Change>{log.make({kQ, 0}, Frontiers(ID{kR, 9}), history_ops(log))}, log.arena));
  // The change has to be parked for the checks below: the log then knows nothing of Q, so the
  // comparison goes through the parked claims and not the store.
  ASSERT_TRUE(r && r->pending);

  // Against the parked change.
  std::vector<Change> same{log.make({kQ, 0}, Frontiers(ID{kR, 9}), history_ops(log))};
  EXPECT_TRUE(log.log.check_and_trim_known_part_in_arena(same, log.arena));
  std::vector<Change> differs{log.make({kQ, 0}, Frontiers(ID{kR, 9}), history_ops(log, 5))};
  auto e = log.log.check_and_trim_known_part_in_arena(differs, log.arena);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), used({kQ, 2}));

  // Inside the batch: a change twice passes; overlapping copies that
  // differ do not.
  const Change one = log.make({kP, 0}, {}, history_ops(log));
  std::vector<Change> twice{one, one};
  EXPECT_TRUE(log.log.check_and_trim_known_part_in_arena(twice, log.arena));
  // Overlaps the first change from counter 1. There the dependency on 0@1 and the value 1 both
  // agree, but counter 2 holds 7 against 2, so the error names 2@1.
  std::vector<Change> clash{one, log.make({kP, 1}, Frontiers(ID{kP, 0}),
                                          {{log.map, MapSet{"k", VeskValue::I64(1)}},
                                           {log.map, MapSet{"k", VeskValue::I64(7)}}})};
  e = log.log.check_and_trim_known_part_in_arena(clash, log.arena);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), used({kP, 2}));
}

// Each set takes one counter, so a change built from these covers exactly `n` of them.
Ops sets_of(const OpLogPeer& p, int n) {
  Ops ops;
  for (int i = 0; i < n; ++i) ops.emplace_back(p.map, MapSet{"x", VeskValue::I64(i)});
  return ops;
}

TEST(KnownHistory, NoChangeSkipsCountersOfItsPeer) {
  OpLogPeer log(99);
  // Peer 99 now has counters 0 to 7, so its next change must start at 8.
  log.commit(sets_of(log, 8));
  const PeerID me = 99;
  struct Case {
    const char* name;
    std::vector<Change> batch;
    std::string error;
  };
  std::vector<Case> cases;
  // The own-peer rule is tested before asking whether dependencies are present, so it applies
  // although the log has nothing of this peer.
  cases.push_back({"a dependency on its peer's op before the previous one",
                   {log.make({kP, 5}, Frontiers(ID{kP, 3}), sets_of(log, 1))},
                   "Decode error: (Invalid change 5@1: it depends on 3@1, an op of its own peer "
                   "other than the previous one)"});
  cases.push_back({"a first change depending on its own peer",
                   {log.make({kP, 0}, Frontiers(ID{kP, 2}), sets_of(log, 1))},
                   "Decode error: (Invalid change 0@1: it depends on 2@1, an op of its own peer "
                   "other than the previous one)"});
  // Empty dependencies count as all present, so the change cannot be excused as waiting. It starts
  // at 10 where the peer ends at 8.
  cases.push_back({"a change beyond its peer's known end with its deps all known",
                   {log.make({me, 10}, {}, sets_of(log, 1))},
                   "Decode error: (Invalid change 10@99: its deps are present but 9@99 is not, so "
                   "it skips counters of its peer)"});
  // The first change moves the peer's end from 8 to 9, which still leaves counter 9 missing before
  // 10.
  cases.push_back({"the same beyond what the batch brings",
                   {log.make({me, 8}, Frontiers(ID{me, 7}), sets_of(log, 1)),
                    log.make({me, 10}, {}, sets_of(log, 1))},
                   "Decode error: (Invalid change 10@99: its deps are present but 9@99 is not, so "
                   "it skips counters of its peer)"});
  for (auto& c : cases) {
    auto r = log.log.check_and_trim_known_part_in_arena(c.batch, log.arena);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
  // Waiting for what it depends on is no skip.
  std::vector<Change> waits{log.make({me, 10}, Frontiers(ID{kQ, 0}), sets_of(log, 1))};
  EXPECT_TRUE(log.log.check_and_trim_known_part_in_arena(waits, log.arena));
}

TEST(KnownHistory, ThePredecessorMustBeInTheCausalPast) {
  OpLogPeer log(99);
  std::vector<Change> base{log.make({kP, 0}, {}, sets_of(log, 3)),
                           log.make({kQ, 0}, {}, sets_of(log, 2))};
  ASSERT_TRUE(log.import(updates_of(base, log.arena)));

  // P's 3 depends on Q's 1 only, which never saw P's 2.
  std::vector<Change> skips{log.make({kP, 3}, Frontiers(ID{kQ, 1}), sets_of(log, 1))};
  auto r = log.log.check_and_trim_known_part_in_arena(skips, log.arena);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Decode error: (Invalid change 3@1: its deps do not include 2@1 in their causal "
            "history, so it skips counters of its peer)");
  // Through a change of the batch that depends on P's 2 it is fine.
  std::vector<Change> through{
      log.make({kR, 0}, Frontiers::from_ids({ID{kP, 2}, ID{kQ, 1}}), sets_of(log, 1)),
      log.make({kP, 3}, Frontiers(ID{kR, 0}), sets_of(log, 1))};
  EXPECT_TRUE(log.log.check_and_trim_known_part_in_arena(through, log.arena));

  // Unapplied changes that wait for each other.
  OpLogPeer fresh(98);
  // Q's 0 and R's 0 name each other, so neither can ever be applied. P's change starts at 1 and so
  // has a predecessor to look for, with dependencies leading into that loop; the check must end
  // with an error, not circle in it.
  std::vector<Change> cycle{fresh.make({kQ, 0}, Frontiers(ID{kR, 0}), sets_of(fresh, 1)),
                            fresh.make({kR, 0}, Frontiers(ID{kQ, 0}), sets_of(fresh, 1)),
                            fresh.make({kP, 1}, Frontiers(ID{kQ, 0}), sets_of(fresh, 1))};
  r = fresh.log.check_and_trim_known_part_in_arena(cycle, fresh.arena);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Decode error: (Invalid change 0@2: cyclic causal dependency)");
}

}  // namespace
}  // namespace vesk_internal
