/*
 * Tests how values compare, hash, share storage, print and free themselves. Table cases give small
 * values with a known answer, and the larger tests build maps in two orders or chains up to a
 * million levels deep. Equality and hashing are tested together because equal values must hash
 * alike, while sharing tests drop one holder and then read through another. The depth tests pass
 * only if comparing, hashing, printing and dropping avoid a stack frame per level.
 */
#include "vesk-common/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vesk_common {
namespace {

using value::values_eq;

// Builds from the inside out in a loop, so making the chain needs no recursion: depth 0 gives
// plain 1, depth 2 gives [[1]].
VeskValue nested_list(std::size_t depth) {
  VeskValue v = VeskValue::I64(1);
  for (std::size_t i = 0; i < depth; ++i) v = VeskValue::List({std::move(v)});
  return v;
}

TEST(ValueEquality, DoublesBytesAndKinds) {
  // NaN never equals itself under the built-in comparison, so the first row needs explicit
  // handling in values_eq; negating it changes the sign bit, which must not matter either.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    VeskValue a, b;
    bool equal;
  };
  // Several unequal rows hold matching content under different kinds, such as the double 1.0
  // against the integer 1, or the bytes of "ab" against the string "ab". The kind therefore has to
  // take part in the comparison.
  const std::vector<Case> cases = {
      {VeskValue::Double(nan), VeskValue::Double(-nan), true},
      {VeskValue::Double(0.0), VeskValue::Double(-0.0), true},
      {VeskValue::Double(nan), VeskValue::Double(1.0), false},
      {VeskValue::Double(1.0), VeskValue::I64(1), false},
      {VeskValue::Binary({'a', 'b'}), VeskValue::String("ab"), false},
      {VeskValue::Binary({'a', 'b'}), VeskValue::Binary({'a', 'b'}), true},
      {VeskValue::Binary({'a', 'b'}), VeskValue::Binary({'a'}), false},
      {VeskValue::String("x"), VeskValue::String("y"), false},
      {VeskValue::Bool(true), VeskValue::Bool(false), false},
      {VeskValue::Null(), VeskValue::Null(), true},
      {VeskValue::Null(), VeskValue::Bool(false), false},
      {VeskValue::List({VeskValue::I64(1), VeskValue::Null()}), VeskValue::List({VeskValue::I64(1), VeskValue::Null()}),
       true},
      {VeskValue::List({VeskValue::I64(1)}), VeskValue::List({VeskValue::I64(1), VeskValue::I64(1)}), false},
      {VeskValue::List({VeskValue::I64(1)}), VeskValue::List({VeskValue::I64(2)}), false},
      {VeskValue::Container(ContainerID::root("a", ContainerType::Map)),
       VeskValue::Container(ContainerID::root("a", ContainerType::Map)), true},
      {VeskValue::Container(ContainerID::root("a", ContainerType::Map)),
       VeskValue::Container(ContainerID::root("a", ContainerType::List)), false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(values_eq(c.a, c.b), c.equal) << i << ": " << c.a.debug() << " vs " << c.b.debug();
    // The swapped call catches a comparison that looks only at the left side, for example one that
    // accepts [1] against [1, 1] because each left item matches.
    EXPECT_EQ(values_eq(c.b, c.a), c.equal) << i;
    // Hashes are compared just for equal pairs, since unequal values are allowed to collide.
    if (c.equal) {
      EXPECT_EQ(c.a.hash(), c.b.hash()) << i;
    }
  }
}

TEST(ValueEquality, MapsIgnoreInsertionOrder) {
  VeskMap forward, backward;
  for (int i = 0; i < 50; ++i) forward.emplace(fmt::format("k{}", i), VeskValue::I64(i));
  // The same fifty entries go in from k49 down to k0, so the two tables are filled in opposite
  // orders.
  for (int i = 49; i >= 0; --i) backward.emplace(fmt::format("k{}", i), VeskValue::I64(i));
  VeskValue a = VeskValue::Map(forward), b = VeskValue::Map(backward);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hash(), b.hash());

  VeskMap extra = forward;
  // The added value is Null, so a key that is present with Null must still differ from a missing
  // key.
  extra.emplace("extra", VeskValue::Null());
  EXPECT_NE(a, VeskValue::Map(extra));
  VeskMap renamed = forward;
  // Swapping k3 for k3x keeps both the size of 50 and the value 3, leaving the key as the sole
  // difference.
  renamed.erase("k3");
  renamed.emplace("k3x", VeskValue::I64(3));
  EXPECT_NE(a, VeskValue::Map(renamed));
  VeskMap changed = forward;
  // Here size and keys agree, and just the value under k7 differs, 70 instead of 7.
  changed["k7"] = VeskValue::I64(70);
  EXPECT_NE(a, VeskValue::Map(changed));
  // The key is part of an entry's hash: swapped values under two keys differ.
  EXPECT_NE(VeskValue::Map({{"a", VeskValue::I64(1)}, {"b", VeskValue::I64(2)}}).hash(),
            VeskValue::Map({{"a", VeskValue::I64(2)}, {"b", VeskValue::I64(1)}}).hash());
}

TEST(ValueEquality, StructureChangesTheHash) {
  // [[1], 2] and [[1, 2]] feed different streams.
  VeskValue a = VeskValue::List({VeskValue::List({VeskValue::I64(1)}), VeskValue::I64(2)});
  // Both values hold the leaves 1 and 2 in the same order; what differs is where the inner list
  // ends.
  VeskValue b = VeskValue::List({VeskValue::List({VeskValue::I64(1), VeskValue::I64(2)})});
  EXPECT_NE(a, b);
  EXPECT_NE(a.hash(), b.hash());
}

TEST(ValueSharing, CopiesShareAndDropsKeepOtherHolders) {
  VeskValue inner = VeskValue::String("inner text");
  VeskValue list = VeskValue::List({inner, VeskValue::List({inner})});
  VeskValue copy = list;
  EXPECT_TRUE(list.as_list()->same_body(*copy.as_list()));
  // Overwriting the first holder releases its share, and the copy must still reach both items and
  // the nested list.
  list = VeskValue::Null();
  // A fatal assertion, because the next line indexes item 1.
  ASSERT_EQ(copy.as_list()->size(), 2u);
  EXPECT_EQ(copy.as_list()->items()[1], VeskValue::List({VeskValue::String("inner text")}));

  // A nested list shared with a value outside survives the outer drop.
  VeskValue shared_inner = VeskValue::List({VeskValue::I64(5)});
  { VeskValue outer = VeskValue::List({shared_inner, shared_inner}); }
  // The outer list held this body twice and is gone by now, so its drop must have released two
  // shares and left this one.
  EXPECT_EQ(shared_inner, VeskValue::List({VeskValue::I64(5)}));
}

TEST(ValueSharing, UnwrapMovesOnlyWhenAlone) {
  // At 30 characters the text exceeds the inline buffer of the common std::string implementations.
  // A shorter one could live inside the string object, and its data pointer would change even on a
  // move.
  VeskStringValue alone(std::string("alone text that is long enough"));
  const char* data = alone.as_str().data();
  std::string taken = std::move(alone).unwrap();
  // An unchanged data pointer proves that the buffer was moved out, not copied.
  EXPECT_EQ(taken.data(), data);

  VeskStringValue a(std::string("shared text"));
  VeskStringValue b = a;
  // With b holding the same body, unwrap has to hand out a copy; moving the text would empty b.
  std::string copy = std::move(a).unwrap();
  EXPECT_EQ(copy, "shared text");
  EXPECT_EQ(b.as_str(), "shared text");
}

TEST(ValueMaps, FromIterKeepsTheLastPair) {
  // Three pairs give two entries: the later 3 replaces the first value 1 under "a".
  auto m = VeskMapValue::from_iter({{"a", VeskValue::I64(1)}, {"b", VeskValue::I64(2)}, {"a", VeskValue::I64(3)}});
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(*m.find("a"), VeskValue::I64(3));
  EXPECT_EQ(m.find("c"), nullptr);
  EXPECT_TRUE(VeskMapValue().same_body(VeskMapValue()));  // the shared empty map
  EXPECT_TRUE(VeskListValue().same_body(VeskListValue()));
}

TEST(ValueDebug, Forms) {
  struct Case {
    VeskValue v;
    const char* text;
  };
  // The expected texts fix the choice of number form: 1.0 keeps its fraction, 0.0001 stays plain,
  // and 1e16 and 1.5e-7 use an exponent. The map row is given as b, a and must print as a, b, so
  // the output does not depend on the order of insertion.
  const std::vector<Case> cases = {
      {VeskValue::Null(), "Null"},
      {VeskValue::Bool(true), "Bool(true)"},
      {VeskValue::Double(1.5), "Double(1.5)"},
      {VeskValue::Double(1.0), "Double(1.0)"},
      {VeskValue::Double(-0.0), "Double(-0.0)"},
      {VeskValue::Double(1e16), "Double(1e16)"},
      {VeskValue::Double(1.5e-7), "Double(1.5e-7)"},
      {VeskValue::Double(0.0001), "Double(0.0001)"},
      {VeskValue::Double(std::numeric_limits<double>::quiet_NaN()), "Double(NaN)"},
      {VeskValue::Double(-std::numeric_limits<double>::infinity()), "Double(-inf)"},
      {VeskValue::I64(3), "I64(3)"},
      {VeskValue::Binary({1, 2}), "Binary(VeskBinaryValue([1, 2]))"},
      {VeskValue::String("a\"b"), "String(VeskStringValue(\"a\\\"b\"))"},
      {VeskValue::List({VeskValue::I64(1), VeskValue::List({}), VeskValue::Null()}),
       "List(VeskListValue([I64(1), List(VeskListValue([])), Null]))"},
      {VeskValue::Map({{"b", VeskValue::I64(2)}, {"a", VeskValue::Bool(false)}}),
       "Map(VeskMapValue({\"a\": Bool(false), \"b\": I64(2)}))"},
      {VeskValue::Container(ContainerID::new_normal({7, 12}, ContainerType::Text)), "Container(Normal(Text 12@7))"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.v.debug(), c.text);
}

TEST(ValueDepth, MillionLevelsCompareHashAndDrop) {
  VeskValue a = nested_list(1'000'000);
  // Against its own child chain the walk runs a million levels down before
  // the kinds differ at the bottom.
  EXPECT_FALSE(values_eq(a, a.as_list()->items()[0]));
  // The child is one level shorter, so the two hashes cover chains of different length around the
  // same leaf.
  EXPECT_NE(a.hash(), a.as_list()->items()[0].hash());
  // Equal chains that share no body are walked to the bottom as well.
  VeskValue b = nested_list(200'000), c = nested_list(200'000);
  // Two separate calls built these chains, so a shortcut for shared bodies cannot answer early.
  EXPECT_TRUE(values_eq(b, c));
  EXPECT_EQ(b.hash(), c.hash());
  // Leaving the scope frees every chain; the stack stays flat.
}

TEST(ValueDepth, DeepMapsCompareHashAndDrop) {
  // Fewer levels than the lists: each level holds a hash table.
  auto nested_map = [](std::size_t depth) {
    VeskValue m = VeskValue::Null();
    for (std::size_t i = 0; i < depth; ++i) m = VeskValue::Map({{"k", std::move(m)}});
    return m;
  };
  VeskValue m1 = nested_map(100'000), m2 = nested_map(100'000);
  EXPECT_EQ(m1, m2);
  EXPECT_EQ(m1.hash(), m2.hash());
}

TEST(ValueDepth, DeepValuesPrintWithoutRecursion) {
  VeskValue deep = nested_list(200'000);
  std::string text = deep.debug();
  // Each level adds the 23 characters of an empty list's text and the leaf adds 6, which makes
  // 4,600,006 in total.
  EXPECT_EQ(text.size(), 200'000 * std::string_view("List(VeskListValue([]))").size() + std::string_view("I64(1)").size());
}

TEST(ValueDepth, DropValuesFreesOnlyWhatItOwns) {
  VeskValue kept = VeskValue::List({VeskValue::String("kept")});
  // The long chain is owned by the vector alone, while kept is also held by the local variable and
  // inside the map.
  std::vector<VeskValue> values{nested_list(1000), kept, VeskValue::Map({{"x", kept}})};
  value::drop_values(std::move(values));
  EXPECT_EQ(kept, VeskValue::List({VeskValue::String("kept")}));
}

}  // namespace
}  // namespace vesk_common
