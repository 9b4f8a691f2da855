// The order rules of the store's progress streams, case by case.
#include "varrow-blobs/api/proto/rules.h"

#include <gtest/gtest.h>

#include "support/io_error.h"

namespace varrow_blobs::api::proto::rules {
namespace {

namespace ap = add_progress;
namespace er = export_ranges;
using util::temp_tag::TempTag;

// Feeds every item; gives the violation, or whether the last item was
// the stream's end.
template <class Rules, class Item>
Fed feed_all(Rules rules, std::vector<Item> items) {
  // An empty list leaves this as it is: no violation and no end.
  Fed last = false;
  for (auto& item : items) {
    last = rules.feed(item);
    // Tests for a violation, not for the bool inside: a plain false means that the stream goes on.
    // An end does not stop the loop, so items behind it are fed as well.
    if (!last) return last;
  }
  return last;
}

// Constructs the items in place, in argument order. A braced list would copy them, which needs a
// copyable type.
template <class T, class... A>
std::vector<T> list(A&&... a) {
  std::vector<T> out;
  (out.emplace_back(std::forward<A>(a)), ...);
  return out;
}

AddProgressItem done() {
  return ap::Done{TempTag(HashAndFormat::raw(Hash::empty()), {})};
}

// Each case runs through a fresh rule set and names the result of its last fed item: true for an
// end, or the first rule broken.
TEST(AddProgressRulesTest, Orders) {
  struct Case {
    const char* name;
    std::vector<AddProgressItem> items;
    Fed want;
  };
  std::vector<Case> cases;
  auto add = [&](const char* n, std::vector<AddProgressItem> i, Fed w) {
    cases.push_back({n, std::move(i), w});
  };
  {
    std::vector<AddProgressItem> v;
    v.emplace_back(ap::Size{10});
    v.emplace_back(ap::CopyProgress{5});
    v.emplace_back(ap::CopyDone{});
    v.emplace_back(ap::OutboardProgress{10});
    v.push_back(done());
    add("full", std::move(v), true);
  }
  {
    // Copy and outboard progress are optional; the size is all that Done needs.
    std::vector<AddProgressItem> v;
    v.emplace_back(ap::Size{10});
    v.push_back(done());
    add("size then done", std::move(v), true);
  }
  // Copy progress may come before the size. The 20 bytes are held against the size once it
  // arrives, so it is the Size item that fails.
  add("copy past size", list<AddProgressItem>(ap::CopyProgress{20}, ap::Size{10}),
      std::unexpected(Violation::ProgressPastSize));
  // Outboard progress closes the copy phase by itself, even with no CopyDone before it.
  add("copy after outboard",
      list<AddProgressItem>(ap::Size{10}, ap::OutboardProgress{4}, ap::CopyProgress{5}),
      std::unexpected(Violation::CopyProgressAfterCopy));
  {
    std::vector<AddProgressItem> v;
    v.push_back(done());
    add("done first", std::move(v), std::unexpected(Violation::DoneBeforeSize));
  }
  add("copy done twice", list<AddProgressItem>(ap::Size{1}, ap::CopyDone{}, ap::CopyDone{}),
      std::unexpected(Violation::CopyDoneAfterCopy));
  // Unlike copy progress, the end of the copy needs a known size.
  add("copy done first", list<AddProgressItem>(ap::CopyDone{}),
      std::unexpected(Violation::CopyDoneBeforeSize));
  // A value of zero is no exception: the order counts, not the amount.
  add("outboard first", list<AddProgressItem>(ap::OutboardProgress{0}),
      std::unexpected(Violation::OutboardProgressBeforeSize));
  // The values must not fall, and this holds before the size is known too.
  add("backwards", list<AddProgressItem>(ap::CopyProgress{5}, ap::CopyProgress{4}),
      std::unexpected(Violation::ProgressBackwards));
  // Repeating the same value is refused as well, not just a changed one.
  add("size twice", list<AddProgressItem>(ap::Size{1}, ap::Size{1}),
      std::unexpected(Violation::SizeTwice));
  // An error is a valid end at any point, here with no size before it.
  add("error ends", list<AddProgressItem>(ap::Error{support::Error("x")}), true);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(feed_all(AddProgressRules{}, std::move(c.items)), c.want);
  }
}

TEST(AddProgressRulesTest, CheckNamesTheRuleSetAndTheRule) {
  AddProgressRules rules;
  // check applies the same rules as feed but turns a violation into an I/O error, with the rule
  // set's full name and the rule in words.
  auto r = rules.check(ap::CopyDone{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(support::io_kind(r.error()), support::IoKind::InvalidData);
  EXPECT_EQ(r.error().to_string(),
            "protocol violation in varrow_blobs::api::proto::rules::AddProgressRules: copy done "
            "before the size");
}

// The content is all zeros, since these cases differ in offset and length alone.
ExportRangesItem data(std::uint64_t offset, std::size_t len) {
  return er::Data{offset, support::SharedBytes(std::vector<std::uint8_t>(len))};
}

TEST(ExportRangesRulesTest, Orders) {
  struct Case {
    const char* name;
    ByteRanges ranges;
    std::vector<ExportRangesItem> items;
    Fed want;
  };
  std::vector<Case> cases;
  // The end is due at the smaller of the range's end and the size: min(100, 50) = 50, which the
  // one item reaches.
  cases.push_back(
      {"clipped to the size", ByteRanges::range(0, 100), {er::Size{50}, data(0, 50)}, true});
  // 40 + 20 = 60 runs past the size of 50, although it is still inside the requested range.
  cases.push_back({"past the size",
                   ByteRanges::range(0, 100),
                   {er::Size{50}, data(0, 40), data(40, 20)},
                   std::unexpected(Violation::DataPastSize)});
  // The range starts behind the size, so no data can follow and the Size item is already the end.
  cases.push_back({"nothing within the size", ByteRanges::range(100, 200), {er::Size{50}}, true});
  cases.push_back({"same offset twice",
                   ByteRanges::range(0, 100),
                   {er::Size{50}, data(0, 10), data(0, 10)},
                   std::unexpected(Violation::DataOutOfOrder)});
  // Offsets have to move forward but need not be adjacent. The last item ends at 30, short of 50,
  // so the stream is still open.
  cases.push_back({"a gap passes",
                   ByteRanges::range(0, 100),
                   {er::Size{50}, data(0, 10), data(20, 10)},
                   false});
  cases.push_back({"data first",
                   ByteRanges::range(0, 100),
                   {data(0, 10)},
                   std::unexpected(Violation::DataBeforeSize)});
  // The offset is 2^64 - 3, and adding 10 wraps around to 7, which would look like it fits into
  // 50. The rule must notice the overflow itself.
  cases.push_back({"overflow",
                   ByteRanges::all(),
                   {er::Size{50}, data(~std::uint64_t{0} - 2, 10)},
                   std::unexpected(Violation::DataPastSize)});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(feed_all(ExportRangesRules(c.ranges), std::move(c.items)), c.want);
  }
}

BaoItem leaf(std::uint64_t offset, std::size_t len) {
  return BaoLeaf{offset, support::SharedBytes(std::vector<std::uint8_t>(len))};
}

TEST(ExportBaoRulesTest, LimitsAndOrders) {
  // The limit is the byte where the ranges end: zero for no ranges, the largest value for open
  // ones, and 4 * 1024 = 4096 for four chunks. 2^54 chunks would be 2^64 bytes, which does not
  // fit, so the limit saturates.
  EXPECT_EQ(ExportBaoRules(ChunkRanges()).limit, 0u);
  EXPECT_EQ(ExportBaoRules(ChunkRanges::from(3)).limit, ~std::uint64_t{0});
  EXPECT_EQ(ExportBaoRules(ChunkRanges::range(0, 4)).limit, 4096u);
  EXPECT_EQ(ExportBaoRules(ChunkRanges::range(0, std::uint64_t{1} << 54)).limit, ~std::uint64_t{0});

  // Nothing was requested, so the size alone completes the stream.
  EXPECT_EQ(feed_all(ExportBaoRules(ChunkRanges()), std::vector<BaoItem>{bao_item::Size{5000}}),
            true);
  // Open-ended ranges end only when data reaches the size.
  EXPECT_EQ(feed_all(ExportBaoRules(ChunkRanges::all()),
                     std::vector<BaoItem>{bao_item::Size{20000}, leaf(0, 16384)}),
            false);
  // 16384 + 3616 = 20000 reaches the size exactly. The parent in between moves nothing forward.
  EXPECT_EQ(feed_all(ExportBaoRules(ChunkRanges::all()),
                     std::vector<BaoItem>{bao_item::Size{20000}, BaoParent{}, leaf(0, 16384),
                                          leaf(16384, 3616)}),
            true);
  // A parent counts as data here: it too must wait for the size.
  EXPECT_EQ(feed_all(ExportBaoRules(ChunkRanges::all()), std::vector<BaoItem>{BaoParent{}}),
            std::unexpected(Violation::DataBeforeSize));
}

TEST(ListBlobsRulesTest, TheEmptyHashIsRefused) {
  ListBlobsRules rules;
  // An ordinary hash passes without ending the listing.
  EXPECT_EQ(rules.feed(store::fs::meta::ListBlobsItem(Hash::of(std::vector<std::uint8_t>{1}))),
            false);
  auto r = rules.check(store::fs::meta::ListBlobsItem(Hash::empty()));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().to_string().find("ListBlobsRules: the empty hash was listed"),
            std::string::npos);
}

}  // namespace
}  // namespace varrow_blobs::api::proto::rules

namespace varrow_blobs::api::proto::rules {
namespace {

namespace ep = export_progress;

TEST(ExportPathRulesTest, Orders) {
  struct Case {
    const char* name;
    std::vector<ExportProgressItem> items;
    Fed want;
  };
  std::vector<Case> cases;
  // Progress equal to the size is allowed; the first refused value is one above it, as in the case
  // with 11.
  cases.push_back(
      {"full", {ep::Size{10}, ep::CopyProgress{4}, ep::CopyProgress{10}, ep::Done{}}, true});
  cases.push_back({"done first", {ep::Done{}}, std::unexpected(Violation::DoneBeforeSize)});
  // Stricter than adding, where copy progress may come before the size: an export has to state the
  // size first.
  cases.push_back(
      {"progress first", {ep::CopyProgress{1}}, std::unexpected(Violation::ProgressBeforeSize)});
  cases.push_back({"backwards",
                   {ep::Size{10}, ep::CopyProgress{4}, ep::CopyProgress{3}},
                   std::unexpected(Violation::ProgressBackwards)});
  cases.push_back(
      {"past", {ep::Size{10}, ep::CopyProgress{11}}, std::unexpected(Violation::ProgressPastSize)});
  cases.push_back(
      {"size twice", {ep::Size{10}, ep::Size{10}}, std::unexpected(Violation::SizeTwice)});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(feed_all(ExportPathRules{}, std::move(c.items)), c.want);
  }
}

}  // namespace
}  // namespace varrow_blobs::api::proto::rules
