#include "vesk-internal/state/text/richtext_state.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace vesk_internal::richtext {
namespace {

constexpr PeerID kPeer = 1;

StyleOpPtr style(std::string key, VeskValue value, std::uint8_t info, Lamport lamport = 10,
                 Counter cnt = 10) {
  return std::make_shared<const StyleOp>(
      StyleOp{lamport, kPeer, cnt, std::move(key), std::move(value), {info}});
}

// Text typed into one arena, so that consecutive runs can merge.
struct Typist {
  StrArena arena;
  RichtextState rope;
  Counter counter = 0;

  Cursor type(std::size_t entity_index, std::string_view text, PeerID peer = kPeer) {
    const auto start = static_cast<std::uint32_t>(arena.byte_len());
    arena.alloc(text);
    BytesSlice s = arena.slice(start, static_cast<std::uint32_t>(arena.byte_len()));
    const IdFull id{peer, static_cast<Lamport>(counter), counter};
    counter += static_cast<Counter>(support_len(text));
    return rope.insert_at_entity_index(entity_index, s, id);
  }
  static std::size_t support_len(std::string_view t) {
    std::size_t n = 0;
    for (char c : t) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
  }
  std::size_t elements() const { return rope.tree().leaf_count(); }
};

TEST(TextRope, TypingMergesAndLengthsCountEverySpace) {
  Typist t;
  t.type(0, "hé");
  t.type(2, "l😀");
  EXPECT_EQ(t.elements(), 1u);  // continuing bytes and counters join one run
  EXPECT_EQ(t.rope.to_string(), "hél😀");
  EXPECT_EQ(t.rope.len_unicode(), 4u);
  EXPECT_EQ(t.rope.len_utf8(), 8u);
  EXPECT_EQ(t.rope.len_utf16(), 5u);
  EXPECT_EQ(t.rope.len_entity(), 4u);
  t.type(1, "x", 2);
  EXPECT_EQ(t.rope.to_string(), "hxél😀");
  EXPECT_EQ(t.elements(), 3u);
  EXPECT_EQ(t.rope.index_to_event_index(3, PosType::Bytes),
            2u);  // after "hx" and é's first byte: inside é
  EXPECT_EQ(t.rope.event_index_to_index(4, PosType::Bytes), 5u);
  EXPECT_EQ(t.rope.event_index_to_index(5, PosType::Utf16), 6u);
}

// Text typed right after the run typed just before joins that run
// wherever it ends: inside another run, before the next run, at the end,
// and where runs meet at the edge of a node of a wide tree.
TEST(TextRope, TypingAfterARunJoinsItWhereverItEnds) {
  Typist t;
  std::mt19937_64 rng(3);
  std::string model;
  for (int i = 0; i < 400; ++i) {
    const std::size_t at = rng() % (model.size() + 1);
    const Cursor x = t.type(at, "x", 1 + i % 2);
    const Cursor y = t.type(at + 1, "y", 1 + i % 2);
    model.insert(at, "xy");
    ASSERT_EQ(y.leaf, x.leaf) << "pair " << i << " at " << at;
  }
  EXPECT_EQ(t.rope.to_string(), model);
}

TEST(TextRope, DeletingTheMiddleLeavesTwoRuns) {
  Typist t;
  t.type(0, "abcdef");
  std::string removed;
  const DrainResult r = t.rope.drain_by_entity_index(
      2, 2, [&](const RichtextStateChunk& c) { removed += c.as_text()->as_str(); });
  EXPECT_EQ(removed, "cd");
  EXPECT_EQ(t.rope.to_string(), "abef");
  EXPECT_EQ(r.event_start, 2u);
  EXPECT_EQ(r.event_end, 4u);
  EXPECT_FALSE(r.restyled);
  ASSERT_EQ(t.elements(), 2u);
  std::vector<Counter> counters;
  for (const RichtextStateChunk& e : t.rope.tree().iter())
    counters.push_back(e.as_text()->id().counter);
  EXPECT_EQ(counters, (std::vector<Counter>{0, 4}));
}

TEST(TextRope, InsertedTextAndNeighbouringAnchors) {
  // "ab|cd|ef" with a style over cd; where does text typed at each edge go,
  // and does it take the style?
  struct Case {
    std::uint8_t info;
    VeskValue value;
    std::size_t at_start;  // entity index of text typed at Unicode 2
    std::size_t at_end;    // entity index of text typed at Unicode 4
  };
  for (const Case& c :
       {Case{0x84, VeskValue::Bool(true), 2, 5}, Case{0x80, VeskValue::Bool(true), 2, 6},
        Case{0x82, VeskValue::Bool(true), 3, 6}, Case{0x86, VeskValue::Bool(true), 3, 5},
        Case{0x86, VeskValue::Null(), 2, 5}, Case{0x86, VeskValue::Bool(false), 2, 5}}) {
    Typist t;
    t.type(0, "abcdef");
    t.rope.mark_with_entity_index(2, 4, style("bold", c.value, c.info));
    EXPECT_EQ(t.rope.len_entity(), 8u);
    EXPECT_EQ(t.rope.len_unicode(), 6u);
    EXPECT_EQ(t.rope.get_entity_index_for_text_insert(2, PosType::Unicode).first, c.at_start)
        << int(c.info);
    EXPECT_EQ(t.rope.get_entity_index_for_text_insert(4, PosType::Unicode).first, c.at_end)
        << int(c.info);
    // Text typed where the style expands takes it.
    Typist u;
    u.type(0, "abcdef");
    u.rope.mark_with_entity_index(2, 4, style("bold", c.value, c.info));
    const std::size_t at = u.rope.get_entity_index_for_text_insert(4, PosType::Unicode).first;
    u.type(at, "X", 9);
    bool styled = false;
    u.rope.iter([&](const StringSlice& s, const Styles& st) {
      if (s.as_str() == "X") styled = st.contains_key("bold");
    });
    EXPECT_EQ(styled, at == 5) << int(c.info);
  }
  Typist empty;
  EXPECT_EQ(empty.rope.get_entity_index_for_text_insert(0, PosType::Unicode).first, 0u);
  EXPECT_FALSE(empty.rope.get_entity_index_for_text_insert(0, PosType::Unicode).second);
  // A rope that begins with anchors: position 0 walks them.
  Typist a;
  a.type(0, "ab");
  a.rope.mark_with_entity_index(0, 2, style("bold", VeskValue::Bool(true), 0x86));
  EXPECT_EQ(a.rope.get_entity_index_for_text_insert(0, PosType::Unicode).first, 1u);
}

TEST(TextRope, RemovingAnEndAnchorRestylesTheTextBeforeIt) {
  Typist t;
  t.type(0, "abcdef");
  t.rope.mark_with_entity_index(
      1, 3, style("bold", VeskValue::Bool(true), 0x84));     // a[bc]def: 0 a 1 S 2 b 3 c 4 E
  const DrainResult r = t.rope.drain_by_entity_index(3, 3);  // c, E, d
  EXPECT_EQ(t.rope.to_string(), "abef");
  // The backward scan counts the unstyled run it stops at too, so the
  // reported range starts at that run.
  ASSERT_TRUE(r.restyled);
  EXPECT_EQ(r.restyled->entity_start, 0u);
  EXPECT_EQ(r.restyled->entity_end, 3u);
  EXPECT_EQ(r.restyled->event_start, 0u);
  EXPECT_EQ(r.restyled->event_end, 2u);
  bool b_styled = true;
  t.rope.iter([&](const StringSlice& s, const Styles& st) {
    if (s.as_str() == "b") b_styled = st.contains_key("bold");
  });
  EXPECT_FALSE(b_styled);
}

TEST(TextRope, EntityRangesSkipAnchorsAndMergeContinuingIds) {
  Typist t;
  t.type(0, "abcd");
  t.rope.mark_with_entity_index(2, 2, style("k", VeskValue::Bool(true), 0x80));  // ab S E cd
  auto ranges = t.rope.get_text_entity_ranges(1, 2, PosType::Unicode);
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0], (EntityRangeInfo{{kPeer, 1}, 1, 2, 1}));
  EXPECT_EQ(ranges[1], (EntityRangeInfo{{kPeer, 2}, 4, 5, 1}));
  auto whole = Typist();
  whole.type(0, "abcd");
  auto one = whole.rope.get_text_entity_ranges(0, 4, PosType::Unicode);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], (EntityRangeInfo{{kPeer, 0}, 0, 4, 4}));
  EXPECT_TRUE(whole.rope.get_text_entity_ranges(3, 2, PosType::Unicode).empty());
}

TEST(TextRope, ConverterInOrderAndMarkPieces) {
  Typist t;
  t.type(0, "abcdef");
  auto pieces =
      t.rope.annotate_style_range_with_event(1, 4, style("i", VeskValue::Bool(true), 0x84));
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].second, 3u);
  ContinuousIndexConverter c(t.rope);
  EXPECT_EQ(c.convert_entity_index_to_event_index(1), 1u);
  EXPECT_EQ(c.convert_entity_index_to_event_index(5), 5u);
  EXPECT_DEATH(c.convert_entity_index_to_event_index(2), "out of order");
  EXPECT_DEATH(t.rope.drain_by_entity_index(5, 2), "pos: 5, len: 2, self.len\\(\\): 6");
  Typist e;
  EXPECT_DEATH(e.rope.mark_with_entity_index(0, 0, style("b", VeskValue::Bool(true), 0x84)),
               "Cannot mark an empty tree");
}

// Random edits against a plain model of entities.
struct Entity {
  std::string ch;  // empty for an anchor
  ID id;
};

// The runs of a rope, as the snapshot writes them: one row per element.
std::vector<std::string> runs_of(const RichtextState& rope) {
  std::vector<std::string> out;
  for (const RichtextStateChunk& e : rope.tree().iter()) out.push_back(debug_chunk(e));
  return out;
}

// A removal inside one run takes a shorter way than a removal across runs;
// both must leave the same runs and report the same event range, also when
// the part right of the cut continues the run after it.
TEST(TextRope, RemovalInsideARunLeavesTheRunsOfTheGeneralRemoval) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 20; ++round) {
    Typist fast;
    Typist general;
    const auto both = [&](auto&& f) {
      f(fast);
      f(general);
    };
    // "abcdef" typed, then "XY" typed into it and removed: "abc" and "def"
    // stay two runs that continue each other.
    both([](Typist& t) {
      t.type(0, "abcdef");
      t.type(3, "XY", 2);
      t.rope.drain_by_entity_index(3, 2);
    });
    for (int step = 0; step < 200; ++step) {
      const std::size_t len = fast.rope.len_entity();
      if (len == 0 || rng() % 3 == 0) {
        const std::size_t at = rng() % (len + 1);
        const std::string text = rng() % 2 ? "é" : "ab";
        const PeerID peer = 1 + rng() % 2;
        both([&](Typist& t) { t.type(at, text, peer); });
        continue;
      }
      if (rng() % 8 == 0) {
        // Style anchors put entity and event indexes apart.
        const std::size_t a = rng() % len;
        const std::size_t b = a + rng() % (len - a + 1);
        auto s = style("s", VeskValue::Bool(true), 0x84, static_cast<Lamport>(100 + step), 1000 + step);
        both([&](Typist& t) { t.rope.mark_with_entity_index(a, b, s); });
        continue;
      }
      std::size_t at = rng() % len;
      std::size_t n = std::min<std::size_t>(1 + rng() % 3, len - at);
      if (const std::size_t chars = fast.rope.len_unicode(); chars > 0 && rng() % 2) {
        // As a handler removes: the runs of a range of characters first,
        // then the first of them, which starts where the lookup ended.
        // Either lookup, the one-run one where it answers.
        const std::size_t u = rng() % chars;
        const std::size_t m = std::min<std::size_t>(1 + rng() % 3, chars - u);
        std::optional<EntityRangeInfo> one;
        if (rng() % 2) one = fast.rope.get_text_entity_range_in_one_run(u, m, PosType::Unicode);
        const auto ranges =
            one ? std::vector<EntityRangeInfo>{*one} : fast.rope.get_text_entity_ranges(u, m, PosType::Unicode);
        ASSERT_FALSE(ranges.empty());
        at = ranges.front().entity_start;
        n = ranges.front().entity_end - at;
      }
      const DrainResult a = fast.rope.drain_by_entity_index(at, n);
      const DrainResult b = general.rope.drain_by_entity_index(at, n, [](const RichtextStateChunk&) {});
      ASSERT_EQ(a.event_start, b.event_start);
      ASSERT_EQ(a.event_end, b.event_end);
      ASSERT_EQ(runs_of(fast.rope), runs_of(general.rope)) << "round " << round << " step " << step;
      ASSERT_EQ(fast.rope.len_utf16(), general.rope.len_utf16());
    }
  }
}

// Every node's children with their summaries, root first: ropes that went
// through the same splits and kept every summary show the same layout.
std::string layout_of(const RichtextState& rope) {
  const Tree& t = rope.tree();
  std::string out = fmt::format("{}", rope.tree().root_cache());
  std::vector<fanleaf::ArenaIndex> work{t.root()};
  while (!work.empty()) {
    const auto* n = t.get_internal(work.back());
    work.pop_back();
    out += " [";
    for (const auto& c : n->children) {
      out += fmt::format("{}/{}/{}/{} ", c.cache.entity_len, c.cache.unicode_len, c.cache.bytes, c.cache.utf16_len);
      if (c.is_internal()) work.push_back(c.index);
    }
    out += "]";
  }
  return out;
}

// An editor's session: runs typed at a cursor, Backspace and Delete runs,
// jumps, now and then a mark, one- to four-byte characters and a second
// peer. A rope whose edits start where the last insert ended must leave the
// runs, the layout and summaries, the cursors, the lookups and the removal
// ranges of a rope that finds every place from the root.
TEST(TextRope, EditsAtTheLastInsertAgreeWithEditsFromTheRoot) {
  std::mt19937_64 rng(23);
  const std::vector<std::string> alphabet{"a", "b", " ", "é", "中", "😀"};
  for (int round = 0; round < 16; ++round) {
    Typist fast;
    Typist general;
    const bool ascii = round % 2 == 0;
    std::size_t cursor = 0;
    const auto same = [&](const char* what, int step) {
      ASSERT_EQ(runs_of(fast.rope), runs_of(general.rope)) << what << " round " << round << " step " << step;
      ASSERT_EQ(layout_of(fast.rope), layout_of(general.rope)) << what << " round " << round << " step " << step;
    };
    for (int step = 0; step < 400; ++step) {
      const std::size_t chars = fast.rope.len_unicode();
      const int action = static_cast<int>(rng() % 20);
      if (action < 12 || chars == 0) {
        // A typed run: one character at a time, as keystrokes.
        for (std::size_t k = 1 + rng() % 8; k > 0; --k) {
          general.rope.forget_edit_spot();
          const std::string ch = ascii ? std::string(1, "abc "[rng() % 4]) : alphabet[rng() % alphabet.size()];
          const PeerID peer = rng() % 16 == 0 ? 2 : 1;
          const auto at = general.rope.get_entity_index_for_text_insert(cursor, PosType::Unicode).first;
          ASSERT_EQ(fast.rope.get_entity_index_for_text_insert(cursor, PosType::Unicode).first, at);
          const Cursor a = fast.type(at, ch, peer);
          const Cursor b = general.type(at, ch, peer);
          ASSERT_EQ(a, b) << "round " << round << " step " << step;
          ++cursor;
          same("typed", step);
        }
      } else if (action < 17) {
        // Backspace (or Delete) pressed a few times: the handler's lookup,
        // then the removal of what it found.
        const bool forward = action == 16;
        for (std::size_t k = 1 + rng() % 6; k > 0; --k) {
          if (forward ? cursor >= fast.rope.len_unicode() : cursor == 0) break;
          const std::size_t at = forward ? cursor : cursor - 1;
          const std::size_t n = std::min<std::size_t>(1 + rng() % 2, fast.rope.len_unicode() - at);
          general.rope.forget_edit_spot();
          const auto one = fast.rope.get_text_entity_range_in_one_run(at, n, PosType::Unicode);
          ASSERT_EQ(one, general.rope.get_text_entity_range_in_one_run(at, n, PosType::Unicode));
          const std::vector<EntityRangeInfo> ranges =
              one ? std::vector<EntityRangeInfo>{*one} : fast.rope.get_text_entity_ranges(at, n, PosType::Unicode);
          ASSERT_EQ(ranges, general.rope.get_text_entity_ranges(at, n, PosType::Unicode));
          for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) {
            const DrainResult x = fast.rope.drain_by_entity_index(it->entity_start, it->entity_end - it->entity_start);
            general.rope.forget_edit_spot();
            const DrainResult y =
                general.rope.drain_by_entity_index(it->entity_start, it->entity_end - it->entity_start);
            ASSERT_EQ(x.event_start, y.event_start);
            ASSERT_EQ(x.event_end, y.event_end);
            ASSERT_EQ(x.restyled.has_value(), y.restyled.has_value());
          }
          if (!forward) cursor = at;
          same("removed", step);
        }
      } else if (action < 19) {
        cursor = rng() % (chars + 1);
      } else {
        const std::size_t len = fast.rope.len_entity();
        const std::size_t a = rng() % len;
        const std::size_t b = a + rng() % (len - a + 1);
        auto st = style("s", VeskValue::Bool(true), rng() % 2 ? 0x84 : 0x86, static_cast<Lamport>(500 + step),
                        5000 + step);
        fast.rope.mark_with_entity_index(a, b, st);
        general.rope.mark_with_entity_index(a, b, st);
        same("marked", step);
      }
    }
    ASSERT_EQ(fast.rope.to_string(), general.rope.to_string());
  }
}

// Removals that keep the place of the last insert or remember a new one:
// Delete pressed where typing ended (the run after it), Backspace inside a
// run and at its end, cuts at a run's start with nothing typed before, and
// whole runs removed. After each step the one-run lookup at every character,
// the runs and typing at the cursor agree with a rope that finds every place
// from the root.
TEST(TextRope, PlacesKeptAcrossRemovalsAgreeWithLookupsFromTheRoot) {
  struct Step {
    enum Kind { Type, Remove } kind;
    std::size_t at;
    std::size_t n;  // characters removed
    PeerID peer = kPeer;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases{
      {"delete where typing ended", {{Step::Type, 0, 6}, {Step::Type, 6, 2, 2}, {Step::Type, 3, 2, 3},
                                     {Step::Remove, 5, 1}, {Step::Remove, 5, 3}, {Step::Remove, 5, 1},
                                     {Step::Type, 5, 1, 3}}},
      {"backspace inside a run", {{Step::Type, 0, 6}, {Step::Remove, 2, 1}, {Step::Remove, 1, 1},
                                  {Step::Type, 1, 2, 2}, {Step::Remove, 2, 1}}},
      {"start of a run with nothing before", {{Step::Type, 0, 3, 2}, {Step::Type, 3, 3}, {Step::Remove, 0, 1},
                                              {Step::Remove, 0, 1}, {Step::Type, 4, 1}}},
      {"whole runs", {{Step::Type, 0, 2, 2}, {Step::Type, 2, 2}, {Step::Type, 4, 2, 2}, {Step::Remove, 2, 2},
                      {Step::Remove, 0, 2}, {Step::Type, 0, 1}, {Step::Remove, 1, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Typist fast;
    Typist general;
    for (std::size_t k = 0; k < c.steps.size(); ++k) {
      const Step& s = c.steps[k];
      SCOPED_TRACE(k);
      if (s.kind == Step::Type) {
        const std::string text = std::string(s.n, "xyz"[k % 3]);
        general.rope.forget_edit_spot();
        ASSERT_EQ(fast.type(s.at, text, s.peer), general.type(s.at, text, s.peer));
      } else {
        // As a handler removes: the lookup, then the removal of its range.
        general.rope.forget_edit_spot();
        const auto one = fast.rope.get_text_entity_range_in_one_run(s.at, s.n, PosType::Unicode);
        ASSERT_EQ(one, general.rope.get_text_entity_range_in_one_run(s.at, s.n, PosType::Unicode));
        const std::vector<EntityRangeInfo> ranges =
            one ? std::vector<EntityRangeInfo>{*one} : fast.rope.get_text_entity_ranges(s.at, s.n, PosType::Unicode);
        for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) {
          const DrainResult x = fast.rope.drain_by_entity_index(it->entity_start, it->entity_end - it->entity_start);
          general.rope.forget_edit_spot();
          const DrainResult y = general.rope.drain_by_entity_index(it->entity_start, it->entity_end - it->entity_start);
          ASSERT_EQ(x.event_start, y.event_start);
          ASSERT_EQ(x.event_end, y.event_end);
        }
      }
      ASSERT_EQ(runs_of(fast.rope), runs_of(general.rope));
      for (std::size_t p = 0; p < fast.rope.len_unicode(); ++p) {
        general.rope.forget_edit_spot();
        ASSERT_EQ(fast.rope.get_text_entity_range_in_one_run(p, 1, PosType::Unicode),
                  general.rope.get_text_entity_range_in_one_run(p, 1, PosType::Unicode))
            << "at " << p;
      }
    }
    ASSERT_EQ(fast.rope.to_string(), general.rope.to_string());
  }
}

TEST(TextChunk, NewCountsEveryUnitAndRefusesInvalidUtf8) {
  struct Case {
    std::string text;
    bool ok;
    std::uint32_t unicode = 0;
    std::uint32_t utf16 = 0;
  };
  const std::vector<Case> cases{{"abc", true, 3, 3},  {"a\xC3\xA9\xF0\x9F\x98\x80", true, 3, 4},
                                {"\xE4\xB8\xAD", true, 1, 1}, {"a\xC3", false},
                                {"\xFF", false},         {"ab\x80", false}};
  for (const Case& c : cases) {
    auto chunk = TextChunk::try_new(BytesSlice::from_text(c.text), IdFull{1, 0, 0});
    ASSERT_EQ(chunk.has_value(), c.ok) << c.text;
    if (!chunk) continue;
    EXPECT_EQ(chunk->unicode_len(), c.unicode) << c.text;
    EXPECT_EQ(chunk->utf16_len(), c.utf16) << c.text;
    EXPECT_EQ(chunk->as_str(), c.text);
  }
}

TEST(TextRope, RandomEditsAgreeWithAModel) {
  std::mt19937_64 rng(7);
  const std::vector<std::string> alphabet{"a", "é", "中", "😀"};
  for (int round = 0; round < 12; ++round) {
    Typist t;
    std::vector<Entity> model;
    for (int step = 0; step < 300; ++step) {
      const int op = static_cast<int>(rng() % 10);
      if (op < 6 || model.empty()) {
        const std::size_t at = rng() % (model.size() + 1);
        std::string text;
        const std::size_t n = 1 + rng() % 4;
        for (std::size_t i = 0; i < n; ++i) text += alphabet[rng() % alphabet.size()];
        const PeerID peer = 1 + rng() % 2;
        const Counter c0 = t.counter;
        t.type(at, text, peer);
        std::vector<Entity> add;
        for (std::size_t i = 0, k = 0; i < text.size(); ++k) {
          std::size_t w = 1;
          while (i + w < text.size() && (static_cast<unsigned char>(text[i + w]) & 0xC0) == 0x80)
            ++w;
          add.push_back({text.substr(i, w), {peer, c0 + static_cast<Counter>(k)}});
          i += w;
        }
        model.insert(model.begin() + static_cast<std::ptrdiff_t>(at), add.begin(), add.end());
      } else if (op < 8) {
        const std::size_t at = rng() % model.size();
        const std::size_t len = std::min<std::size_t>(1 + rng() % 5, model.size() - at);
        t.rope.drain_by_entity_index(at, len);
        model.erase(model.begin() + static_cast<std::ptrdiff_t>(at),
                    model.begin() + static_cast<std::ptrdiff_t>(at + len));
      } else {
        const std::size_t a = rng() % model.size();
        const std::size_t b = a + rng() % (model.size() - a + 1);
        auto s = style("s", VeskValue::Bool(true), 0x84, static_cast<Lamport>(step), t.counter++);
        t.rope.mark_with_entity_index(a, b, s);
        model.insert(model.begin() + static_cast<std::ptrdiff_t>(b), Entity{"", {}});
        model.insert(model.begin() + static_cast<std::ptrdiff_t>(a), Entity{"", {}});
      }
      std::string text;
      std::size_t bytes = 0;
      std::size_t utf16 = 0;
      std::size_t unicode = 0;
      for (const Entity& e : model) {
        text += e.ch;
        bytes += e.ch.size();
        utf16 += e.ch.empty() ? 0 : e.ch.size() == 4 ? 2 : 1;
        unicode += !e.ch.empty();
      }
      ASSERT_EQ(t.rope.to_string(), text);
      ASSERT_EQ(t.rope.len_entity(), model.size());
      ASSERT_EQ(t.rope.len_utf8(), bytes);
      ASSERT_EQ(t.rope.len_utf16(), utf16);
      ASSERT_EQ(t.rope.len_unicode(), unicode);
      if (unicode > 0) {
        // A short range anywhere (most fall inside one run, some end at a
        // run's end or cross anchors): its ranges name exactly its
        // characters, in order, with their ids.
        std::vector<std::size_t> chars;
        for (std::size_t i = 0; i < model.size(); ++i)
          if (!model[i].ch.empty()) chars.push_back(i);
        const std::size_t from = rng() % unicode;
        const std::size_t len = std::min<std::size_t>(1 + rng() % 4, unicode - from);
        std::size_t k = from;
        const std::vector<EntityRangeInfo> ranges = t.rope.get_text_entity_ranges(from, len, PosType::Unicode);
        // The one-run lookup, where it answers, gives that same single range.
        if (const auto one = t.rope.get_text_entity_range_in_one_run(from, len, PosType::Unicode)) {
          ASSERT_EQ(ranges.size(), 1u) << "range " << from << "+" << len;
          ASSERT_EQ(*one, ranges.front());
        }
        for (const EntityRangeInfo& r : ranges) {
          ASSERT_EQ(r.event_len, r.entity_end - r.entity_start);
          for (std::size_t j = 0; j < r.event_len; ++j, ++k) {
            ASSERT_LT(k, from + len);
            ASSERT_EQ(chars[k], r.entity_start + j) << "range " << from << "+" << len;
            ASSERT_EQ(model[chars[k]].id, r.id_start.inc(static_cast<std::int32_t>(j)));
          }
        }
        ASSERT_EQ(k, from + len);
      }
      if (step % 25 == 0) {
        std::size_t ev = 0;
        std::size_t b = 0;
        for (std::size_t i = 0; i <= model.size(); ++i) {
          ASSERT_EQ(t.rope.index_to_event_index(i, PosType::Entity), ev) << i;
          if (i < model.size() && !model[i].ch.empty()) {
            ASSERT_EQ(t.rope.event_index_to_index(ev, PosType::Bytes), b);
            ev += 1;
            b += model[i].ch.size();
          }
        }
        // Every text character is covered once by the ranges, with its id.
        if (unicode > 0) {
          auto ranges = t.rope.get_text_entity_ranges(0, unicode, PosType::Unicode);
          std::size_t covered = 0;
          for (const EntityRangeInfo& r : ranges) {
            for (std::size_t k = 0; k < r.entity_end - r.entity_start; ++k) {
              const Entity& e = model[r.entity_start + k];
              ASSERT_FALSE(e.ch.empty());
              ASSERT_EQ(e.id, r.id_start.inc(static_cast<std::int32_t>(k)));
            }
            covered += r.event_len;
          }
          ASSERT_EQ(covered, unicode);
        }
      }
    }
  }
}

}  // namespace
}  // namespace vesk_internal::richtext
