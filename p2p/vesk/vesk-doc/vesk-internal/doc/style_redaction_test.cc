#include "vesk-internal/doc/style_redaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "vesk-internal/doc/doc.h"
#include "vesk-internal/handler/container_handlers.h"
#include "vesk-internal/handler/edit.h"
#include "vesk-internal/handler/text_handler.h"

namespace vesk_internal {
namespace {

using vesk_common::VeskMap;
using vesk_common::VeskValue;

// Long and without repeats, so that it stays whole inside compressed
// table blocks and is found by a plain byte search.
const std::string kSecret = "7f3a91c04be25d68e1a7c3f90b4d28e65a1f7c3b09d4e82a6c5f1b3d7e90a24c";

bool holds_secret(const std::vector<std::uint8_t>& blob) {
  return std::search(blob.begin(), blob.end(), kSecret.begin(), kSecret.end()) != blob.end();
}

// A text whose marked stretch was deleted again: the style's anchors stay,
// covering no text.
struct DeadStyle {
  VeskDoc doc;
  DeadStyle() {
    doc.start_auto_commit();
    TextHandler text = *try_get_text(doc, "t");
    EXPECT_TRUE(text.insert(0, "abcdef", PosType::Unicode));
    VeskMap attrs;
    attrs.insert_or_assign("bold", VeskValue::String(kSecret));
    const std::vector<TextDelta> mark = {TextDelta::retain(1), TextDelta::retain(3, attrs)};
    EXPECT_TRUE(run_with_transaction(doc.inner(), [&](Transaction& txn) { return text.apply_delta_with_txn(txn, mark); }));
    doc.commit_then_renew();
    EXPECT_TRUE(text.delete_(1, 3, PosType::Unicode));
    doc.commit_then_renew();
    EXPECT_TRUE(try_get_text(doc, "other")->insert(0, "x", PosType::Unicode));
    doc.commit_then_renew();
  }
};

// The full snapshot keeps the dead style's value; the shallow and
// state-only snapshots of the latest version drop it and still load.
TEST(StyleRedaction, SnapshotsWithoutTheHistoryDropDeadStyleValues) {
  DeadStyle d;
  auto full = d.doc.export_(ExportMode::snapshot());
  ASSERT_TRUE(full);
  EXPECT_TRUE(holds_secret(*full));
  for (const ExportMode& mode :
       {ExportMode::shallow_snapshot(d.doc.oplog_frontiers()), ExportMode::state_only(std::nullopt)}) {
    auto blob = d.doc.export_(mode);
    ASSERT_TRUE(blob) << mode.debug();
    EXPECT_FALSE(holds_secret(*blob)) << mode.debug();
    auto loaded = VeskDoc::from_snapshot(*blob);
    ASSERT_TRUE(loaded) << mode.debug() << ": " << loaded.error().message();
    EXPECT_EQ(try_get_text(*loaded, "t")->to_string(), "aef");
    EXPECT_EQ(try_get_text(*loaded, "other")->to_string(), "x");
  }
}

// The second store is redacted only for the styles found dead in the
// first; a store with nothing dead is left alone.
TEST(StyleRedaction, SecondStoreFollowsTheFirst) {
  DeadStyle d;
  const auto stored = [](VeskDoc& doc) {
    auto st = doc.inner()->state.lock();
    EXPECT_TRUE((*st)->store().inner().flush());
    return (*st)->store().inner().kv().clone();
  };
  KvWrapper first = stored(d.doc);
  KvWrapper second = stored(d.doc);
  auto ids = redact_dead_text_styles(first, nullptr);
  ASSERT_TRUE(ids);
  ASSERT_TRUE(ids->has_value());
  EXPECT_EQ((*ids)->size(), 1u);
  const std::unordered_set<ID> other = {ID{d.doc.peer_id() + 1, 0}};
  auto none = redact_dead_text_styles(second, &other);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto both = redact_export_states(second, &first);
  ASSERT_TRUE(both);
  EXPECT_TRUE(*both);

  VeskDoc clean;
  clean.start_auto_commit();
  ASSERT_TRUE(try_get_text(clean, "t")->insert(0, "plain", PosType::Unicode));
  clean.commit_then_renew();
  KvWrapper untouched = stored(clean);
  auto nothing = redact_export_states(untouched, nullptr);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
}

}  // namespace
}  // namespace vesk_internal
