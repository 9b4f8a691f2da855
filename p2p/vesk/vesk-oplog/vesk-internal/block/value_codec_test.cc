/*
 * Checks the codec against bytes written by hand and by round trips. The `read` helper decodes one
 * value with a fixed key table, and `write` encodes one with a new register that it then drops.
 * Tests whose values carry keys and must survive both directions therefore build the writer and
 * reader themselves and pass the register's values across.
 */
#include <gtest/gtest.h>

#include "vesk-internal/block/value_codec.h"

namespace vesk_internal {
namespace {

using vesk_common::ContainerID;
using vesk_common::ContainerType;
using vesk_common::VeskValue;

using Bytes = std::vector<std::uint8_t>;

// Two keys, so positions 0 and 1 are valid and 2 is the first that fails.
const std::vector<InternalString> kKeys{"a", "b"};

// The default op is counter 10 of peer 5, which the container ids expected below are derived from.
vesk_common::VeskResult<OwnedValue> read(std::uint8_t code, const Bytes& bytes, ID op = {5, 10}) {
  ValueReader r(bytes, kKeys);
  return r.read(code, op);
}

Bytes write(const OwnedValue& v, std::uint8_t* code = nullptr) {
  Bytes out;
  ValueRegister<InternalString> keys;
  ValueWriter w(out, keys);
  const std::uint8_t c = w.write(v);
  if (code) *code = c;
  return out;
}

TEST(ValueCodec, KindCodes) {
  // The high bit is ignored: 0x90 leaves 16, the last listed kind, and 0x91 leaves 17.
  EXPECT_EQ(value_kind_from_u8(0x90), OwnedValue::Kind::RawTreeMove);
  EXPECT_EQ(value_kind_from_u8(0x91), OwnedValue::Kind::Future);
  EXPECT_EQ(value_kind_from_u8(0x11), OwnedValue::Kind::Future);
  EXPECT_EQ(value_kind_from_u8(0x83), OwnedValue::Kind::I64);
  auto f = read(0x11, Bytes{2, 7, 8});
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, OwnedValue::Future(17, {7, 8}));
  std::uint8_t code = 0;
  EXPECT_EQ(write(*f, &code), (Bytes{2, 7, 8}));
  // Read with code 0x11 but written with 0x80 + 17, as future kinds are marked with the high bit
  // on output.
  EXPECT_EQ(code, 0x91);
}

TEST(ValueCodec, VarintsAndNumbers) {
  // A ten-byte varint whose last byte is 1 carries bit 63; 2 there fails.
  Bytes big(9, 0x80);
  big.push_back(0x01);
  auto idx = read(7, big);
  ASSERT_TRUE(idx);
  EXPECT_EQ(idx->get<std::size_t>(), std::size_t{1} << 63);
  big.back() = 0x02;
  EXPECT_FALSE(read(7, big));

  // I64 and DeltaInt share the signed varint, so writing one and reading the other feeds in a
  // number that no DeltaInt could hold.
  EXPECT_FALSE(read(10, write(OwnedValue::I64(2147483648LL))));
  auto min = read(10, write(OwnedValue::I64(-2147483648LL)));
  ASSERT_TRUE(min);
  EXPECT_EQ(min->get<std::int32_t>(), -2147483647 - 1);
  // One signed varint byte covers -64 to 63, so 64 and -65 are the first values to need a second;
  // the last two are the 64-bit limits.
  for (std::int64_t v : {0LL, -1LL, 63LL, 64LL, -65LL, 9223372036854775807LL, -9223372036854775807LL - 1}) {
    EXPECT_EQ(read(3, write(OwnedValue::I64(v)))->get<std::int64_t>(), v) << v;
  }
  EXPECT_EQ(write(OwnedValue::F64(1.0)), (Bytes{0x3F, 0xF0, 0, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(read(4, Bytes{0x3F, 0xF0}));
}

TEST(ValueCodec, TreeMoveAndStrings) {
  const Bytes tm = write(OwnedValue::TreeMove({3, true, 0, 9}));
  EXPECT_EQ(tm, (Bytes{3, 1, 9}));
  auto back = read(13, Bytes{3, 7, 9});  // any nonzero byte: no parent
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->get<EncodedTreeMove>().is_parent_null);
  // The first claims five bytes and has two; the second has its one byte, but 0xFF is not valid
  // UTF-8.
  EXPECT_FALSE(read(5, Bytes{5, 'a', 'b'}));
  EXPECT_FALSE(read(5, Bytes{1, 0xFF}));
}

TEST(ValueCodec, NestedValues) {
  // Two container values in a top-level list name the atoms 10 and 11.
  auto list = read(11, Bytes{7, 2, 9, 2, 9, 2});
  ASSERT_TRUE(list);
  const auto& items = list->get<VeskValue>().as_list()->items();
  EXPECT_EQ(*items[0].as_container(), ContainerID::new_normal({5, 10}, ContainerType::Text));
  EXPECT_EQ(*items[1].as_container(), ContainerID::new_normal({5, 11}, ContainerType::Text));
  // A repeated key keeps the later value.
  auto map = read(11, Bytes{8, 2, 0, 3, 2, 0, 3, 4});
  ASSERT_TRUE(map);
  ASSERT_EQ(map->get<VeskValue>().as_map()->size(), 1u);
  EXPECT_EQ(*map->get<VeskValue>().as_map()->find("a"), VeskValue::I64(4));
  // Three entries claimed in five bytes: refused before reading any.
  EXPECT_FALSE(read(11, Bytes{8, 3, 0, 0, 0, 0}));
  EXPECT_FALSE(read(11, Bytes{8, 1, 2, 0}));  // key index beyond the table
  auto empty = read(11, Bytes{7, 0});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->get<VeskValue>().as_list()->empty());
  // 10 is the first unassigned type byte, and 9 alone lacks its container kind.
  EXPECT_FALSE(read(11, Bytes{10}));
  EXPECT_FALSE(read(11, Bytes{9}));

  // Deep nesting goes through the explicit stacks both ways.
  VeskValue deep = VeskValue::I64(1);
  for (int i = 0; i < 20000; ++i) deep = VeskValue::List({deep});
  // Each level adds two bytes, the list type and a count of 1, around the two bytes of the number:
  // 40,002 in all. The 20,000 counted elements fit the reader's budget.
  Bytes bytes = write(OwnedValue::Value(deep));
  auto again = read(11, bytes);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get<VeskValue>(), deep);

  VeskValue m = VeskValue::Map({{"x", VeskValue::String("y")}, {"z", VeskValue::Bool(false)}});
  Bytes out;
  ValueRegister<InternalString> keys;
  ValueWriter w(out, keys);
  w.write(OwnedValue::Value(m));
  // The key table is taken only after writing, since writing is what fills it.
  ValueReader r(out, keys.values());
  auto back = r.read(11, {1, 1});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->get<VeskValue>(), m);
}

TEST(ValueCodec, EqualMapsGiveEqualBytesInKeyOrder) {
  // The same 64 entries inserted in opposite orders, so the bytes may depend only on content.
  vesk_common::VeskMap up, down;
  for (int i = 0; i < 64; ++i) up.emplace("k" + std::to_string(i), VeskValue::I64(i));
  for (int i = 63; i >= 0; --i) down.emplace("k" + std::to_string(i), VeskValue::I64(i));
  auto encode = [](vesk_common::VeskMap m) {
    Bytes out;
    ValueRegister<InternalString> keys;
    ValueWriter w(out, keys);
    w.write(OwnedValue::Value(VeskValue::Map(std::move(m))));
    return std::pair{out, keys.values()};
  };
  const auto [a, a_keys] = encode(up);
  const auto [b, b_keys] = encode(down);
  EXPECT_EQ(a, b);
  ASSERT_EQ(a_keys.size(), 64u);
  // The keys were registered as they were written, so a sorted table shows that the entries went
  // out in key order.
  EXPECT_TRUE(std::is_sorted(a_keys.begin(), a_keys.end()));
}

TEST(ValueCodec, MarkStartAndListSet) {
  Bytes out;
  ValueRegister<InternalString> keys;
  ValueWriter w(out, keys);
  EXPECT_EQ(w.write(OwnedValue::Mark({3, "bold", VeskValue::Null(), 4})), 12);
  EXPECT_EQ(w.write(OwnedValue::ListSet({1, 77, VeskValue::Double(2)})), 15);
  ValueReader r(out, keys.values());
  auto mark = r.read(12, {1, 1});
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->get<MarkStart>().key.as_str(), "bold");
  EXPECT_EQ(mark->get<MarkStart>().len, 3u);
  auto set = r.read(15, {1, 1});
  ASSERT_TRUE(set);
  EXPECT_EQ(set->get<ListSetValue>().lamport, 77u);
  // Nothing left over shows that each read consumed exactly what its write produced.
  EXPECT_EQ(r.remaining(), 0u);
  // With an empty table even position 0 is out of range.
  ValueReader no_keys(out, {});
  EXPECT_FALSE(no_keys.read(12, {1, 1}));
}

}  // namespace
}  // namespace vesk_internal
