// Local deletes over marked text leave the style anchors in place, so a
// peer that refuses deletes of a style's start anchor takes every update
// such a delete makes, whichever text-delete road made it and wherever the
// range starts and ends relative to the anchors.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "vesk-internal/doc/doc.h"
#include "vesk-internal/doc/testing/exchange.h"
#include "vesk-internal/handler/container_handlers.h"
#include "vesk-internal/handler/edit.h"
#include "vesk-internal/handler/text_handler.h"

namespace vesk_internal {
namespace {

using testing::sync;
using vesk_common::VeskMap;
using vesk_common::VeskValue;

VeskMap attr(const std::string& key, VeskValue v) {
  VeskMap m;
  m.insert_or_assign(key, std::move(v));
  return m;
}

// Six characters of one, two and four UTF-8 bytes (the emoji two UTF-16
// units), "b😀d" bold, "😀dé" a link, then the link taken off "d": three
// start anchors and three end anchors among the text.
void marked(VeskDoc& doc) {
  TextHandler text = *try_get_text(doc, "t");
  ASSERT_TRUE(text.insert(0, "ab\xF0\x9F\x98\x80" "d\xC3\xA9" "f", PosType::Unicode));
  const std::vector<TextDelta> marks = {TextDelta::retain(1), TextDelta::retain(3, attr("bold", VeskValue::Bool(true)))};
  ASSERT_TRUE(run_with_transaction(doc.inner(), [&](Transaction& txn) { return text.apply_delta_with_txn(txn, marks); }));
  const std::vector<TextDelta> link = {TextDelta::retain(2), TextDelta::retain(3, attr("link", VeskValue::String("x")))};
  ASSERT_TRUE(run_with_transaction(doc.inner(), [&](Transaction& txn) { return text.apply_delta_with_txn(txn, link); }));
  const std::vector<TextDelta> unlink = {TextDelta::retain(3), TextDelta::retain(1, attr("link", VeskValue::Null()))};
  ASSERT_TRUE(run_with_transaction(doc.inner(), [&](Transaction& txn) { return text.apply_delta_with_txn(txn, unlink); }));
  doc.commit_then_renew();
}

std::string shown(const TextHandler& text) {
  std::string out;
  for (const TextDelta& d : text.get_delta()) {
    out += "[" + d.text;
    if (d.attributes)
      for (const auto& [k, v] : *d.attributes) out += " " + k + "=" + v.debug();
    out += "]";
  }
  return out;
}

// A removal of the characters [from, to) (Unicode positions) of the text.
using Remove = std::function<VeskResult<void>(VeskDoc&, TextHandler&, std::size_t, std::size_t)>;

Remove in_unit(PosType unit) {
  return [unit](VeskDoc&, TextHandler& t, std::size_t from, std::size_t to) -> VeskResult<void> {
    const auto a = t.convert_pos(from, PosType::Unicode, unit);
    const auto b = t.convert_pos(to, PosType::Unicode, unit);
    if (!a || !b) return std::unexpected(VeskError::ArgErr("no such position"));
    return t.delete_(*a, *b - *a, unit);
  };
}

TEST(StyleAnchorDelete, LocalDeletesAcrossAnchorsAreTakenByPeers) {
  const struct {
    const char* name;
    Remove remove;
  } roads[] = {
      {"unicode", in_unit(PosType::Unicode)},
      {"utf-8", in_unit(PosType::Bytes)},
      {"utf-16", in_unit(PosType::Utf16)},
      {"event", in_unit(PosType::Event)},
      {"delta",
       [](VeskDoc& doc, TextHandler& t, std::size_t from, std::size_t to) {
         const std::vector<TextDelta> d = {TextDelta::retain(from), TextDelta::delete_(to - from)};
         return run_with_transaction(doc.inner(), [&](Transaction& txn) { return t.apply_delta_with_txn(txn, d); });
       }},
      {"update",
       [](VeskDoc&, TextHandler& t, std::size_t from, std::size_t to) -> VeskResult<void> {
         std::string s = t.to_string();
         const std::size_t a = *t.convert_pos(from, PosType::Unicode, PosType::Bytes);
         const std::size_t b = *t.convert_pos(to, PosType::Unicode, PosType::Bytes);
         s.erase(a, b - a);
         if (t.update(s, {})) return std::unexpected(VeskError::ArgErr("update failed"));
         return {};
       }},
  };
  // Every range of one character or more.
  for (const auto& road : roads) {
    for (std::size_t from = 0; from < 6; ++from) {
      for (std::size_t to = from + 1; to <= 6; ++to) {
        SCOPED_TRACE(std::string(road.name) + " " + std::to_string(from) + ".." + std::to_string(to));
        VeskDoc a;
        a.start_auto_commit();
        ASSERT_NO_FATAL_FAILURE(marked(a));
        VeskDoc b;
        ASSERT_NO_FATAL_FAILURE(sync(a, b));
        TextHandler text = *try_get_text(a, "t");
        ASSERT_TRUE(road.remove(a, text, from, to));
        a.commit_then_renew();
        ASSERT_EQ(text.len_unicode(), 6 - (to - from));
        ASSERT_NO_FATAL_FAILURE(sync(a, b));
        VeskDoc fresh;
        ASSERT_NO_FATAL_FAILURE(sync(a, fresh));
        EXPECT_EQ(shown(*try_get_text(b, "t")), shown(text));
        EXPECT_EQ(shown(*try_get_text(fresh, "t")), shown(text));
        for (const ExportMode& mode : {ExportMode::snapshot(), ExportMode::shallow_snapshot(b.oplog_frontiers()),
                                       ExportMode::state_only(std::nullopt)}) {
          auto blob = b.export_(mode);
          ASSERT_TRUE(blob) << mode.debug() << ": " << blob.error().message();
          auto loaded = VeskDoc::from_snapshot(*blob);
          ASSERT_TRUE(loaded) << mode.debug() << ": " << loaded.error().message();
          EXPECT_EQ(shown(*try_get_text(*loaded, "t")), shown(text)) << mode.debug();
        }
      }
    }
  }
}

}  // namespace
}  // namespace vesk_internal
