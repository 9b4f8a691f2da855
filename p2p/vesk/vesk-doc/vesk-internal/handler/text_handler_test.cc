/*
 * Exercises the text handler through whole documents: position units, range refusals, diffs,
 * marks, copies and merges. Most cases use a small fixture that applies deltas in a transaction
 * and prints the styled runs as one string. Op counters taken before and after an edit show how
 * many ops it produced. The last test drives two documents with the same random edits and compares
 * their events, text and snapshot bytes.
 */
#include "vesk-internal/handler/text_handler.h"

#include <gtest/gtest.h>

#include <random>

#include "vesk-internal/doc/doc.h"
#include "vesk-internal/doc/testing/local_edit.h"
#include "vesk-internal/handler/container_handlers.h"
#include "vesk-internal/handler/edit.h"
#include "vesk-internal/state/state.h"
#include "vesk-internal/state/text/text_state.h"
#include "vesk-internal/txn/transaction.h"

namespace vesk_internal {
namespace {

using testing::next_counter;

// A document with auto-commit running and its "text" container. `doc` must stay declared before
// `text`, because members are initialised in declaration order and the handler is obtained from
// the document.
struct Fixture {
  VeskDoc doc;
  TextHandler text;
  Fixture() : text(*try_get_text(doc, "text")) { doc.start_auto_commit(); }

  VeskResult<void> apply(std::vector<TextDelta> delta) {
    return run_with_transaction(doc.inner(), [&](Transaction& txn) { return text.apply_delta_with_txn(txn, delta); });
  }
  // Prints each run as its text followed by key=value pairs in brackets, such as "[aaa][bbb
  // bold=true]". Run borders are visible, so a wrongly split or joined run changes the string.
  std::string delta_debug() {
    std::string out;
    for (const TextDelta& d : text.get_delta()) {
      out += "[" + d.text;
      if (d.attributes) {
        std::vector<std::string> keys;
        for (const auto& [k, v] : *d.attributes) {
          std::string text = v.debug();
          // Booleans and strings get a short form of their own; other values keep their debug
          // form.
          if (const auto b = v.as_bool()) text = *b ? "true" : "false";
          if (const auto* str = v.as_string()) text = "\"" + std::string(str->as_str()) + "\"";
          keys.push_back(k + "=" + text);
        }
        // Sorted so that the expected strings do not depend on the map's iteration order.
        std::sort(keys.begin(), keys.end());
        for (const auto& k : keys) out += " " + k;
      }
      out += "]";
    }
    return out;
  }
};

// Builds an attribute map from a literal list; a repeated key keeps its last value.
VeskMap attrs(std::initializer_list<std::pair<const std::string, VeskValue>> items) {
  VeskMap m;
  for (const auto& [k, v] : items) m.insert_or_assign(k, v);
  return m;
}

TEST(TextHandler, UnitsAndBoundaries) {
  Fixture f;
  // The three characters take 1, 2 and 4 bytes, and 1, 1 and 2 UTF-16 units, which gives the
  // lengths 3, 7 and 4 below. Each unit yields a different number, so a mix-up of units shows.
  ASSERT_TRUE(f.text.insert(0, "a\u00e9\U0001F600", PosType::Unicode));
  EXPECT_EQ(f.text.len_unicode(), 3u);
  EXPECT_EQ(f.text.len_utf8(), 7u);
  EXPECT_EQ(f.text.len_utf16(), 4u);
  // Byte 3 is the end of the two-byte character, so two characters lie before it.
  EXPECT_EQ(f.text.convert_pos(3, PosType::Bytes, PosType::Unicode), 2u);
  EXPECT_EQ(f.text.convert_pos(2, PosType::Unicode, PosType::Utf16), 2u);
  EXPECT_EQ(f.text.convert_pos(1, PosType::Entity, PosType::Unicode), std::nullopt);
  // The same unit on both sides returns the index without a bounds check, while byte 8 of 7 is
  // refused once a real conversion is needed.
  EXPECT_EQ(f.text.convert_pos(99, PosType::Bytes, PosType::Bytes), 99u);
  EXPECT_EQ(f.text.convert_pos(8, PosType::Bytes, PosType::Unicode), std::nullopt);
  // The emoji takes bytes 3 to 7, so byte 4 lies inside it.
  auto bad8 = f.text.validate_text_boundary(4, PosType::Bytes);
  ASSERT_FALSE(bad8.has_value());
  EXPECT_TRUE(bad8.error().is(VeskError::Kind::UTF8InUnicodeCodePoint));
  // The surrogate pair takes UTF-16 units 2 to 4, so position 3 falls between its halves.
  auto bad16 = f.text.validate_text_boundary(3, PosType::Utf16);
  ASSERT_FALSE(bad16.has_value());
  EXPECT_TRUE(bad16.error().is(VeskError::Kind::UTF16InUnicodeCodePoint));
  // Inserting at a byte boundary works; inside a character it does not.
  ASSERT_TRUE(f.text.insert(3, "b", PosType::Bytes));
  EXPECT_EQ(f.text.to_string(), "a\u00e9b\U0001F600");
  // Byte 2 lies inside the two-byte character that runs from 1 to 3.
  EXPECT_FALSE(f.text.insert(2, "c", PosType::Bytes).has_value());
}

TEST(TextHandler, BoundsOfInsertAndDelete) {
  Fixture f;
  ASSERT_TRUE(f.text.insert(0, "abc", PosType::Unicode));
  // Inserting at exactly the length is allowed and appends; position 5 of the resulting 4
  // characters is the first one refused.
  ASSERT_TRUE(f.text.insert(3, "d", PosType::Unicode));
  auto past = f.text.insert(5, "e", PosType::Unicode);
  ASSERT_FALSE(past.has_value());
  EXPECT_TRUE(past.error().is(VeskError::Kind::OutOfBound));
  EXPECT_EQ(past.error().pos(), 5u);
  EXPECT_EQ(past.error().len(), 4u);
  EXPECT_NE(past.error().text().find("Position: "), std::string::npos);
  // Nothing to delete: nothing checked.
  EXPECT_TRUE(f.text.delete_(100, 0, PosType::Unicode).has_value());
  // Position plus length would overflow here. The check reports the largest value instead of a
  // wrapped, small end.
  auto overflow = f.text.delete_(2, std::numeric_limits<std::size_t>::max(), PosType::Unicode);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().pos(), std::numeric_limits<std::size_t>::max());
  // The reported position is the end of the range, 2 + 3 = 5, not its start.
  auto beyond = f.text.delete_(2, 3, PosType::Unicode);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().pos(), 5u);
  // An empty insert emits no op.
  const Counter before = next_counter(f.doc);
  ASSERT_TRUE(f.text.insert(1, "", PosType::Unicode));
  EXPECT_EQ(next_counter(f.doc), before);
}

// A delete's range checks run under the transaction with the removal;
// what they refuse leaves text and transaction as they were.
TEST(TextHandler, DeleteRefusalsInEveryUnit) {
  Fixture f;
  // This text is 4 characters, 8 bytes and 5 UTF-16 units long. The out-of-range cases below end
  // at 6, 10 and 10 in their own units, so each exceeds its limit.
  ASSERT_TRUE(f.text.insert(0, "a\u00e9\U0001F600b", PosType::Unicode));
  const Counter before = next_counter(f.doc);
  struct Case {
    std::size_t pos, len;
    PosType unit;
    VeskError::Kind kind;
  };
  for (const Case& c : {
           Case{2, 1, PosType::Bytes, VeskError::Kind::UTF8InUnicodeCodePoint},   // starts inside the é
           Case{1, 1, PosType::Bytes, VeskError::Kind::UTF8InUnicodeCodePoint},   // ends inside the é
           Case{3, 2, PosType::Utf16, VeskError::Kind::UTF16InUnicodeCodePoint},  // inside the surrogate pair
           Case{4, 2, PosType::Unicode, VeskError::Kind::OutOfBound},
           Case{5, 5, PosType::Utf16, VeskError::Kind::OutOfBound},
           Case{9, 1, PosType::Bytes, VeskError::Kind::OutOfBound},
       }) {
    auto r = f.text.delete_(c.pos, c.len, c.unit);
    ASSERT_FALSE(r.has_value()) << c.pos << "+" << c.len;
    EXPECT_TRUE(r.error().is(c.kind)) << c.pos << "+" << c.len << ": " << r.error().message();
  }
  EXPECT_EQ(f.text.to_string(), "a\u00e9\U0001F600b");
  // The unchanged counter shows that none of the refused deletes left an op behind.
  EXPECT_EQ(next_counter(f.doc), before);
  // The first delete takes the two-byte character at bytes 1 to 3. The emoji then starts at UTF-16
  // unit 1 and is two units wide, so the second call removes exactly that.
  ASSERT_TRUE(f.text.delete_(1, 2, PosType::Bytes));
  ASSERT_TRUE(f.text.delete_(1, 2, PosType::Utf16));
  EXPECT_EQ(f.text.to_string(), "ab");
}

// Where no transaction can open, an out-of-range delete is still refused
// as out of range, and only an edit that passes its checks is refused for
// want of a transaction.
TEST(TextHandler, DeleteOnADetachedDocumentChecksTheRangeFirst) {
  Fixture f;
  ASSERT_TRUE(f.text.insert(0, "abc", PosType::Unicode));
  f.doc.commit_then_renew();
  // Remembers the version that holds "abc", so that the checkout below can go back to before the
  // "d".
  const Frontiers first = f.doc.oplog_frontiers();
  ASSERT_TRUE(f.text.insert(3, "d", PosType::Unicode));
  f.doc.commit_then_renew();
  ASSERT_TRUE(f.doc.checkout(first));
  ASSERT_TRUE(f.doc.is_detached());
  // The transaction slot must be empty, or the deletes below would not reach the case this test is
  // about.
  ASSERT_EQ(*f.doc.inner()->txn.lock(), nullptr);
  // The end, 2 + 5 = 7, lies past the 3 characters, and that error has to win over the missing
  // transaction.
  auto beyond = f.text.delete_(2, 5, PosType::Unicode);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_TRUE(beyond.error().is(VeskError::Kind::OutOfBound)) << beyond.error().message();
  // This range is valid, so the refusal can only come from the step after the range check.
  auto inside = f.text.delete_(0, 1, PosType::Unicode);
  ASSERT_FALSE(inside.has_value());
  EXPECT_TRUE(inside.error().is(VeskError::Kind::AutoCommitNotStarted)) << inside.error().message();
  EXPECT_EQ(f.text.to_string(), "abc");
}

TEST(TextHandler, UpdateEmitsTheSmallestEdit) {
  Fixture f;
  ASSERT_TRUE(f.text.insert(0, "abc", PosType::Unicode));
  f.doc.commit_then_renew();
  const Counter before = next_counter(f.doc);
  // `update` returns an error only on timeout, so an empty result is the success case.
  ASSERT_FALSE(f.text.update("abxc", {std::nullopt, true}).has_value());
  EXPECT_EQ(f.text.to_string(), "abxc");
  // One op for the single "x" shows that the unchanged characters were not rewritten.
  EXPECT_EQ(next_counter(f.doc), before + 1);
  ASSERT_FALSE(f.text.update("the dog sat", {std::nullopt, true}).has_value());
  EXPECT_EQ(f.text.to_string(), "the dog sat");
}

TEST(TextHandler, DeltaWithMarks) {
  Fixture f;
  ASSERT_TRUE(f.apply({TextDelta::insert("aaabbbccc")}));
  // The first retain skips three characters and the second marks the next three, so the mark
  // covers positions 3 to 6.
  ASSERT_TRUE(f.apply({TextDelta::retain(3), TextDelta::retain(3, attrs({{"bold", VeskValue::Bool(true)}}))}));
  EXPECT_EQ(f.delta_debug(), "[aaa][bbb bold=true][ccc]");
  // Typing at the end of bold text joins it (bold expands after), so the
  // same attributes ask for no mark.
  const Counter before = next_counter(f.doc);
  ASSERT_TRUE(f.apply({TextDelta::retain(6), TextDelta::insert("B", attrs({{"bold", VeskValue::Bool(true)}}))}));
  // The counter moves by one for the character alone; a style start and end would have moved it
  // further.
  EXPECT_EQ(next_counter(f.doc), before + 1);
  EXPECT_EQ(f.delta_debug(), "[aaa][bbbB bold=true][ccc]");
  // Removing a key no range holds is no op.
  ASSERT_TRUE(f.apply({TextDelta::retain(2, attrs({{"italic", VeskValue::Null()}}))}));
  EXPECT_EQ(next_counter(f.doc), before + 1);
  // Unmarking part of the bold run.
  ASSERT_TRUE(f.apply({TextDelta::retain(3), TextDelta::retain(2, attrs({{"bold", VeskValue::Null()}}))}));
  // The unmarked "bb" joins the plain "aaa" into one run, because null-valued styles are dropped
  // when the delta is read back.
  EXPECT_EQ(f.delta_debug(), "[aaabb][bB bold=true][ccc]");
  // A delete in the middle does not move the running index.
  ASSERT_TRUE(f.apply({TextDelta::retain(1), TextDelta::delete_(2), TextDelta::retain(1, attrs({{"italic", VeskValue::Bool(true)}}))}));
  EXPECT_EQ(f.text.to_string(), "abbbBccc");
  EXPECT_EQ(f.delta_debug(), "[a][b italic=true][b][bB bold=true][ccc]");
}

TEST(TextHandler, MarksPastTheEndPadWithNewlines) {
  Fixture f;
  // Keys that do not expand, so that the second padding newline stays out
  // of the first mark.
  ASSERT_TRUE(f.apply({TextDelta::retain(2), TextDelta::retain(1, attrs({{"link", VeskValue::Bool(true)}})),
                       TextDelta::retain(1, attrs({{"code", VeskValue::Bool(true)}}))}));
  EXPECT_EQ(f.text.to_string(), "\n\n\n\n");
  EXPECT_EQ(f.delta_debug(), "[\n\n][\n link=true][\n code=true]");
  Fixture g;
  // Padding does not cover every span: a mark from 1 to 4 on an empty text is refused as out of
  // bounds.
  auto r = g.apply({TextDelta::retain(1), TextDelta::retain(3, attrs({{"bold", VeskValue::Bool(true)}}))});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(VeskError::Kind::OutOfBound));
}

TEST(TextHandler, StyleKeysComeFromTheStyleTable) {
  Fixture f;
  ASSERT_TRUE(f.apply({TextDelta::insert("abc")}));
  // "bold2" has no entry in the style table. The failure shows that keys are matched as a whole
  // and not by a shared beginning.
  auto missing = f.apply({TextDelta::retain(2, attrs({{"bold2", VeskValue::Bool(true)}}))});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(VeskError::Kind::StyleConfigMissing));
  // A key with a part after a colon is accepted, and the delta gives it back in full.
  ASSERT_TRUE(f.apply({TextDelta::retain(2, attrs({{"comment:1", VeskValue::String("note")}}))}));
  EXPECT_EQ(f.delta_debug(), "[ab comment:1=\"note\"][c]");
  // A container is not accepted as a mark's value, even under a key that is configured.
  auto container = f.apply({TextDelta::retain(1, attrs({{"bold", VeskValue::Container(f.text.basic().id())}}))});
  ASSERT_FALSE(container.has_value());
  EXPECT_TRUE(container.error().is(VeskError::Kind::ArgErr));
}

// Inserting a text as a child copies it with its marks.
TEST(TextHandler, CopiedTextKeepsItsMarks) {
  Fixture f;
  // The styled run sits between two plain ones, so a mark copied with a shifted start or end would
  // change the runs.
  ASSERT_TRUE(f.apply({TextDelta::insert("plain "), TextDelta::insert("bold", attrs({{"bold", VeskValue::Bool(true)}})),
                       TextDelta::insert(" end")}));
  MapHandler meta = *try_get_map(f.doc, "meta");
  // Declared outside the callback so that the copy can be read after the transaction has finished.
  std::optional<TextHandler> copy;
  ASSERT_TRUE(run_with_transaction(f.doc.inner(), [&](Transaction& txn) -> VeskResult<void> {
    auto c = meta.insert_container_with_txn(txn, "copy", f.text);
    if (!c) return std::unexpected(c.error());
    copy.emplace(std::move(*c));
    return {};
  }));
  Fixture view;
  // Pointing a second fixture at the copy reuses `delta_debug`; that fixture's own document is not
  // read.
  view.text = *copy;
  EXPECT_EQ(copy->to_string(), "plain bold end");
  EXPECT_EQ(view.delta_debug(), f.delta_debug());
  EXPECT_EQ(view.delta_debug(), "[plain ][bold bold=true][ end]");
}

// Concurrent marks on two documents merge to the same styled text.
TEST(TextHandler, ConcurrentMarksConverge) {
  Fixture a;
  ASSERT_TRUE(a.apply({TextDelta::insert("hello world")}));
  a.doc.commit_then_renew();
  Fixture b;
  auto base = a.doc.export_(ExportMode::all_updates());
  ASSERT_TRUE(base.has_value());
  // Both documents start from the same history, so the edits that follow are concurrent changes to
  // one text.
  ASSERT_TRUE(b.doc.import_with_history_mode(*base, InternalString(""), 0).has_value());
  // The marks cover 0 to 7 here and 4 to 11 on the other side, so they overlap on 4 to 7, where
  // one sets bold and the other clears it.
  ASSERT_TRUE(a.apply({TextDelta::retain(0), TextDelta::retain(7, attrs({{"bold", VeskValue::Bool(true)}}))}));
  ASSERT_TRUE(b.apply({TextDelta::retain(4), TextDelta::retain(7, attrs({{"bold", VeskValue::Null()}, {"italic", VeskValue::Bool(true)}}))}));
  // Position 6 lies inside both marked ranges, so the merge also has to place new text among marks
  // it was typed without.
  ASSERT_TRUE(b.text.insert(6, "big ", PosType::Unicode));
  a.doc.commit_then_renew();
  b.doc.commit_then_renew();
  auto ua = a.doc.export_(ExportMode::all_updates());
  auto ub = b.doc.export_(ExportMode::all_updates());
  ASSERT_TRUE(a.doc.import_with_history_mode(*ub, InternalString(""), 0).has_value());
  ASSERT_TRUE(b.doc.import_with_history_mode(*ua, InternalString(""), 0).has_value());
  EXPECT_EQ(a.text.to_string(), "hello big world");
  // Only agreement is required. Which side wins the bold conflict is not fixed by this test.
  EXPECT_EQ(a.delta_debug(), b.delta_debug());
}

// A typing session through the handler (runs typed at a cursor, Backspace
// and Delete runs, jumps, styled inserts, multi-byte text), one commit per
// edit, with a document whose text starts every edit where the last insert
// ended and one whose text forgets that place before every edit: the same
// events, text and snapshot bytes.
TEST(TextHandler, EditsFromTheLastInsertGiveTheEventsAndBytesOfEditsFromTheRoot) {
  // One side of the comparison: a document, its handler and a log of the events it sends. The
  // subscription captures `this`, so an editor has to stay where it was built.
  struct Editor {
    VeskDoc doc;
    std::optional<TextHandler> text;
    std::vector<std::string> events;
    Editor() {
      // Both editors use the same peer id and record no timestamps, since either would make the
      // snapshot bytes differ for reasons unrelated to the edits.
      doc.inner()->peer->store(7, std::memory_order_release);
      doc.inner()->config.set_record_timestamp(false);
      doc.subscribe(std::nullopt, [this](const DiffEvent& e) {
        for (const ContainerDiff* d : e.container_diffs) events.push_back(d->diff.debug());
      });
      doc.start_auto_commit();
      text = *try_get_text(doc, "text");
    }
    // Drops the remembered edit place, so the next edit has to find its position without it.
    void forget() {
      with_state(doc.inner(), text->basic().container_idx(),
                 [](State& s) { s.as_richtext()->get_mut().forget_edit_spot(); });
    }
  };
  // The fixed seed makes the sequence repeatable, so a reported round and step can be reached
  // again.
  std::mt19937_64 rng(41);
  // The characters take from one to four bytes in UTF-8 but count as one Unicode scalar each, so
  // the cursor moves by one whichever is typed.
  const std::vector<std::string> alphabet{"a", "b", " ", "\u00e9", "\u4e2d", "\U0001F600"};
  for (int round = 0; round < 4; ++round) {
    Editor fast;
    Editor general;
    std::size_t cursor = 0;
    const auto both = [&](auto&& edit) {
      // Only `general` forgets, and it does so before each edit, which keeps the remembered place
      // in use on the `fast` side alone.
      general.forget();
      ASSERT_TRUE(edit(fast));
      ASSERT_TRUE(edit(general));
      fast.doc.commit_then_renew();
      general.doc.commit_then_renew();
    };
    for (int step = 0; step < 300; ++step) {
      const std::size_t len = fast.text->len_unicode();
      const int action = static_cast<int>(rng() % 20);
      // Of 20 draws, 11 type a run, 2 insert styled text, 4 backspace, 1 deletes forward and 2
      // jump. An empty text always types, as there is nothing to delete or jump over.
      if (action < 11 || len == 0) {
        for (std::size_t k = 1 + rng() % 8; k > 0; --k) {
          // Even rounds use one-byte characters only; odd rounds draw from the mixed alphabet,
          // where byte, UTF-16 and Unicode indexes drift apart.
          const std::string ch = round % 2 ? alphabet[rng() % alphabet.size()] : std::string(1, "xyz "[rng() % 4]);
          both([&](Editor& e) { return e.text->insert(cursor, ch, PosType::Unicode); });
          ++cursor;
        }
      } else if (action < 13) {
        // Styled text typed at the cursor: anchors set entity and event
        // indexes apart.
        const std::vector<TextDelta> delta{TextDelta::retain(cursor),
                                           TextDelta::insert("B", attrs({{"bold", VeskValue::Bool(true)}}))};
        both([&](Editor& e) {
          return run_with_transaction(e.doc.inner(),
                                      [&](Transaction& txn) { return e.text->apply_delta_with_txn(txn, delta); });
        });
        ++cursor;
      } else if (action < 18) {
        const bool forward = action == 17;
        for (std::size_t k = 1 + rng() % 6; k > 0; --k) {
          // Stops the run at the edge of the text: at the end when deleting forward, at 0 for
          // backspace. Without it, `cursor - 1` would wrap at 0.
          if (forward ? cursor >= fast.text->len_unicode() : cursor == 0) break;
          const std::size_t at = forward ? cursor : cursor - 1;
          both([&](Editor& e) { return e.text->delete_(at, 1, PosType::Unicode); });
          // Backspace pulls the cursor back with the removed character, while a forward delete
          // leaves it in place.
          if (!forward) cursor = at;
        }
      } else {
        // The modulus is `len + 1` so that the end of the text can be drawn as well.
        cursor = rng() % (len + 1);
      }
      // Comparing the counts at each step is cheap and names the step where the two part ways; the
      // contents are compared once per round.
      ASSERT_EQ(fast.events.size(), general.events.size()) << "round " << round << " step " << step;
    }
    EXPECT_EQ(fast.events, general.events);
    EXPECT_EQ(fast.text->to_string(), general.text->to_string());
    // Only the number of runs is compared here; the snapshot comparison that follows is the
    // stricter test.
    EXPECT_EQ(fast.text->get_delta().size(), general.text->get_delta().size());
    EXPECT_EQ(*fast.doc.export_(ExportMode::snapshot()), *general.doc.export_(ExportMode::snapshot()));
  }
}

}  // namespace
}  // namespace vesk_internal
