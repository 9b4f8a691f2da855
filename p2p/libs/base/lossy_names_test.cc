/*
 * Runs resolve over a table of folders and compares the raw names kept and the texts lost, order
 * included.
 */
#include "base/lossy_names.h"

#include <gtest/gtest.h>

namespace qiv_p2p_base::lossy_names {
namespace {

std::vector<std::string> raws_of(const Names& names) {
  std::vector<std::string> out;
  for (const auto& n : names.kept) out.push_back(n.raw);
  return out;
}

TEST(LossyNames, OneEntryKeepsEachTextAndTheOthersAreTold) {
  struct Case {
    const char* what;
    std::vector<std::string> raws;
    std::vector<std::string> kept;  // raw names
    std::vector<std::string> lost;  // texts
  } cases[] = {
      {"no two alike", {"b", "a\xff", "c"}, {"a\xff", "b", "c"}, {}},
      {"the first in byte order", {"a\xff", "a\xfe"}, {"a\xfe"}, {"a\uFFFD"}},
      {"the name that is its text already", {"a\xff", "a\uFFFD", "a\xfe"}, {"a\uFFFD"}, {"a\uFFFD", "a\uFFFD"}},
      {"none", {}, {}, {}},
  };
  // In the third case U+FFFD is the bytes EF BF BD, so that name sorts ahead of FE and FF, and
  // both others turn into its text and are lost.
  for (const auto& c : cases) {
    auto names = resolve(c.raws);
    EXPECT_EQ(raws_of(names), c.kept) << c.what;
    EXPECT_EQ(names.lost, c.lost) << c.what;
  }
}

}  // namespace
}  // namespace qiv_p2p_base::lossy_names
