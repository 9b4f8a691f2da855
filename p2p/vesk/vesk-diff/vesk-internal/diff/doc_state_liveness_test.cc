/*
 * Checks which containers a document state counts as existing, reachable or deleted, and when that
 * state accepts a snapshot. Writes go through the fixture's local ops, and the state and arena are
 * then queried for the result. Within a test the steps build on each other: later expectations
 * depend on earlier writes, commits and resets to the same Doc, so reordering them changes what is
 * tested.
 */
#include <gtest/gtest.h>

#include "vesk-common/mergeable.h"
#include "vesk-internal/diff/diff_calculator.h"
#include "vesk-internal/oplog/oplog.h"
#include "vesk-internal/state/doc_state.h"
#include "vesk-internal/state/testing/doc_state_fixture.h"

namespace vesk_internal {
namespace {

using vesk_common::ContainerType;

struct Doc : testing::DocStateFixture {
  // ASSERT_TRUE leaves only this helper on failure, so the calling test still runs its remaining
  // lines after a refused write.
  void set(ContainerIdx map, std::string key, VeskValue v) {
    ASSERT_TRUE(local(map, MapSet{InternalString(key), std::move(v)}));
  }
};

std::vector<std::uint8_t> marker(const ContainerID& parent, std::string_view key,
                                 ContainerType kind) {
  // The checksum covers the parent, key and kind together, so a marker built for one map slot does
  // not fit another.
  const std::uint32_t crc = vesk_common::mergeable_marker_crc24(parent, key, kind.to_code());
  std::vector<std::uint8_t> m{0x00, 0x56, 0x4D, 0x01, kind.to_code()};
  // Writes the low 24 bits with the highest byte first: 0xABCDEF is appended as AB, CD, EF, giving
  // eight bytes in all.
  for (int shift : {16, 8, 0}) m.push_back(static_cast<std::uint8_t>(crc >> shift));
  return m;
}

TEST(DocLiveness, RootsMergeableChildrenAndDeletedChains) {
  Doc doc;
  // A root needs no op to count: this one was never written or registered here, yet it exists and
  // is reachable.
  EXPECT_TRUE(doc.state.does_container_exist(ContainerID::new_root("never", ContainerType::Text)));
  EXPECT_TRUE(doc.state.get_reachable(ContainerID::new_root("never", ContainerType::Text)));

  const ContainerIdx map = doc.root("m", ContainerType::Map);
  const ContainerID mapid = ContainerID::new_root("m", ContainerType::Map);
  const ContainerID sub = ContainerID::new_mergeable(mapid, "k", ContainerType::Text);
  // Unlike a root, a mergeable child depends on its slot: it is reachable only while the parent
  // map holds the matching marker under its key.
  EXPECT_FALSE(doc.state.get_reachable(sub));
  doc.set(map, "k", VeskValue::Binary(marker(mapid, "k", ContainerType::Text)));
  EXPECT_TRUE(doc.state.get_reachable(sub));
  EXPECT_TRUE(doc.state.does_container_exist(sub));
  // Overwriting the marker with a plain value cuts the child off, but its id stays registered, so
  // the lookup two lines down can still be dereferenced.
  doc.set(map, "k", VeskValue::I64(1));
  EXPECT_FALSE(doc.state.get_reachable(sub));
  EXPECT_TRUE(doc.state.is_deleted(*doc.arena.id_to_idx(sub)));

  const ContainerID child = ContainerID::new_normal({1, 100}, ContainerType::Map);
  const ContainerID grand = ContainerID::new_normal({1, 101}, ContainerType::List);
  doc.set(map, "c", VeskValue::Container(child));
  // The child has an index only because the write above put its id into the arena; looking it up
  // earlier would dereference an empty optional.
  const ContainerIdx child_idx = *doc.arena.id_to_idx(child);
  doc.set(child_idx, "g", VeskValue::Container(grand));
  const ContainerIdx grand_idx = *doc.arena.id_to_idx(grand);
  EXPECT_TRUE(doc.state.get_reachable(grand));
  // Only the top link is cut. The grandchild is still held by its own parent, so its deletion has
  // to be found by walking up the chain, and both links are expected in dead_static.
  doc.set(map, "c", VeskValue::Null());
  EXPECT_TRUE(doc.state.is_deleted(grand_idx));
  EXPECT_TRUE(doc.state.dead_static().contains(grand_idx));
  EXPECT_TRUE(doc.state.dead_static().contains(child_idx));

  // A chain that ends at a normal container without a parent.
  const ContainerID orphan = ContainerID::new_normal({7, 7}, ContainerType::Map);
  const ContainerIdx orphan_idx = doc.arena.register_container(orphan);
  // Records explicitly that there is no parent, so the walk upwards ends at a container that is
  // not a root and the result is dead.
  doc.arena.set_parent(orphan_idx, std::nullopt);
  EXPECT_FALSE(doc.state.get_reachable(orphan));
  EXPECT_TRUE(doc.state.is_deleted(orphan_idx));
}

TEST(DocLiveness, AliveSetIsCachedAndChecksParents) {
  Doc doc;
  const ContainerIdx map = doc.root("m", ContainerType::Map);
  const ContainerIdx other = doc.root("o", ContainerType::Map);
  const ContainerID child = ContainerID::new_normal({1, 50}, ContainerType::Text);
  doc.set(map, "c", VeskValue::Container(child));
  auto a = doc.state.ensure_all_alive_containers();
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_TRUE((*a)->contains(*doc.arena.id_to_idx(child)));
  auto b = doc.state.ensure_all_alive_containers();
  // Compares pointers, not contents: without a change in between, the same set object is handed
  // out again.
  EXPECT_EQ(a->get(), b->get());
  // Committing drops the cached set even though no container changed, so the next call must build
  // a new object.
  doc.state.commit_txn(Frontiers(ID{1, 3}), std::nullopt);
  auto c = doc.state.ensure_all_alive_containers();
  EXPECT_NE(a->get(), c->get());

  // Held by two live parents.
  doc.set(other, "c", VeskValue::Container(child));
  // The error also shows that the set held in c is not reused after this write.
  auto d = doc.state.ensure_all_alive_containers();
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().message().find(" expects parent "), std::string::npos);

  EXPECT_TRUE(doc.state.unreached_stored_containers(VersionVector())->empty());
}

TEST(DocLiveness, SnapshotPreconditionsAndReset) {
  Doc doc;
  EXPECT_TRUE(doc.state.check_before_decode_snapshot());
  doc.state.start_txn();
  EXPECT_TRUE(doc.state.check_before_decode_snapshot().error().is(
      vesk_common::VeskError::Kind::ImportWhenInTxn));
  // Ends the transaction, so that the later refusal comes from the content and not from the open
  // transaction.
  doc.state.commit_txn(Frontiers(), std::nullopt);
  const ContainerIdx text = doc.root("t", ContainerType::Text);
  RawOpContent content = ListOp{RawListInsertText{"hi", 2, 0}};
  Op op = doc.arena.inner_convert_op(content, 0, text);
  ASSERT_TRUE(doc.state.apply_local_op(RawOp{{1, 0, 0}, text, content}, op));
  EXPECT_EQ(doc.state.check_before_decode_snapshot().error().message(),
            "Decode error: (State is not empty, cannot import snapshot directly)");
  doc.state.reset_to_empty_for_failed_snapshot_import();
  EXPECT_TRUE(doc.state.frontiers().empty());
  EXPECT_FALSE(doc.state.can_import_snapshot());  // the arena still holds the text
  Doc clean;
  // Registering a root without inserting text leaves the arena empty enough for an import, in
  // contrast to the document above.
  clean.root("t", ContainerType::Text);
  clean.state.reset_to_empty_for_failed_snapshot_import();
  EXPECT_TRUE(clean.state.can_import_snapshot());
  // With no history the containers it does not hold stay empty.
  OpLog log(clean.arena, clean.conf);
  const ContainerIdx unknown[] = {clean.root("t", ContainerType::Text)};
  EXPECT_TRUE(clean.state.init_with_states_and_version(Frontiers(), log, unknown, false, InternalString(),
                                                      DiffCalculator::history_diffs(log)));
  // Naming the container as unknown does not create an entry for it in the store.
  EXPECT_FALSE(clean.state.store().inner().contains_id(ContainerID::new_root("t", ContainerType::Text)));
}

}  // namespace
}  // namespace vesk_internal
