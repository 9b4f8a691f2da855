// The delta rope over the engine's own element types.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vesk-internal/event/meta.h"

namespace vesk_internal {
namespace {

using vesk_common::VeskValue;

std::vector<ValueOrHandler> numbers(int from, int n) {
  std::vector<ValueOrHandler> out;
  // Consecutive integers starting at from: numbers(6, 2) gives 6 and 7.
  for (int i = 0; i < n; ++i) out.emplace_back(VeskValue::I64(from + i));
  return out;
}

std::vector<std::size_t> chunk_sizes(const ListDiff& d) {
  std::vector<std::size_t> out;
  // Expects a rope made of inserts only, since each item is read as a replace.
  for (const auto& item : d.items()) out.push_back(item.as_replace()->value.size());
  return out;
}

TEST(RopeInstances, ListChunksHoldEight) {
  // 17 values split as 8 + 8 + 1.
  EXPECT_EQ(chunk_sizes(ListDiff::from_many(numbers(0, 17))), (std::vector<std::size_t>{8, 8, 1}));
  EXPECT_TRUE(ListDiff::from_many(numbers(0, 0)).is_empty());
  EXPECT_EQ(chunk_sizes(ListDiffBuilder().insert_many(numbers(0, 10), {}).build()),
            (std::vector<std::size_t>{8, 2}));

  auto six = [] {
    ListValueChunk c;
    for (auto& v : numbers(0, 6)) c.push(v);
    return c;
  };
  ListDiff d = ListDiff::from_many(numbers(0, 6));
  ListValueChunk two, three;
  for (auto& v : numbers(6, 2)) two.push(v);
  for (auto& v : numbers(6, 3)) three.push(v);
  // 6 + 2 is exactly eight, so the new chunk merges into the existing one.
  d.push_insert(two, {});
  EXPECT_EQ(chunk_sizes(d), (std::vector<std::size_t>{8}));
  ListDiff e;
  e.push_insert(six(), {});
  // 6 + 3 would be nine. The second chunk stays whole as its own item; it is not split to fill the
  // first up to eight.
  e.push_insert(three, {});
  EXPECT_EQ(chunk_sizes(e), (std::vector<std::size_t>{6, 3}));
  EXPECT_EQ(ListDiff::from_many(numbers(4, 1)).debug_text(false),
            "[Replace { value: ArrayVec { vec: [Value(I64(4))] }, attr: ListDeltaMeta { from_move: "
            "false }, delete: 0 }]");
}

TEST(RopeInstances, TextRunsMergeWhereTheirBytesAllow) {
  // Owned text after a plain delete fits the delete's reserved room.
  TextDiff d;
  d.push_delete(2);
  // The insert joins the delete in one replace item that carries both the text and the deleted
  // length 2.
  d.push_insert(StringSlice::from_str("abc"), {});
  ASSERT_EQ(d.items().size(), 1u);
  EXPECT_EQ(d.items()[0].as_replace()->value.as_str(), "abc");
  EXPECT_EQ(d.items()[0].as_replace()->delete_, 2u);
  TextDiff long_text;
  long_text.push_delete(2);
  // 33 bytes are too many to join the delete, so the two remain separate items.
  long_text.push_insert(StringSlice::from_str(std::string(33, 'x')), {});
  EXPECT_EQ(long_text.items().size(), 2u);

  // Arena slices widen when they touch in one buffer.
  const BytesSlice buffer = BytesSlice::from_text("abcdefgh");
  TextDiff arena;
  arena.push_insert(StringSlice(buffer.sub(0, 2)), {});
  // The ranges are half-open: bytes 0 to 2 are "ab" and 2 to 5 are "cde", which touch at 2.
  arena.push_insert(StringSlice(buffer.sub(2, 5)), {});
  ASSERT_EQ(arena.items().size(), 1u);
  EXPECT_EQ(arena.items()[0].as_replace()->value.as_str(), "abcde");
  // Starts at 6 and skips the "f" at 5, so it cannot widen the slice. The length becomes 5 + 1 =
  // 6.
  arena.push_insert(StringSlice(buffer.sub(6, 7)), {});
  EXPECT_EQ(arena.items().size(), 2u);
  EXPECT_EQ(arena.len(), 6u);

  // chop drops trailing plain retains only.
  TextMeta bold;
  bold.map.emplace("bold", VeskValue::Bool(true));
  TextDiff c;
  c.push_insert(StringSlice::from_str("a"), {});
  c.push_retain(3, {});
  // The retain of 3 has no attributes and ends the rope, so only the insert is left.
  c.chop();
  EXPECT_EQ(c.items().size(), 1u);
  c.push_retain(3, {});
  // This retain changes style, so chop must keep it, and the plain retain before it is no longer
  // trailing. Insert, plain retain and bold retain make three items.
  c.push_retain(2, bold);
  c.chop();
  EXPECT_EQ(c.items().size(), 3u);
  EXPECT_EQ(TextDiff{}.debug_text(false), "[]");
}

TEST(RopeInstances, RichTextChunks) {
  const BytesSlice buffer = BytesSlice::from_text("hello");
  RichtextRawDiff d;
  // An empty text chunk adds no item.
  d.push_insert(RichtextStateChunk(TextChunk()), {});
  EXPECT_TRUE(d.is_empty());
  d.push_insert(RichtextStateChunk(TextChunk(buffer.sub(0, 2), {5, 10, 20})), {});
  // Touches the previous slice at byte 2, and its last two numbers continue by that length: 10 to
  // 12 and 20 to 22. Both conditions hold here, and the chunks become one item of 2 + 3 = 5.
  d.push_insert(RichtextStateChunk(TextChunk(buffer.sub(2, 5), {5, 12, 22})), {});
  ASSERT_EQ(d.items().size(), 1u);
  EXPECT_EQ(d.len(), 5u);

  auto style = std::make_shared<const StyleOp>(StyleOp{1, 1, 0, "bold", VeskValue::Bool(true), {}});
  // Each anchor adds one to the length, giving 5 + 2 = 7, and the two do not merge with each other
  // or with the text.
  d.push_insert(RichtextStateChunk::style(style, AnchorType::Start), {});
  d.push_insert(RichtextStateChunk::style(style, AnchorType::End), {});
  EXPECT_EQ(d.items().size(), 3u);
  EXPECT_EQ(d.len(), 7u);
  // Inserting after the text, inside the rope, keeps the anchors whole.
  d.insert_value(5, RichtextStateChunk(TextChunk(BytesSlice::from_text("!"), {6, 0, 0})));
  EXPECT_EQ(d.len(), 8u);
  // Position 5 is the boundary between "hello" and the start anchor, so the new text becomes item
  // 1 and the anchors follow it.
  EXPECT_EQ(d.items()[1].as_replace()->value.as_text()->as_str(), "!");
}

}  // namespace
}  // namespace vesk_internal
