// Loading a snapshot checks every block of its history against its version
// before anything else reads it. A note edited from pages has a block per
// edit (each page load edits as a new peer), so that check runs over
// thousands of blocks at every load: it costs a few allocations per block,
// not a header of lists for each, and so does the save that follows each
// edit. The global allocation functions of this program count them.
#include <gtest/gtest.h>

#include <string>

#include "support/testing/counted_new.h"
#include "vesk-internal/doc/doc.h"
#include "vesk-internal/encoding/blob.h"
#include "vesk-internal/handler/container_handlers.h"
#include "vesk-internal/handler/text_handler.h"

namespace vesk_internal {
namespace {

// A snapshot of `editors` edits of one text, each by a peer of its own.
std::vector<std::uint8_t> edited_by(int editors) {
  VeskDoc doc;
  for (int i = 0; i < editors; ++i) {
    EXPECT_TRUE(doc.renew_peer_id());
    auto text = try_get_text(doc, "text");
    EXPECT_FALSE(text->update(text->to_string() + "line " + std::to_string(i) + "\n", {}));
    doc.commit_then_renew();
  }
  auto bytes = doc.export_(ExportMode::snapshot());
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

// Allocation calls of loading `bytes`.
std::size_t load_cost(const std::vector<std::uint8_t>& bytes) {
  const std::size_t before = support::testing::allocation_calls();
  {
    auto loaded = VeskDoc::from_snapshot(bytes);
    EXPECT_TRUE(loaded);
  }
  return support::testing::allocation_calls() - before;
}

// Allocation calls of saving a loaded note again after one more edit, as
// a note's store does at every change: the stored blocks go out as they
// were read, a key made for each.
std::size_t save_cost(const std::vector<std::uint8_t>& bytes) {
  auto loaded = VeskDoc::from_snapshot(bytes);
  EXPECT_TRUE(loaded && loaded->renew_peer_id());
  auto text = try_get_text(*loaded, "text");
  EXPECT_FALSE(text->update(text->to_string() + "one more\n", {}));
  loaded->commit_then_renew();
  const std::size_t before = support::testing::allocation_calls();
  {
    auto saved = loaded->export_(ExportMode::snapshot());
    EXPECT_TRUE(saved);
  }
  return support::testing::allocation_calls() - before;
}

TEST(SnapshotCost, EachBlockOfTheHistoryCostsTheSaveAFewAllocations) {
  const auto small = edited_by(100), large = edited_by(500);
  const std::size_t extra = save_cost(large) - save_cost(small);
  const double per_block = static_cast<double>(extra) / 400.0;
  EXPECT_LT(per_block, 2.5) << "allocations per block";
}

TEST(SnapshotCost, EachBlockOfTheHistoryCostsTheLoadAFewAllocations) {
  const auto small = edited_by(100), large = edited_by(500);
  const std::size_t extra = load_cost(large) - load_cost(small);
  const double per_block = static_cast<double>(extra) / 400.0;
  EXPECT_LT(per_block, 3.5) << "allocations per block";
}

}  // namespace
}  // namespace vesk_internal
