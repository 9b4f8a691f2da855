/*
 * Checks the retry schedule and the path table's hold counting separately. The schedule tests feed
 * Waits made-up instants, so nothing sleeps, and compare which passes dial. The mark tests run
 * mark on a local service, then read back its return value, the stored entry and the change
 * notifications. Within a test every step builds on the state left by the one before, so the order
 * of the calls matters.
 */
#include "serve/tasks/presence.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "base/devices.h"
#include "serve/control/testing/local_service.h"

namespace qiv_p2p::serve {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The instants (seconds after the loop started) of the passes at which
// `due` names the device, over `passes` passes 30 s apart; `connected_at`
// holds the passes at which the device is connected.
std::vector<int> dial_times(int passes, const std::set<int>& connected_at = {}) {
  Waits waits(30s, 900s);
  const Clock::time_point start{};
  std::vector<int> times;
  for (int pass = 1; pass <= passes; ++pass) {
    // Passes count from 1, so the first comes one span after the start, at 30 s, and 100 passes
    // end at 3000 s.
    int t = pass * 30;
    std::set<std::string> connected;
    std::vector<std::string> ids;
    // In a pass the device is either connected or a candidate for dialling, not both.
    if (connected_at.contains(t)) {
      connected.insert("a");
    } else {
      ids.push_back("a");
    }
    auto due = waits.due(start + std::chrono::seconds(t), connected, ids);
    if (!due.empty()) times.push_back(t);
  }
  return times;
}

TEST(WaitsTest, Schedule) {
  struct Case {
    const char* what;
    int passes;
    std::set<int> connected_at;
    std::vector<int> dials;
  };
  // The wait doubles with each dial: 30 + 60 = 90, + 120 = 210, + 240 = 450, + 480 = 930. The next
  // wait would be 960 s, so the 900 s cap gives 1830 and 2730. In the second case the dial at 90
  // had set the next for 210, but the connected pass at 120 drops that plan: 150 counts as a first
  // pass, followed by 210, 330 and 570.
  const Case cases[] = {
      {"an unreachable device: the first pass, then 60, 120, 240, 480 s later, then every 900 s",
       100,
       {},
       {30, 90, 210, 450, 930, 1830, 2730}},
      {"found connected, the schedule starts afresh once it goes away",
       20,
       {120},
       {30, 90, 150, 210, 330, 570}},
      {"connected at every pass: never dialled",
       10,
       {30, 60, 90, 120, 150, 180, 210, 240, 270, 300},
       {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dial_times(c.passes, c.connected_at), c.dials) << c.what;
  }
}

TEST(WaitsTest, KeepsTheOrderOfTheCandidatesAndEachDevicesOwnSchedule) {
  Waits waits(30s, 900s);
  const Clock::time_point start{};
  EXPECT_EQ(waits.due(start + 30s, {}, {"b", "a"}), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(waits.due(start + 60s, {}, {"c", "b", "a"}), (std::vector<std::string>{"c"}))
      << "c is new";
  // b and a were dialled at 30 s and waited 60 s; c, dialled at 60 s, isn't due before 120 s.
  EXPECT_EQ(waits.due(start + 90s, {}, {"c", "b", "a"}), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(waits.due(start + 120s, {}, {}), std::vector<std::string>{})
      << "no candidates, nothing due";
  EXPECT_EQ(waits.due(start + 150s, {}, {"c"}), (std::vector<std::string>{"c"}));
}

// mark against a Service on a real endpoint: what it counts, what it tells
// the change signal and what it writes.
class MarkTest : public ::testing::Test {
 protected:
  bool mark_now(nlohmann::json path, std::int32_t delta) {
    return service.run(mark(*service, kId, std::move(path), delta));
  }
  std::optional<PathEntry> entry() {
    // Returns a copy made under the lock, so an expectation reads a settled entry and not the live
    // table.
    return service.run([](Service& node) -> Task<std::optional<PathEntry>> {
      auto guard = co_await node.paths_lock.lock();
      auto found = node.paths.find(kId);
      if (found == node.paths.end()) co_return std::nullopt;
      co_return found->second;
    }(*service));
  }
  // How many change notifications came since the last call.
  int notified() {
    // Draining the receiver resets the count, so each expectation covers just the steps since the
    // previous call.
    int n = 0;
    while (changes.try_recv()) ++n;
    return n;
  }
  static nlohmann::json where(const char* via, const char* addr, double rtt) {
    return {{"addr", addr}, {"rtt_ms", rtt}, {"via", via}};
  }

  static constexpr const char* kId =
      "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  testing::LocalService service;
  // Declared after service, whose signal it subscribes to; subscribing before the test body runs
  // means the first mark is already counted.
  support::async::BroadcastReceiver<Changed> changes = service->changed.subscribe();
};

TEST_F(MarkTest, CountsHoldsAndTellsOnlyOfOnlineStateAndPathChanges) {
  EXPECT_FALSE(mark_now(where("direct", "127.0.0.1:5000", 1.5), +1));
  EXPECT_EQ(notified(), 1) << "online";
  EXPECT_TRUE(qiv_p2p_base::store::seen().contains(kId)) << "coming online is a sighting";
  ASSERT_TRUE(entry());
  EXPECT_EQ(entry()->holds, 1u);

  EXPECT_FALSE(mark_now(where("direct", "127.0.0.1:5000", 1.5), +1));
  EXPECT_EQ(entry()->holds, 2u);
  EXPECT_EQ(notified(), 0) << "a second connection changes nothing seen";

  EXPECT_FALSE(mark_now(where("direct", "127.0.0.1:5000", 9.0), 0));
  EXPECT_EQ(notified(), 0) << "a new round-trip time alone is no change";
  EXPECT_EQ(entry()->path["rtt_ms"], 9.0) << "but it is kept";

  EXPECT_FALSE(mark_now(nullptr, 0));
  EXPECT_EQ(notified(), 0) << "no new path keeps the old one";
  EXPECT_EQ(entry()->path["via"], "direct");

  EXPECT_FALSE(mark_now(where("relay", "https://relay.example/", 40.0), 0));
  EXPECT_EQ(notified(), 1) << "direct to relay";
  EXPECT_FALSE(mark_now(where("relay", "https://other.example/", 40.0), 0));
  EXPECT_EQ(notified(), 1) << "another address";

  EXPECT_FALSE(mark_now(nullptr, -1));
  EXPECT_EQ(notified(), 0) << "one connection still holds it";
  EXPECT_EQ(entry()->holds, 1u);

  EXPECT_TRUE(mark_now(nullptr, -1));
  EXPECT_EQ(notified(), 1) << "offline";
  EXPECT_FALSE(entry()) << "no entry while nothing holds it";
}

TEST_F(MarkTest, AClosePastZeroStaysOffline) {
  // With no entry to decrement, the close still reports that nothing holds the device. The next +1
  // must then give 1; a count that had gone to -1 would give 0 and leave a connected device
  // offline.
  EXPECT_TRUE(mark_now(nullptr, -1));
  EXPECT_FALSE(entry());
  EXPECT_FALSE(mark_now(nullptr, +1));
  EXPECT_EQ(entry()->holds, 1u) << "the count never goes below 0";
  EXPECT_TRUE(entry()->path.is_null()) << "a connection without a selected path";
}

}  // namespace
}  // namespace qiv_p2p::serve
