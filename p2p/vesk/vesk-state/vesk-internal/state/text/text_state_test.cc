/*
 * Exercises the text state through its public calls: lazy loading, diffs and local ops with their
 * events, and snapshot bytes. Chunks come from a fixture that owns the arena and hands out
 * consecutive ids, and tests bump its counter when they need ids that do not join. Events are
 * compared as short strings. Snapshots are compared by encoding, decoding and encoding again, so a
 * difference in any byte shows up.
 */
#include "vesk-internal/state/text/text_state.h"

#include <gtest/gtest.h>

#include <random>

namespace vesk_internal::state {
namespace {

using Bytes = std::vector<std::uint8_t>;
using vesk_delta::delta_trait::NoAttr;

const ContainerIdx kIdx = ContainerIdx::from_index_and_type(2, vesk_common::ContainerType::Text);

struct Fixture {
  StrArena arena;
  Configure conf;
  Counter counter = 0;

  RichtextState empty() { return RichtextState(kIdx, conf.text_style_config()); }
  // Appends the text to the arena and slices out just that part. The counter moves by the
  // characters used: "abc" at counter 0 takes ids 0 to 2, and the next chunk starts at 3. The
  // Lamport time equals the counter.
  RichtextStateChunk chunk(std::string_view text, PeerID peer = 1) {
    const auto start = static_cast<std::uint32_t>(arena.byte_len());
    arena.alloc(text);
    const IdFull id{peer, static_cast<Lamport>(counter), counter};
    TextChunk c(arena.slice(start, static_cast<std::uint32_t>(arena.byte_len())), id);
    counter += static_cast<Counter>(c.unicode_len());
    return c;
  }
  // A text of one run, unloaded (as a snapshot leaves it).
  RichtextState text(std::string_view s) {
    // A lone insert at position 0 of an empty text counts as an append, so the chunk goes into the
    // loader and no rope is built.
    RichtextState t = empty();
    RichtextRawDiff d;
    d.push_insert(chunk(s), NoAttr{});
    t.apply_diff(InternalDiff(std::move(d)), {});
    return t;
  }
};

// Tests put the same pointer in the start and the end anchor, so the two pair up as one style.
StyleOpPtr bold(std::uint8_t info = 0x84, Lamport lamport = 20, Counter cnt = 10) {
  return std::make_shared<const StyleOp>(
      StyleOp{lamport, 1, cnt, "bold", VeskValue::Bool(true), {info}});
}

std::string events(const Diff& d) {
  std::string out;
  for (const auto& ref : d.as_text()->iter()) {
    const auto& item = ref.get();
    if (const auto* r = item.as_retain()) {
      out += fmt::format("R{}{} ", r->len, r->attr.map.empty() ? "" : r->attr.debug());
    } else {
      const auto& rep = *item.as_replace();
      if (rep.value.rle_len() > 0)
        out +=
            fmt::format("I{}{} ", rep.value.as_str(), rep.attr.map.empty() ? "" : rep.attr.debug());
      if (rep.delete_ > 0) out += fmt::format("D{} ", rep.delete_);
    }
  }
  return out;
}

TEST(TextState, UnloadedTextsTakeAppendsWithoutTheRope) {
  Fixture f;
  RichtextState t = f.text("abc");
  EXPECT_FALSE(t.is_loaded());
  RichtextRawDiff append;
  append.push_retain(3, NoAttr{});
  append.push_insert(f.chunk("def"), NoAttr{});
  t.apply_diff(InternalDiff(std::move(append)), {});
  EXPECT_FALSE(t.is_loaded());
  EXPECT_EQ(t.loader()->entity_index(), 6u);
  EXPECT_EQ(t.get_value(), VeskValue::String("abcdef"));

  RichtextRawDiff retain;
  retain.push_retain(2, NoAttr{});
  // The event path only moves its cursor over a retain, so the text stays unloaded here, unlike
  // with apply_diff below.
  EXPECT_EQ(events(t.apply_diff_and_convert(InternalDiff(retain), {})), "");
  EXPECT_FALSE(t.is_loaded());
  t.apply_diff(InternalDiff(retain), {});  // nothing to append: the rope is built
  EXPECT_TRUE(t.is_loaded());

  RichtextState u = f.text("abc");
  RichtextRawDiff middle;
  middle.push_retain(1, NoAttr{});
  middle.push_insert(f.chunk("X"), NoAttr{});
  // An insert in the middle cannot go into the loader, so this call builds the rope and then edits
  // it.
  EXPECT_EQ(events(u.apply_diff_and_convert(InternalDiff(std::move(middle)), {})), "R1 IX ");
  EXPECT_EQ(u.to_string(), "aXbc");
}

TEST(TextState, StyledInsertsAndRemovedEndsInEvents) {
  Fixture f;
  RichtextState t = f.text("ab");
  const StyleOpPtr b = bold();
  RichtextRawDiff d;
  d.push_retain(1, NoAttr{});
  // Both anchors arrive in one diff, so the end finds its start among the pending ones and not by
  // a search of the rope.
  d.push_insert(RichtextStateChunk::style(b, AnchorType::Start), NoAttr{});
  d.push_insert(f.chunk("XY"), NoAttr{});
  d.push_insert(RichtextStateChunk::style(b, AnchorType::End), NoAttr{});
  EXPECT_EQ(events(t.apply_diff_and_convert(InternalDiff(std::move(d)), {})),
            "R1 IXYTextMeta({\"bold\": Bool(true)}) ");
  EXPECT_EQ(t.to_string(), "aXYb");
  // a S X Y E b: removing Y and the end anchor takes bold off X (and, as
  // the backward scan counts the run it stops at, reports a too).
  RichtextRawDiff del;
  // Positions count anchors: entity 3 is Y and entity 4 the end anchor. The delete covers two
  // entities, yet the event deletes one character.
  del.push_retain(3, NoAttr{});
  del.push_delete(2);
  EXPECT_EQ(events(t.apply_diff_and_convert(InternalDiff(std::move(del)), {})),
            "R2TextMeta({\"bold\": Null}) D1 ");
  EXPECT_EQ(t.to_string(), "aXb");
}

TEST(TextState, ValidationAndLocalOps) {
  Fixture f;
  RichtextState t = f.text("abc");
  RichtextRawDiff r4;
  // One past the end of "abc". A retain that reaches exactly 3 would pass.
  r4.push_retain(4, NoAttr{});
  EXPECT_EQ(t.validate_diff(InternalDiff(r4)).error().message(),
            "Decode error: (text diff retains 4 items but state only has 3)");
  RichtextRawDiff del;
  del.push_retain(2, NoAttr{});
  del.push_delete(2);
  EXPECT_EQ(t.validate_diff(InternalDiff(del)).error().message(),
            "Decode error: (text diff deletes 2 at 2 but state only has 3)");
  RichtextRawDiff empty_chunk;
  empty_chunk.push_retain(1, NoAttr{});
  EXPECT_TRUE(t.validate_diff(InternalDiff(empty_chunk)));

  RichtextState u = f.text("abcdefg");
  // A backward span: position 5 with length -2 removes entities 4 and 5, the letters e and f.
  Op op{0, kIdx, InnerContent(InnerListOp(DeleteSpanWithId{{1, 4}, {5, -2}}))};
  u.apply_local_op(RawOp{{1, 30, 30}, kIdx, {}}, op);
  EXPECT_EQ(u.to_string(), "abcdg");
  Op mark{0, kIdx,
          InnerContent(InnerListOp(StyleStart{1, 3, "bold", VeskValue::Bool(true), 0x84}))};
  u.apply_local_op(RawOp{{1, 31, 31}, kIdx, {}}, mark);
  // Five letters are left after the delete, and the mark adds a start and an end anchor that count
  // as entities but not as characters.
  EXPECT_EQ(u.len_entity(), 7u);
  EXPECT_EQ(u.len_unicode(), 5u);
}

// Applies one diff to two texts with equal content, one held as many elements and one as a single
// run. Tree size is what the rebuild estimate weighs, so the result must not depend on the path
// chosen.
TEST(TextState, DenseDiffsOnUnstyledTextRebuildToTheSameText) {
  Fixture f;
  std::string base;
  for (int i = 0; i < 300; ++i) base += static_cast<char>('a' + i % 26);
  // Many elements: one chunk per character (ids that do not continue).
  RichtextState many = f.empty();
  RichtextRawDiff fill;
  for (char c : base) {
    f.counter += 7;
    fill.push_insert(f.chunk(std::string(1, c), 2), NoAttr{});
  }
  // The fill only inserts at the end, so it is taken by the loader as separate elements.
  many.apply_diff(InternalDiff(std::move(fill)), {});
  RichtextState one = f.text(base);
  RichtextRawDiff d;
  std::string expect;
  for (int i = 0; i < 300; ++i) {
    // Gives 300 inserts, above the limit of 255 edits, over a diff of 600 units, or 2 per edit.
    d.push_retain(1, NoAttr{});
    d.push_insert(f.chunk("Z", 3), NoAttr{});
    // The gap in the counter keeps one Z's id from continuing the previous one.
    f.counter += 3;
    expect += base[static_cast<std::size_t>(i)];
    expect += 'Z';
  }
  many.apply_diff(InternalDiff(d), {});
  one.apply_diff(InternalDiff(d), {});
  EXPECT_EQ(many.to_string(), expect);
  EXPECT_EQ(one.to_string(), expect);
}

Bytes encode(const RichtextState& t) {
  Bytes b;
  t.encode_snapshot_fast(b);
  return b;
}

// Runs both decoding steps: the value first, then the rest of the bytes, which decode_value hands
// back as a span into b. Returns the error message or "ok", and writes out only on success.
std::string decode(const Bytes& b, const Fixture& f, RichtextState* out = nullptr) {
  auto v = RichtextState::decode_value(b);
  if (!v) return v.error().message();
  auto t =
      RichtextState::decode_snapshot_fast(kIdx, v->first, v->second, f.conf.text_style_config());
  if (!t) return t.error().message();
  if (out) *out = std::move(*t);
  return "ok";
}

TEST(TextSnapshot, LayoutsAndErrors) {
  Fixture f;
  EXPECT_EQ(encode(f.empty()), (Bytes{0, 0, 3, 4, 0, 0, 0, 0, 0, 0}));
  f.counter = 0;
  RichtextState two = f.empty();
  RichtextRawDiff d;
  // Lamport 5 and counter 0 give a Lamport minus counter that is not zero, so a mix-up of the
  // fields would show in the row.
  d.push_insert(TextChunk(BytesSlice::from_text("ab"), IdFull{1, 5, 0}), NoAttr{});
  two.apply_diff(InternalDiff(std::move(d)), {});
  const Bytes b = encode(two);
  // text "ab", one peer, then (peer 0, counter 0, lamport - counter 5, len 2).
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 12), (Bytes{2, 'a', 'b', 1, 1, 0, 0, 0, 0, 0, 0, 0}));
  RichtextState back = f.empty();
  ASSERT_EQ(decode(b, f, &back), "ok");
  EXPECT_EQ(encode(back), b);

  RichtextState styled = f.text("abc");
  // Marks the b of "abc", which cuts the single run into three with an anchor on either side of
  // the middle one.
  Op mark{0, kIdx,
          InnerContent(InnerListOp(StyleStart{1, 2, "bold", VeskValue::Bool(true), 0x84}))};
  styled.apply_local_op(RawOp{{1, 20, 10}, kIdx, {}}, mark);
  const Bytes sb = encode(styled);
  ASSERT_EQ(decode(sb, f, &back), "ok");
  EXPECT_EQ(back.to_string(), "abc");
  EXPECT_EQ(encode(back), sb);
  // Uses the snapshot's length coding, so a, start, b, end, c reads as 1, 0, 1, -1, 1.
  std::vector<std::int32_t> lens;
  back.for_each_elem([&](const RichtextStateChunk& e) {
    lens.push_back(e.is_text() ? static_cast<std::int32_t>(e.rle_len())
                   : e.as_style()->anchor_type == AnchorType::Start ? 0
                                                                    : -1);
  });
  EXPECT_EQ(lens, (std::vector<std::int32_t>{1, 0, 1, -1, 1}));

  // A three-letter value whose rows cover two, and an invalid value.
  Bytes short_rows = b;
  // Raises the length prefix to 3 and adds the matching letter after "ab". The value itself then
  // decodes, and the failure comes from the rows, which still cover two characters.
  short_rows[0] = 3;
  short_rows.insert(short_rows.begin() + 3, 'c');
  EXPECT_EQ(decode(short_rows, f),
            "Decode error: (Decode richtext state failed: text value not fully covered)");
  Bytes bad_utf8 = b;
  // Byte 1 is the first byte of the text, and 0xFF cannot occur in UTF-8, so decoding stops at the
  // value.
  bad_utf8[1] = 0xFF;
  EXPECT_EQ(decode(bad_utf8, f), "Decode error: (Decode list value failed)");
}

// Builds texts from random inserts, deletes and marks by two peers. The fixed seed lets a failing
// round be repeated.
TEST(TextSnapshot, RandomTextsRoundTripByteExact) {
  std::mt19937_64 rng(21);
  for (int round = 0; round < 25; ++round) {
    Fixture f;
    RichtextState t = f.empty();
    Lamport clock = 100;
    for (int step = 0; step < 40; ++step) {
      const std::size_t len = t.len_entity();
      // Of six equally likely values, three insert, two delete and one marks. An empty text always
      // gets an insert, as the other branches need something to act on.
      const int op = static_cast<int>(rng() % 6);
      if (op < 3 || len == 0) {
        RichtextRawDiff d;
        // An entity position from 0 to len, so inserts also land next to and between anchors.
        d.push_retain(rng() % (len + 1), NoAttr{});
        // Both strings hold a character of several UTF-8 bytes, so byte and character counts
        // differ.
        d.push_insert(f.chunk(rng() % 2 ? "xé" : "😀y", 1 + rng() % 2), NoAttr{});
        t.apply_diff(InternalDiff(std::move(d)), {});
      } else if (op < 5) {
        // Deletes remove text only, as the text handlers do: anchors stay.
        const std::size_t chars = t.len_unicode();
        // The text can hold anchors alone, in which case its entity length is above zero but there
        // is no character to delete.
        if (chars == 0) continue;
        // Maps one character to its entity index. A single character must come back as one range,
        // and deleting one entity there leaves the anchors alone.
        auto ranges = t.get_mut().get_text_entity_ranges(rng() % chars, 1, PosType::Unicode);
        ASSERT_EQ(ranges.size(), 1u);
        Op del{0, kIdx,
               InnerContent(InnerListOp(DeleteSpanWithId{
                   ranges[0].id_start, {static_cast<std::int64_t>(ranges[0].entity_start), 1}}))};
        t.apply_local_op(RawOp{{1, ++clock, f.counter++}, kIdx, {}}, del);
      } else {
        const auto a = static_cast<std::uint32_t>(rng() % len);
        // b runs from a to len inclusive, so marks that cover nothing occur too.
        const auto b = static_cast<std::uint32_t>(a + rng() % (len - a + 1));
        Op mark{0, kIdx,
                InnerContent(InnerListOp(
                    StyleStart{a, b, rng() % 2 ? "bold" : "link", VeskValue::I64(step), 0x84}))};
        t.apply_local_op(RawOp{{1 + rng() % 2, ++clock, f.counter++}, kIdx, {}}, mark);
      }
    }
    const Bytes b = encode(t);
    RichtextState back = f.empty();
    ASSERT_EQ(decode(b, f, &back), "ok");
    EXPECT_EQ(encode(back), b);
    EXPECT_EQ(back.to_string(), t.to_string());
    EXPECT_EQ(back.len_entity(), t.len_entity());
    // The checks above read the decoded text from its loader. Building the rope must not change
    // the encoded bytes.
    back.get_mut();
    EXPECT_EQ(encode(back), b);
  }
}

}  // namespace
}  // namespace vesk_internal::state

namespace vesk_internal::state {
namespace {

TEST(TextSnapshot, RedactingDeadStyles) {
  struct Case {
    std::uint8_t info;
    std::uint32_t start;
    std::uint32_t end;
    bool redacted;
  };
  // The first two marks cover nothing and differ only in their flags, so the flags alone can keep
  // a value. The third has the first one's flags but covers text, and is kept for that.
  for (const Case& c : {Case{0x84, 1, 1, true}, Case{0x86, 1, 1, false}, Case{0x84, 0, 2, false}}) {
    Fixture f;
    RichtextState t = f.text("ab");
    Op mark{0, kIdx,
            InnerContent(
                InnerListOp(StyleStart{c.start, c.end, "link", VeskValue::String("u"), c.info}))};
    t.apply_local_op(RawOp{{1, 20, 10}, kIdx, {}}, mark);
    const Bytes b = encode(t);
    auto r = RichtextState::redact_dead_style_values(b, nullptr);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->has_value(), c.redacted) << int(c.info);
    if (!c.redacted) continue;
    // Names the style by its start op: peer 1 and counter 10 of the raw op above, without its
    // Lamport time of 20.
    EXPECT_EQ((*r)->second, (std::vector<vesk_common::ID>{{1, 10}}));
    RichtextState back = f.empty();
    ASSERT_EQ(decode((*r)->first, f, &back), "ok");
    bool nulled = false;
    // The flag keeps the value of the last anchor seen; the text has a single style, so that is
    // its end anchor.
    back.for_each_elem([&](const RichtextStateChunk& e) {
      if (const StyleAnchor* a = e.as_style()) nulled = a->style->value.is_null();
    });
    EXPECT_TRUE(nulled);
    // Same counter but another peer: the id set matches no style here, so a mark that would
    // otherwise be redacted is left as it is.
    const std::unordered_set<vesk_common::ID> other{{2, 10}};
    EXPECT_FALSE(*RichtextState::redact_dead_style_values(b, &other));
  }
  Fixture f;
  // Without styles there is nothing to redact, so the call succeeds with no new bytes.
  EXPECT_FALSE(*RichtextState::redact_dead_style_values(encode(f.text("abc")), nullptr));
  Bytes bad = encode(f.text("abc"));
  // Breaks the first byte of the text. The error carries this function's own prefix, not the one
  // decode_value gives.
  bad[1] = 0xFF;
  EXPECT_EQ(RichtextState::redact_dead_style_values(bad, nullptr).error().message(),
            "Decode error: (Redact dead style values failed: invalid text value)");
}

}  // namespace
}  // namespace vesk_internal::state
