/*
 * Checks `gb_text` on both sides of its switch at 10, where 9.96 gives "10.0" but 10 gives "10".
 */
#include "check/gb_text.h"

#include <gtest/gtest.h>

namespace check {
namespace {

TEST(GbText, OneDecimalBelowTenNoneFromTen) {
  const struct {
    double gb;
    const char* text;
  } cases[] = {{7.5, "7.5"}, {0, "0.0"}, {8.31, "8.3"}, {9.96, "10.0"}, {10, "10"},
               {42, "42"},   {87.37, "87"}, {194.7483648, "195"}, {477.4, "477"}};
  for (const auto& c : cases) EXPECT_EQ(gb_text(c.gb), c.text) << c.gb;
}

}  // namespace
}  // namespace check
