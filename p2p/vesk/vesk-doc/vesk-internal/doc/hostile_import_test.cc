// Imports a hostile peer could send: bytes the engine's own encoders write
// for histories no editor makes, and snapshots whose stored state lies
// about its containers' parents. Each is refused with the document as it
// was, or loads into a document that still edits, reads and writes back.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "support/record/record.h"
#include "support/xoshiro.h"
#include "vesk-internal/block/block_codec.h"
#include "vesk-internal/diff/diff_calculator.h"
#include "vesk-internal/doc/doc.h"
#include "vesk-internal/doc/testing/exchange.h"
#include "vesk-internal/doc/testing/hostile_inputs.h"
#include "vesk-internal/encoding/blob.h"
#include "vesk-internal/handler/container_handlers.h"
#include "vesk-internal/state/container_wrapper.h"
#include "vesk-internal/state/value_codec.h"
#include "vesk-kv-store/mem_store.h"

namespace vesk_internal {
namespace {

using vesk_common::ContainerType;
using vesk_common::VeskValue;
using Bytes = std::vector<std::uint8_t>;

Bytes sealed(EncodeMode mode, const Bytes& body) {
  Bytes out;
  write_blob_header(mode, out);
  out.insert(out.end(), body.begin(), body.end());
  seal_blob(out);
  return out;
}

// `blocks` blocks of peer 7, each one change of 4096 deletes of the same
// element of the root text "t": a few dozen bytes for each block.
std::vector<Change> delete_runs(SharedArena& arena, int blocks) {
  const ContainerIdx t = arena.register_container(ContainerID::new_root("t", ContainerType::Text));
  std::vector<Change> out;
  for (int b = 0; b < blocks; ++b) {
    Change c;
    c.id = {7, b * 4096};
    c.lamport = static_cast<Lamport>(b * 4096);
    if (b > 0) c.deps = Frontiers(ID{7, b * 4096 - 1});
    for (Counter i = 0; i < 4096; ++i)
      c.push_op(arena.inner_convert_op(ListOp{DeleteSpanWithId{{9, 0}, {0, 1}}}, c.id.counter + i, t));
    out.push_back(std::move(c));
  }
  return out;
}

TEST(HostileImport, OpsAreBoundedByTheBytesOfTheWholeImport) {
  SharedArena arena;
  const std::vector<Change> changes = delete_runs(arena, 8);
  ASSERT_EQ(changes[0].ops.size(), 4096u);
  Bytes body;
  for (const Change& c : changes) {
    const Bytes block = encode_block(std::vector<Change>{c}, arena);
    ASSERT_LT(block.size(), 200u);
    support::record::Writer(body).varint(block.size());
    body.insert(body.end(), block.begin(), block.end());
  }
  VeskDoc doc;
  auto r = doc.import_with_history_mode(sealed(EncodeMode::FastUpdates, body), InternalString(), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            VeskError::DecodeError("decode_updates: more ops than the update's bytes can hold").message());
  EXPECT_TRUE(doc.oplog_vv().empty());
  EXPECT_TRUE(doc.inner()->oplog.lock()->get()->pending().empty());

  // The same history as a snapshot's change store, imported into a
  // document that has history of its own.
  ChangeStore store = ChangeStore::new_mem(arena, std::make_shared<std::atomic<std::int64_t>>(0));
  VersionVector vv;
  Frontiers frontiers;
  for (const Change& c : changes) {
    vv.insert(c.id.peer, c.ctr_end());
    frontiers.update_frontiers_on_new_change(c.id_last(), c.deps);
    store.insert_change_inner(c, true, false, nullptr);
  }
  auto image = store.encode_all(vv, frontiers);
  ASSERT_TRUE(image);
  Bytes snapshot_body;
  encode_snapshot_sections({*image, std::nullopt, support::SharedBytes()}, snapshot_body);
  VeskDoc other;
  other.start_auto_commit();
  ASSERT_TRUE(try_get_map(other, "m")->insert("k", VeskValue::I64(1)));
  other.commit_then_renew();
  const VersionVector before = other.oplog_vv();
  auto s = other.import_with_history_mode(sealed(EncodeMode::FastSnapshot, snapshot_body), InternalString(), 0);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            VeskError::DecodeError("decode_snapshot: more ops than the snapshot's bytes can hold").message());
  EXPECT_EQ(other.oplog_vv(), before);
}

// The stored state section `state` with the entry of `child` given the
// parent `parent` and, when `value_of` is set, the value and state of that
// container's entry; false when it holds no state of `child`.
bool rewrite_in(support::SharedBytes& state, const ContainerID& child, const ContainerID& parent,
                const std::optional<ContainerID>& value_of) {
  vesk_kv_store::MemKvStore kv;
  if (state.empty() || !kv.import_all(state)) return false;
  const Bytes key = child.to_bytes();
  auto held = kv.get(key);
  if (!held || !*held) return false;
  const auto h = ContainerWrapper::decode_header((*held)->span());
  if (!h) return false;
  support::SharedBytes from = **held;
  std::size_t offset = h->payload_offset;
  if (value_of) {
    auto other = kv.get(value_of->to_bytes());
    if (!other || !*other) return false;
    const auto oh = ContainerWrapper::decode_header((*other)->span());
    if (!oh) return false;
    from = **other;
    offset = oh->payload_offset;
  }
  Bytes entry{(*held)->span()[0]};
  support::record::Writer(entry).varint(h->depth);
  entry.push_back(1);
  state::value_decode::encode_container_id(parent, entry);
  const auto payload = from.span().subspan(offset);
  entry.insert(entry.end(), payload.begin(), payload.end());
  kv.set(key, support::SharedBytes(std::move(entry)));
  state = *kv.export_all();
  return true;
}

// The snapshot with the entry of `child` rewritten as `rewrite_in` does in
// every state section that holds it, sealed again.
Bytes rewritten(const Bytes& blob, const ContainerID& child, const ContainerID& parent,
                const std::optional<ContainerID>& value_of = std::nullopt) {
  auto header = parse_header_and_body(blob);
  EXPECT_TRUE(header);
  auto sections = split_snapshot_body(support::SharedBytes::copy_of(header->body));
  EXPECT_TRUE(sections);
  bool changed = rewrite_in(sections->shallow_root_state_bytes, child, parent, value_of);
  if (sections->state_bytes) changed |= rewrite_in(*sections->state_bytes, child, parent, value_of);
  EXPECT_TRUE(changed) << "no stored state of " << child.debug();
  Bytes out;
  write_blob_header(EncodeMode::FastSnapshot, out);
  encode_snapshot_sections(*sections, out);
  seal_blob(out);
  return out;
}

// A stored parent that is not the container holding the state is refused
// at load: exports write the stored states as they are, and the document
// they start would find no live containers.
TEST(HostileImport, StoredParentsThatFormACycleAreRefused) {
  VeskDoc a;
  a.start_auto_commit();
  MapHandler m = *try_get_map(a, "m");
  MapHandler outer = *m.insert_container("a", MapHandler());
  ASSERT_TRUE(outer.insert("x", VeskValue::I64(1)));
  MapHandler inner = *outer.insert_container("b", MapHandler());
  ASSERT_TRUE(inner.insert("y", VeskValue::I64(2)));
  a.commit_then_renew();
  const ContainerID outer_id = outer.id();
  const ContainerID inner_id = inner.id();
  const ExportMode modes[] = {ExportMode::snapshot(), ExportMode::shallow_snapshot(a.oplog_frontiers()),
                              ExportMode::state_only(std::nullopt)};
  for (const ExportMode& mode : modes) {
    SCOPED_TRACE(mode.debug());
    // The outer map's stored parent is the inner map, whose own is the
    // outer; the inner one holds the outer as "a", as the root does.
    const Bytes hostile = rewritten(rewritten(*a.export_(mode), outer_id, inner_id), inner_id, outer_id,
                                    ContainerID::new_root("m", ContainerType::Map));
    auto doc = VeskDoc::from_snapshot(hostile);
    ASSERT_FALSE(doc) << "loaded";
    EXPECT_NE(doc.error().message().find("parent"), std::string::npos) << doc.error().message();
  }
}

// The tree these moves go to is made by no op: the import refuses them with
// the document as it was. Below that refusal, the replay of a shallow
// snapshot meeting such moves is checked for rings by the tree replay
// cache's own tests.
TEST(HostileImport, MovesInATreeNoOpCreatesAreRefused) {
  VeskDoc doc;
  auto imported = doc.import_with_history_mode(testing::unreachable_tree_moves(), InternalString(), 0);
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error().message(),
            "Decode error: (Op 29@11 writes to the container cid:28@11:Tree, which no op in its causal "
            "history creates)");
  EXPECT_TRUE(doc.oplog_vv().empty());
  EXPECT_TRUE(doc.state_frontiers().empty());
}

TEST(HostileImport, EmptyInsertRowsInsertNothing) {
  VeskDoc doc;
  auto r = doc.import_with_history_mode(testing::empty_inserts(), InternalString(), 0);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(try_get_text(doc, "aside")->to_string(), "ab");
  EXPECT_EQ(try_get_list(doc, "items")->get_value().debug(), VeskValue::List({VeskValue::I64(1)}).debug());
  // Three counters: the two letters and the list's item.
  const VersionVector vv = doc.oplog_vv();
  ASSERT_EQ(vv.size(), 1u);
  EXPECT_EQ(vv.begin()->second, 3);
}

}  // namespace
}  // namespace vesk_internal

namespace vesk_internal {
namespace {

using vesk_common::ContainerType;
using vesk_common::VeskValue;

// A change of peer 5 at counter 0 that makes the list (5, 0) the entry
// "list" of the root map `root`.
Change list_made_in(SharedArena& arena, const char* root) {
  const ContainerIdx map = arena.register_container(ContainerID::new_root(root, ContainerType::Map));
  Change c;
  c.id = {5, 0};
  c.push_op(arena.inner_convert_op(
      MapSet{InternalString("list"), VeskValue::Container(ContainerID::new_normal({5, 0}, ContainerType::List))}, 0,
      map));
  return c;
}

TEST(HostileImport, ASecondClaimOnAKnownOpLeavesItsContainerWhereItWas) {
  SharedArena arena;
  const Change made = list_made_in(arena, "i");
  const Change claim = list_made_in(arena, "m");
  // The claim names ops held already with other content, and is refused;
  // so is the claim followed by a block that does not decode.
  const testing::HostileBytes alone = testing::updates_blob(std::span(&claim, 1), arena);
  testing::HostileBytes refused;
  {
    auto header = parse_header_and_body(alone);
    ASSERT_TRUE(header);
    write_blob_header(EncodeMode::FastUpdates, refused);
    refused.insert(refused.end(), header->body.begin(), header->body.end());
    refused.insert(refused.end(), {3, 0xFF, 0xFF, 0xFF});
    seal_blob(refused);
  }
  for (const testing::HostileBytes* blob : std::vector<const testing::HostileBytes*>{&alone, &refused}) {
    VeskDoc doc;
    ASSERT_TRUE(doc.import_with_history_mode(testing::updates_blob(std::span(&made, 1), arena), InternalString(), 0));
    auto r = doc.import_with_history_mode(*blob, InternalString(), 0);
    EXPECT_FALSE(r);
    VeskDocInner& d = *doc.inner();
    const ContainerIdx list = d.arena.register_container(ContainerID::new_normal({5, 0}, ContainerType::List));
    const ParentLink link = d.arena.get_registered_parent(list);
    ASSERT_EQ(link.kind, ParentLink::Kind::Parent);
    EXPECT_EQ(d.arena.get_container_id(link.parent), ContainerID::new_root("i", ContainerType::Map));
    auto st = d.state.lock();
    auto alive = (*st)->ensure_all_alive_containers();
    EXPECT_TRUE(alive) << alive.error().message();
  }
}

}  // namespace
}  // namespace vesk_internal

namespace vesk_internal {
namespace {

using vesk_common::ContainerType;

// Peer 3 types "abcdef" into the root text "aside" (counters 0 to 5).
Change typed(SharedArena& arena) {
  const ContainerIdx t = arena.register_container(ContainerID::new_root("aside", ContainerType::Text));
  Change c;
  c.id = {3, 0};
  c.push_op(arena.inner_convert_op(ListOp{RawListInsertText{"abcdef", 6, 0}}, 0, t));
  return c;
}

// Peer 4's change 0 on top of peer 3's text: `op` in "aside".
Change on_top(SharedArena& arena, RawOpContent op) {
  const ContainerIdx t = arena.register_container(ContainerID::new_root("aside", ContainerType::Text));
  Change c;
  c.id = {4, 0};
  c.deps = Frontiers(ID{3, 5});
  c.lamport = 6;
  c.push_op(arena.inner_convert_op(std::move(op), 0, t));
  return c;
}

std::string text_of(VeskDoc& doc) { return try_get_text(doc, "aside")->to_string(); }

TEST(HostileImport, AParkedChangeRefusedOnceItsHistoryCameDoesNotShutThatHistoryOut) {
  SharedArena arena;
  const Change history = typed(arena);
  // Deletes the "b" at position 1 while naming the "e".
  const Change hostile = on_top(arena, ListOp{DeleteSpanWithId{ID{3, 4}, DeleteSpan{1, 1}}});
  const Change honest = on_top(arena, ListOp{RawListInsertText{"z", 1, 0}});
  const auto blob = [&](const Change& c) { return testing::updates_blob(std::span(&c, 1), arena); };
  const auto put = [](VeskDoc& d, const testing::HostileBytes& b) {
    return d.import_with_history_mode(b, InternalString(), 0).has_value();
  };

  // The history first: the hostile change is refused.
  VeskDoc direct;
  ASSERT_TRUE(put(direct, blob(history)));
  EXPECT_FALSE(put(direct, blob(hostile)));
  // The hostile change first: it waits for the history, which is taken
  // without it when it comes.
  VeskDoc parked;
  ASSERT_TRUE(put(parked, blob(hostile)));
  EXPECT_TRUE(put(parked, blob(history)));
  EXPECT_TRUE(parked.inner()->oplog.lock()->get()->pending().empty());
  EXPECT_EQ(parked.oplog_vv(), direct.oplog_vv());
  EXPECT_EQ(text_of(parked), "abcdef");
  EXPECT_EQ(text_of(direct), "abcdef");

  // Peer 4's own change 0, sent later, is taken by both: the dropped one
  // holds no claim on its ids.
  for (VeskDoc* d : {&direct, &parked}) {
    SCOPED_TRACE(d == &direct ? "direct" : "parked");
    EXPECT_TRUE(put(*d, blob(honest)));
    EXPECT_EQ(text_of(*d), "zabcdef");
  }
  EXPECT_EQ(parked.oplog_vv(), direct.oplog_vv());
}

// A document checked out at an older version takes imports into its
// history alone; an insert past its version's content is refused there as
// it is by an attached document (taken in, it stopped every move back to
// the latest version and every snapshot), and an honest change still goes in.
TEST(HostileImport, APositionPastItsVersionsContentIsRefusedByADetachedDocumentToo) {
  SharedArena arena;
  const Change history = typed(arena);
  const Change hostile = on_top(arena, ListOp{RawListInsertText{"z", 1, 40}});
  const Change honest = on_top(arena, ListOp{RawListInsertText{"z", 1, 1}});
  const auto blob = [&](const Change& c) { return testing::updates_blob(std::span(&c, 1), arena); };
  const auto put = [](VeskDoc& d, const testing::HostileBytes& b) {
    return d.import_with_history_mode(b, InternalString(), 0);
  };
  VeskDoc attached, detached;
  for (VeskDoc* d : {&attached, &detached}) ASSERT_TRUE(put(*d, blob(history)));
  ASSERT_TRUE(detached.checkout(Frontiers(ID{3, 2})));
  for (VeskDoc* d : {&attached, &detached}) {
    SCOPED_TRACE(d == &attached ? "attached" : "detached");
    const VersionVector before = d->oplog_vv();
    EXPECT_FALSE(put(*d, blob(hostile)));
    EXPECT_EQ(d->oplog_vv(), before);
    auto r = put(*d, blob(honest));
    EXPECT_TRUE(r) << r.error().message();
  }
  auto back = detached.checkout_to_latest();
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(text_of(detached), "azbcdef");
  EXPECT_EQ(testing::digest_of(detached), testing::digest_of(attached));
  testing::expect_snapshots_load_back(detached);
}

// Two hundred peers each write into the text and the map on top of peer
// 3's text, all concurrent, and each change comes in a message of its own:
// an import replays the change it brings, not every change since the
// version they share (which cost a replay of all that came before for
// each one), and the document ends as one that took them all at once.
TEST(HostileImport, ChangesConcurrentOnOneVersionTakenOneByOneEachReplayOnlyThemselves) {
  SharedArena arena;
  const Change history = typed(arena);
  const ContainerIdx t = arena.register_container(ContainerID::new_root("aside", ContainerType::Text));
  const ContainerIdx meta = arena.register_container(ContainerID::new_root("meta", ContainerType::Map));
  std::vector<Change> concurrent;
  for (int i = 0; i < 200; ++i) {
    Change c;
    c.id = {static_cast<PeerID>(100 + i), 0};
    c.deps = Frontiers(ID{3, 5});
    c.lamport = 6;
    c.push_op(arena.inner_convert_op(ListOp{RawListInsertText{"z", 1, static_cast<std::uint32_t>(1 + i % 5)}}, 0, t));
    c.push_op(arena.inner_convert_op(MapSet{InternalString("k"), VeskValue::I64(i)}, 1, meta));
    concurrent.push_back(std::move(c));
  }
  const auto put = [](VeskDoc& d, const testing::HostileBytes& b) {
    return d.import_with_history_mode(b, InternalString(), 0);
  };

  VeskDoc one_by_one;
  ASSERT_TRUE(put(one_by_one, testing::updates_blob(std::span(&history, 1), arena)));
  for (const Change& c : concurrent) {
    SCOPED_TRACE(c.id.peer);
    auto r = put(one_by_one, testing::updates_blob(std::span(&c, 1), arena));
    ASSERT_TRUE(r) << r.error().message();
    // Its own two ops; the first few, while the trackers are not yet
    // worth keeping, also the changes before them.
    const auto& calc = one_by_one.inner()->last_import_calc;
    if (c.id.peer >= 120) {
      ASSERT_NE(calc, nullptr);
      EXPECT_EQ(calc->replayed_ops(), 2u);
    }
  }

  VeskDoc at_once;
  ASSERT_TRUE(put(at_once, testing::updates_blob(std::span(&history, 1), arena)));
  ASSERT_TRUE(put(at_once, testing::updates_blob(concurrent, arena)));
  EXPECT_EQ(testing::digest_of(one_by_one), testing::digest_of(at_once));
  EXPECT_EQ(text_of(one_by_one).size(), 206u);
  testing::expect_snapshots_load_back(one_by_one);
}

}  // namespace
}  // namespace vesk_internal

namespace vesk_internal {
namespace {

using vesk_common::ContainerType;
using vesk_common::VeskValue;

// Peer 6 writes a number into the root map "meta", then writes into the
// child `kind` whose id names that op, which creates nothing.
testing::HostileBytes write_into_uncreated(ContainerType kind) {
  SharedArena arena;
  const ContainerIdx meta = arena.register_container(ContainerID::new_root("meta", ContainerType::Map));
  const ContainerIdx child = arena.register_container(ContainerID::new_normal({6, 0}, kind));
  Change made;
  made.id = {6, 0};
  made.push_op(arena.inner_convert_op(MapSet{InternalString("n"), VeskValue::I64(1)}, 0, meta));
  Change write;
  write.id = {6, 1};
  write.deps = Frontiers(ID{6, 0});
  write.lamport = 1;
  write.push_op(arena.inner_convert_op(kind == ContainerType::Counter ? RawOpContent(RawCounter{2.0})
                                                                      : RawOpContent(MapSet{InternalString("k"), VeskValue::I64(2)}),
                                       1, child));
  const std::vector<Change> changes{made, write};
  return testing::updates_blob(changes, arena);
}

TEST(HostileImport, ARefusedImportOfMapAndCounterOpsLeavesTheDocumentAsItWas) {
  for (const ContainerType kind : {ContainerType::Map, ContainerType::Counter}) {
    for (const bool detached : {false, true}) {
      SCOPED_TRACE(fmt::format("{}{}", kind, detached ? ", detached" : ""));
      VeskDoc doc;
      doc.start_auto_commit();
      ASSERT_TRUE(try_get_map(doc, "meta")->insert("a", VeskValue::I64(1)));
      doc.commit_then_renew();
      const Frontiers first = doc.oplog_frontiers();
      ASSERT_TRUE(try_get_map(doc, "meta")->insert("b", VeskValue::I64(2)));
      doc.commit_then_renew();
      if (detached) {
        ASSERT_TRUE(doc.with_barrier([&] { return doc._checkout_without_emitting(first, false, false); }));
        ASSERT_TRUE(doc.is_detached());
      }
      const auto snapshot = doc.export_(ExportMode::snapshot());
      ASSERT_TRUE(snapshot);
      const VersionVector vv = doc.oplog_vv();
      const Frontiers state_at = doc.state_frontiers();
      const std::string value = try_get_map(doc, "meta")->get_value().debug();

      auto r = doc.import_with_history_mode(write_into_uncreated(kind), InternalString(), 0);
      EXPECT_FALSE(r);
      if (r) continue;
      EXPECT_EQ(r.error().message(), fmt::format("Decode error: (Op 1@6 writes to the container {}, which no op "
                                                 "in its causal history creates)",
                                                 ContainerID::new_normal({6, 0}, kind)));
      EXPECT_EQ(doc.oplog_vv(), vv);
      EXPECT_EQ(doc.state_frontiers(), state_at);
      EXPECT_EQ(try_get_map(doc, "meta")->get_value().debug(), value);
      EXPECT_TRUE(doc.inner()->oplog.lock()->get()->pending().empty());
      const auto after = doc.export_(ExportMode::snapshot());
      ASSERT_TRUE(after);
      EXPECT_EQ(*after, *snapshot);
    }
  }
}

}  // namespace
}  // namespace vesk_internal

namespace vesk_internal {
namespace {

using testing::digest_of;
using testing::HostileBytes;
using testing::snapshot_bytes;

// Eleven updates of one change each on the root movable list "ml", from
// four peers, made by a generator of hostile histories: each leaves its
// author's own last change out of its deps and takes its positions from
// its author's state. The fourth (03.bin, on top of the first) moves an
// element of the list's four to position 5; 06.bin waits for it, 09.bin
// and 10.bin for an op no input holds. The ninth (08.bin) inserts at
// position 0 and then moves another element from position 0, the place of
// the one it inserted.
std::vector<HostileBytes> movable_list_bounds() {
  std::vector<HostileBytes> out;
  for (int i = 0; i <= 10; ++i) {
    std::ifstream in(fmt::format("{}/movable-list-bounds/{:02}.bin", VESK_DOC_FIXTURES, i), std::ios::binary);
    EXPECT_TRUE(in) << i;
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

// One updates blob of the blobs' blocks.
HostileBytes one_blob(std::span<const HostileBytes> blobs) {
  HostileBytes out;
  write_blob_header(EncodeMode::FastUpdates, out);
  for (const HostileBytes& b : blobs) {
    auto header = parse_header_and_body(b);
    EXPECT_TRUE(header);
    if (header) out.insert(out.end(), header->body.begin(), header->body.end());
  }
  seal_blob(out);
  return out;
}

std::string list_of(VeskDoc& doc) { return try_get_movable_list(doc, "ml")->get_value().debug(); }

std::map<PeerID, vesk_common::CounterSpan> parked_of(VeskDoc& doc) {
  return doc.inner()->oplog.lock()->get()->pending().version_range();
}

// The document's snapshots load back with its content, and its updates
// replayed into a fresh document give the same version and content.
void check_writes_back(VeskDoc& doc) {
  testing::expect_snapshots_load_back(doc);
  auto updates = doc.export_(ExportMode::all_updates());
  ASSERT_TRUE(updates) << updates.error().message();
  VeskDoc fresh;
  auto r = fresh.import_with_history_mode(*updates, InternalString(), 0);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(digest_of(fresh), digest_of(doc));
}

TEST(HostileImport, AMovableListMovePastTheEndAtItsVersionIsRefusedInEveryOrder) {
  const std::vector<HostileBytes> inputs = movable_list_bounds();
  const auto put = [](VeskDoc& d, const HostileBytes& b) { return d.import_with_history_mode(b, InternalString(), 0); };

  // One at a time: the move is refused, the document as it was.
  VeskDoc one;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(i);
    const HostileBytes before = snapshot_bytes(one);
    auto r = put(one, inputs[i]);
    EXPECT_EQ(r.has_value(), i != 3 && i != 8) << (r ? "" : r.error().message());
    if (!r) {
      EXPECT_EQ(snapshot_bytes(one), before);
    }
  }
  check_writes_back(one);

  // The last first: each waits for the first, which makes the others ready
  // but for the two moves and what waits for them; the document ends as the
  // one above, nothing else left out.
  VeskDoc parked;
  for (std::size_t i = inputs.size(); i-- > 0;) {
    SCOPED_TRACE(i);
    auto r = put(parked, inputs[i]);
    EXPECT_TRUE(r) << r.error().message();
  }
  EXPECT_EQ(parked.oplog_vv(), one.oplog_vv());
  EXPECT_EQ(list_of(parked), list_of(one));
  EXPECT_EQ(parked_of(parked), parked_of(one));
  check_writes_back(parked);

  // As one batch, into a fresh document or onto the first: refused whole.
  VeskDoc batch;
  EXPECT_FALSE(put(batch, one_blob(inputs)));
  EXPECT_TRUE(batch.oplog_vv().empty());
  EXPECT_TRUE(batch.inner()->oplog.lock()->get()->pending().empty());
  VeskDoc onto;
  ASSERT_TRUE(put(onto, inputs[0]));
  const HostileBytes first = snapshot_bytes(onto);
  EXPECT_FALSE(put(onto, one_blob(std::span(inputs).subspan(1))));
  EXPECT_EQ(snapshot_bytes(onto), first);
  EXPECT_TRUE(onto.inner()->oplog.lock()->get()->pending().empty());
}

// Two updates blobs fuzzing found (a seed document's history and another's,
// mutated; once the first was taken, a movable-list element of the second
// had no insert in history). Taken in either order by two replicas, each
// blob fares the same in both, the replicas agree, and each writes back.
TEST(HostileImport, TwoMutatedMovableListHistoriesAgreeInEitherOrder) {
  std::ifstream in(fmt::format("{}/movable-list-pair.bin", VESK_DOC_FIXTURES), std::ios::binary);
  ASSERT_TRUE(in);
  const HostileBytes pair{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The first blob's length (four bytes, least significant first), the
  // first blob, the second.
  ASSERT_GE(pair.size(), 4u);
  const std::size_t n = std::size_t{pair[0]} | std::size_t{pair[1]} << 8 | std::size_t{pair[2]} << 16 |
                        std::size_t{pair[3]} << 24;
  ASSERT_LE(n, pair.size() - 4);
  const HostileBytes a(pair.begin() + 4, pair.begin() + 4 + static_cast<std::ptrdiff_t>(n));
  const HostileBytes b(pair.begin() + 4 + static_cast<std::ptrdiff_t>(n), pair.end());
  const auto put = [](VeskDoc& d, const HostileBytes& blob) {
    return d.import_with_history_mode(blob, InternalString(), 0).has_value();
  };
  VeskDoc one, two;
  const bool one_a = put(one, a), one_b = put(one, b);
  const bool two_b = put(two, b), two_a = put(two, a);
  EXPECT_EQ(one_a, two_a);
  EXPECT_EQ(one_b, two_b);
  ASSERT_TRUE(one_a || one_b);
  EXPECT_EQ(digest_of(one), digest_of(two));
  check_writes_back(one);
  check_writes_back(two);
}

using vesk_common::ContainerType;
using vesk_common::VeskValue;

// Peer 5 puts [1, 2, 3] into the root movable list "ml"; each move is a
// change of its own on top of that or of the moves it names.
class MoveHistory {
 public:
  static constexpr vesk_common::IdLp kOne{0, 5}, kThree{2, 5};

  Change list() {
    Change c;
    c.id = {5, 0};
    c.push_op(arena_.inner_convert_op(
        ListOp{RawListInsert{{VeskValue::I64(1), VeskValue::I64(2), VeskValue::I64(3)}, 0}}, 0, ml_));
    return c;
  }
  // A move by `peer` (its first change) at the version of `deps`.
  Change move(PeerID peer, vesk_common::IdLp elem, std::uint32_t from, std::uint32_t to,
              Frontiers deps = Frontiers(ID{5, 2}), Lamport lamport = 3) {
    Change c;
    c.id = {peer, 0};
    c.deps = std::move(deps);
    c.lamport = lamport;
    c.push_op(arena_.inner_convert_op(ListOp{ListMove{from, elem, to}}, 0, ml_));
    return c;
  }
  // A delete by `peer` (its first change) of the 1, at position 0.
  Change delete_one(PeerID peer) {
    Change c;
    c.id = {peer, 0};
    c.deps = Frontiers(ID{5, 2});
    c.lamport = 3;
    c.push_op(arena_.inner_convert_op(ListOp{DeleteSpanWithId{ID{5, 0}, DeleteSpan{0, 1}}}, 0, ml_));
    return c;
  }
  HostileBytes blob(std::span<const Change> changes) const { return testing::updates_blob(changes, arena_); }

 private:
  SharedArena arena_;
  ContainerIdx ml_ = arena_.register_container(ContainerID::new_root("ml", ContainerType::MovableList));
};

// Peers 6 and 7 both move the 1 from position 0, its place at their
// version, and peer 8 moves it again once it saw both: honest moves, taken
// in any order and at once. Peer 7's wins the tie (same Lamport time, the
// larger peer), so the 1 stands at its place; peer 6's is left empty,
// counted in the positions peer 8 names. A move of the 1 concurrent with
// its delete is honest too.
TEST(HostileImport, ConcurrentMovesOfOneElementFromItsPlaceAreTakenInEveryOrder) {
  MoveHistory h;
  const Change list = h.list();
  const Change to_end = h.move(6, MoveHistory::kOne, 0, 2);
  const Change to_middle = h.move(7, MoveHistory::kOne, 0, 1);
  // [2, 1 (peer 7's place), 3, (peer 6's place)]: the 1 to the end.
  const Change again = h.move(8, MoveHistory::kOne, 1, 3, Frontiers::from_ids({ID{6, 0}, ID{7, 0}}), 4);
  const std::vector<std::vector<Change>> orders = {
      {list, to_end, to_middle, again},
      {list, to_middle, to_end, again},
  };
  std::vector<std::string> digests;
  for (const auto& order : orders) {
    for (const bool at_once : {false, true}) {
      SCOPED_TRACE(fmt::format("{} first{}", order[1].id.peer, at_once ? ", at once" : ""));
      VeskDoc doc;
      if (at_once) {
        auto r = doc.import_with_history_mode(h.blob(order), InternalString(), 0);
        ASSERT_TRUE(r) << r.error().message();
      } else {
        for (std::size_t i = 0; i < order.size(); ++i) {
          auto r = doc.import_with_history_mode(h.blob(std::span(&order[i], 1)), InternalString(), 0);
          ASSERT_TRUE(r) << r.error().message();
          if (i == 2) {
            EXPECT_EQ(list_of(doc), VeskValue::List({VeskValue::I64(2), VeskValue::I64(1), VeskValue::I64(3)}).debug());
          }
        }
      }
      EXPECT_EQ(list_of(doc), VeskValue::List({VeskValue::I64(2), VeskValue::I64(3), VeskValue::I64(1)}).debug());
      check_writes_back(doc);
      digests.push_back(digest_of(doc));
    }
  }
  for (const std::string& d : digests) EXPECT_EQ(d, digests.front());

  // A move of the 1 from its place, concurrent with a delete of it.
  const Change deleted = h.delete_one(9);
  std::vector<std::string> either;
  for (const bool delete_first : {false, true}) {
    SCOPED_TRACE(delete_first ? "the delete first" : "the move first");
    VeskDoc doc;
    const std::vector<Change> blobs = {list, delete_first ? deleted : to_end, delete_first ? to_end : deleted};
    for (const Change& c : blobs) {
      auto r = doc.import_with_history_mode(h.blob(std::span(&c, 1)), InternalString(), 0);
      ASSERT_TRUE(r) << r.error().message();
    }
    check_writes_back(doc);
    either.push_back(digest_of(doc));
  }
  EXPECT_EQ(either[0], either[1]);
}

// Replicas that each write one op a change into the root movable list
// "ml" from their own state (inserts, moves and deletes naming places by
// their index among all items, the empty ones concurrent moves leave
// included, as a peer's handler does; value sets) and sync at random:
// every import is taken, on every road the imports take (a placeholder for
// what the state holds, kept trackers, concurrent pieces), and all end the
// same.
class MovableListReplicas : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(MovableListReplicas, HonestMovesDeletesAndSetsAreTakenEverywhere) {
  auto rng = support::Xoshiro256PlusPlus::seed_from_u64(GetParam());
  const auto below = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng.next_u64() % n); };
  SharedArena arena;
  const ContainerID ml_id = ContainerID::new_root("ml", ContainerType::MovableList);
  const ContainerIdx ml = arena.register_container(ml_id);
  VeskDoc docs[4];
  Counter next[4] = {};
  const auto write = [&](std::size_t r) {
    VeskDoc& doc = docs[r];
    std::optional<RawOpContent> op;
    {
      const ContainerIdx idx = doc.inner()->arena.register_container(ml_id);
      auto st = doc.inner()->state.lock();
      auto held = (*st)->store().get_container(idx);
      ASSERT_TRUE(held);
      const MovableListState* list = *held ? (*held)->as_movable_list() : nullptr;
      const std::size_t items = list ? list->include_dead_len() : 0;
      const std::size_t n = list ? list->elements().size() : 0;
      const std::size_t kind = n == 0 ? 0 : below(6);
      if (kind <= 1) {
        op = ListOp{RawListInsert{{VeskValue::I64(static_cast<std::int64_t>(below(100)))}, below(items + 1)}};
      } else {
        auto it = list->elements().begin();
        std::advance(it, static_cast<std::ptrdiff_t>(below(n)));
        const vesk_common::IdLp elem = it->first.to_idlp();
        const vesk_common::IdLp place = it->second.pos;
        const auto at = list->get_list_item_index(place, MovableListState::IndexKind::ForOp);
        ASSERT_TRUE(at);
        if (kind <= 3) {
          op = ListOp{ListMove{static_cast<std::uint32_t>(*at), elem, static_cast<std::uint32_t>(below(items))}};
        } else if (kind == 4) {
          const ID item = list->get_list_item(place)->id.id();
          op = ListOp{DeleteSpanWithId{item, DeleteSpan{static_cast<std::int64_t>(*at), 1}}};
        } else {
          op = ListOp{ListSet{elem, VeskValue::I64(static_cast<std::int64_t>(below(100)))}};
        }
      }
    }
    Change c;
    c.id = {static_cast<PeerID>(100 + r), next[r]};
    c.deps = doc.oplog_frontiers();
    c.lamport = doc.inner()->oplog.lock()->get()->dag().frontiers_to_next_lamport(c.deps);
    c.push_op(arena.inner_convert_op(std::move(*op), next[r], ml));
    ++next[r];
    auto taken = doc.import_with_history_mode(testing::updates_blob(std::span(&c, 1), arena), InternalString(), 0);
    ASSERT_TRUE(taken) << taken.error().message();
  };
  for (int round = 0; round < 120; ++round) {
    write(below(4));
    ASSERT_FALSE(HasFatalFailure());
    if (below(3) == 0) {
      const auto a = below(4), b = below(4);
      if (a != b) testing::sync(docs[a], docs[b]);
      ASSERT_FALSE(HasFatalFailure());
    }
  }
  testing::sync_all(docs);
  ASSERT_FALSE(HasFatalFailure());
  for (VeskDoc& d : docs) EXPECT_EQ(digest_of(d), digest_of(docs[0]));
  check_writes_back(docs[0]);
}

INSTANTIATE_TEST_SUITE_P(Seeds, MovableListReplicas, ::testing::Range<std::uint64_t>(1, 13));

// A move of the 3 whose source holds another element is refused with the
// document as it was, whether the tracker knows that place from ops it
// replays (the list's insert, a move that made it) or only as content the
// state holds, and whether an honest move took the same place or a delete
// removed its element before.
TEST(HostileImport, AMoveTakingAnotherElementsPlaceIsRefusedOnEveryRoad) {
  MoveHistory h;
  const Change list = h.list();
  const Change hostile = h.move(7, MoveHistory::kThree, 0, 2);
  const Change honest = h.move(6, MoveHistory::kOne, 0, 1);
  // After peer 6's move, [2, 1, 3]: position 1 is the place its move made.
  const Change onto_move = h.move(8, MoveHistory::kThree, 1, 2, Frontiers(ID{6, 0}), 4);
  struct Case {
    const char* name;
    // Imported one blob after another; the last is refused.
    std::vector<std::vector<Change>> blobs;
  };
  const std::vector<Case> cases = {
      {"with the list", {{list, hostile}}},
      {"after the list", {{list}, {hostile}}},
      {"after an honest move from that place", {{list}, {honest}, {hostile}}},
      {"after a delete of the element at that place", {{list}, {h.delete_one(6)}, {hostile}}},
      {"with an honest move from that place", {{list}, {honest, hostile}}},
      {"from a move's place, with the move", {{list, honest, onto_move}}},
      {"from a move's place, after the move", {{list}, {honest}, {onto_move}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VeskDoc doc;
    for (std::size_t i = 0; i + 1 < c.blobs.size(); ++i)
      ASSERT_TRUE(doc.import_with_history_mode(h.blob(c.blobs[i]), InternalString(), 0));
    const HostileBytes before = snapshot_bytes(doc);
    const VersionVector vv = doc.oplog_vv();
    auto r = doc.import_with_history_mode(h.blob(c.blobs.back()), InternalString(), 0);
    ASSERT_FALSE(r) << "accepted";
    EXPECT_NE(r.error().message().find("takes the element"), std::string::npos) << r.error().message();
    EXPECT_EQ(doc.oplog_vv(), vv);
    EXPECT_EQ(snapshot_bytes(doc), before);
  }
}

}  // namespace
}  // namespace vesk_internal
