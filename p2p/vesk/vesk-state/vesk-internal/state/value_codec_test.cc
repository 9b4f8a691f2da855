/*
 * Tests the state value codec and the decode helpers beside it, mostly by comparing literal bytes
 * with values. Tagged values go through enc() and read(); read() turns the outcome into one
 * string, so a single comparison tells success, leftover bytes and failure apart. Fixed tables pin
 * the written form, then deep nesting and random values pass through both directions. The last
 * test drives the peer table, Lamport and integer readers and pins their error texts.
 */
#include "vesk-internal/state/value_codec.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "vesk-internal/state/decode_helpers.h"

namespace vesk_internal::state {
namespace {

using namespace value_decode;
using vesk_common::ContainerID;
using vesk_common::ContainerType;
using Bytes = std::vector<std::uint8_t>;

Bytes enc(const VeskValue& v) {
  Bytes out;
  encode_value(v, out);
  return out;
}

// Gives the error text on failure, "ok" when the value used up the input, and "rest" when bytes
// remain after it. `out` is written in both non-error cases and left as it was on failure.
std::string read(const Bytes& b, VeskValue* out = nullptr) {
  ByteView in = b;
  auto v = decode_value_inner(in);
  if (!v) return v.error().message();
  if (out) *out = *v;
  return in.empty() ? "ok" : "rest";
}

TEST(StateValueCodec, WrittenForms) {
  struct Case {
    VeskValue value;
    Bytes bytes;
  };
  VeskMap one{{"a", VeskValue::Bool(true)}};
  // Integers are zigzagged before LEB128: -1 becomes 1, 1 becomes 2, and the smallest int64
  // becomes 2^64 - 1, which takes ten bytes. A container id starts with 0 for a root (name, then
  // type) or 1 for a normal one (peer, zigzag counter, type), so counter -1 with unknown type 9
  // ends in 1, 9.
  const std::vector<Case> cases{
      {VeskValue::I64(-1), {3, 1}},
      {VeskValue::I64(1), {3, 2}},
      {VeskValue::I64(std::numeric_limits<std::int64_t>::min()),
       {3, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1}},
      {VeskValue::Double(1.0), {2, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
      {VeskValue::String("abc"), {4, 3, 'a', 'b', 'c'}},
      {VeskValue::Binary({1, 2}), {8, 2, 1, 2}},
      {VeskValue::Map(one), {6, 1, 1, 'a', 1, 1}},
      {VeskValue::Container(ContainerID::new_root("x", ContainerType::Text)), {7, 0, 1, 'x', 0}},
      {VeskValue::Container(ContainerID::new_normal({1, 0}, ContainerType::Map)), {7, 1, 1, 0, 1}},
      {VeskValue::Container(ContainerID::new_normal({1, -1}, ContainerType::Unknown(9))),
       {7, 1, 1, 1, 9}},
      {VeskValue::List({VeskValue::Null(), VeskValue::List({})}), {5, 2, 0, 5, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(enc(c.value), c.bytes) << c.value.debug();
    VeskValue back;
    EXPECT_EQ(read(c.bytes, &back), "ok");
    EXPECT_EQ(back, c.value) << c.value.debug();
  }
}

TEST(StateValueCodec, ReadsAndRefuses) {
  VeskValue v;
  EXPECT_EQ(read({0}, &v), "ok");
  EXPECT_TRUE(v.is_null());
  EXPECT_EQ(read({0x80, 0}, &v), "ok");  // non-minimal tag
  EXPECT_TRUE(v.is_null());
  EXPECT_EQ(read({5, 0}, &v), "ok");
  EXPECT_EQ(v, VeskValue::List({}));
  EXPECT_EQ(read({6, 0}, &v), "ok");
  EXPECT_EQ(v, VeskValue::Map({}));
  const std::string prefix = "Decode error: (Decode snapshot value failed: ";
  // In order: a bool byte of 2, an unknown tag, an unknown container id kind, a string shorter
  // than its length, invalid UTF-8, a cut double, no input, a map key of invalid UTF-8, an integer
  // whose tenth byte passes 64 bits, and a tag of 2^33 - 1.
  for (const Bytes& bad :
       std::vector<Bytes>{{1, 2},
                          {9},
                          {7, 2},
                          {4, 2, 'a'},
                          {4, 1, 0xFF},
                          {2, 0, 0},
                          {},
                          {6, 1, 1, 0xC0, 0},
                          {3, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 2},
                          {0xFF, 0xFF, 0xFF, 0xFF, 0x1F}}) {
    const std::string m = read(bad);
    EXPECT_EQ(m.rfind(prefix, 0), 0u) << m;
  }
  // 2^40 declared elements and three bytes: an end of input, nothing reserved.
  EXPECT_EQ(read({5, 0x80, 0x80, 0x80, 0x80, 0x80, 0x20, 0, 0, 0}).rfind(prefix, 0), 0u);
}

TEST(StateValueCodec, BodiesAndTheirRest) {
  const Bytes list_body{2, 3, 2, 0, 0xAA, 0xBB};
  auto l = decode_collection(list_body, false);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->first, VeskValue::List({VeskValue::I64(1), VeskValue::Null()}));
  EXPECT_EQ(Bytes(l->second.begin(), l->second.end()), (Bytes{0xAA, 0xBB}));

  // A repeated key keeps the later value, in both map readers.
  const Bytes map_body{2, 1, 'k', 3, 2, 1, 'k', 3, 4, 7};
  auto m = decode_collection(map_body, true);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->first, VeskValue::Map({{"k", VeskValue::I64(2)}}));
  auto b = decode_btree_map(map_body);
  ASSERT_TRUE(b);
  ASSERT_EQ(b->first.size(), 1u);
  EXPECT_EQ(b->first.at("k"), VeskValue::I64(2));
  EXPECT_EQ(b->second.size(), 1u);

  VeskMap entries{{"b", VeskValue::I64(1)}, {"a", VeskValue::I64(2)}, {"ab", VeskValue::Null()}};
  Bytes out;
  encode_map(entries, out);
  EXPECT_EQ(out, (Bytes{3, 1, 'a', 3, 4, 2, 'a', 'b', 0, 1, 'b', 3, 2}));  // ascending keys
}

TEST(StateValueCodec, DeepNestingWithoutRecursion) {
  VeskValue v = VeskValue::I64(7);
  for (int i = 0; i < 100'000; ++i)
    v = (i % 16) ? VeskValue::List({v}) : VeskValue::Map({{"k", v}});
  const Bytes bytes = enc(v);
  VeskValue back;
  ASSERT_EQ(read(bytes, &back), "ok");
  EXPECT_EQ(back, v);
  // Each level holds one element, so the innermost payload is the last byte: I64 7, written as 14.
  // Without it the reader can fail only after opening all 100,000 levels.
  Bytes cut(bytes.begin(), bytes.end() - 1);
  EXPECT_NE(read(cut), "ok");
}

// Random values round-trip byte-exact through decode and encode.
VeskValue random_value(std::mt19937_64& rng, int depth) {
  // Beyond depth 3 the list and the map (kinds 7 and 8) are left out, so the recursion ends with
  // leaves at depth 4 at the latest.
  const int kind = static_cast<int>(rng() % (depth > 3 ? 7 : 9));
  switch (kind) {
    case 0:
      return VeskValue::Null();
    case 1:
      return VeskValue::Bool(rng() & 1);
    case 2:
      // Any 64-bit pattern can come up, infinities and NaN payloads included, so the codec has to
      // carry the bits unchanged.
      return VeskValue::Double(std::bit_cast<double>(rng()));
    case 3:
      return VeskValue::I64(static_cast<std::int64_t>(rng()));
    case 4:
      return VeskValue::String(std::string(rng() % 5, 'a' + static_cast<char>(rng() % 3)));
    case 5:
      return VeskValue::Binary(Bytes(rng() % 4, 0x5A));
    case 6:
      return VeskValue::Container(ContainerID::new_normal(
          {rng() % 3, static_cast<std::int32_t>(rng())}, ContainerType::from_code(rng() % 8)));
    case 7: {
      std::vector<VeskValue> items;
      for (int i = 0, n = static_cast<int>(rng() % 4); i < n; ++i)
        items.push_back(random_value(rng, depth + 1));
      return VeskValue::List(std::move(items));
    }
    default: {
      VeskMap m;
      // Keys are "k" or "kk", so up to three draws leave at most two entries, a later one
      // replacing an earlier one under the same key.
      for (int i = 0, n = static_cast<int>(rng() % 4); i < n; ++i)
        m[std::string(1 + rng() % 2, 'k')] = random_value(rng, depth + 1);
      return VeskValue::Map(std::move(m));
    }
  }
}

TEST(StateValueCodec, RandomValuesRoundTripByteExact) {
  std::mt19937_64 rng(17);
  for (int i = 0; i < 2000; ++i) {
    const VeskValue v = random_value(rng, 0);
    const Bytes bytes = enc(v);
    VeskValue back;
    ASSERT_EQ(read(bytes, &back), "ok");
    EXPECT_EQ(back, v);
    // Encoding again checks the bytes as well as the value: a map order that depended on insertion
    // could show up here.
    EXPECT_EQ(enc(back), bytes);
  }
}

TEST(StateDecodeHelpers, FailureTexts) {
  const std::string ctx = "Decode list state failed";
  auto msg = [](const auto& r) { return r ? std::string("ok") : r.error().message(); };
  // Count 1 promises one eight-byte peer, but only seven bytes follow.
  Bytes b{1, 1, 2, 3, 4, 5, 6, 7};
  ByteView in = b;
  EXPECT_EQ(msg(decode_peer_table(in, ctx)),
            "Decode error: (Decode list state failed: truncated peer table)");
  // At eight bytes a peer this count needs 2^64 bytes, one more than 64 bits can hold; an
  // unchecked product would wrap to 0 and look like a table that fits.
  Bytes big{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x20};  // 2^61
  in = big;
  EXPECT_EQ(msg(decode_peer_table(in, ctx)),
            "Decode error: (Decode list state failed: peer table byte length overflow)");
  Bytes none;
  in = none;
  EXPECT_EQ(msg(decode_peer_table(in, ctx)),
            "Decode error: (Decode list state failed: invalid peer table length)");
  Bytes two{2, 1, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 9};
  in = two;
  auto peers = decode_peer_table(in, ctx);
  ASSERT_TRUE(peers);
  EXPECT_EQ(*peers, (std::vector<PeerID>{1, std::numeric_limits<PeerID>::max()}));
  EXPECT_EQ(in.size(), 1u);
  Bytes round;
  encode_peer_table(*peers, round);
  EXPECT_EQ(round, Bytes(two.begin(), two.end() - 1));

  EXPECT_EQ(msg(decode_lamport_from_delta(-1, 5, ctx)),
            "Decode error: (Decode list state failed: negative counter)");
  // The difference wraps at 32 bits: Lamport times of the upper half, as
  // changes may carry them, read back from the writers' differences.
  struct Lamports {
    std::int32_t counter;
    std::uint32_t lamport;
  };
  for (const Lamports c : {Lamports{5, 8}, Lamports{14, 0x8000000Eu}, Lamports{2147483647, 0x80000000u},
                           Lamports{0, 0xFFFFFFFFu}, Lamports{2147483647, 0}, Lamports{3, 0x80000001u}}) {
    SCOPED_TRACE(c.lamport);
    // Subtracting as unsigned keeps the wrap well defined where signed arithmetic would overflow:
    // counter 0 with Lamport 0xFFFFFFFF gives -1, and counter 2147483647 with Lamport 0 gives
    // -2147483647.
    const auto delta = static_cast<std::int32_t>(c.lamport - static_cast<std::uint32_t>(c.counter));
    auto back = decode_lamport_from_delta(c.counter, delta, ctx);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.lamport);
  }
  EXPECT_EQ(msg(decode_peer_from_table(*peers, 2, ctx)),
            "Decode error: (Decode list state failed: peer index out of range)");
  // The high bit announces another byte that never comes.
  Bytes badint{0x80};
  in = badint;
  EXPECT_EQ(msg(read_state_leb_u64(in, ctx)),
            "Decode error: (Decode list state failed: invalid integer)");
}

}  // namespace
}  // namespace vesk_internal::state
