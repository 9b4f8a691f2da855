/*
 * Checks container entries at two levels. Hand-written byte strings go through ContainerWrapper to
 * pin the header layout, the counter's value section and the rule for a cleared value; whole
 * stores are then encoded, decoded into a second store and compared. Doc supplies the stores: it
 * registers one root of six kinds and applies ops straight to their states, with its own op
 * counter. The second store shares the arena of another Doc, so that Doc's indexes can address the
 * loaded containers.
 */
#include "vesk-internal/state/container_store.h"

#include <gtest/gtest.h>

#include <random>

namespace vesk_internal {
namespace {

using Bytes = std::vector<std::uint8_t>;
using vesk_common::ContainerType;

// Gives "ok" on success, so that a header wrongly accepted shows up as a string mismatch instead
// of reading an error that is not there.
std::string msg(const VeskResult<ContainerHeader>& h) {
  return h ? "ok" : h.error().message();
}

TEST(ContainerWrapperTest, Headers) {
  // Kind 0 is a map, depth 0 takes one byte and flag 0 means no parent, so the payload starts at
  // offset 3, here also the end of the bytes.
  auto h = ContainerWrapper::decode_header(Bytes{0, 0, 0});
  ASSERT_TRUE(h);
  EXPECT_EQ(h->payload_offset, 3u);
  EXPECT_EQ(h->kind, ContainerType::Map);
  // In turn: no depth, no parent flag, a flag that is neither 0 nor 1, and no kind byte. The four
  // faults share one message.
  for (const Bytes& b : {Bytes{2}, Bytes{2, 0}, Bytes{2, 0, 2}, Bytes{}}) {
    EXPECT_EQ(msg(ContainerWrapper::decode_header(b)),
              "Decode error: (Decode container state failed)");
  }
  Configure conf;
  const DecodeContext ctx{&conf, 1};
  const ContainerIdx map_idx = ContainerIdx::from_index_and_type(0, ContainerType::Map);
  auto w = ContainerWrapper::try_new_from_bytes(SharedBytes(Bytes{0, 0, 0}));
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->try_get_value(map_idx, ctx));  // an empty payload is no map body

  const ContainerIdx unknown = ContainerIdx::from_index_and_type(1, ContainerType::Unknown(7));
  // Kind code 7 has no decoder, so the payload byte 0xAB is not interpreted: the value is null and
  // the state is a bare unknown one.
  auto u = ContainerWrapper::try_new_from_bytes(SharedBytes(Bytes{7, 1, 0, 0xAB}));
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->try_get_value(unknown, ctx)->is_null());
  ASSERT_TRUE(u->decode_state(unknown, ctx));
  EXPECT_EQ(u->state()->kind(), State::Kind::Unknown);

  const ContainerIdx counter = ContainerIdx::from_index_and_type(2, ContainerType::Counter);
  // The eight payload bytes are little-endian: F0 and 3F are the top two, giving
  // 0x3FF0000000000000, which is 1.0.
  auto c8 = ContainerWrapper::try_new_from_bytes(
      SharedBytes(Bytes{5, 1, 0, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
  EXPECT_EQ(*c8->try_get_value(counter, ctx), VeskValue::Double(1.0));
  auto c0 = ContainerWrapper::try_new_from_bytes(SharedBytes(Bytes{5, 1, 0}));
  EXPECT_EQ(*c0->try_get_value(counter, ctx), VeskValue::Double(0.0));
  // Four bytes are neither the empty form nor a full f64, so the value fails although the header
  // was accepted.
  auto c4 = ContainerWrapper::try_new_from_bytes(SharedBytes(Bytes{5, 1, 0, 1, 2, 3, 4}));
  EXPECT_EQ(c4->try_get_value(counter, ctx).error().message(),
            "Decode error: (Decode counter value failed)");

  using W = ContainerWrapper;
  // Negative zero compares equal to 0.0, so it counts as cleared.
  EXPECT_TRUE(W::is_deleted_root_value_cleared(ContainerType::Counter, VeskValue::Double(-0.0)));
  EXPECT_FALSE(W::is_deleted_root_value_cleared(ContainerType::Counter, VeskValue::Double(1.0)));
  EXPECT_TRUE(W::is_deleted_root_value_cleared(ContainerType::Text, VeskValue::String("")));
  EXPECT_FALSE(
      W::is_deleted_root_value_cleared(ContainerType::Map, VeskValue::List({VeskValue::Null()})));
}

// A document's containers of every kind, edited through their states.
struct Doc {
  // The store is built from arena, conf and peer, so these three must stay declared above it.
  SharedArena arena;
  Configure conf;
  std::shared_ptr<std::atomic<std::uint64_t>> peer =
      std::make_shared<std::atomic<std::uint64_t>>(1);
  ContainerStore store{arena, conf, peer};
  ContainerIdx text, map, list, mlist, tree, counter;
  Counter counter_ = 0;

  Doc() {
    text = *store.ensure_container(ContainerID::new_root("t", ContainerType::Text));
    map = *store.ensure_container(ContainerID::new_root("m", ContainerType::Map));
    list = *store.ensure_container(ContainerID::new_root("l", ContainerType::List));
    mlist = *store.ensure_container(ContainerID::new_root("ml", ContainerType::MovableList));
    tree = *store.ensure_container(ContainerID::new_root("tr", ContainerType::Tree));
    counter = *store.ensure_container(ContainerID::new_root("c", ContainerType::Counter));
  }
  // Applies one op as peer 1, with the counter doubling as the Lamport time. The id is taken
  // before the counter moves on by the op's atom length, so ids neither overlap nor leave gaps.
  void op(ContainerIdx idx, RawOpContent content) {
    Op o = arena.inner_convert_op(content, counter_, idx);
    const IdFull id{1, static_cast<Lamport>(counter_), counter_};
    counter_ += static_cast<Counter>(o.atom_len());
    ASSERT_TRUE((*store.get_or_create_mut(idx))->apply_local_op(RawOp{id, idx, {}}, o));
  }
  void edit(std::mt19937_64& rng) {
    op(text, ListOp{RawListInsertText{"héllo", 5, 0}});
    op(map, MapSet{"k", VeskValue::I64(static_cast<std::int64_t>(rng()))});
    // A set without a value is a deletion, here of a key that was not set before.
    op(map, MapSet{"gone", std::nullopt});
    op(list, ListOp{RawListInsert{{VeskValue::String("a"), VeskValue::I64(2)}, 0}});
    op(mlist, ListOp{RawListInsert{{VeskValue::Bool(true), VeskValue::Null()}, 0}});
    // The node's id uses counter_ before op() advances it, so it equals the id of the op that
    // creates the node.
    op(tree, std::make_shared<const TreeOp>(
                 TreeOp::create({1, counter_}, std::nullopt, FractionalIndex::default_index())));
    op(counter, RawCounter{2.5});
  }
  // The order matters to the callers: index 1 is the map, and the comparison loop lists the
  // indexes in the same order.
  std::vector<VeskValue> values() {
    std::vector<VeskValue> out;
    for (ContainerIdx i : {text, map, list, mlist, tree, counter})
      out.push_back(*store.get_value(i));
    return out;
  }
};

TEST(ContainerStoreTest, SnapshotOfEveryKindLoadsBackLazilyAndEqual) {
  std::mt19937_64 rng(4);
  Doc a;
  a.edit(rng);
  const std::vector<VeskValue> before = a.values();
  auto bytes = a.store.encode();
  ASSERT_TRUE(bytes) << bytes.error().message();

  Doc b;  // the same ids registered in a fresh arena
  ContainerStore fresh(b.arena, b.conf, b.peer);
  auto fr = fresh.decode(*bytes);
  ASSERT_TRUE(fr);
  EXPECT_FALSE(*fr);
  // Decoding the snapshot alone brings no wrapper into memory; the reads below do that.
  EXPECT_EQ(fresh.inner().held(), 0u);
  // "héllo" has five characters, and é takes two bytes in UTF-8 but one UTF-16 unit: 6, 5 and 5.
  EXPECT_EQ(fresh.text_utf8_len(b.text), 6u);
  EXPECT_EQ(fresh.text_utf16_len(b.text), 5u);
  EXPECT_EQ(fresh.text_unicode_len(b.text), 5u);
  EXPECT_FALSE(fresh.map_get(b.map, "missing"));
  EXPECT_EQ(*fresh.map_get(b.map, "k"), *before[1].as_map()->find("k"));
  EXPECT_FALSE((*fresh.inner().get_mut(b.map))->is_decoded());  // kept with its value only
  for (std::size_t i = 0; ContainerIdx idx : {b.text, b.map, b.list, b.mlist, b.tree, b.counter}) {
    EXPECT_EQ(*fresh.get_value(idx), before[i++]);
  }
  // Decoded again and written out: the same bytes.
  for (ContainerIdx idx : {b.text, b.map, b.list, b.mlist, b.tree, b.counter})
    ASSERT_TRUE(fresh.get_container_mut(idx));
  auto again = fresh.encode();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->span().size(), bytes->span().size());
  EXPECT_TRUE(*again == *bytes);
}

TEST(ContainerStoreTest, ValueCacheAndDeletedRoots) {
  std::mt19937_64 rng(5);
  Doc a;
  a.edit(rng);
  auto bytes = a.store.encode();
  Doc b;
  ContainerStore fresh(b.arena, b.conf, b.peer);
  ASSERT_TRUE(fresh.decode(*bytes));
  // With a limit of 0 the value read next is still returned in full, but its wrapper is not held
  // afterwards.
  fresh.set_decoded_value_cache_limit(0);
  EXPECT_EQ(fresh.get_value(b.list)->as_list()->size(), 2u);
  EXPECT_EQ(fresh.inner().held(), 0u);

  // A deleted root whose value is cleared leaves the store at the flush.
  Doc c;
  c.op(c.counter, RawCounter{1.0});
  // 1.0 and -1.0 add up to 0.0, the value at which a counter counts as cleared.
  c.op(c.counter, RawCounter{-1.0});
  c.conf.deleted_root_containers()->lock()->insert(
      ContainerID::new_root("c", ContainerType::Counter));
  ASSERT_TRUE(c.store.encode());
  EXPECT_FALSE(*c.store.inner().kv().contains_key(
      ContainerID::new_root("c", ContainerType::Counter).to_bytes()));
  // The text root is empty too, but it is not listed as deleted, so it stays.
  EXPECT_TRUE(*c.store.inner().kv().contains_key(
      ContainerID::new_root("t", ContainerType::Text).to_bytes()));
}

TEST(ContainerStoreTest, TwoExportsAndTheTreeAndMovableListIndexes) {
  std::mt19937_64 rng(6);
  Doc a;
  a.edit(rng);
  auto first = a.store.encode();
  SharedArena other_arena;
  ContainerStore other(other_arena, Configure(), std::make_shared<std::atomic<std::uint64_t>>(2));
  ASSERT_TRUE(other.ensure_container(ContainerID::new_root("x", ContainerType::Tree)));
  auto second = other.encode();
  Doc b;
  ContainerStore fresh(b.arena, b.conf, b.peer);
  ASSERT_TRUE(fresh.inner().decode_twice(*first, *second));
  EXPECT_EQ(fresh.inner().held(), 7u);  // six from the first, the new tree from the second
  auto idxs = fresh.inner().tree_and_movable_list_idxs();
  ASSERT_TRUE(idxs);
  // The tree and the movable list of the first export, plus the tree "x" of the second.
  EXPECT_EQ(idxs->size(), 3u);
  EXPECT_EQ(*fresh.get_value(b.list), *a.store.get_value(a.list));
}

}  // namespace
}  // namespace vesk_internal
