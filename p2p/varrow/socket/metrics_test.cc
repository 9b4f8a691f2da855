/*
 * Checks that `visit` reports the counters by name in their declared order and passes on their
 * current values.
 */
#include "varrow/socket/metrics.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace varrow::socket {
namespace {

TEST(EndpointMetrics, GroupsListTheirCountersInPublishedOrder) {
  EndpointMetrics m;
  m.socket->holepunch_attempts.inc();
  std::vector<std::string> names;
  std::uint64_t holepunch = 0;
  m.socket->visit([&](std::string_view name, std::uint64_t v) {
    names.emplace_back(name);
    if (name == "holepunch_attempts") holepunch = v;
  });
  // A counter added to or removed from the list changes this number, and one inserted before
  // `holepunch_attempts` also moves index 15, since fifteen counters precede it.
  ASSERT_EQ(names.size(), 35u);
  EXPECT_EQ(names.front(), "update_direct_addrs");
  EXPECT_EQ(names[15], "holepunch_attempts");
  EXPECT_EQ(names.back(), "actor_tick_other");
  EXPECT_EQ(holepunch, 1u);

  names.clear();
  m.net_report->visit([&](std::string_view name, std::uint64_t) { names.emplace_back(name); });
  EXPECT_EQ(names, (std::vector<std::string>{"reports", "reports_full", "portmap_attempts",
                                             "portmap_external_address_updated"}));
}

}  // namespace
}  // namespace varrow::socket
