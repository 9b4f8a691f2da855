/*
 * Pins the exact stamp text for fixed clock values, rounding of the tenths included, and only the
 * shape of the text for the live clock.
 */
#include "base/stamp.h"

#include <gtest/gtest.h>

#include <regex>

namespace qiv_p2p_base::stamp {
namespace {

TEST(Stamp, Format) {
  EXPECT_EQ(stamp_at(86399, 3723.46f), "23:59:59 +3723.5s");
  EXPECT_EQ(stamp_at(86400 * 20000 + 7, 0.0f), "00:00:07 +0.0s");
  EXPECT_EQ(stamp_at(9 * 3600 + 5 * 60 + 3, 12.34f), "09:05:03 +12.3s");
  // A clock before 1970 shows midnight, not 23:59:55.
  EXPECT_EQ(stamp_at(-5, 1.0f), "00:00:00 +1.0s");
}

TEST(Stamp, NowMeasuresFromTheStart) {
  fix_start();
  std::string s = stamp();
  EXPECT_TRUE(std::regex_match(s, std::regex(R"(\d\d:\d\d:\d\d \+\d+\.\ds)"))) << s;
}

}  // namespace
}  // namespace qiv_p2p_base::stamp
