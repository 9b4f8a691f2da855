// Documents edited through their handlers (text inserts and deletes, map
// sets) by several peers at once converge through updates, and a
// snapshot of the merged document carries the same text.
#include <gtest/gtest.h>

#include "support/xoshiro.h"
#include "vesk-internal/doc/doc.h"
#include "vesk-internal/doc/testing/exchange.h"
#include "vesk-internal/handler/container_handlers.h"
#include "vesk-internal/handler/text_handler.h"

namespace vesk_internal {
namespace {

using testing::sync;
using testing::sync_all;
using vesk_common::VeskValue;

class HandlerConvergence : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(HandlerConvergence, TextAndMapEditsMeet) {
  auto rng = support::Xoshiro256PlusPlus::seed_from_u64(GetParam());
  // Gives 0 to n - 1, and 0 for an empty range instead of dividing by zero.
  const auto below = [&](std::size_t n) { return n == 0 ? 0 : rng.next_u64() % n; };
  VeskDoc docs[3];
  for (VeskDoc& d : docs) d.start_auto_commit();
  for (int round = 0; round < 60; ++round) {
    VeskDoc& d = docs[below(3)];
    TextHandler text = *try_get_text(d, "t");
    const std::size_t len = text.len_unicode();
    if (len > 0 && below(3) == 0) {
      const std::size_t at = below(len);
      // Stays within the text: with length 5 and position 4, min(3, 1) is 1, so exactly one
      // character is deleted.
      ASSERT_TRUE(
          text.delete_(at, 1 + below(std::min<std::size_t>(3, len - at)), PosType::Unicode));
    } else {
      // The range includes the end of the text. "é" is one Unicode character but two UTF-8 bytes,
      // so mixing up the two units would show.
      ASSERT_TRUE(text.insert(below(len + 1),
                              below(4) == 0 ? "é" : std::string(1 + below(3), 'a' + below(26)),
                              PosType::Unicode));
    }
    if (below(3) == 0) {
      // Only three keys, so replicas often write the same one concurrently.
      ASSERT_TRUE(
          try_get_map(d, "m")->insert(std::string(1, 'a' + below(3)), VeskValue::I64(below(9))));
    }
    // Commits the edits before a sync can exchange them.
    d.commit_then_renew();
    if (below(3) == 0) {
      const auto a = below(3), b = below(3);
      if (a != b) sync(docs[a], docs[b]);
      // A fatal assertion inside a helper returns only from that helper, so the test has to stop
      // itself.
      ASSERT_FALSE(HasFatalFailure());
    }
  }
  sync_all(docs);
  const std::string expected = try_get_text(docs[0], "t")->to_string();
  const std::string map = try_get_map(docs[0], "m")->get_value().debug();
  for (VeskDoc& d : docs) {
    EXPECT_EQ(try_get_text(d, "t")->to_string(), expected);
    EXPECT_EQ(try_get_map(d, "m")->get_value().debug(), map);
  }
  // Exported from a different replica than the one that gave the expected text.
  auto blob = docs[1].export_(ExportMode::snapshot());
  ASSERT_TRUE(blob);
  auto fresh = VeskDoc::from_snapshot(*blob);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(try_get_text(*fresh, "t")->to_string(), expected);
}

// Each seed fixes the generator's sequence, giving three separate editing histories.
INSTANTIATE_TEST_SUITE_P(Seeds, HandlerConvergence, ::testing::Values(1, 2, 3));

}  // namespace
}  // namespace vesk_internal
