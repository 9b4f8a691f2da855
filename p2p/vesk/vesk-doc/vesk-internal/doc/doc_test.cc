// Documents edited concurrently converge through updates and through every
// kind of snapshot; imports that fail leave the document as it was;
// subscribers see what changed; checkouts and forks show older versions.
#include "vesk-internal/doc/doc.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "support/xoshiro.h"
#include "vesk-internal/doc/testing/exchange.h"
#include "vesk-internal/doc/testing/hostile_inputs.h"
#include "vesk-internal/doc/testing/local_edit.h"
#include "vesk-internal/handler/container_handlers.h"
#include "vesk-internal/handler/text_handler.h"

namespace vesk_internal {
namespace {

using testing::local_edit;
using testing::sections_of;
using testing::sync;
using testing::sync_all;
using testing::LocalOps;
using vesk_common::ContainerType;
using vesk_common::VeskValue;
using Bytes = std::vector<std::uint8_t>;

// A root id is built from a name and a type alone, so documents that never met already address the
// same four containers.
const ContainerID kText = ContainerID::new_root("t", ContainerType::Text);
const ContainerID kList = ContainerID::new_root("l", ContainerType::List);
const ContainerID kMap = ContainerID::new_root("m", ContainerType::Map);
const ContainerID kCounter = ContainerID::new_root("c", ContainerType::Counter);

// The values of the four roots, as one text.
std::string value_of(VeskDoc& doc) {
  // Takes the state lock itself, so a caller may hold the transaction lock, as the shallow
  // checkout test does, but not the state lock.
  VeskDocInner& d = *doc.inner();
  auto st = d.state.lock();
  std::string out;
  for (const ContainerID& id : {kText, kList, kMap, kCounter}) {
    auto v = (*st)->store().get_value(d.arena.register_container(id));
    // A container that holds nothing reads as one never created.
    std::string text = v ? v->debug() : "-";
    // A counter that went up by one and down by one renders as Double(0.0), while a document
    // nobody counted in may have no value at all. Both become "-", so the comparison is about
    // content and not about which containers were touched.
    for (const char* empty : {"String(VeskStringValue(\"\"))", "List(VeskListValue([]))",
                              "Map(VeskMapValue({}))", "Double(0.0)"})
      if (text == empty) text = "-";
    out += text + "\n";
  }
  return out;
}

// Gives the length in the unit that insert positions use: code points for text, items for a list.
// A container without a value, or of another kind, counts as 0.
std::size_t len_of(VeskDoc& doc, const ContainerID& id) {
  VeskDocInner& d = *doc.inner();
  auto st = d.state.lock();
  auto v = (*st)->store().get_value(d.arena.register_container(id));
  if (!v) return 0;
  if (const auto* s = v->as_string()) {
    std::size_t n = 0;
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are skipped: "aé" is the three
    // bytes 61 C3 A9 and counts as 2.
    for (unsigned char c : s->as_str())
      if ((c & 0xC0) != 0x80) ++n;
    return n;
  }
  if (const auto* l = v->as_list()) return l->items().size();
  return 0;
}

class Editor {
 public:
  explicit Editor(std::uint64_t seed) : rng_(support::Xoshiro256PlusPlus::seed_from_u64(seed)) {}
  // Gives a number from 0 to n - 1. For n of 0 it returns 0 without drawing, which also avoids a
  // division by zero.
  std::uint32_t below(std::uint32_t n) { return n == 0 ? 0 : rng_.next_u32() % n; }

  // One change of one to three random ops.
  void edit(VeskDoc& doc) {
    LocalOps ops;
    // The ops are applied together at the end, so the lengths are read once here and then carried
    // forward by hand as ops are added.
    std::size_t text_len = len_of(doc, kText);
    std::size_t list_len = len_of(doc, kList);
    for (std::uint32_t i = 0, n = 1 + below(3); i < n; ++i) {
      switch (below(4)) {
        case 0: {
          std::string s(1 + below(3), static_cast<char>('a' + below(26)));
          if (below(5) == 0) s += "é";
          // The op wants code points, and "é" takes two bytes: "aaé" has a size of 4 and a len of
          // 3.
          const auto len = static_cast<std::uint32_t>(s.ends_with("é") ? s.size() - 1 : s.size());
          // The position is drawn from 0 up to and including text_len, so an insert can also
          // append, and an empty text yields position 0.
          ops.emplace_back(kText, ListOp{RawListInsertText{
                                      s, len, below(static_cast<std::uint32_t>(text_len + 1))}});
          // Without this a second insert in the same change could not land inside or after the
          // first one.
          text_len += len;
          break;
        }
        case 1:
          ops.emplace_back(kList,
                           ListOp{RawListInsert{{VeskValue::I64(below(100))},
                                                below(static_cast<std::uint32_t>(list_len + 1))}});
          ++list_len;
          break;
        case 2:
          // With just three keys, peers often write the same one concurrently, which makes the
          // merge pick a winner. About one set in six carries no value.
          ops.emplace_back(
              kMap, MapSet{std::string(1, static_cast<char>('a' + below(3))),
                           below(6) == 0 ? std::nullopt : std::optional(VeskValue::I64(below(9)))});
          break;
        case 3:
          // The steps run from -2 to 2, so a counter can come back to zero, the case value_of
          // folds into "-".
          ops.emplace_back(kCounter, RawCounter{static_cast<double>(below(5)) - 2});
          break;
      }
    }
    auto r = local_edit(doc, std::move(ops));
    // A failed assertion leaves only this method, so a caller that must stop has to ask
    // HasFatalFailure afterwards.
    ASSERT_TRUE(r) << r.error().message();
  }

 private:
  support::Xoshiro256PlusPlus rng_;
};

// A failed export is recorded as a test failure and yields empty bytes, so the caller runs on and
// needs no check of its own.
Bytes must(EncodeResult<Bytes> r) {
  if (!r) ADD_FAILURE() << r.error().message();
  return r ? std::move(*r) : Bytes{};
}

TEST(Doc, NewDocumentsAreEmptyWithTheirOwnPeer) {
  VeskDoc a, b;
  EXPECT_NE(a.peer_id(), b.peer_id());
  EXPECT_TRUE(a.oplog_frontiers().empty());
  EXPECT_TRUE(a.state_frontiers().empty());
  EXPECT_FALSE(a.is_detached());
  EXPECT_TRUE(a.has_container(kMap));
  EXPECT_TRUE(a.has_container(ContainerID::root(InternalString(""), ContainerType::Map)));
  // Root containers count as present without ever being written, even with an empty name. A normal
  // id names the op that created it, and this history has no op 0 of peer 7.
  EXPECT_FALSE(a.has_container(ContainerID::new_normal({7, 0}, ContainerType::Map)));
  const PeerID before = a.peer_id();
  ASSERT_TRUE(a.renew_peer_id());
  EXPECT_NE(a.peer_id(), before);
}

class Convergence : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(Convergence, ConcurrentEditsMeetThroughUpdatesAndSnapshots) {
  Editor ed(GetParam());
  VeskDoc docs[3];
  // A round syncs when below(4) gives 0 and the two picks differ, so about one time in six, or six
  // to seven times in 40 rounds. Between syncs the documents drift apart and gather concurrent
  // changes.
  for (int round = 0; round < 40; ++round) {
    VeskDoc& d = docs[ed.below(3)];
    ed.edit(d);
    ASSERT_FALSE(HasFatalFailure());
    if (ed.below(4) == 0) {
      const auto a = ed.below(3), b = ed.below(3);
      if (a != b) sync(docs[a], docs[b]);
      ASSERT_FALSE(HasFatalFailure());
    }
  }
  sync_all(docs);
  const std::string expected = value_of(docs[0]);
  for (auto& d : docs) {
    EXPECT_EQ(value_of(d), expected);
    EXPECT_EQ(d.oplog_frontiers(), docs[0].oplog_frontiers());
    // An attached document shows its latest history, so the state has to stand at the same heads
    // as the oplog.
    EXPECT_EQ(d.state_frontiers(), d.oplog_frontiers());
  }
  // Every snapshot kind carries the same value to a fresh document, which
  // then takes further edits of the others.
  using Make = ExportMode (*)(VeskDoc&);
  // The modes are functions of the document because some need its current version, and that
  // version moves on with each pass of the loop below.
  const std::pair<const char*, Make> modes[] = {
      {"snapshot", [](VeskDoc&) { return ExportMode::snapshot(); }},
      {"shallow", [](VeskDoc& d) { return ExportMode::shallow_snapshot(d.oplog_frontiers()); }},
      {"shallow at one op",
       [](VeskDoc& d) {
         // Counters in a version are exclusive ends: with 5 ops of this peer the last one has
         // counter 4, hence the minus one. The history then starts at that single op rather than
         // at the full heads.
         return ExportMode::shallow_snapshot(
             Frontiers(ID{d.peer_id(), d.oplog_vv().get(d.peer_id()).value_or(1) - 1}));
       }},
      {"state only", [](VeskDoc&) { return ExportMode::state_only(std::nullopt); }},
      {"snapshot at", [](VeskDoc& d) { return ExportMode::snapshot_at(d.oplog_frontiers()); }},
  };
  for (const auto& [name, make] : modes) {
    const Bytes blob = must(docs[0].export_(make(docs[0])));
    auto fresh = VeskDoc::from_snapshot(blob);
    // The message is evaluated only when the expectation fails, so error() is not called on a
    // success. A failing mode is skipped and the remaining ones still run.
    EXPECT_TRUE(fresh) << name << ": " << fresh.error().message();
    if (!fresh) continue;
    // Compared with the current value of docs[0] and not with `expected`, since each pass adds an
    // edit that reaches docs[0] too.
    EXPECT_EQ(value_of(*fresh), value_of(docs[0])) << name;
    EXPECT_EQ(fresh->oplog_frontiers(), docs[0].oplog_frontiers()) << name;
    ed.edit(docs[1]);
    // The new edit builds on history that the fresh document may hold only in shallow form, so
    // this shows that it can still take updates on top of its start.
    sync(docs[1], *fresh);
    sync(docs[1], docs[0]);
    EXPECT_EQ(value_of(*fresh), value_of(docs[1])) << name;
    // A snapshot of the shallow document starts another one.
    auto again = VeskDoc::from_snapshot(must(fresh->export_(ExportMode::snapshot())));
    EXPECT_TRUE(again) << name << ": " << again.error().message();
    if (again) {
      EXPECT_EQ(value_of(*again), value_of(docs[1])) << name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, Convergence, ::testing::Values(1, 2, 3, 4));

TEST(Doc, UpdatesFromOwnVersionChangeNothingAndTwiceImportedUpdatesAreKnown) {
  VeskDoc a, b;
  Editor ed(9);
  for (int i = 0; i < 5; ++i) ed.edit(a);
  const Bytes none = must(a.export_(ExportMode::updates(a.oplog_vv())));
  // With nothing to send, the export is a bare header and not an error.
  EXPECT_EQ(none.size(), kBlobHeaderLen);
  const Bytes all = must(a.export_(ExportMode::all_updates()));
  auto first = b.import_with_history_mode(all, InternalString(), 0);
  ASSERT_TRUE(first) << first.error().message();
  // The success entry holds a range per peer, and its end equals the exclusive counter in the
  // exporter's version.
  EXPECT_EQ(first->success.at(a.peer_id()).second, a.oplog_vv().get(a.peer_id()).value());
  auto second = b.import_with_history_mode(all, InternalString(), 0);
  ASSERT_TRUE(second);
  // Ops that are already known are not reported as imported again, though the import itself
  // succeeds.
  EXPECT_TRUE(second->success.empty());
  EXPECT_EQ(value_of(b), value_of(a));
  // The bare header from above has to be accepted too, and must leave the value alone.
  auto own = b.import_with_history_mode(none, InternalString(), 0);
  ASSERT_TRUE(own);
  EXPECT_EQ(value_of(b), value_of(a));
}

// An update export finds what the asker lacks from the heads down; asked
// for versions that are not closed under dependencies or that hold peers
// the exporter lacks, it still sends exactly what they lack.
TEST(Doc, UpdatesHoldWhatTheAskedVersionLacksOfEveryPeer) {
  VeskDoc a, b;
  Editor ed(5);
  ed.edit(a);
  ed.edit(a);
  sync(a, b);
  const PeerID pa = a.peer_id(), pb = b.peer_id();
  // Marks the end of a's ops before b's changes arrive. The ops of a from a1 on build on those of
  // b, which gives the cases below a dependency across peers.
  const Counter a1 = a.oplog_vv().get(pa).value();
  ed.edit(b);
  ed.edit(b);
  sync(b, a);
  ed.edit(a);
  ed.edit(a);
  const Counter a2 = a.oplog_vv().get(pa).value(), bn = a.oplog_vv().get(pb).value();
  struct Case {
    const char* what;
    VersionVector from;
    std::vector<IdSpan> lacks;
  };
  // Take a1 = 3, a2 = 6 and bn = 4. Asking from {pa: 3} lacks pa 3 to 6 and pb 0 to 4. Asking from
  // {pa: 7, pb: 1} lacks only pb 1 to 4, as the exporter has nothing of pa beyond 6.
  const Case cases[] = {
      {"an earlier version", VersionVector{{pa, a1}}, {{pa, {a1, a2}}, {pb, {0, bn}}}},
      {"all of one peer", VersionVector{{pa, a1}, {pb, bn}}, {{pa, {a1, a2}}}},
      {"the last op of a change whose dependency it lacks", VersionVector{{pa, a2 - 1}, {pb, 0}},
       {{pa, {a2 - 1, a2}}, {pb, {0, bn}}}},
      {"everything and a peer the exporter lacks", VersionVector{{pa, a2}, {pb, bn}, {pb + 1, 3}}, {}},
      {"one op more than the exporter", VersionVector{{pa, a2 + 1}, {pb, 1}}, {{pb, {1, bn}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The blobs are compared byte for byte with an export of the expected spans, so an op too many
    // shows up as well as one too few.
    EXPECT_EQ(must(a.export_(ExportMode::updates(c.from))), must(a.export_(ExportMode::updates_in_range(c.lacks))));
  }
}

TEST(Doc, MissingDependenciesWaitAndArriveLater) {
  VeskDoc a, b;
  Editor ed(4);
  ed.edit(a);
  // Taken between the two edits, so the export below carries the second change without the first
  // one it depends on.
  const VersionVector first = a.oplog_vv();
  ed.edit(a);
  const Bytes later = must(a.export_(ExportMode::updates(first)));
  auto parked = b.import_with_history_mode(later, InternalString(), 0);
  ASSERT_TRUE(parked) << parked.error().message();
  // An import with a missing dependency is a success that reports what waits; it does not touch
  // the visible value.
  ASSERT_TRUE(parked->pending.has_value());
  VeskDoc empty;
  EXPECT_EQ(value_of(b), value_of(empty));
  // A snapshot into the fresh document applies what waited.
  const Bytes snap = must(a.export_(
      ExportMode::snapshot_at(Frontiers(ID{a.peer_id(), first.get(a.peer_id()).value() - 1}))));
  // The snapshot holds only the first change, yet b ends at a's heads, because the second was
  // already parked in b and becomes applicable with this import.
  auto r = b.import_with_history_mode(snap, InternalString(), 0);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->pending.has_value());
  EXPECT_EQ(value_of(b), value_of(a));
  EXPECT_EQ(b.oplog_frontiers(), a.oplog_frontiers());
}

TEST(Doc, FailedImportsLeaveTheDocumentAsItWas) {
  VeskDoc a, b;
  Editor ed(5);
  for (int i = 0; i < 4; ++i) ed.edit(a);
  sync(a, b);
  ed.edit(a);
  const std::string before = value_of(b);
  const VersionVector vv = b.oplog_vv();
  Bytes good = must(a.export_(ExportMode::updates(b.oplog_vv())));
  // A damaged block after a good one, with a valid checksum.
  Bytes bad = good;
  bad.insert(bad.end(), {3, 0xFF, 0xFF, 0xFF});
  // Without the new checksum the blob would be refused before its blocks are read, and the case of
  // a good block followed by a bad one would go untested.
  seal_blob(bad);
  {
    auto r = b.import_with_history_mode(bad, InternalString(), 0);
    EXPECT_FALSE(r);
    EXPECT_EQ(value_of(b), before);
    EXPECT_EQ(b.oplog_vv(), vv);
    // Changes of the good block must not stay parked either, or a later import could bring them in
    // after this one was refused.
    EXPECT_TRUE(b.inner()->oplog.lock()->get()->pending().empty());
  }
  // Bytes that are not a blob at all.
  for (const Bytes& blob : {Bytes{}, Bytes(30, 7)})
    EXPECT_FALSE(b.import_with_history_mode(blob, InternalString(), 0));
  // The good blob still imports afterwards.
  ASSERT_TRUE(b.import_with_history_mode(good, InternalString(), 0));
  EXPECT_EQ(value_of(b), value_of(a));
}

TEST(Doc, DeprecatedAndFreshSnapshotErrors) {
  VeskDoc a;
  Editor ed(6);
  ed.edit(a);
  const Bytes updates = must(a.export_(ExportMode::all_updates()));
  auto not_snapshot = VeskDoc::from_snapshot(updates);
  ASSERT_FALSE(not_snapshot);
  EXPECT_EQ(not_snapshot.error().message(),
            VeskError::DecodeError("Invalid encode mode").message());
  // The id uses a peer that this document has never seen, so no op can match it.
  auto missing = a.export_(ExportMode::snapshot_at(Frontiers(ID{a.peer_id() + 1, 5})));
  ASSERT_FALSE(missing);
  // Only the start of the message is checked, as the rest depends on the random-looking peer id.
  EXPECT_TRUE(missing.error().message().starts_with("The frontiers are not found in this doc: "))
      << missing.error().message();
  // A damaged snapshot leaves a fresh document fresh.
  Bytes snap = must(a.export_(ExportMode::snapshot()));
  // The flipped byte lies past the header, and sealing again lets the damage reach the snapshot
  // decoder.
  snap[kBlobHeaderLen + 6] ^= 0xFF;
  seal_blob(snap);
  VeskDoc b;
  EXPECT_FALSE(b.import_with_history_mode(snap, InternalString(), 0));
  EXPECT_TRUE(b.oplog_vv().empty());
  // The same document is used again on purpose: leftovers of the failed load would show up here.
  ASSERT_TRUE(
      b.import_with_history_mode(must(a.export_(ExportMode::snapshot())), InternalString(), 0));
  EXPECT_EQ(value_of(b), value_of(a));
}

TEST(Doc, CheckoutShowsOldVersionsAndImportsWaitWhileDetached) {
  VeskDoc a, b;
  Editor ed(7);
  ed.edit(a);
  const Frontiers old = a.oplog_frontiers();
  const std::string old_value = value_of(a);
  ed.edit(a);
  ed.edit(a);
  const std::string latest = value_of(a);
  {
    // A checkout needs the transaction lock held by its caller. The block ends before the exports
    // and edits that follow, so they do not run under it.
    auto txn = a.inner()->txn.lock();
    ASSERT_TRUE(a._checkout_without_emitting(old, false, false));
  }
  EXPECT_TRUE(a.is_detached());
  EXPECT_EQ(value_of(a), old_value);
  EXPECT_EQ(a.state_frontiers(), old);
  // Without the transaction lock a checkout is refused.
  EXPECT_FALSE(a._checkout_without_emitting(a.oplog_frontiers(), false, false));
  // A snapshot of a detached document is of the latest version, and the
  // document stays where it was.
  auto snap = VeskDoc::from_snapshot(must(a.export_(ExportMode::snapshot())));
  // The export has to give the latest value without moving the state, which the next expectations
  // check from both sides.
  ASSERT_TRUE(snap);
  EXPECT_EQ(value_of(*snap), latest);
  EXPECT_EQ(value_of(a), old_value);
  EXPECT_TRUE(a.is_detached());
  // Imports go to the history only.
  ed.edit(b);
  sync(b, a);
  EXPECT_EQ(a.state_frontiers(), old);
  EXPECT_EQ(value_of(a), old_value);
  {
    auto txn = a.inner()->txn.lock();
    // Going back to the latest version brings the state up to the heads, including the ops of b
    // that arrived while detached.
    ASSERT_TRUE(a._checkout_to_latest_without_commit_with_event(InternalString()));
  }
  EXPECT_FALSE(a.is_detached());
  sync(a, b);
  EXPECT_EQ(value_of(a), value_of(b));
  // An id beyond the history is refused, the state untouched.
  {
    auto txn = a.inner()->txn.lock();
    // Three changes of at most three short ops stay far below counter 1000, so the peer is known
    // but the op is not.
    auto r = a._checkout_without_emitting(Frontiers(ID{a.peer_id(), 1000}), false, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), VeskError::FrontiersNotFound(ID{a.peer_id(), 1000}).message());
  }
  EXPECT_EQ(value_of(a), value_of(b));
}

TEST(Doc, ForkAtAVersionIsIndependent) {
  VeskDoc a;
  Editor ed(8);
  ed.edit(a);
  const Frontiers old = a.oplog_frontiers();
  const std::string old_value = value_of(a);
  ed.edit(a);
  // Set before the fork so that the fork's configuration can be compared with it below.
  a.set_decoded_value_cache_limit(17);
  auto fork = a.fork_at_inner(old, true);
  ASSERT_TRUE(fork) << fork.error().message();
  EXPECT_EQ(value_of(*fork), old_value);
  EXPECT_EQ(fork->oplog_frontiers(), old);
  // Both documents go on from the same version. With a shared peer id their next ops would be
  // different ops under one id.
  EXPECT_NE(fork->peer_id(), a.peer_id());
  EXPECT_EQ(fork->inner()->config.decoded_value_cache_limit(), 17u);
  ed.edit(*fork);
  EXPECT_EQ(a.oplog_frontiers().size(), 1u);
  EXPECT_FALSE(a.fork_at_inner(Frontiers(ID{a.peer_id() + 1, 0}), true));
}

TEST(Doc, SubscribersSeeWhatAnImportChanged) {
  VeskDoc a, b;
  // The text starts as "ab" and reaches b before anything subscribes, so this import adds nothing
  // to the lists below.
  ASSERT_TRUE(local_edit(a, {{kText, ListOp{RawListInsertText{"ab", 2, 0}}}}));
  sync(a, b);
  std::vector<std::string> root_seen, text_seen, map_seen;
  b.subscribe(std::nullopt, [&](const DiffEvent& e) {
    // The diffs are turned into strings inside the callback, so the test keeps no pointer into the
    // event.
    for (const ContainerDiff* d : e.container_diffs) root_seen.push_back(d->diff.debug());
    EXPECT_EQ(e.target, nullptr);
    EXPECT_EQ(e.batch->trigger, EventTrigger::Import);
  });
  b.subscribe(kText, [&](const DiffEvent& e) {
    // A failed assertion in this lambda ends only the callback, but it protects the dereference on
    // the next line.
    ASSERT_NE(e.target, nullptr);
    EXPECT_EQ(*e.target, kText);
    for (const ContainerDiff* d : e.container_diffs) text_seen.push_back(d->diff.debug());
  });
  b.subscribe(kMap, [&](const DiffEvent&) { map_seen.push_back("map"); });
  // Inserting "X" at 1 turns "ab" into "aXb". That is one change to one container, so the text and
  // whole-document subscribers each get a single, equal diff.
  ASSERT_TRUE(local_edit(a, {{kText, ListOp{RawListInsertText{"X", 1, 1}}}}));
  sync(a, b);
  ASSERT_EQ(text_seen.size(), 1u);
  EXPECT_EQ(root_seen, text_seen);
  EXPECT_TRUE(map_seen.empty()) << "a container without changes is no target";
  EXPECT_NE(text_seen[0].find("X"), std::string::npos) << text_seen[0];
  EXPECT_EQ(value_of(b), value_of(a));
  // Importing known changes reports nothing.
  sync(a, b);
  EXPECT_EQ(text_seen.size(), 1u);
  // A child container reaches the subscriber as a handler of this document.
  std::optional<Handler> child;
  b.subscribe(kMap, [&](const DiffEvent& e) {
    for (const ContainerDiff* d : e.container_diffs)
      if (const auto* m = d->diff.as_map())
        if (auto it = m->updated.find("child"); it != m->updated.end() && it->second.value)
          if (const Handler* h = it->second.value->as_handler()) child = *h;
  });
  // The child's id is that of the op that will create it. With counter n as the exclusive end of
  // a's ops, the next op gets n, so the id must be taken before the edit.
  const auto child_id = ContainerID::new_normal(
      {a.peer_id(), a.oplog_vv().get(a.peer_id()).value()}, ContainerType::Text);
  ASSERT_TRUE(local_edit(a, {{kMap, MapSet{"child", VeskValue::Container(child_id)}}}));
  sync(a, b);
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->id(), child_id);
  // The op came from a, but the handler has to be bound to the document whose subscriber receives
  // it.
  EXPECT_EQ(child->basic().doc(), b.inner());
}

}  // namespace
}  // namespace vesk_internal

namespace vesk_internal {
namespace {

// The op count is kept as a running sum: after commits, in place and not,
// imports of several peers' changes, a refused import that was undone and
// a snapshot load it is the version's sum.
TEST(Doc, OpCountIsTheSumOfTheVersion) {
  // Counters are exclusive ends that start at 0, so {p: 3, q: 4} stands for 7 ops. This holds for
  // a full history; a shallow one keeps fewer ops than its version sums to.
  const auto sum = [](const VeskDoc& d) {
    std::int64_t n = 0;
    for (const auto& [peer, c] : d.oplog_vv()) n += c;
    return n;
  };
  VeskDoc a, b;
  Editor ed_a(5), ed_b(6);
  for (int i = 0; i < 4; ++i) {
    ed_a.edit(a);
    ed_b.edit(b);
    // Each of b's four edits is thus made under its own peer id, and the import below adds to the
    // count for several peers at once.
    ASSERT_TRUE(b.renew_peer_id());
  }
  a.start_auto_commit();
  ASSERT_TRUE(try_get_text(a, "text")->insert(0, "ab", PosType::Unicode));
  a.commit_then_renew();
  // The second insert continues right where "ab" ended, and each one is committed on its own, so
  // the count is updated by two separate commits.
  ASSERT_TRUE(try_get_text(a, "text")->insert(2, "c", PosType::Unicode));
  a.commit_then_renew();
  EXPECT_EQ(a.inner()->op_count->load(), sum(a));
  ASSERT_TRUE(a.import_with_history_mode(must(b.export_(ExportMode::all_updates())), InternalString(), 0));
  EXPECT_EQ(a.inner()->op_count->load(), sum(a));
  // This import must fail, and the count has to match the version that remains.
  EXPECT_FALSE(a.import_with_history_mode(testing::delete_naming_others(vesk_common::ContainerType::Text),
                                          InternalString(), 0));
  EXPECT_EQ(a.inner()->op_count->load(), sum(a));
  auto loaded = VeskDoc::from_snapshot(must(a.export_(ExportMode::snapshot())));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->inner()->op_count->load(), sum(a));
}

TEST(Doc, ShallowSnapshotsKeepOnlyTheHistoryFromTheirStart) {
  VeskDoc a;
  Editor ed(21);
  for (int i = 0; i < 3; ++i) ed.edit(a);
  // Three edits lie before this version and one after it, so the shallow export has history on
  // both sides of its start.
  const Frontiers root = a.oplog_frontiers();
  const std::string at_root = value_of(a);
  ed.edit(a);
  const Bytes few = must(a.export_(ExportMode::shallow_snapshot(root)));
  const Snapshot s = sections_of(few);
  EXPECT_FALSE(s.shallow_root_state_bytes.empty());
  EXPECT_FALSE(s.state_bytes.has_value()) << "a few ops after the start: the reader replays them";
  auto b = VeskDoc::from_snapshot(few);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(value_of(*b), value_of(a));
  // Both documents show the same value, but b lacks the ops before its start.
  EXPECT_LT(b->inner()->op_count->load(), a.inner()->op_count->load());
  {
    auto txn = b->inner()->txn.lock();
    ASSERT_TRUE(b->_checkout_without_emitting(root, false, false));
    EXPECT_EQ(value_of(*b), at_root);
    // At least three ops precede the start, so op 0 of a lies before it. The refusal has its own
    // error, distinct from that for an unknown id.
    const Frontiers before = Frontiers(ID{a.peer_id(), 0});
    auto r = b->_checkout_without_emitting(before, false, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), VeskError::SwitchToVersionBeforeShallowRoot().message());
    // Left detached, b would take the 120 later edits into its history only, and the value
    // comparison after the sync would fail.
    ASSERT_TRUE(b->_checkout_to_latest_without_commit_with_event(InternalString()));
  }
  // Many ops after the start: the state comes along; and the shallow
  // document's own snapshot keeps its root.
  for (int i = 0; i < 120; ++i) ed.edit(a);
  sync(a, *b);
  EXPECT_EQ(value_of(*b), value_of(a));
  const Bytes many = must(b->export_(ExportMode::snapshot()));
  EXPECT_TRUE(sections_of(many).state_bytes.has_value());
  auto c = VeskDoc::from_snapshot(many);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(value_of(*c), value_of(a));
  // History before the root cannot be sent to it.
  VeskDoc stranger;
  ed.edit(stranger);
  // The range {0, 1} is just a's first op. With it the stranger's next edit depends on an op that
  // lies before the start of c's history.
  ASSERT_TRUE(stranger.import_with_history_mode(
      must(a.export_(ExportMode::updates_in_range({IdSpan{a.peer_id(), {0, 1}}}))),
      InternalString(), 0));
  ed.edit(stranger);
  // The refused blob mixes changes that need nothing with one that needs the dropped op, and c
  // must come out unchanged.
  EXPECT_FALSE(c->import_with_history_mode(
      must(stranger.export_(ExportMode::updates(VersionVector{}))), InternalString(), 0));
  EXPECT_EQ(value_of(*c), value_of(a));
}

TEST(Doc, ImportRefusedInsideTheTransactionAndForOlderModes) {
  VeskDoc a;
  Editor ed(22);
  ed.edit(a);
  const Bytes updates = must(a.export_(ExportMode::all_updates()));
  VeskDoc b;
  {
    auto txn = b.inner()->txn.lock();
    // The lock is held by this very test, so the import has to return an error instead of waiting
    // for it.
    auto r = b.import_with_history_mode(updates, InternalString(), 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), VeskError::ImportWhenInTxn().message());
  }
  EXPECT_TRUE(b.oplog_vv().empty());
  Bytes old = updates;
  // This changes the encoding mode in the header. The byte lies in the range the checksum covers,
  // so the checksum has to be computed again.
  old[21] = 1;
  unsigned int len = 0;
  // The digest runs from byte 20 to the end and fills the 16 bytes from 4 to 19. A stale one would
  // be reported in place of the mode.
  EVP_Digest(old.data() + 20, old.size() - 20, old.data() + 4, &len, EVP_md5(), nullptr);
  auto r = b.import_with_history_mode(old, InternalString(), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), VeskError::ImportUnsupportedEncodingMode().message());
  EXPECT_TRUE(b.oplog_vv().empty());
}

}  // namespace
}  // namespace vesk_internal
