/*
 * Tests MapState through its public methods, from single inserts up to whole snapshots. The first
 * tests check the switch between small and large forms, the child index and the treatment of
 * timestamps in each diff mode. The snapshot tests share two helpers, encode and decode_msg, the
 * latter turning a result into text so that exact error messages can be compared. Fixed byte
 * strings pin the format, and random maps check that decoding and encoding again gives the same
 * bytes.
 */
#include "vesk-internal/state/map/map_state.h"

#include <gtest/gtest.h>

#include <random>

#include "vesk-common/mergeable.h"
#include "vesk-internal/arena/shared_arena.h"
#include "vesk-internal/state/value_codec.h"

namespace vesk_internal {
namespace {

using Bytes = std::vector<std::uint8_t>;
using vesk_common::ContainerType;

const ContainerIdx kIdx = ContainerIdx::from_index_and_type(0, ContainerType::Map);
const std::vector<std::uint8_t> kMagic{0x00, 0x56, 0x4D, 0x01};  // a marker starts with these
MapValue mv(std::optional<VeskValue> v, std::uint32_t lamp, std::uint64_t peer) {
  return MapValue{std::move(v), lamp, peer};
}

TEST(MapStateTest, SmallAndLargeFormsAndDeletedKeys) {
  MapState m(kIdx);
  // The keys arrive out of order, so the order check below also shows that inserts sort them.
  for (std::string k : {"d", "b", "a", "c"})
    m.insert(InternalString(k), mv(VeskValue::I64(1), 1, 1));
  EXPECT_TRUE(m.is_small());
  // The fifth key forces the tree, and the remove that follows brings the count back to four and
  // the vector with it.
  m.insert("e", mv(VeskValue::I64(1), 1, 1));
  EXPECT_FALSE(m.is_small());
  m.remove("c");
  EXPECT_TRUE(m.is_small());
  std::string order;
  m.for_each([&](const InternalString& k, const MapValue&) { order += k.as_str(); });
  EXPECT_EQ(order, "abde");
  // Deleting by an insert of none keeps the entry: size falls to 3 while entry_count stays 4.
  m.insert("a", mv(std::nullopt, 5, 1));
  EXPECT_EQ(m.size(), 3u);
  EXPECT_FALSE(m.get("a"));
  EXPECT_EQ(m.get_value().as_map()->size(), 3u);
  EXPECT_EQ(m.entry_count(), 4u);
}

TEST(MapStateTest, ChildContainersFollowTheirKeys) {
  MapState m(kIdx);
  const ContainerID c = ContainerID::new_normal({2, 3}, ContainerType::List);
  m.insert("k", mv(VeskValue::Container(c), 1, 1));
  EXPECT_EQ(m.child_key(c)->as_str(), "k");
  m.insert("k", mv(VeskValue::Container(c), 2, 1));  // the same container again
  EXPECT_TRUE(m.child_key(c));
  m.insert("k", mv(VeskValue::I64(1), 3, 1));
  EXPECT_FALSE(m.child_key(c));
  // Six children exceed the limit of four, so this also covers the child index in its hash map
  // form. The key k holds a plain number by now and adds no child.
  for (int i = 0; i < 6; ++i) {
    m.insert(InternalString(std::string(1, 'a' + i)),
             mv(VeskValue::Container(ContainerID::new_normal({2, i}, ContainerType::Map)), 1, 1));
  }
  EXPECT_EQ(m.child_key(ContainerID::new_normal({2, 5}, ContainerType::Map))->as_str(), "f");
  EXPECT_EQ(m.get_child_containers().size(), 6u);
}

TEST(MapStateTest, ImportCheckoutAndLinearRules) {
  SharedArena arena;
  const ContainerID own = ContainerID::new_root("m", ContainerType::Map);
  const ContainerIdx idx = arena.register_container(own);
  MapState m(idx);
  m.insert("k", mv(VeskValue::I64(1), 5, 2));
  // Applies a diff of one key to the same map each time, so every step starts from what the one
  // before it left.
  auto apply = [&](DiffMode mode, std::optional<MapValue> v) {
    delta::MapDelta d;
    d.updated["k"] = std::move(v);
    return m.apply_diff_and_convert(InternalDiff(std::move(d)),
                                    DiffApplyContext{nullptr, &arena, mode});
  };
  EXPECT_TRUE(apply(DiffMode::Import, mv(VeskValue::I64(2), 5, 1))
                  .as_map()
                  ->updated.empty());  // smaller loses
  EXPECT_EQ(*m.get("k"), VeskValue::I64(1));
  EXPECT_EQ(apply(DiffMode::Import, mv(VeskValue::I64(3), 5, 2)).as_map()->updated.size(),
            1u);  // equal replaces
  EXPECT_EQ(*m.get("k"), VeskValue::I64(3));
  apply(DiffMode::Import, mv(VeskValue::I64(4), 6, 0));  // greater lamport, smaller peer wins
  EXPECT_EQ(*m.get("k"), VeskValue::I64(4));
  // The value 4 is already there, so no event is expected although the timestamp differs.
  EXPECT_TRUE(apply(DiffMode::Checkout, mv(VeskValue::I64(4), 1, 1))
                  .as_map()
                  ->updated.empty());  // same value
  // With no entry at all, a checkout erases the key, and its event carries a fixed pair in place
  // of a writer's timestamp.
  auto removed = apply(DiffMode::Checkout, std::nullopt);
  EXPECT_EQ(removed.as_map()->updated.at("k").idlp, (vesk_common::IdLp{0xFFFFFFFFu, 0}));
  EXPECT_FALSE(removed.as_map()->updated.at("k").value);
  EXPECT_EQ(m.entry_count(), 0u);
  EXPECT_EQ(apply(DiffMode::Linear, mv(VeskValue::I64(4), 0, 0)).as_map()->updated.size(), 1u);

  // A mergeable marker is stored as it is, but events show the child.
  const ContainerID child = ContainerID::new_mergeable(own, "sub", ContainerType::Text);
  const std::uint32_t crc =
      vesk_common::mergeable_marker_crc24(own, "sub", ContainerType::Text.to_code());
  std::vector<std::uint8_t> marker(kMagic.begin(), kMagic.end());
  marker.push_back(ContainerType::Text.to_code());
  // Appends the 24-bit checksum with its highest byte first: 0xABCDEF would give AB, CD, EF.
  for (int shift : {16, 8, 0}) marker.push_back(static_cast<std::uint8_t>(crc >> shift));
  delta::MapDelta d;
  d.updated["sub"] = mv(VeskValue::Binary(marker), 9, 9);
  Diff ev = m.apply_diff_and_convert(InternalDiff(std::move(d)),
                                     DiffApplyContext{nullptr, &arena, DiffMode::Import});
  EXPECT_EQ(ev.as_map()->updated.at("sub").value->as_handler()->id(), child);
  EXPECT_EQ(*m.get("sub"), VeskValue::Binary(marker));
}

Bytes encode(const MapState& m) {
  Bytes b;
  m.encode_snapshot_fast(b);
  return b;
}

// decode_collection yields the map value and the bytes after it, which are the two inputs
// decode_snapshot_fast expects.
std::string decode_msg(const Bytes& b, MapState* out = nullptr) {
  auto v = state::value_decode::decode_collection(b, true);
  if (!v) return v.error().message();
  auto s = MapState::decode_snapshot_fast(kIdx, v->first, v->second);
  if (!s) return s.error().message();
  if (out) *out = std::move(*s);
  return "ok";
}

TEST(MapSnapshot, BytesAndErrors) {
  MapState m(kIdx);
  // An empty map is three zero counts: present values, deleted keys and peers.
  EXPECT_EQ(encode(m), (Bytes{0, 0, 0}));
  m.insert("a", mv(std::nullopt, 3, 7));
  m.insert("b", mv(VeskValue::I64(1), 4, 7));
  const Bytes b = encode(m);
  // One present key b, with 3 and 2 for its value; one deleted key a; one peer, 7, in eight bytes
  // with the lowest first. Then come the rows of peer index and Lamport time: 0, 3 for a and 0, 4
  // for b.
  EXPECT_EQ(b, (Bytes{1, 1, 'b', 3, 2, 1, 1, 'a', 1, 7, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 4}));
  MapState back(kIdx);
  EXPECT_EQ(decode_msg(b, &back), "ok");
  EXPECT_TRUE(back == m);
  Bytes extra = b;
  extra.push_back(0);
  EXPECT_EQ(decode_msg(extra), "Decode error: (Decode map state failed)");
  Bytes big = b;
  big.pop_back();
  // Replaces the last Lamport time with five bytes of seven bits each: 0x10 shifted left by 28 is
  // 2^32, one more than 32 bits can hold.
  for (std::uint8_t x : {0x80, 0x80, 0x80, 0x80, 0x10}) big.push_back(x);  // 2^32
  EXPECT_EQ(decode_msg(big), "Decode error: (Decode map state failed: lamport overflow)");
  Bytes peer = b;
  // The last byte but one is the peer index of b; 1 is out of range in a table of one peer.
  peer[peer.size() - 2] = 1;
  EXPECT_EQ(decode_msg(peer), "Decode error: (Decode map state failed: peer index out of range)");
  // Claims five deleted keys, the first of length 1, with no bytes left to hold it.
  Bytes none{0, 5, 1};
  EXPECT_EQ(decode_msg(none), "Decode error: (Decode map keys_with_none_value failed)");
}

TEST(MapSnapshot, RandomMapsRoundTripByteExact) {
  std::mt19937_64 rng(9);
  for (int round = 0; round < 40; ++round) {
    MapState m(kIdx);
    for (int i = 0, n = static_cast<int>(rng() % 20); i < n; ++i) {
      std::optional<VeskValue> v;
      if (rng() % 3) v = VeskValue::I64(static_cast<std::int64_t>(rng() % 100));
      // One to three copies of one of four letters make 12 possible keys, so up to 19 inserts
      // often hit the same key and the maps fall on both sides of the small limit.
      m.insert(InternalString(std::string(1 + rng() % 3, static_cast<char>('a' + rng() % 4))),
               mv(v, static_cast<std::uint32_t>(rng()), rng() % 4));
    }
    const Bytes b = encode(m);
    MapState back(kIdx);
    ASSERT_EQ(decode_msg(b, &back), "ok");
    EXPECT_TRUE(back == m);
    EXPECT_EQ(encode(back), b);
  }
}

}  // namespace
}  // namespace vesk_internal
