/*
 * Checks the style flags by key, the choice of the op in force within a style set, and the run
 * arithmetic of `StyleRangeMap`. The range test is one sequence on a single map, so each
 * expectation depends on the edits before it, and a step added in the middle shifts the positions
 * that follow.
 */
#include <gtest/gtest.h>

#include "vesk-internal/state/text/style_range_map.h"

namespace vesk_internal {
namespace {

StyleOpPtr op(std::string key, VeskValue value, Lamport lamport = 1, PeerID peer = 1) {
  return std::make_shared<const StyleOp>(
      StyleOp{lamport, peer, 0, std::move(key), std::move(value), {0x84}});
}

TEST(StyleConfig, FlagsByKeyPrefixAndDefault) {
  StyleConfigMap c = StyleConfigMap::default_rich_text_config();
  EXPECT_EQ(c._get_style_flag("bold", false)->data, 0x84);
  EXPECT_EQ(c._get_style_flag("comment:alice", false)->data, 0x80);
  // With `true` the two sides swap and invert: expanding on neither side becomes both, both
  // becomes neither, and `Before` stays `Before`.
  EXPECT_EQ(c._get_style_flag("comment:alice", true)->data, 0x86);
  EXPECT_FALSE(c._get_style_flag("size", false));
  c.set_default_style(StyleConfig{StyleExpand::Both});
  EXPECT_EQ(c._get_style_flag("size", false)->data, 0x86);
  EXPECT_EQ(c._get_style_flag("size", true)->data, 0x80);
  c.insert("pre", {StyleExpand::Before});
  EXPECT_EQ(c._get_style_flag("pre", true)->data, 0x82);
  EXPECT_EQ(fmt::format("{}", TextStyleInfoFlag{0x84}),
            "TextStyleInfo { data: 10000100, expand_before: false, expand_after: true }");
}

TEST(StyleSets, GreatestOpIsInForce) {
  Styles s;
  s.insert(op("bold", VeskValue::I64(1), 5, 1));
  s.insert(op("bold", VeskValue::I64(2), 5, 2));
  s.insert(op("bold", VeskValue::I64(3), 5, 2));  // the same slot: kept once
  // Lamports tie at 5, so peer 2 beats peer 1. The third op repeats Lamport and peer, and value 2
  // from the earlier insert remains.
  EXPECT_EQ(s.get("bold")->set.size(), 2u);
  EXPECT_TRUE(s.has_key_value("bold", VeskValue::I64(2)));
  EXPECT_FALSE(s.has_key_value("bold", VeskValue::I64(1)));
  EXPECT_FALSE(s.has_key_value("italic", VeskValue::I64(2)));
}

TEST(StyleRanges, InsertDeleteAndQueries) {
  StyleRangeMap m;
  EXPECT_TRUE(m.insert(3, 2).empty());  // before any style: nothing moves
  m.delete_range(0, 10);
  auto bold = op("bold", VeskValue::Bool(true));
  m.annotate(2, 6, bold);
  EXPECT_TRUE(m.has_style());
  // Bold grows from [2, 6) to [2, 9).
  EXPECT_TRUE(m.insert(3, 3).contains_key("bold"));  // inside: the run grows
  EXPECT_TRUE(m.get_styles_of_range(2, 9)->contains_key("bold"));
  EXPECT_FALSE(m.get_styles_of_range(1, 9));
  EXPECT_TRUE(m.insert(9, 1).empty());  // the boundary with an unstyled run
  EXPECT_TRUE(m.styles_for_insert(0).empty());
  EXPECT_TRUE(m.styles_for_insert(5).contains_key("bold"));
  EXPECT_EQ(m.get_styles_for_insert(5).to_option_map()->at("bold"), VeskValue::Bool(true));
  EXPECT_TRUE(m.range_contains_key(0, 3, "bold"));
  // The end is exclusive, so position 2, where bold begins, is not looked at.
  EXPECT_FALSE(m.range_contains_key(0, 2, "bold"));
  EXPECT_TRUE(m.range_has_key_value(3, 8, "bold", VeskValue::Bool(true)));
  EXPECT_FALSE(m.range_has_key_value(1, 8, "bold", VeskValue::Bool(true)));

  auto italic = op("italic", VeskValue::Bool(true), 2);
  // Italic over [0, 4) cuts the bold run at 4, leaving [2, 4) with both keys and [4, 9) with bold
  // alone.
  m.annotate(0, 4, italic);
  std::vector<std::pair<std::size_t, std::size_t>> runs;  // (len, keys)
  m.iter_range(
      0, 12, [&](const Styles& s, std::size_t len) { runs.emplace_back(len, s.entries().size()); });
  // The last piece is 3 long because the unstyled position inserted at 9 has merged with the
  // unstyled run after it, clipped at 12.
  EXPECT_EQ(runs,
            (std::vector<std::pair<std::size_t, std::size_t>>{{2, 1}, {2, 2}, {5, 1}, {3, 0}}));
  // Takes one position from each of the first two runs, so both shrink from 2 to 1.
  m.delete_range(1, 3);
  runs.clear();
  m.iter_range(
      0, 10, [&](const Styles& s, std::size_t len) { runs.emplace_back(len, s.entries().size()); });
  EXPECT_EQ(runs,
            (std::vector<std::pair<std::size_t, std::size_t>>{{1, 1}, {1, 2}, {5, 1}, {3, 0}}));
  // An end anchor at 6 takes bold off the runs back to where it began.
  EXPECT_EQ(m.remove_style_scanning_backward(*bold, 6), 0u);
  EXPECT_FALSE(m.range_contains_key(0, 10, "bold"));
}

}  // namespace
}  // namespace vesk_internal
