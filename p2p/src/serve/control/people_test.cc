/*
 * Checks how the people commands turn request members into numbers and names, with defaults and
 * limits; each case pairs JSON text with the value expected from it.
 */
#include "serve/control/people.h"

#include <gtest/gtest.h>

#include <limits>

#include "serve/control/circle_join.h"

namespace qiv_p2p::serve {
namespace {

using nlohmann::json;

// Requests as the node reads them: parsed from their text.
struct Case {
  const char* request;
  std::uint64_t want;
};

TEST(PeopleCommands, RelayPassLifetimes) {
  // 5124095576030431 hours make 18446744073709551600 seconds, 15 below this maximum, so one hour
  // more no longer fits and has to give the maximum instead of wrapping round.
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  for (const Case& c : {Case{"{}", 86400}, Case{R"({"hours":2})", 7200}, Case{R"({"hours":0})", 0},
                        Case{R"({"hours":2.5})", 86400}, Case{R"({"hours":-1})", 86400},
                        Case{R"({"hours":"3"})", 86400},
                        Case{R"({"hours":5124095576030431})", 5124095576030431ull * 3600},
                        Case{R"({"hours":5124095576030432})", kMost},
                        Case{R"({"hours":18446744073709551615})", kMost}}) {
    EXPECT_EQ(pass_seconds(json::parse(c.request)), c.want) << c.request;
  }
}

TEST(PeopleCommands, InviteMinutesAndWhom) {
  // Non-negative whole numbers are held between 1 and 10080 minutes (seven days); a negative, a
  // string or no member gives 60.
  for (const Case& c : {Case{R"({"minutes":0})", 1}, Case{R"({"minutes":100000})", 10080},
                        Case{R"({"minutes":-5})", 60}, Case{R"({"minutes":"10"})", 60}, Case{"{}", 60},
                        Case{R"({"minutes":30})", 30}}) {
    EXPECT_EQ(invite_minutes(json::parse(c.request)), c.want) << c.request;
  }
  EXPECT_EQ(invite_for(json::parse(R"({"for":"   "})")), "a friend");
  EXPECT_EQ(invite_for(json::parse(R"({"for":3})")), "a friend");
  // Spaces count only when there is nothing else: around a name they are kept.
  EXPECT_EQ(invite_for(json::parse(R"({"for":" Ada "})")), " Ada ");
}

}  // namespace
}  // namespace qiv_p2p::serve
