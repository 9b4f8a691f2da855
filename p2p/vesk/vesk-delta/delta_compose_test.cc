// Composition of two deltas, the single Replace step and the rich-text style
// delete and insert, on small fixtures whose results are known item by item.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vesk-delta/delta_rope.h"
#include "vesk-delta/testing/test_values.h"

namespace vesk_delta::testing {
namespace {

using TItem = TextRope::Item;
using LItem = ListRope::Item;
using PItem = PlainTextRope::Item;

// Feeds the items through push, one by one and in order, so a fixture is built the same way as a
// rope in use.
template <class Rope>
Rope rope_of(std::vector<typename Rope::Item> items) {
  Rope r;
  for (auto& item : items) r.push(std::move(item));
  return r;
}

// Takes the earlier delta by value because compose works in place; the caller's rope stays as it
// was. The rope's structure is checked before its items are handed back, so each case also covers
// the tree and not just the visible result.
template <class Rope>
std::vector<typename Rope::Item> composed(Rope a, const Rope& b) {
  a.compose(b);
  EXPECT_EQ(check_rope(a), "");
  return a.items();
}

TEST(DeltaCompose, TextCasesItemByItem) {
  struct Case {
    const char* name;
    std::vector<TItem> a, b, expected;
  };
  // Two rows show the padding. For the styled retain, A has 2 elements and B keeps 5, so A is
  // first padded to 5 and bold then covers the text as well as the 3 added elements. For the
  // deletion that runs past the end, B deletes 4: one retained element becomes a delete, "x"
  // cancels one, and the 2 left over go with "Q", where they join the first delete to make 3.
  const std::vector<Case> cases = {
      {"empty A becomes a copy of B",
       {},
       {TItem::retain(2, bold()), TItem::replace(txt("x"), {}, 1)},
       {TItem::retain(2, bold()), TItem::replace(txt("x"), {}, 1)}},
      {"insert inside a retain",
       {TItem::retain(5)},
       {TItem::retain(2), TItem::replace(txt("x"), {}, 0)},
       {TItem::retain(2), TItem::replace(txt("x"), {}, 0), TItem::retain(3)}},
      {"insert past A's end",
       {TItem::replace(txt("ab"), {}, 0)},
       {TItem::retain(4), TItem::replace(txt("x"), {}, 0)},
       {TItem::replace(txt("ab"), {}, 0), TItem::retain(2), TItem::replace(txt("x"), {}, 0)}},
      {"retain past A's end",
       {TItem::replace(txt("ab"), {}, 0)},
       {TItem::retain(5)},
       {TItem::replace(txt("ab"), {}, 0), TItem::retain(3)}},
      {"styled retain past A's end",
       {TItem::replace(txt("ab"), {}, 0)},
       {TItem::retain(5, bold())},
       {TItem::replace(txt("ab"), bold(), 0), TItem::retain(3, bold())}},
      {"delete of retained elements keeps the delete's attributes",
       {TItem::retain(3)},
       {TItem::replace(TestText{}, bold(), 5)},
       {TItem::replace(TestText{}, bold(), 5)}},
      {"deleted inserts cancel",
       {TItem::replace(txt("abc"), {}, 0)},
       {TItem::deletion(5)},
       {TItem::deletion(2)}},
      {"owned text joins around a deletion",
       {TItem::replace(txt("abcdef"), {}, 0)},
       {TItem::retain(2), TItem::deletion(2)},
       {TItem::replace(txt("abef"), {}, 0)}},
      {"replace inside an insert",
       {TItem::replace(txt("abcdef"), {}, 0)},
       {TItem::retain(1), TItem::replace(txt("XY"), bold(), 3)},
       {TItem::replace(txt("a"), {}, 0), TItem::replace(txt("XY"), bold(), 0), TItem::replace(txt("ef"), {}, 0)}},
      {"deletion over several items",
       {TItem::retain(2), TItem::replace(txt("x"), {}, 0), TItem::retain(3)},
       {TItem::retain(1), TItem::deletion(3)},
       {TItem::retain(1), TItem::deletion(1), TItem::deletion(1), TItem::retain(2)}},
      // The rest of the count goes with the insert, which the delete left at
      // the same point takes into its empty value.
      {"deletion over several items runs past A's end",
       {TItem::retain(1), TItem::replace(txt("x"), bold(), 0)},
       {TItem::replace(txt("Q"), {}, 4)},
       {TItem::replace(txt("Q"), {}, 3)}},
      {"styling over items of A",
       {TItem::retain(2), TItem::replace(txt("xy"), StyleMeta::of("it", 1), 1)},
       {TItem::retain(1), TItem::retain(2, bold())},
       {TItem::retain(1), TItem::retain(1, bold()), TItem::replace(txt("x"), [] {
          // Builds the expected style in the order compose uses: the item's own attributes first,
          // then B's on top. The range covers just "x" of "xy", so the split leaves the delete
          // count of 1 with "y".
          StyleMeta m = StyleMeta::of("it", 1);
          m.compose(bold());
          return m;
        }(), 0), TItem::replace(txt("y"), StyleMeta::of("it", 1), 1)}},
  };
  for (const Case& c : cases) {
    // Adds the case name to a failure message, since the table shares a single assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(composed(rope_of<TextRope>(c.a), rope_of<TextRope>(c.b)), c.expected);
  }
}

TEST(DeltaCompose, SharedRangesStayApartAroundADeletion) {
  auto buf = std::make_shared<const std::string>("abcdef");
  TextRope a;
  // Inserts a view of bytes 0 to 6 of the shared buffer. Deleting bytes 2 to 4 leaves the ranges 0
  // to 2 and 4 to 6, which do not touch and so cannot be described as one range. Owned text in the
  // table above does join in this situation.
  a.push_insert(TestText::range(buf, 0, 6), {});
  std::vector<TItem> got = composed(a, rope_of<TextRope>({TItem::retain(2), TItem::deletion(2)}));
  // Fatal on a mismatch, because the lines below index both items.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].as_replace()->value.bytes(), "ab");
  EXPECT_EQ(got[1].as_replace()->value.bytes(), "ef");
  EXPECT_TRUE(got[1].as_replace()->value.is_range());
}

TEST(DeltaCompose, ListCases) {
  EXPECT_EQ(composed(rope_of<ListRope>({LItem::replace(chunk({1, 2}), {}, 0)}),
                     rope_of<ListRope>({LItem::retain(2), LItem::replace(chunk({3}), {}, 0)})),
            (std::vector{LItem::replace(chunk({1, 2, 3}), {}, 0)}));
  // A of plain deletes covers no output: B lands after them, and its first
  // insert merges into the last delete.
  ListRope dels;
  // These deletes add no output, so len() is 0 although the rope holds an item. Compose must not
  // treat it as empty and copy B over it, or the 3 deletes would be lost.
  dels.push_delete(3);
  EXPECT_EQ(composed(dels, rope_of<ListRope>({LItem::replace(chunk({7}), {}, 0)})),
            (std::vector{LItem::replace(chunk({7}), {}, 3)}));
  // Moves are or-ed in over A's inserts.
  EXPECT_EQ(composed(rope_of<ListRope>({LItem::replace(chunk({1, 2}), {}, 0)}),
                     rope_of<ListRope>({LItem::retain(1, FlagMeta{true})})),
            (std::vector{LItem::replace(chunk({1}), FlagMeta{true}, 0), LItem::replace(chunk({2}), {}, 0)}));
}

TEST(DeltaCompose, EffectMatchesApplyingBoth) {
  // keep 1, delete 2, keep 2 out of [Retain(2), "x", Retain(3)] then
  // [Retain(1), delete 3].
  using C = Cell<std::string, StyleMeta>;
  std::vector<C> base;
  for (const char* s : {"a", "b", "c", "d", "e", "f"}) base.push_back(C{s, {}});
  // Traced on a b c d e f: this delta gives a b x c d e f, and the next one keeps a and drops b, x
  // and c, which leaves a d e f. The last element lies beyond both deltas and passes through
  // untouched.
  TextRope a = rope_of<TextRope>({TItem::retain(2), TItem::replace(txt("x"), {}, 0), TItem::retain(3)});
  TextRope b = rope_of<TextRope>({TItem::retain(1), TItem::deletion(3)});
  // Composes into a copy, because the unchanged first delta is still needed to apply the two in
  // sequence.
  TextRope ab = a;
  ab.compose(b);
  bool ok = false;
  EXPECT_EQ(apply_delta(ab, base, &ok), apply_delta(b, apply_delta(a, base)));
  EXPECT_TRUE(ok);
  EXPECT_EQ(apply_delta(ab, base), (std::vector<C>{{"a", {}}, {"d", {}}, {"e", {}}, {"f", {}}}));
}

TEST(DeltaCompose, WithItselfReadsACopy) {
  TextRope a = rope_of<TextRope>({TItem::retain(1), TItem::replace(txt("xy"), bold(), 1), TItem::retain(2)});
  TextRope twice = a;
  // This has to run before the self-composition below, which changes a. The temporary is a
  // different object, so this call takes the ordinary path and gives the reference result.
  twice.compose(TextRope(a));
  // Passes the same object on both sides, which compose detects by address.
  a.compose(a);
  EXPECT_EQ(a.items(), twice.items());
  EXPECT_EQ(check_rope(a), "");
}

TEST(DeltaComposeReplace, StepMovesThePosition) {
  PlainTextRope a;
  a.push_retain(4, {});
  std::size_t pos = 1;
  // Deletes 2 of the 4 retained elements and inserts 2, all within one item, so the retain is
  // split around the new piece.
  a._compose_replace(txt("xy"), {}, 2, pos);
  // The position moves by what was inserted, not by what was deleted: 1 + 2 = 3.
  EXPECT_EQ(pos, 3u);
  EXPECT_EQ(a.items(), (std::vector{PItem::retain(1), PItem::replace(txt("xy"), {}, 2), PItem::retain(1)}));
  EXPECT_EQ(check_rope(a), "");

  // At A's end the whole count is deleted past it.
  pos = a.len();
  a._compose_replace(TestText{}, {}, 3, pos);
  EXPECT_EQ(a.items().back(), PItem::replace(TestText{}, {}, 3));
  // The trailing delete has no output, so the length is still 1 + 2 + 1.
  EXPECT_EQ(a.len(), 4u);

  // On an empty rope the step pads, then appends.
  PlainTextRope empty;
  pos = 2;
  empty._compose_replace(txt("z"), {}, 1, pos);
  // Starts at 2 and moves past the single inserted element.
  EXPECT_EQ(pos, 3u);
  EXPECT_EQ(empty.items(), (std::vector{PItem::retain(2), PItem::replace(txt("z"), {}, 1)}));
}

TEST(DeltaComposeReplace, DeleteAndInsertValueBeyondTheEndPad) {
  PlainTextRope a;
  a.push_insert(txt("ab"), {});
  // Position 5 lies 3 beyond the text, so a retain of 3 is added first; the delete then finds no
  // output to cover and is kept whole.
  a.delete_(5, 2);
  EXPECT_EQ(a.items(), (std::vector{PItem::replace(txt("ab"), {}, 0), PItem::retain(3), PItem::deletion(2)}));

  PlainTextRope b;
  b.push_insert(txt("ab"), {});
  b.insert_value(4, txt("z"));
  EXPECT_EQ(b.items(), (std::vector{PItem::replace(txt("ab"), {}, 0), PItem::retain(2), PItem::replace(txt("z"), {}, 0)}));

  // Inside the rope the value goes in at its position; an empty value adds
  // nothing.
  b.insert_value(1, TestText::owned("Q"));
  // An item with neither value nor delete count would be removable, so insert_value returns before
  // it touches the tree.
  b.insert_value(1, TestText{});
  EXPECT_EQ(b.items().front(), PItem::replace(txt("a"), {}, 0));
  EXPECT_EQ(b.items()[1], PItem::replace(txt("Q"), {}, 0));
  // The earlier length of 2 + 2 + 1 grows by one for "Q" and by nothing for the empty value.
  EXPECT_EQ(b.len(), 6u);
  EXPECT_EQ(check_rope(b), "");

  // A delete inside the rope cancels what it covers.
  b.delete_(0, 3);
  // The first 3 output elements are all inserts, "a", "Q" and "b", so they use up the whole count.
  // What remains is the retain of 2 and "z".
  EXPECT_EQ(b.len(), 3u);
  EXPECT_EQ(check_rope(b), "");
}

}  // namespace
}  // namespace vesk_delta::testing
