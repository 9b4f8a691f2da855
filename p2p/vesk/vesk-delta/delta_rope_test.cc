// The rope's append rules, builder, item hooks, finder, lengths and text form.
#include "vesk-delta/delta_rope.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vesk-delta/testing/test_values.h"

namespace vesk_delta::testing {
namespace {

using TItem = TextRope::Item;
using LItem = ListRope::Item;
using Builder = DeltaRopeBuilder<TestText, StyleMeta>;
using ListBuilder = DeltaRopeBuilder<ListChunk, FlagMeta>;

// Gives 0, 1, up to n - 1, so that a value also tells its position in the list; for n = 0 the
// vector is empty.
std::vector<int> iota(int n) {
  std::vector<int> v;
  for (int i = 0; i < n; ++i) v.push_back(i);
  return v;
}

// Each append tests the length before it looks at the last leaf, so the bold attributes passed
// with zero lengths can't leave an empty item behind. Such an item would keep later appends from
// merging with the one before it.
TEST(DeltaRopeAppend, ZeroLengthAppendsChangeNothing) {
  TextRope rope;
  rope.push_retain(2, {});
  rope.push_insert(txt("ab"), bold());
  const std::vector<TItem> before = rope.items();
  rope.push_retain(0, bold());
  rope.push_insert(TestText{}, bold());
  rope.push_delete(0);
  rope.push(TItem::replace(TestText{}, {}, 0));
  EXPECT_EQ(rope.items(), before);
  EXPECT_EQ(check_rope(rope), "");

  // The builder's steps are callable on an rvalue only, hence the chain on a temporary. With no
  // values, `insert_many` still hands its empty chunk to `insert`, which drops it.
  EXPECT_TRUE(std::move(Builder()).retain(0, {}).delete_(0).insert(TestText{}, {}).build().is_empty());
  EXPECT_TRUE(ListBuilder().insert(ListChunk{}, {}).insert_many(std::vector<int>{}, {}).build().is_empty());
}

// `push_delete` looks only at the kind of the last item, not at its attributes, because it adds to
// the delete count and leaves the value alone.
TEST(DeltaRopeAppend, DeleteGrowsAnyLastReplace) {
  TextRope rope;
  rope.push_insert(txt("ab"), bold());
  rope.push_delete(3);
  EXPECT_EQ(rope.items(), (std::vector{TItem::replace(txt("ab"), bold(), 3)}));
  rope.push_delete(2);
  EXPECT_EQ(rope.items(), (std::vector{TItem::replace(txt("ab"), bold(), 5)}));
  // Deleted elements count in the item length but not in the output: 2 for the text, and 2 + 3 + 2
  // = 7 in all. `grown` passes these steps to the tree, since changing a leaf in place doesn't
  // update the summaries above it.
  EXPECT_EQ(rope.cache(), (delta_rope::rle_tree::Len{2, 7}));

  // A Retain can't carry a delete, so the delete becomes an item of its own.
  TextRope kept;
  kept.push_retain(2, {});
  kept.push_delete(3);
  EXPECT_EQ(kept.items(), (std::vector{TItem::retain(2), TItem::deletion(3)}));
}

// A plain delete is a Replace with an empty value, so an insert with equal attributes can merge
// into it if the value has room. The insert then stands before the delete within the item, which
// has the same effect as deleting first. The text of 33 bytes doesn't fit and stays a second item.
TEST(DeltaRopeAppend, TextInsertAfterPlainDeleteUsesReservedRoom) {
  TextRope rope;
  rope.push_delete(2);
  rope.push_insert(txt("abc"), {});
  EXPECT_EQ(rope.items(), (std::vector{TItem::replace(txt("abc"), {}, 2)}));

  TextRope long_text;
  long_text.push_delete(2);
  long_text.push_insert(txt(std::string(33, 'x')), {});
  EXPECT_EQ(long_text.items().size(), 2u);
  EXPECT_EQ(check_rope(long_text), "");
}

// Merging takes the whole chunk or nothing: 6 + 2 = 8 values fit, while 6 + 3 = 9 don't, and then
// the new chunk keeps its 3 values instead of topping up the first.
TEST(DeltaRopeAppend, ListChunksFillUpToEight) {
  ListRope rope;
  rope.push_insert(chunk(iota(6)), {});
  rope.push_insert(chunk({6, 7}), {});
  ASSERT_EQ(rope.items().size(), 1u);
  EXPECT_EQ(rope.items()[0].value_len(), 8u);

  ListRope over;
  over.push_insert(chunk(iota(6)), {});
  over.push_insert(chunk({6, 7, 8}), {});
  ASSERT_EQ(over.items().size(), 2u);
  EXPECT_EQ(over.items()[1].value_len(), 3u);

  // Equal attributes are part of the rule.
  ListRope moved;
  moved.push_insert(chunk({1}), {});
  moved.push_insert(chunk({2}), FlagMeta{true});
  EXPECT_EQ(moved.items().size(), 2u);
}

// Two ranges merge if they lie in the same buffer and the second starts where the first ends: [0,
// 2) and [2, 5) become [0, 5), still a range.
TEST(DeltaRopeAppend, SharedRangesMergeWhenAdjacent) {
  auto buf = std::make_shared<const std::string>("abcdefgh");
  TextRope rope;
  rope.push_insert(TestText::range(buf, 0, 2), {});
  rope.push_insert(TestText::range(buf, 2, 5), {});
  ASSERT_EQ(rope.items().size(), 1u);
  EXPECT_EQ(rope.items()[0].as_replace()->value.bytes(), "abcde");
  EXPECT_TRUE(rope.items()[0].as_replace()->value.is_range());
  // Byte 5 is left out between [0, 5) and [6, 7), so a merged range would cover text that was not
  // inserted. The output is 5 + 1 = 6.
  rope.push_insert(TestText::range(buf, 6, 7), {});
  EXPECT_EQ(rope.items().size(), 2u);
  EXPECT_EQ(rope.len(), 6u);
}

TEST(DeltaRopeAppend, RetainsMergeOnlyWithEqualAttributes) {
  TextRope rope;
  rope.push_retain(2, {});
  rope.push_retain(3, bold());
  rope.push_retain(4, bold());
  EXPECT_EQ(rope.items(), (std::vector{TItem::retain(2), TItem::retain(7, bold())}));
}

TEST(DeltaRopeAppend, PushOfReplaceMergesOnlyByValueAndAttributes) {
  auto buf = std::make_shared<const std::string>("abcdef");
  TextRope rope;
  rope.push_insert(TestText::range(buf, 0, 2), {});
  rope.push(TItem::replace(TestText::range(buf, 2, 3), {}, 2));
  EXPECT_EQ(rope.items(), (std::vector{TItem::replace(txt("abc"), {}, 2)}));
  // A plain delete with default attributes does not merge into a styled insert
  // under push, though push_delete would take it.
  TextRope styled;
  styled.push_insert(TestText::range(buf, 0, 2), bold());
  styled.push(TItem::deletion(3));
  EXPECT_EQ(styled.items().size(), 2u);
  // The last item is now the plain delete and no longer the styled insert, so the count goes
  // there: 3 + 1 = 4.
  styled.push_delete(1);
  EXPECT_EQ(styled.items().back(), TItem::deletion(4));
  // A Retain goes through push_retain.
  styled.push(TItem::retain(2));
  styled.push(TItem::retain(1));
  EXPECT_EQ(styled.items().back(), TItem::retain(3));
}

// `chop` works from the end and stops at the first item that isn't a retain with empty attributes.
// In the styled rope that is the bold retain; the plain retain of 3 before it must stay, as it
// gives the bold one its position.
TEST(DeltaRopeChop, RemovesOnlyTrailingPlainRetains) {
  TextRope rope;
  rope.push_insert(txt("a"), {});
  rope.push_retain(3, {});
  rope.chop();
  EXPECT_EQ(rope.items(), (std::vector{TItem::replace(txt("a"), {}, 0)}));

  TextRope styled;
  styled.push_insert(txt("a"), {});
  styled.push_retain(3, {});
  styled.push_retain(2, bold());
  styled.chop();
  EXPECT_EQ(styled.items().size(), 3u);

  TextRope only;
  only.push_retain(3, {});
  only.chop();
  EXPECT_TRUE(only.is_empty());
  EXPECT_EQ(check_rope(only), "");
}

// Offsets in a Replace run through the value first and then through the deleted elements. A cut at
// 1 falls in the value, so the whole delete goes to the right part. A cut at 4 is 3 of value and 1
// of delete, so the right part is a plain deletion without the bold attributes.
TEST(DeltaItemHooks, SplitFollowsTheValueThenDeleteLayout) {
  TItem at1 = TItem::replace(txt("abc"), bold(), 2);
  TItem right1 = at1.split(1);
  EXPECT_EQ(at1, TItem::replace(txt("a"), bold(), 0));
  EXPECT_EQ(right1, TItem::replace(txt("bc"), bold(), 2));

  TItem at4 = TItem::replace(txt("abc"), bold(), 2);
  TItem right4 = at4.split(4);
  EXPECT_EQ(at4, TItem::replace(txt("abc"), bold(), 1));
  EXPECT_EQ(right4, TItem::deletion(1));

  TItem keep = TItem::retain(5, bold());
  EXPECT_EQ(keep.split(2), TItem::retain(3, bold()));
  EXPECT_EQ(keep, TItem::retain(2, bold()));

  // The item is 4 + 3 = 7 long; of the range 2 to 5, two elements fall in the value and one in the
  // delete.
  EXPECT_EQ(TItem::replace(txt("abcd"), bold(), 3)._slice(2, 5), TItem::replace(txt("cd"), bold(), 1));
}

TEST(DeltaItemHooks, TryInsertRules) {
  // Plain deletes add up whatever their attributes.
  TItem del = TItem::replace(TestText{}, bold(), 2);
  EXPECT_TRUE(del.try_insert(0, TItem::deletion(3)).has_value());
  EXPECT_EQ(del, TItem::replace(TestText{}, bold(), 5));

  // All elements of a Retain are alike, so the offset makes no difference to the result: 2 + 3 =
  // 5.
  TItem keep = TItem::retain(2);
  EXPECT_TRUE(keep.try_insert(1, TItem::retain(3)).has_value());
  EXPECT_EQ(keep, TItem::retain(5));
  EXPECT_FALSE(keep.try_insert(1, TItem::retain(3, bold())).has_value());
  EXPECT_FALSE(keep.try_insert(1, TItem::deletion(3)).has_value());

  // A value goes inside another only where the value allows it.
  TItem roomy = TItem::replace(TestText::owned("ad", 8), {}, 1);
  EXPECT_TRUE(roomy.try_insert(1, TItem::replace(txt("bc"), {}, 2)).has_value());
  EXPECT_EQ(roomy, TItem::replace(txt("abcd"), {}, 3));
  // On refusal the item comes back through `error()` unchanged, so the caller can still place it
  // elsewhere.
  auto refused = roomy.try_insert(1, TItem::replace(txt("xyzxyz"), {}, 0));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), TItem::replace(txt("xyzxyz"), {}, 0));
  EXPECT_FALSE(roomy.try_insert(1, TItem::replace(txt("x"), bold(), 0)).has_value());
  // An offset among the deleted elements is refused.
  EXPECT_FALSE(roomy.try_insert(5, TItem::replace(txt("x"), {}, 0)).has_value());

  LItem list = LItem::replace(chunk({1, 4}), {}, 0);
  EXPECT_TRUE(list.try_insert(1, LItem::replace(chunk({2, 3}), {}, 0)).has_value());
  EXPECT_EQ(list, LItem::replace(chunk({1, 2, 3, 4}), {}, 0));
  EXPECT_FALSE(list.try_insert(1, LItem::replace(chunk(iota(5)), {}, 0)).has_value());
}

TEST(DeltaItemHooks, MergeAndRemovable) {
  TItem keep = TItem::retain(2, bold());
  EXPECT_TRUE(keep.can_merge(TItem::retain(1, bold())));
  EXPECT_FALSE(keep.can_merge(TItem::retain(1)));
  EXPECT_FALSE(keep.can_merge(TItem::replace(txt("a"), bold(), 0)));

  // Values and deletes are joined separately: 2 + 1 values and 1 + 2 deletes. `merge_left` puts
  // the other item's values in front, so both directions must give the same item.
  LItem a = LItem::replace(chunk({1, 2}), {}, 1);
  LItem b = LItem::replace(chunk({3}), {}, 2);
  ASSERT_TRUE(a.can_merge(b));
  LItem left = a;
  left.merge_right(b);
  EXPECT_EQ(left, LItem::replace(chunk({1, 2, 3}), {}, 3));
  LItem right = b;
  right.merge_left(a);
  EXPECT_EQ(right, left);

  // Only an item of length zero may go. `deletion(1)` has no output, but removing it would lose a
  // change.
  EXPECT_TRUE(TItem::retain(0).can_remove());
  EXPECT_TRUE(TItem::deletion(0).can_remove());
  EXPECT_FALSE(TItem::deletion(1).can_remove());
  EXPECT_FALSE(TItem::replace(txt("a"), {}, 0).can_remove());
}

TEST(DeltaItemHooks, UpdateWithSplitCases) {
  using Change = std::function<void(TItem&)>;
  // Uses the item length of the piece, so the deletion covers as many elements as the piece it
  // replaces.
  const Change to_delete = [](TItem& piece) { piece = TItem::deletion(piece.rle_len()); };
  const Change drop = [](TItem& piece) { piece = TItem::deletion(0); };
  const Change to_full_text = [](TItem& piece) { piece = TItem::replace(txt("xyz"), {}, 0); };
  struct Case {
    const char* name;
    TItem item;
    std::size_t start, end;
    Change change;
    // `kept` is what the item itself holds afterwards; `returned` lists, in sequence order, the
    // pieces that couldn't be joined to it and have to follow it.
    TItem kept;
    std::vector<TItem> returned;
  };
  // In "middle joins both" the cuts give "a", "b" and "cd" with its delete of 2. The middle
  // becomes a deletion of 1 and takes the right part, giving "cd" with 3 deletes; "a" then takes
  // that and ends as "acd" with 3.
  const std::vector<Case> cases = {
      {"whole item", TItem::retain(4), 0, 4, to_delete, TItem::deletion(4), {}},
      {"head", TItem::retain(4), 0, 1, to_delete, TItem::deletion(1), {TItem::retain(3)}},
      {"tail", TItem::retain(4), 3, 4, to_delete, TItem::retain(3), {TItem::deletion(1)}},
      {"middle", TItem::retain(4), 1, 3, to_delete, TItem::retain(1), {TItem::deletion(2), TItem::retain(1)}},
      // A removed middle lets the two sides join again.
      {"middle dropped", TItem::retain(4), 1, 3, drop, TItem::retain(2), {}},
      // The middle takes the right part (an empty value has room), then the
      // item takes the middle.
      {"middle joins both", TItem::replace(txt("abcd"), {}, 2), 1, 2, to_delete, TItem::replace(txt("acd"), {}, 3), {}},
      // A full middle cannot take the right part, but the item takes it.
      {"item takes middle", TItem::replace(txt("abcd"), {}, 2), 1, 2, to_full_text, TItem::replace(txt("axyz"), {}, 0),
       {TItem::replace(txt("cd"), {}, 2)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TItem item = c.item;
    auto [first, second] = item.update_with_split(c.start, c.end, c.change);
    EXPECT_EQ(item, c.kept);
    std::vector<TItem> got;
    if (first) got.push_back(*first);
    if (second) got.push_back(*second);
    EXPECT_EQ(got, c.returned);
  }
}

TEST(DeltaRopeBuild, FromManyAndInsertManyFillChunksOfEight) {
  ListRope many = ListRope::from_many(iota(17));
  std::vector<std::size_t> sizes;
  for (const LItem& item : many.iter()) sizes.push_back(item.value_len());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{8, 8, 1}));
  EXPECT_EQ(many.len(), 17u);
  EXPECT_EQ(check_rope(many), "");
  EXPECT_TRUE(ListRope::from_many(std::vector<int>{}).is_empty());

  // A full chunk is handed on only when a further value arrives, here the ninth. The last `insert`
  // therefore gets the remaining 2 values, and a count divisible by eight leaves no empty chunk.
  ListRope built = ListBuilder().insert_many(iota(10), {}).build();
  sizes.clear();
  for (const LItem& item : built.iter()) sizes.push_back(item.value_len());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{8, 2}));

  // The builder joins what fits, and build merges what the tree's append takes.
  ListRope mixed = ListBuilder().insert(chunk({1, 2}), {}).insert(chunk({3}), {}).delete_(2).delete_(1).build();
  EXPECT_EQ(mixed.items(), (std::vector{LItem::replace(chunk({1, 2, 3}), {}, 3)}));
  TextRope text = Builder().retain(2, {}).retain(1, {}).retain(1, bold()).delete_(2).build();
  EXPECT_EQ(text.items(), (std::vector{TItem::retain(3), TItem::retain(1, bold()), TItem::deletion(2)}));
}

TEST(DeltaRopeRead, LengthsAndFinder) {
  TextRope rope;
  rope.push_retain(3, {});
  rope.push_insert(txt("ab"), bold());
  rope.push_delete(4);
  // Output is 3 + 2 = 5; the 4 deleted elements add to the item length only, which makes 9.
  EXPECT_EQ(rope.cache(), (delta_rope::rle_tree::Len{5, 9}));
  EXPECT_EQ(rope.len(), 5u);

  // A range does not take the empty owned value, so the delete stays apart.
  auto buf = std::make_shared<const std::string>("ab");
  TextRope find;
  find.push_insert(TestText::range(buf, 0, 2), {});
  // `push` is needed here: `push_delete` would add the 3 to the insert, and there would be no item
  // without output for the finder to pass over.
  find.push(TItem::deletion(3));
  find.push_retain(5, {});
  ASSERT_EQ(find.items().size(), 3u);
  // The insert gives output 0 to 2 and the retain 2 to 7. Position 2 skips the delete and lands at
  // offset 0 of the retain, and 4 lands at offset 2. Position 7 is the end of the output, which no
  // child exceeds, so the last child is taken with offset 5, one past its last element.
  for (auto [pos, offset] : {std::pair<std::size_t, std::size_t>{2, 0}, {7, 5}, {4, 2}}) {
    SCOPED_TRACE(pos);
    auto [result, finder] = find.tree().query_with_finder_return<TextRope::Finder>(pos);
    (void)finder;
    ASSERT_TRUE(result);
    EXPECT_EQ(find.tree().get_elem(result->cursor.leaf), TItem::retain(5));
    EXPECT_EQ(result->cursor.offset, offset);
  }
  auto [none, f] = TextRope().tree().query_with_finder_return<TextRope::Finder>(0);
  (void)f;
  EXPECT_FALSE(none);
}

TEST(DeltaRopeRead, EmptinessAndCopies) {
  TextRope dels;
  dels.push_delete(3);
  EXPECT_FALSE(dels.is_empty());
  EXPECT_EQ(dels.len(), 0u);

  // Twenty values make chunks of 8, 8 and 4, so the last has room for one more. Both appends
  // change that last item in place, which would show in the original if the copy shared its
  // leaves.
  ListRope original = ListRope::from_many(iota(20));
  ListRope copy = original;
  copy.push_delete(5);
  copy.push_insert(chunk({99}), {});
  EXPECT_EQ(original.items().back(), LItem::replace(chunk({16, 17, 18, 19}), {}, 0));
  EXPECT_EQ(original.len(), 20u);
  EXPECT_EQ(copy.items().back(), LItem::replace(chunk({16, 17, 18, 19, 99}), {}, 5));
  EXPECT_EQ(check_rope(original), "");
  EXPECT_EQ(check_rope(copy), "");
}

// The plain form stays on one line and `{:#}` puts each field on its own line; an empty list is
// "[]" in both.
TEST(DeltaRopeText, DebugForms) {
  EXPECT_EQ(fmt::format("{}", TextRope()), "[]");
  EXPECT_EQ(fmt::format("{:#}", TextRope()), "[]");

  ListRope rope;
  rope.push_retain(2, {});
  rope.push_insert(chunk({7, 8}), FlagMeta{true});
  rope.push_delete(1);
  EXPECT_EQ(fmt::format("{}", rope),
            "[Retain { len: 2, attr: FlagMeta { from_move: false } }, "
            "Replace { value: ArrayVec { vec: [7, 8] }, attr: FlagMeta { from_move: true }, delete: 1 }]");
  EXPECT_EQ(fmt::format("{:#}", rope),
            "[\n"
            "    Retain {\n"
            "        len: 2,\n"
            "        attr: FlagMeta {\n"
            "            from_move: false,\n"
            "        },\n"
            "    },\n"
            "    Replace {\n"
            "        value: ArrayVec {\n"
            "            vec: [\n"
            "                7,\n"
            "                8,\n"
            "            ],\n"
            "        },\n"
            "        attr: FlagMeta {\n"
            "            from_move: true,\n"
            "        },\n"
            "        delete: 1,\n"
            "    },\n"
            "]");
  // Output is 2 retained + 2 inserted = 4, and the one delete makes the item length 5.
  EXPECT_EQ(fmt::format("{}", rope.cache()), "Len { data_len: 4, delta_len: 5 }");
  EXPECT_EQ(fmt::format("{}", PlainTextRope::Item::retain(1)), "Retain { len: 1, attr: () }");
}

// `merge_right` and `split` don't report a broken precondition to the caller, they end the
// process. Callers have to ask `can_merge` first, as the rope's appends do. Each body runs in a
// child process, whose error output is matched against the text.
TEST(DeltaRopeDeath, BrokenInvariantsAbort) {
  EXPECT_DEATH(
      {
        TItem keep = TItem::retain(1);
        keep.merge_right(TItem::deletion(1));
      },
      "different kinds");
  // 6 + 3 = 9 values are more than the eight a chunk holds.
  EXPECT_DEATH(
      {
        ListChunk c = chunk(iota(6));
        c.merge_right(chunk({1, 2, 3}));
      },
      "list chunk overflow");
  EXPECT_DEATH(
      {
        ListChunk c = chunk({1});
        (void)c.split(2);
      },
      "split at 2");
  EXPECT_DEATH(
      {
        auto buf = std::make_shared<const std::string>("abc");
        TestText a = TestText::range(buf, 0, 1);
        a.merge_right(TestText::range(buf, 2, 3));
      },
      "do not touch");
}

}  // namespace
}  // namespace vesk_delta::testing
