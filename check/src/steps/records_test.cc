/*
 * Checks the answer and plan records, both member by member and as printed text. The printed
 * comparisons also fix the order of the members, which is by name and not by when they were added.
 */
#include "steps/records.h"

#include <gtest/gtest.h>

#include "check/json_out.h"

namespace steps {
namespace {

using facts::Json;

TEST(Records, AnswerRecord) {
  EXPECT_EQ(check::compact(answer("clean", false, "Not here.")),
            R"({"ok":false,"say":"Not here.","step":"clean"})");
}

TEST(Records, PlanSaysItsFirstRefusalOrItsReadyText) {
  // The nested braces make a list holding one object, {"there": false}.
  const Json ready = plan("table-before", {"Write it down."}, Json::array({{{"there", false}}}), {},
                          false, true, "Ready.");
  EXPECT_EQ(ready["ok"], true);
  EXPECT_EQ(ready["say"], "Ready.");
  const Json one = plan("install-beside", {}, nullptr, {"First."}, false, true, "Ready.");
  EXPECT_EQ(one["ok"], false);
  EXPECT_EQ(one["say"], "First.");
  const Json two =
      plan("install-beside", {}, nullptr, {"First.", "Second."}, false, true, "Ready.");
  EXPECT_EQ(two["say"], "First.");
  // Every refusal is kept in the list, though only the first is spoken.
  EXPECT_EQ(two["refuses"], Json({"First.", "Second."}));
}

TEST(Records, AdministratorStepsAskForThePassword) {
  for (const char* step : {"make-room", "install-beside", "restart"}) {
    const Json p = plan(step, {}, nullptr, {}, true, true, "Ready.");
    EXPECT_EQ(p["needs_admin"], true) << step;
    EXPECT_EQ(p["asks"], "macOS asks for your password next.") << step;
  }
  // "restart-install" begins with the name of an administrator step, so it shows that whole names
  // are compared.
  for (const char* step : {"pick-disk", "table-before", "get-installer", "restart-install"}) {
    const Json p = plan(step, {}, nullptr, {}, false, true, "Ready.");
    EXPECT_EQ(p["needs_admin"], false) << step;
    // The member is absent, not null or empty.
    EXPECT_FALSE(p.contains("asks")) << step;
  }
}

TEST(Records, PrintedPlanHasItsMembersInOrderAndChecksAsAList) {
  // Null checks must print as [], so a reader can loop over them without a test.
  EXPECT_EQ(
      check::compact(plan("restart", {"Restart."}, nullptr, {}, true, false, "Ready to restart.")),
      R"({"asks":"macOS asks for your password next.","checks":[],"needs_admin":true,"ok":true,"plan":true,)"
      R"("refuses":[],"restarts":true,"reversible":false,"say":"Ready to restart.","step":"restart",)"
      R"("will":["Restart."]})");
}

}  // namespace
}  // namespace steps
