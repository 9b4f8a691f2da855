/*
 * Checks the tables that a change block stores beside its ops: the register that numbers values,
 * the container records and the positions cut to shared prefixes. The round trips build a table
 * from plain values, encode it, decode it and compare the result with the input. The other cases
 * feed hand-made bytes or rows and expect an error, either while the table is decoded or when its
 * indices and prefixes are resolved.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "strevel/columnar.h"
#include "support/record/record.h"
#include "vesk-internal/block/container_arena.h"
#include "vesk-internal/block/position_arena.h"

namespace vesk_internal::encoding {
namespace {

using vesk_common::ContainerType;
using vesk_common::VeskError;
using Bytes = std::vector<std::uint8_t>;

TEST(ValueRegisterTest, IndicesFollowFirstRegistration) {
  ValueRegister<InternalString> keys;
  EXPECT_EQ(keys.register_value("A"), 0u);
  EXPECT_EQ(keys.register_value("B"), 1u);
  EXPECT_EQ(keys.register_value("A"), 0u);
  EXPECT_EQ(keys.values(), (std::vector<InternalString>{"A", "B"}));
  EXPECT_EQ(keys.get("B"), 1u);
  EXPECT_FALSE(keys.get("C"));
  EXPECT_EQ(keys.size(), 2u);  // the lookup registered nothing
}

TEST(ContainerArenaTest, BuildsRecordsAndReadsThemBack) {
  const PeerID p = 0x1122334455667788;
  const std::vector<ContainerID> ids{ContainerID::new_root("doc", ContainerType::Map),
                                     ContainerID::new_normal({p, 5}, ContainerType::Text),
                                     ContainerID::new_normal({p, -3}, ContainerType::Unknown(9))};
  ValueRegister<PeerID> peers;
  ValueRegister<InternalString> keys;
  const ContainerArena a = ContainerArena::from_containers(ids, peers, keys);
  // A record holds the root flag, the number of the type, a peer index and a last field that is a
  // key index for a root and the counter otherwise. The root "doc" thus gives key index 0, while
  // the others keep their counters 5 and -3, sign included.
  EXPECT_EQ(a.containers(),
            (std::vector<EncodedContainer>{{true, 0, 0, 0}, {false, 2, 0, 5}, {false, 9, 0, -3}}));
  EXPECT_EQ(keys.values(), (std::vector<InternalString>{"doc"}));
  EXPECT_EQ(peers.values(), (std::vector<PeerID>{p}));

  const Bytes bytes = a.encode();
  auto back = ContainerArena::decode(bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->containers(), a.containers());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto id = back->containers()[i].as_container_id(keys.values(), peers.values());
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, ids[i]);
  }
}

// For a root the last field must index the keys, so -1 and 1 both miss a table of one; for any
// other container the third field must index the peers, where 1 misses as well.
TEST(ContainerArenaTest, IndexOutsideItsTableIsCorruption) {
  const std::vector<InternalString> keys{"a"};
  const std::vector<PeerID> peers{1};
  for (const EncodedContainer& e :
       {EncodedContainer{true, 0, 0, -1}, EncodedContainer{true, 0, 0, 1},
        EncodedContainer{false, 1, 1, 0}}) {
    auto id = e.as_container_id(keys, peers);
    ASSERT_FALSE(id);
    EXPECT_TRUE(id.error().is(VeskError::Kind::DecodeDataCorruptionError));
  }
}

// The reader takes four fields whatever count of four or more is declared: after the 5 it reads 0,
// 1, 3 and 10, and the next byte, 4, is already the count of the second record.
TEST(ContainerArenaTest, RecordsOfAnyFieldCountFromFour) {
  // count 2; a record declaring 5 fields, then one declaring 4.
  auto two = ContainerArena::decode(Bytes{2, 5, 0, 1, 3, 10, 4, 1, 0, 0, 0});
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(two->containers(), (std::vector<EncodedContainer>{{false, 1, 3, 5}, {true, 0, 0, 0}}));

  struct Case {
    Bytes bytes;
    const char* what;
  };
  for (const Case& c :
       {Case{{1, 3, 0, 1, 3, 10}, "three fields"}, Case{{1, 4, 2, 1, 3, 10}, "is_root 2"},
        Case{{1, 4, 0, 1, 3}, "truncated"}, Case{{2, 4, 0, 1, 3, 10}, "count beyond the input"},
        Case{{1, 4, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0},
             "overlong varint"}}) {
    auto r = ContainerArena::decode(c.bytes);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().is(VeskError::Kind::DecodeError)) << c.what;
  }
}

// The views borrow the bytes of `v`, which must outlive them.
std::vector<ByteView> views(const std::vector<Bytes>& v) {
  return {v.begin(), v.end()};
}

TEST(PositionArenaTest, CutsSharedPrefixesAndExpandsThem) {
  const std::vector<Bytes> positions{{0x80}, {0x80, 0x80}, {0x81}};
  const PositionArena a = PositionArena::from_positions(views(positions));
  ASSERT_EQ(a.deltas().size(), 3u);
  // Each row is cut against the position before it: 80 80 shares one byte with 80 and keeps one,
  // while 81 shares none and is stored whole.
  const std::vector<std::pair<std::uint64_t, Bytes>> want{{0, {0x80}}, {1, {0x80}}, {0, {0x81}}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(a.deltas()[i].common_prefix_length, want[i].first);
    EXPECT_EQ(Bytes(a.deltas()[i].rest.begin(), a.deltas()[i].rest.end()), want[i].second);
  }
  const Bytes bytes = a.encode();
  auto back = PositionArena::decode(bytes);
  ASSERT_TRUE(back);
  auto expanded = back->try_parse_to_positions();
  ASSERT_TRUE(expanded);
  EXPECT_EQ(*expanded, positions);

  const Bytes empty = PositionArena::from_positions({}).encode();
  EXPECT_EQ(empty, (Bytes{1, 2, 0, 1, 0}));
  auto e = PositionArena::decode(empty);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->try_parse_to_positions()->empty());
}

// A table of explicit (prefix, rest) rows in the record form.
struct Row {
  std::uint64_t p = 0;
  Bytes rest;
  using Columns = strevel::Columns<strevel::RleColumn<&Row::p>, strevel::GenericColumn<&Row::rest>>;
};

// Writes the rows as given and computes no prefix, so a test can state prefixes that do not fit
// the row before.
Bytes table(const std::vector<std::pair<std::uint64_t, Bytes>>& rows) {
  std::vector<Row> r;
  for (const auto& [p, rest] : rows) r.push_back({p, rest});
  return strevel::to_vec(std::span<const Row>(r));
}

TEST(PositionArenaTest, RefusesBadPrefixes) {
  // Gives "ok" or the message of whichever stage refused the bytes, decoding or expansion.
  auto expand = [](const Bytes& b) {
    auto a = PositionArena::decode(b);
    if (!a) return a.error().message();
    auto p = a->try_parse_to_positions();
    return p ? std::string("ok") : p.error().message();
  };
  EXPECT_EQ(expand(table({{1, {0x80}}})),
            "Decode error: (Decode position arena failed: first common prefix is nonzero)");
  // The second row claims two bytes of a position that has only one.
  EXPECT_EQ(expand(table({{0, {0x80}}, {2, {0x81}}})),
            "Decode error: (Decode position arena failed: common prefix out of range)");
  // Every row repeats a long first position: the expansion would be
  // quadratic in the table's size.
  std::vector<std::pair<std::uint64_t, Bytes>> rows{{0, Bytes(4096, 0x80)}};
  // Expanded, these rows alone would take 4000 × 4096 = 16,384,000 bytes.
  for (int i = 0; i < 4000; ++i) rows.push_back({4096, {}});
  EXPECT_EQ(expand(table(rows)),
            "Decode error: (Decode position arena failed: position length overflow)");
  EXPECT_NE(expand(Bytes{1, 2, 3}), "ok");
}

}  // namespace
}  // namespace vesk_internal::encoding
