/*
 * Drives watchable values through coroutines and, in one test, a second thread. Most steps change
 * a value and then check both the non-waiting view (`has_changed`, `version`) and what `changed()`
 * resumes with. Short sleeps in spawned writers let the watcher park first, so the wake-up path is
 * exercised as well as the immediate return. Waits expected to stay quiet are bounded by
 * `timeout`.
 */
#include "support/async/watchable.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/async/testing/run.h"
#include "support/async/timeout.h"

namespace support::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::run;
using testing::sleep_for;

TEST(Watchable, WatcherWakesOnChangeAndSeesLatest) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Watchable<int> value(1);
    auto w = value.watch();
    EXPECT_EQ(w.get(), 1);
    EXPECT_FALSE(w.has_changed());
    // The value is passed as a parameter, not captured: parameters live in the coroutine frame,
    // while the lambda object is gone before the coroutine resumes.
    asio::co_spawn(
        ex,
        [](Watchable<int> v) -> asio::awaitable<void> {
          co_await sleep_for(2ms);
          v.set(2);
        }(value),
        asio::detached);
    {
      auto got = co_await w.changed();
      EXPECT_EQ(got.value(), 2);
    }
    // Changes made while nobody waits pile up into one: the latest.
    value.set(3);
    // The watcher has seen version 1 (the 2); these two calls make versions 2 and 3, and the next
    // `changed()` jumps straight to 3.
    value.set(4);
    EXPECT_TRUE(w.has_changed());
    {
      auto got = co_await w.changed();
      EXPECT_EQ(got.value(), 4);
    }
    auto idle = co_await timeout(2ms, w.changed());
    EXPECT_TRUE(!idle && idle.error().is(CommonError::TimedOut));
  }());
}

TEST(Watchable, EqualValueIsNoChange) {
  run([]() -> asio::awaitable<void> {
    Watchable<std::set<int>> addrs(std::set<int>{1, 2});
    auto w = addrs.watch();
    auto before = addrs.version();
    EXPECT_FALSE(addrs.set_if_changed({1, 2}));
    EXPECT_EQ(addrs.version(), before);
    auto idle = co_await timeout(2ms, w.changed());
    EXPECT_TRUE(!idle && idle.error().is(CommonError::TimedOut));
    EXPECT_TRUE(addrs.set_if_changed({1, 2, 3}));
    {
      auto got = co_await w.changed();
      EXPECT_EQ(got.value(), (std::set<int>{1, 2, 3}));
    }
    // modify: a function returning false is no change, void always is one.
    EXPECT_FALSE(addrs.modify([](std::set<int>& s) { return s.insert(3).second; }));
    EXPECT_FALSE(w.has_changed());
    // The braces discard the result of `erase`, so the lambda returns void and the call counts as
    // a change.
    addrs.modify([](std::set<int>& s) { s.erase(1); });
    {
      auto got = co_await w.changed();
      EXPECT_EQ(got.value(), (std::set<int>{2, 3}));
    }
    EXPECT_EQ(addrs.set({7}), (std::set<int>{2, 3}));
  }());
}

// Closing hangs on the last Watchable copy; watchers share the state but do not keep it open.
TEST(Watchable, ClosesWhenLastCopyGoesAfterLastChangeIsSeen) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::optional<Watchable<std::string>> value(std::in_place, "a");
    auto w = value->watch();
    auto copy = *value;
    value.reset();
    EXPECT_FALSE(w.is_closed());  // a copy still holds it
    copy.set("b");
    asio::co_spawn(
        ex,
        [](Watchable<std::string> last) -> asio::awaitable<void> {
          co_await sleep_for(2ms);
          // The move leaves `last` empty, so the value closes when `gone` is destroyed at the end
          // of this body. `copy` was moved in as well; had it been copied, the test's own handle
          // would keep the value open and the wait for Closed would never end.
          auto gone = std::move(last);
        }(std::move(copy)),
        asio::detached);
    // Taken while "b" is still unseen, so after the close this watcher must get "b" first and
    // Closed only on its second wait: `changed()` compares versions before it looks at `closed`.
    auto late = w;  // a copy of the watcher starts where the original stands
    {
      auto got = co_await w.changed();
      EXPECT_EQ(got.value(), "b");
    }
    auto end = co_await w.changed();  // woken by the drop
    EXPECT_TRUE(!end && end.error().is(CommonError::Closed));
    EXPECT_TRUE(w.is_closed());
    {
      auto got = co_await late.changed();
      EXPECT_EQ(got.value(), "b");
    }
    {
      auto got = co_await late.changed();
      EXPECT_TRUE(got.error().is(CommonError::Closed));
    }
    // The watcher co-owns the state, so the last value stays readable after the close.
    EXPECT_EQ(w.get(), "b");
  }());
}

TEST(Watchable, WriterOnAnotherThreadIsSeenInOrder) {
  constexpr int kLast = 3000;
  Watchable<int> value(0);
  auto w = value.watch();
  asio::io_context ioc(2);
  // The thread works on its own copy; the one in the test body keeps the value open until the
  // reader is done.
  std::thread writer([value]() mutable {
    for (int i = 1; i <= kLast; ++i) value.set(i);
  });
  auto seen = run(
      ioc,
      [](Watcher<int> w) -> asio::awaitable<std::vector<int>> {
        std::vector<int> seen;
        // Values in between may be skipped, but nothing overwrites the last one, so the loop is
        // sure to reach it.
        while (seen.empty() || seen.back() != kLast) {
          auto r = co_await w.changed();
          if (!r) break;
          seen.push_back(*r);
        }
        co_return seen;
      }(w),
      2);
  writer.join();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), kLast);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  // Sorted and without equal neighbours means strictly increasing: 1, 5, 3000 would pass, while a
  // repeated or older value would not.
  EXPECT_TRUE(std::adjacent_find(seen.begin(), seen.end()) == seen.end());
}

// Derived values are refreshed inside the source's `set`, under its lock, so `has_changed()` can
// be checked right after it without waiting.
TEST(Watchable, MappedAndJoinedWatchersReportOnlyRealChanges) {
  run([]() -> asio::awaitable<void> {
    std::optional<Watchable<int>> a(std::in_place, 1);
    std::optional<Watchable<int>> b(std::in_place, 2);
    auto parity = a->watch().map([](const int& v) { return v % 2; });
    auto both = join(std::vector<Watcher<int>>{a->watch(), b->watch()});
    EXPECT_EQ(parity.get(), 1);
    EXPECT_EQ(both.get(), (std::vector<int>{1, 2}));
    EXPECT_FALSE(both.has_changed());

    a->set(3);  // same parity: the mapped watcher stays quiet
    EXPECT_FALSE(parity.has_changed());
    {
      auto list = co_await both.changed();
      EXPECT_EQ(list.value(), (std::vector<int>{3, 2}));
    }
    a->set(4);
    {
      auto p = co_await parity.changed();
      EXPECT_EQ(p.value(), 0);
    }
    // b's own version goes up, but the join compares the new 2 with the listed 2 and leaves the
    // list alone.
    b->set(2);  // equal to the listed value: no change of the list
    {
      auto list = co_await both.changed();  // sees a's 4 only
      EXPECT_EQ(list.value(), (std::vector<int>{4, 2}));
    }
    EXPECT_FALSE(both.has_changed());

    // Dropping a's last handle also drops its listeners. The parity value lived only in one of
    // them and closes; the joined list has another copy in b's listener and stays open.
    a.reset();
    {
      auto end = co_await parity.changed();
      EXPECT_TRUE(!end && end.error().is(CommonError::Closed));
    }
    EXPECT_FALSE(both.is_closed());  // b still lives
    // a's entry keeps its last value, 4, although a is gone.
    b->set(5);
    {
      auto list = co_await both.changed();
      EXPECT_EQ(list.value(), (std::vector<int>{4, 5}));
    }
    b.reset();
    auto end = co_await both.changed();
    EXPECT_TRUE(!end && end.error().is(CommonError::Closed));
  }());
}

}  // namespace
}  // namespace support::async
