/*
 * Tests the per-device record of catch-ups, the coalescing of runs and the loop that repeats
 * passes, each without a second device. The record gets a clock that the test moves by hand, and
 * the coalescing is driven by calling `soon` and `soon_ran` in the runner's place. The loop runs
 * stub steps on a local service; they count and fail through two file-level counters that the
 * fixture resets. A loop test first calls `begin`, as a catch-up must be recorded as running, and
 * afterwards reads the result through another `begin`: false means done just now, true means
 * forgotten.
 */
#include "serve/tasks/catch_up.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "serve/control/testing/local_service.h"
#include "serve/times.h"
#include "support/async/testing/run.h"

namespace qiv_p2p::serve {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(LevelledTest, OneCatchUpAtATimeAndNoneWithinAMinuteOfACompleteOne) {
  Clock::time_point now = Clock::now();
  // The clock reads `now` by reference, so changing the variable moves time for `levelled` without
  // any sleeping.
  Levelled levelled([&] { return now; });
  const auto rest = times::scaled(Levelled::kRest);

  EXPECT_TRUE(levelled.begin("a"));
  EXPECT_FALSE(levelled.begin("a")) << "one runs";
  EXPECT_TRUE(levelled.begin("b")) << "devices are apart";

  levelled.done("a");
  // The bound is inclusive: one millisecond short of the rest is refused, and exactly the rest is
  // let through.
  now += rest - 1ms;
  EXPECT_FALSE(levelled.begin("a"));
  now += 1ms;
  EXPECT_TRUE(levelled.begin("a"));
  EXPECT_FALSE(levelled.begin("a")) << "running again";

  // The `begin` above left a catch-up running, so only forgetting the device can let the next one
  // start at this same instant.
  levelled.stop("a");
  EXPECT_TRUE(levelled.begin("a")) << "a catch-up that stopped holds nothing back";
}

// Whether each receiver got a value, and which.
std::vector<std::optional<bool>> outcomes(
    std::vector<support::async::OneshotReceiver<bool>>& receivers) {
  // The receivers are a parameter rather than a capture, because a coroutine frame keeps its
  // parameters but not the lambda object that holds captures.
  return support::async::testing::run([](std::vector<support::async::OneshotReceiver<bool>>& rs)
                                          -> Task<std::vector<std::optional<bool>>> {
    std::vector<std::optional<bool>> out;
    for (auto& r : rs) {
      auto value = co_await r.recv();
      // An empty entry means the sender went away without a value, which stays distinct from a run
      // that answered false.
      out.push_back(value ? std::optional<bool>(*value) : std::nullopt);
    }
    co_return out;
  }(receivers));
}

TEST(SoonTest, AsksDuringARunMakeExactlyOneMoreRunAndAllLearnItsOutcome) {
  RunMap map;
  SoonKey key{"note-1", "device-1"};
  Soon first = soon(map, key);
  ASSERT_TRUE(first.start);

  std::vector<support::async::OneshotReceiver<bool>> during;
  for (int i = 0; i < 10; ++i) {
    Soon later = soon(map, key);
    EXPECT_FALSE(later.start);
    during.push_back(std::move(later.outcome));
  }
  Soon elsewhere = soon(map, SoonKey{"note-2", "device-1"});
  EXPECT_TRUE(elsewhere.start) << "another key runs beside it";

  // Ending the first run moves the ten asks on to the second: the first asker hears false here,
  // and the ten hear only the true that ends the next run.
  EXPECT_TRUE(soon_ran(map, key, false)) << "the asks during the run need one more";
  std::vector<support::async::OneshotReceiver<bool>> firsts;
  firsts.push_back(std::move(first.outcome));
  EXPECT_EQ(outcomes(firsts), (std::vector<std::optional<bool>>{false}));

  EXPECT_FALSE(soon_ran(map, key, true)) << "nobody asked during the second run";
  EXPECT_EQ(outcomes(during), std::vector<std::optional<bool>>(10, true));

  EXPECT_FALSE(soon_ran(map, key, true)) << "no run: nothing to run again";
  EXPECT_TRUE(soon(map, key).start) << "the key was let go";
}

TEST(SoonTest, AWaiterThatWentAwayDoesNotStopTheOthers) {
  RunMap map;
  SoonKey key{"root", "device"};
  Soon first = soon(map, key);
  { Soon dropped = soon(map, key); }
  // The ask before this one has already lost its receiver, so telling it reaches nobody; this
  // later one must still hear the second run.
  Soon kept = soon(map, key);
  EXPECT_TRUE(soon_ran(map, key, true));
  EXPECT_FALSE(soon_ran(map, key, true));
  std::vector<support::async::OneshotReceiver<bool>> receivers;
  receivers.push_back(std::move(first.outcome));
  receivers.push_back(std::move(kept.outcome));
  EXPECT_EQ(outcomes(receivers), (std::vector<std::optional<bool>>{true, true}));
}

// Steps whose outcome each test sets; passes are counted.
std::atomic<int> passes{0};
std::atomic<int> failing_passes{0};  // the first this many passes fail

Task<void> counted_step(std::shared_ptr<Service>, std::string, bool, CatchUpPass& pass) {
  // `fetch_add` gives the count before this pass, so with `failing_passes` at 2 the passes
  // numbered 0 and 1 fail and the third succeeds.
  int n = passes.fetch_add(1);
  if (n < failing_passes.load()) pass.all_ok = false;
  co_return;
}

// A run that ends without telling its outcome: the receiver closes.
Task<void> unanswered_step(std::shared_ptr<Service>, std::string, bool, CatchUpPass& pass) {
  // The sender dies with this coroutine while the receiver lives on in the pass. `all_ok` stays
  // true, so the closed receiver is the only sign of failure.
  auto [sender, receiver] = support::async::oneshot<bool>();
  pass.waiters.push_back(std::move(receiver));
  co_return;
}

// The answer of a run that succeeded.
Task<void> answered_step(std::shared_ptr<Service>, std::string, bool, CatchUpPass& pass) {
  auto [sender, receiver] = support::async::oneshot<bool>();
  (void)sender.send(true);
  pass.waiters.push_back(std::move(receiver));
  co_return;
}

class CatchUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    passes = 0;
    failing_passes = 0;
  }
  // Puts a path entry for the device under the node's lock, which makes the loop see it as online;
  // tests that skip this run with the device offline.
  void online(const std::string& id) {
    service.run([](Service& node, std::string id) -> Task<void> {
      auto guard = co_await node.paths_lock.lock();
      node.paths[id] = PathEntry{1, nullptr};
    }(*service, id));
  }
  void catch_up_with(std::vector<CatchUpStep> steps) {
    // A retry of 20 ms stands in for the minute, so that repeated passes end quickly.
    service.run(catch_up(service.node(), kId, true, steps, levelled, 20ms));
  }

  static constexpr const char* kId = "dev";
  testing::LocalService service;
  Levelled levelled;
};

TEST_F(CatchUpTest, ACompletePassIsRecordedDone) {
  ASSERT_TRUE(levelled.begin(kId));
  catch_up_with({counted_step, answered_step});
  EXPECT_EQ(passes, 1);
  EXPECT_FALSE(levelled.begin(kId)) << "done just now";
}

TEST_F(CatchUpTest, AnIncompletePassRepeatsWhileTheDeviceIsOnline) {
  online(kId);
  failing_passes = 2;
  ASSERT_TRUE(levelled.begin(kId));
  catch_up_with({counted_step});
  EXPECT_EQ(passes, 3);
  EXPECT_FALSE(levelled.begin(kId));
}

TEST_F(CatchUpTest, AnIncompletePassWithTheDeviceOfflineForgetsIt) {
  // Far more failures than the test needs: if the loop took the device for online, the count would
  // go past one.
  failing_passes = 100;
  ASSERT_TRUE(levelled.begin(kId));
  catch_up_with({counted_step});
  EXPECT_EQ(passes, 1);
  EXPECT_TRUE(levelled.begin(kId)) << "the next connection may catch up at once";
}

TEST_F(CatchUpTest, ARunThatEndedWithoutAnAnswerCountsAsFailed) {
  ASSERT_TRUE(levelled.begin(kId));
  catch_up_with({counted_step, unanswered_step});
  EXPECT_EQ(passes, 1);
  EXPECT_TRUE(levelled.begin(kId)) << "offline after a failed pass: forgotten, not done";
}

}  // namespace
}  // namespace qiv_p2p::serve
