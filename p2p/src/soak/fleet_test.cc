#include "soak/fleet.h"

#include <gtest/gtest.h>

namespace qiv_soak {
namespace {

using namespace std::chrono_literals;

// A life of half a minute grows by its caches filling, not by a leak:
// such a life is not compared, whatever it grew by.
TEST(Growth, OnlyLivesOfTwoMinutesOrMoreAreJudged) {
  using V = Fleet::Verdict;
  struct Case {
    Clock::duration compared;
    double percent, limit;
    V verdict;
  };
  for (const Case& c : {Case{29s, 20.2, 20, V::NotCompared}, Case{119s, 35.7, 20, V::NotCompared},
                        Case{120s, 19.9, 20, V::Level}, Case{120s, 20, 20, V::Grew},
                        Case{1800s, 9.9, 10, V::Level}, Case{1800s, 12, 10, V::Grew}}) {
    EXPECT_EQ(Fleet::judge(c.compared, c.percent, c.limit), c.verdict)
        << std::chrono::duration<double>(c.compared).count() << " s, " << c.percent << "%";
  }
}

}  // namespace
}  // namespace qiv_soak
