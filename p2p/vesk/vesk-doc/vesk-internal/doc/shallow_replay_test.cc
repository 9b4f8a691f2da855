// The replay road of shallow exports: when it is taken (op counts, the
// size estimate of the trimmed history) and that the states it makes are
// those a checkout makes, byte for byte.
#include "vesk-internal/doc/shallow_replay.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>
#include <string>

#include "vesk-internal/doc/shallow_snapshot.h"
#include "vesk-internal/doc/testing/exchange.h"
#include "vesk-internal/handler/container_handlers.h"
#include "vesk-internal/handler/edit.h"
#include "vesk-internal/handler/text_handler.h"
#include "vesk-internal/handler/tree_handler.h"
#include "vesk-internal/state/state.h"
#include "vesk-internal/state/tree/tree_state.h"
#include "vesk-internal/txn/transaction.h"

namespace vesk_internal {
namespace {

using testing::sections_of;
using testing::sync;
using vesk_common::VeskValue;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Opens the limits fully. The ratio bound comes to kMax as soon as one op follows the start; with
// none it would be 0 and refuse a trimmed history of even one op.
constexpr ShallowReplayLimits kAlwaysReplay{0, kMax, kMax, kMax};
// The first limit is enough to refuse: a count of later ops below kMax falls under it.
constexpr ShallowReplayLimits kNeverReplay{kMax, 0, 0, 0};

TEST(ValueBytesCapped, SizesAndTheCap) {
  // An item costs 16 + 10 = 26, so the whole list would come to 26,016. A far smaller result shows
  // that the walk stopped early.
  std::vector<VeskValue> many(1000, VeskValue::String("0123456789"));
  struct Case {
    const char* name;
    VeskValue value;
    std::uint64_t cap;
    std::uint64_t want;
  };
  const Case cases[] = {
      {"null", VeskValue::Null(), 100, 16},
      {"string", VeskValue::String("abc"), 100, 19},
      {"binary", VeskValue::Binary({1, 2}), 100, 18},
      {"list", VeskValue::List({VeskValue::I64(1), VeskValue::String("ab")}), 100, 16 + 16 + 18},
      {"map", VeskValue::Map(vesk_common::VeskMap{{"k", VeskValue::String("v")}}), 100, 16 + 1 + 17},
      {"cap below one value", VeskValue::I64(1), 15, 16},
      // 16, then 26 per item; the fourth item meets a budget under 16 and
      // counts one past it, which ends the walk.
      {"long list capped", VeskValue::List(many), 100, 16 + 3 * 26 + 7},
  };
  for (const Case& c : cases) EXPECT_EQ(value_bytes_capped(c.value, c.cap), c.want) << c.name;
}

// Peer 1's 50 characters into the root text "t" (an estimate of 16 + 1 for
// the container and 50 for the text), then the decision for counts given.
TEST(TrimmedSpansToReplay, CountsAndEstimateDecide) {
  VeskDoc doc;
  // A fixed peer id lets the expected span below name it.
  doc.inner()->peer->store(1);
  doc.start_auto_commit();
  ASSERT_TRUE(try_get_text(doc, "t")->insert(0, std::string(50, 'x'), PosType::Unicode));
  doc.commit_then_renew();
  // The start is the end of the log, so all 50 ops count as trimmed. The number of ops after it is
  // made up by the cases and not read from the log.
  const VersionVector start = doc.oplog_vv();
  struct Case {
    const char* name;
    std::uint64_t after;
    ShallowReplayLimits limits;
    bool replay;
  };
  // The limits are given in the order min_after, max_ratio, max_trimmed, max_bytes. The first row
  // sits right on the edge of the first and the last, and the others change one number to fail: 99
  // later ops against 100, a ratio bound of 0, a ceiling of 49 against 50 trimmed ops, and 66
  // bytes against the estimate of 67.
  const Case cases[] = {
      {"within every limit", 100, {100, 16, 1000, 67}, true},
      {"too few ops after the start", 99, {100, 16, 1000, 67}, false},
      {"trimmed beyond the ratio", 100, {100, 0, 1000, 67}, false},
      {"trimmed beyond the ceiling", 100, {100, 16, 49, 67}, false},
      {"estimate beyond the size", 100, {100, 16, 1000, 66}, false},
  };
  for (const Case& c : cases) {
    auto log = doc.inner()->oplog.lock();
    auto spans = trimmed_spans_to_replay(**log, start, c.after, c.limits);
    // The outer result reports a failure to read the log, the optional inside it the decision. A
    // refusal must therefore still be a success here.
    ASSERT_TRUE(spans) << c.name;
    EXPECT_EQ(spans->has_value(), c.replay) << c.name;
    if (*spans) {
      EXPECT_EQ(**spans, (std::vector<IdSpan>{IdSpan{1, {0, 50}}})) << c.name;
    }
  }
}

// Two peers edit every kind through handlers, trimmed history included
// containers that later go, some created after the start.
struct History {
  // After construction a holds the whole history, while b lacks the edits a made after the start.
  VeskDoc a, b;
  Frontiers start;

  // The round number fixes what is edited. Round 9 puts 3 + 9 % 5 = 7 letters "j" at the front,
  // writes "k2", adds a list item, replaces the tree, deletes two characters and puts a counter of
  // 10 under "c1".
  static VeskResult<void> edit(VeskDoc& d, int round) {
    TextHandler text = *try_get_text(d, "t");
    if (auto r = text.insert(0, std::string(3 + round % 5, static_cast<char>('a' + round % 26)),
                             PosType::Unicode);
        !r)
      return r;
    MapHandler map = *try_get_map(d, "m");
    if (auto r = map.insert(fmt::format("k{}", round % 7), VeskValue::I64(round)); !r) return r;
    ListHandler list = *try_get_list(d, "l");
    // The item is filled before it belongs to a document; inserting it into the list brings its
    // content along.
    MapHandler item;
    if (auto r = item.insert("round", VeskValue::I64(round)); !r) return r;
    if (auto r = list.insert_container(0, item); !r) return std::unexpected(r.error());
    // At round 0 the list has just one item, so the first tree comes at round 3.
    if (round % 3 == 0 && list.len() > 2) {
      if (auto r = run_with_transaction(d.inner(), [&](Transaction& txn) -> VeskResult<void> {
            // Writes to the same key "tree" at each turn, so the tree before it, with its node's
            // metadata map, is no longer reachable. Such dead containers must not turn up in an
            // exported root.
            auto t = map.insert_container_with_txn(txn, "tree", ContainerType::Tree);
            if (!t) return std::unexpected(t.error());
            TreeHandler tree(t->basic());
            auto node = tree.create_with_txn(txn, TreeParentId::root(), 0);
            if (!node) return std::unexpected(node.error());
            auto meta = tree.get_meta(*node);
            if (!meta) return std::unexpected(meta.error());
            return meta->insert_with_txn(txn, "r", VeskValue::I64(round));
          });
          !r)
        return r;
    }
    // The length check keeps the deletion of two characters from position 1 inside the text.
    if (round % 4 == 1 && text.len_unicode() > 4) {
      if (auto r = text.delete_(1, 2, PosType::Unicode); !r) return r;
    }
    CounterHandler count;
    if (auto r = count.increment(round + 1); !r) return r;
    // Only "c0" and "c1" are used, so from round 2 on a peer that has seen the earlier rounds
    // replaces an older counter and leaves it unreachable.
    if (auto r = map.insert_container(fmt::format("c{}", round % 2), count); !r)
      return std::unexpected(r.error());
    d.commit_then_renew();
    return {};
  }

  // Failures are only recorded here, since gtest's ASSERT macros return from the function and
  // cannot be used in a constructor. The test asks HasFailure before it relies on the history.
  History() {
    a.inner()->peer->store(1);
    b.inner()->peer->store(2);
    a.start_auto_commit();
    b.start_auto_commit();
    // One peer alone first (one change of every kind, a tree among them),
    // then both in turn.
    for (int round = 0; round < 6; ++round) EXPECT_TRUE(edit(b, round));
    for (int round = 6; round < 12; ++round) {
      EXPECT_TRUE(edit(round % 2 ? a : b, round));
      sync(a, b);
      sync(b, a);
    }
    // By now a has seen everything b did, so this change lies on top of both histories and the
    // start taken next covers them both.
    EXPECT_TRUE(edit(a, 100));
    start = a.oplog_frontiers();
    // All later history follows the start.
    sync(a, b);
    // No syncs in this loop: the two peers write side by side, so the kept history holds
    // concurrent edits to the same text, map and list.
    for (int round = 12; round < 40; ++round) EXPECT_TRUE(edit(round % 2 ? a : b, round));
    // Enough ops after the start for a state overlay.
    EXPECT_TRUE(try_get_text(b, "t")->insert(0, std::string(300, 'z'), PosType::Unicode));
    b.commit_then_renew();
    sync(b, a);
  }
};

// Turns the sections back into a blob that can be loaded, which lets a test change one section and
// see what a document makes of it.
Bytes blob_of(const Snapshot& s) {
  Bytes out;
  write_blob_header(EncodeMode::FastSnapshot, out);
  encode_snapshot_sections(s, out);
  seal_blob(out);
  return out;
}

// A container's value with its child containers' values in place of
// their ids, and a tree's nodes with their metadata.
std::string deep(VeskDoc& doc, const ContainerID& id) {
  std::optional<VeskValue> v;
  {
    // The lock must end with this block, as the recursive calls at the bottom take it again for
    // the children.
    auto st = doc.inner()->state.lock();
    v = (*st)->store().get_value(doc.inner()->arena.register_container(id));
  }
  std::string out = v ? v->debug() : "-";
  std::vector<ContainerID> children;
  const auto collect = [&](const VeskValue& x) {
    if (const ContainerID* c = x.as_container()) children.push_back(*c);
  };
  if (v && v->as_list())
    for (const VeskValue& x : v->as_list()->items()) collect(x);
  if (v && v->as_map())
    for (const auto& [k, x] : v->as_map()->entries()) collect(x);
  if (id.container_type() == ContainerType::Tree) {
    // The callback only gathers the metadata ids; they are visited after it returns, when the
    // state is free to be locked again.
    with_state(doc.inner(), doc.inner()->arena.register_container(id), [&](State& s) {
      for (const TreeNode& n : s.as_tree()->get_all_tree_nodes_under(TreeParentId::root()))
        children.push_back(tree_meta_container(n.id));
    });
  }
  for (const ContainerID& c : children) out += fmt::format("\n  {}: ", c) + deep(doc, c);
  return out;
}

// Follows just the three roots that the edits write to. Content under another root would go
// unnoticed in a comparison.
std::string deep(VeskDoc& doc) {
  std::string out;
  for (const auto& [name, kind] : {std::pair{"t", ContainerType::Text}, {"m", ContainerType::Map},
                                   {"l", ContainerType::List}})
    out += deep(doc, ContainerID::new_root(name, kind)) + "\n";
  return out;
}

TEST(ShallowReplay, MakesTheStatesACheckoutMakes) {
  History h;
  ASSERT_FALSE(HasFailure());
  // The two exports differ in nothing but the limits, so a difference in their bytes can only come
  // from the road taken.
  const auto inner = [&](const ShallowReplayLimits& limits) {
    return h.a.with_barrier([&] { return export_shallow_snapshot_inner(h.a, h.start, limits); });
  };
  auto checked_out = inner(kNeverReplay);
  ASSERT_TRUE(checked_out) << checked_out.error().message();
  // Taken between the two exports, to show afterwards that the replay left the document's own
  // values as they were.
  const std::string before = deep(h.a);
  auto replayed = inner(kAlwaysReplay);
  ASSERT_TRUE(replayed) << replayed.error().message();
  // All later history of both peers follows the start, so the kept
  // history begins exactly there.
  EXPECT_EQ(replayed->second, h.start);
  EXPECT_EQ(checked_out->second, h.start);
  const Snapshot& r = replayed->first;
  const Snapshot& c = checked_out->first;
  ASSERT_TRUE(r.state_bytes && c.state_bytes);
  // Both the state at the latest version and the one at the start have to match, not only the part
  // that the replay makes.
  EXPECT_TRUE(std::ranges::equal(r.state_bytes->span(), c.state_bytes->span()));
  EXPECT_TRUE(std::ranges::equal(r.shallow_root_state_bytes.span(), c.shallow_root_state_bytes.span()));
  EXPECT_EQ(deep(h.a), before);
  // The document must still stand at its latest version and not at the start.
  EXPECT_EQ(h.a.state_frontiers(), h.a.oplog_frontiers());

  auto loaded = VeskDoc::from_snapshot(blob_of(r));
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(deep(*loaded), deep(h.a));
  {
    auto log = loaded->inner()->oplog.lock();
    EXPECT_EQ((*log)->dag().shallow_start_frontiers(), h.start);
  }
  // The shallow document takes the later history of both peers.
  ASSERT_TRUE(History::edit(h.b, 200));
  // Peer b has not seen a's edits since the start, so its new change is concurrent with them. The
  // loaded document and a have to merge it to the same result.
  sync(h.b, *loaded);
  sync(h.b, h.a);
  EXPECT_EQ(deep(*loaded), deep(h.a));
}

// At the real limits: many ops after a short trimmed history.
TEST(ShallowReplay, LargeKeptHistoryLoadsBack) {
  VeskDoc doc;
  doc.inner()->peer->store(3);
  doc.start_auto_commit();
  TextHandler text = *try_get_text(doc, "t");
  ASSERT_TRUE(text.insert(0, "trimmed", PosType::Unicode));
  ASSERT_TRUE(try_get_map(doc, "m")->insert("k", VeskValue::String("before")));
  doc.commit_then_renew();
  const Frontiers start = doc.oplog_frontiers();
  // Eight ops are trimmed, seven characters and one map write. This text and the map write after
  // it make 70,001 later ops, which is above the default minimum of 65,536.
  ASSERT_TRUE(text.insert(7, std::string(70'000, 'k'), PosType::Unicode));
  ASSERT_TRUE(try_get_map(doc, "m")->insert("k", VeskValue::String("after")));
  doc.commit_then_renew();
  {
    auto log = doc.inner()->oplog.lock();
    // Asks for the decision directly, because the exported blob does not say which road was taken.
    // The block ends before the export so that the log is unlocked by then.
    auto spans = trimmed_spans_to_replay(**log, *(*log)->dag().try_frontiers_to_vv(start).value(),
                                         70'001, ShallowReplayLimits{});
    ASSERT_TRUE(spans && *spans);
  }
  auto blob = doc.export_(ExportMode::shallow_snapshot(start));
  ASSERT_TRUE(blob) << blob.error().message();
  auto loaded = VeskDoc::from_snapshot(*blob);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(deep(*loaded), deep(doc));
  EXPECT_EQ(try_get_text(*loaded, "t")->len_unicode(), 70'007u);
}

// A failed import or listing is recorded as a test failure, so the empty set it gives cannot pass
// for a key that was rightly left out.
std::set<std::vector<std::uint8_t>> keys_of(const support::SharedBytes& store) {
  KvWrapper kv;
  EXPECT_TRUE(kv.import(store));
  auto keys = kv.keys();
  EXPECT_TRUE(keys);
  return keys ? *keys : std::set<std::vector<std::uint8_t>>{};
}

// A root written elsewhere may hold containers that nothing reaches: the
// map "c" was replaced before the start, and its state is slipped into the
// root. Exporting the shallow document at its root leaves "c" out.
TEST(ShallowReexport, PrunesContainersNothingReaches) {
  VeskDoc a;
  a.inner()->peer->store(4);
  a.start_auto_commit();
  MapHandler m = *try_get_map(a, "m");
  MapHandler child;
  ASSERT_TRUE(child.insert("x", VeskValue::I64(1)));
  auto c = m.insert_container("c", child);
  ASSERT_TRUE(c);
  a.commit_then_renew();
  // A full snapshot taken while "c" is still reachable; its state for "c" is the one put into the
  // root further down.
  const Bytes with_c = *a.export_(ExportMode::snapshot_at(a.oplog_frontiers()));
  // A plain number takes the place of the child map, so nothing refers to "c" at the start
  // version.
  ASSERT_TRUE(m.insert("c", VeskValue::I64(0)));
  ASSERT_TRUE(try_get_text(a, "t")->insert(0, "kept", PosType::Unicode));
  a.commit_then_renew();
  const Frontiers start = a.oplog_frontiers();
  // Puts some history after the start, so that the start is not also the latest version.
  ASSERT_TRUE(try_get_text(a, "t")->insert(0, "after ", PosType::Unicode));
  a.commit_then_renew();

  const std::vector<std::uint8_t> c_key = c->id().to_bytes();
  Snapshot shallow = sections_of(*a.export_(ExportMode::shallow_snapshot(start)));
  // The ordinary export leaves "c" out already, so its presence later can only come from the
  // insertion below.
  ASSERT_FALSE(keys_of(shallow.shallow_root_state_bytes).contains(c_key));
  KvWrapper root;
  ASSERT_TRUE(root.import(shallow.shallow_root_state_bytes));
  KvWrapper old_state;
  ASSERT_TRUE(old_state.import(*sections_of(with_c).state_bytes));
  auto c_state = old_state.get(c_key);
  ASSERT_TRUE(c_state && *c_state);
  root.insert(c_key, **c_state);
  shallow.shallow_root_state_bytes = *root.export_all();

  auto b = VeskDoc::from_snapshot(blob_of(shallow));
  ASSERT_TRUE(b) << b.error().message();
  // Twice: the second export reuses what the first found.
  for (int round = 0; round < 2; ++round) {
    auto again = b->export_(ExportMode::shallow_snapshot(start));
    ASSERT_TRUE(again) << again.error().message();
    const Snapshot s = sections_of(*again);
    EXPECT_FALSE(keys_of(s.shallow_root_state_bytes).contains(c_key)) << round;
    auto back = VeskDoc::from_snapshot(*again);
    ASSERT_TRUE(back) << back.error().message();
    // Leaving "c" out must cost nothing else: the document loaded from the second export still
    // reads like the one it all began with.
    EXPECT_EQ(deep(*back), deep(a)) << round;
  }
}

// A root holding a container of a kind this version does not know cannot
// be carried into a state overlay: the re-export is refused.
TEST(ShallowReexport, RefusesUnknownKindsInTheRoot) {
  VeskDoc a;
  a.inner()->peer->store(5);
  a.start_auto_commit();
  ASSERT_TRUE(try_get_map(a, "m")->insert("k", VeskValue::I64(1)));
  a.commit_then_renew();
  const Frontiers start = a.oplog_frontiers();
  // Long enough that the export also carries a state for the latest version, which the check on
  // state_bytes below confirms; the refusal concerns that part.
  ASSERT_TRUE(try_get_text(a, "t")->insert(0, std::string(300, 'z'), PosType::Unicode));
  a.commit_then_renew();

  Snapshot shallow = sections_of(*a.export_(ExportMode::shallow_snapshot(start)));
  ASSERT_TRUE(shallow.state_bytes);
  KvWrapper root;
  ASSERT_TRUE(root.import(shallow.shallow_root_state_bytes));
  // The state of the real map "m" serves as the pattern for the unknown one, so that only its kind
  // is strange.
  const std::vector<std::uint8_t> m_key = ContainerID::new_root("m", ContainerType::Map).to_bytes();
  auto m_state = root.get(m_key);
  ASSERT_TRUE(m_state && *m_state);
  // A container state's first byte names its kind.
  std::vector<std::uint8_t> unknown((*m_state)->span().begin(), (*m_state)->span().end());
  // Agrees with the kind 9 in the id that the state is stored under.
  unknown[0] = 9;
  root.insert(ContainerID::new_root("u", ContainerType::Unknown(9)).to_bytes(),
              support::SharedBytes::copy_of(unknown));
  shallow.shallow_root_state_bytes = *root.export_all();

  auto b = VeskDoc::from_snapshot(blob_of(shallow));
  // Loading such a root must succeed; it is the export that has to fail.
  ASSERT_TRUE(b) << b.error().message();
  auto again = b->export_(ExportMode::shallow_snapshot(start));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), VeskEncodeError::UnknownContainer().message());
}

TEST(ExportModeDebug, NamesAndFields) {
  const Frontiers f(ID{7, 3});
  VersionVector vv;
  vv.insert(7, 4);
  struct Case {
    ExportMode mode;
    std::string want;
  };
  // The expected strings are built with the formatters of the versions and spans themselves, so
  // the cases test the mode names and the text around the fields, not how a version prints.
  const Case cases[] = {
      {ExportMode::snapshot(), "Snapshot"},
      {ExportMode::updates(vv), fmt::format("Updates {{ from: {} }}", vv)},
      {ExportMode::updates_in_range({IdSpan{7, {0, 2}}, IdSpan{8, {1, 3}}}),
       fmt::format("UpdatesInRange {{ spans: [{}, {}] }}", IdSpan{7, {0, 2}}, IdSpan{8, {1, 3}})},
      {ExportMode::shallow_snapshot(f), fmt::format("ShallowSnapshot({})", f)},
      {ExportMode::state_only(std::nullopt), "StateOnly(None)"},
      {ExportMode::state_only(f), fmt::format("StateOnly(Some({}))", f)},
      {ExportMode::snapshot_at(f), fmt::format("SnapshotAt {{ version: {} }}", f)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.mode.debug(), c.want);
}

}  // namespace
}  // namespace vesk_internal
