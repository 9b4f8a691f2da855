// Subscriber sets and the observer: who is called, in which order, what a
// callback that emits again or fails does to the emission, and that the
// diffs of a container reach the subscribers of every container above it.
#include "vesk-internal/event/subscriber.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "vesk-internal/event/observer.h"

namespace vesk_internal {
namespace {

using vesk_common::ContainerType;
using Cb = std::function<bool(const int&)>;
using Set = SubscriberSetWithQueue<SingleKey, Cb, int>;

// A callback's return value decides whether it stays: false drops it after that call, true keeps
// it.
TEST(SubscriberSet, KeepsDropsAndSkipsAsTheCallbacksSay) {
  Set set;
  std::vector<std::string> calls;
  set.emit(SingleKey{}, 0);  // no subscriber: nothing happens
  EXPECT_TRUE(set.is_empty());
  set.set().insert(SingleKey{}, [&](const int& p) {
    calls.push_back("once " + std::to_string(p));
    return false;
  });
  set.set().insert(SingleKey{}, [&](const int& p) {
    calls.push_back("kept " + std::to_string(p));
    return true;
  });
  set.emit(SingleKey{}, 1);
  set.emit(SingleKey{}, 2);
  // Payload 1 reaches both subscribers in insertion order. "once" returned false, so payload 2
  // reaches "kept" alone, and that one subscriber keeps the set from being empty.
  EXPECT_EQ(calls, (std::vector<std::string>{"once 1", "kept 1", "kept 2"}));
  EXPECT_FALSE(set.is_empty());
}

// An emit made while the same key is being emitted only queues its payload. The queue is drained
// once the running payload is done, last queued first.
TEST(SubscriberSet, PayloadsEmittedFromInsideACallbackComeAfterNewestFirst) {
  Set set;
  std::vector<int> seen;
  set.set().insert(SingleKey{}, [&](const int& p) {
    seen.push_back(p);
    // Only payload 0 emits again, otherwise the queue would never run dry.
    if (p == 0) {
      set.emit(SingleKey{}, 1);
      set.emit(SingleKey{}, 2);
    }
    return true;
  });
  set.emit(SingleKey{}, 0);
  // Payload 0 queues 1 and then 2, and the drain takes 2 before 1. Nested delivery would have
  // given 0, 1, 2.
  EXPECT_EQ(seen, (std::vector<int>{0, 2, 1}));
}

TEST(SubscriberSet, AFailingCallbackIsRaisedAfterTheOthersRan) {
  Set set;
  int after = 0;
  // The thrower is inserted first, so the counting callback can run only if the emission carries
  // on past the exception.
  set.set().insert(SingleKey{}, [](const int&) -> bool { throw std::runtime_error("boom"); });
  // The comma expression counts the call and then yields true, which keeps the subscriber.
  set.set().insert(SingleKey{}, [&](const int&) { return ++after, true; });
  EXPECT_THROW(set.emit(SingleKey{}, 1), std::runtime_error);
  EXPECT_EQ(after, 1);
  // The set is usable again and the failing subscriber stayed.
  EXPECT_THROW(set.emit(SingleKey{}, 2), std::runtime_error);
  EXPECT_EQ(after, 2);
}

TEST(SubscriberSet, ASecondThreadWaitsForTheKey) {
  Set set;
  std::atomic<int> inside{0}, overlap{0};
  set.set().insert(SingleKey{}, [&](const int&) {
    // fetch_add returns the value before the addition, so anything but 0 means the other thread is
    // inside the callback too.
    if (inside.fetch_add(1) != 0) overlap.fetch_add(1);
    // The sleep holds the callback open long enough for the two emissions to collide if nothing
    // made one wait. Which of them goes first is left open.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    inside.fetch_sub(1);
    return true;
  });
  std::thread t([&] { set.emit(SingleKey{}, 1); });
  set.emit(SingleKey{}, 2);
  t.join();
  EXPECT_EQ(overlap.load(), 0);
}

TEST(SubscriberSet, RetainRefusesTheEmittingThread) {
  SubscriberSet<int, std::function<void()>> set;
  set.insert(1, [] {});
  std::optional<SubscriptionError> inner;
  // This callback calls retain for the key that the outer retain is already working on, from the
  // same thread. Waiting there would mean waiting for itself, so the inner call has to come back
  // with an error.
  set.insert(1, [&] { inner = set.retain(1, [](auto&) { return true; }); });
  // retain returns an optional error, so a false result means success. The predicate runs each
  // callback itself, which is how the inner retain comes to be called in the middle of the outer
  // one.
  EXPECT_FALSE(set.retain(1, [](std::function<void()>& cb) {
    cb();
    return true;
  }));
  EXPECT_EQ(inner, SubscriptionError::CannotEmitEventDueToRecursiveCall);
}

// list "l" > map (a child of the list) > text (a child of the map).
struct Tree {
  // The arena has to stay the first member: members are initialized in declaration order, and the
  // three indexes below are registered in it.
  SharedArena arena;
  ContainerIdx list = arena.register_container(ContainerID::new_root("l", ContainerType::List));
  ContainerIdx map = arena.register_container(ContainerID::new_normal({1, 0}, ContainerType::Map));
  ContainerIdx text =
      arena.register_container(ContainerID::new_normal({1, 1}, ContainerType::Text));
  // Registering does not link the containers; these calls build the chain that a text diff climbs
  // to reach the map and the list.
  Tree() {
    arena.set_parent(map, list);
    arena.set_parent(text, map);
  }
  // The index must be registered in this arena, since the id lookup is dereferenced unchecked. A
  // counter diff stands in for every container type because the tests look only at ids and batch
  // sizes.
  ContainerDiff diff_of(ContainerIdx idx) {
    return ContainerDiff{.id = *arena.get_container_id(idx),
                         .diff = Diff::counter(1),
                         .kept = {},
                         .path = {},
                         .idx = idx,
                         .unknown_type = false};
  }
};

TEST(Observer, DiffsReachEveryAncestorsSubscribersInBatchOrder) {
  Tree t;
  Observer obs(t.arena);
  std::map<std::string, std::vector<std::string>> got;
  // The name is captured by value because the callback outlives this call. Each event appends one
  // string holding all its ids, so the vector's length counts events and the string shows the
  // batch order.
  const auto listen = [&](std::string name, Observer::Key key) {
    obs.subscribe(key, [&got, name](const DiffEvent& e) {
      std::string ids;
      for (const ContainerDiff* d : e.container_diffs) ids += fmt::format("{} ", d->id);
      got[name].push_back(ids);
    });
  };
  listen("root", std::nullopt);
  listen("list", t.list);
  listen("map", t.map);
  listen("text", t.text);
  DocDiff only_text;
  only_text.container_diffs.push_back(t.diff_of(t.text));
  obs.emit(std::move(only_text));
  const std::string text_id = fmt::format("{} ", *t.arena.get_container_id(t.text));
  const std::string map_id = fmt::format("{} ", *t.arena.get_container_id(t.map));
  for (const char* who : {"root", "list", "map", "text"})
    EXPECT_EQ(got[who], std::vector<std::string>{text_id}) << who;
  // The callbacks append, so the results of one emission are cleared before the next.
  got.clear();
  DocDiff both;
  both.container_diffs.push_back(t.diff_of(t.map));
  both.container_diffs.push_back(t.diff_of(t.text));
  obs.emit(std::move(both));
  // The list has no diff of its own here, yet it gets both, in batch order and in a single event.
  // The text gets only its own, since diffs travel upwards and not down.
  EXPECT_EQ(got["list"], std::vector<std::string>{map_id + text_id});
  EXPECT_EQ(got["map"], std::vector<std::string>{map_id + text_id});
  EXPECT_EQ(got["text"], std::vector<std::string>{text_id});
  got.clear();
  obs.emit(DocDiff{});
  EXPECT_EQ(got["root"], std::vector<std::string>{""}) << "an empty batch still reaches the root";
  EXPECT_TRUE(got["list"].empty());
}

TEST(Observer, ABatchEmittedFromACallbackComesRightAfterAndFailuresWaitForTheEnd) {
  Tree t;
  Observer obs(t.arena);
  std::vector<int> order;
  int fails = 0;
  obs.subscribe(t.text, [&](const DiffEvent& e) {
    order.push_back(static_cast<int>(e.batch->container_diffs.size()));
    // The size is 1 only during the first call. By the second call the vector holds 1, -1 and 2,
    // so the batch is not emitted again.
    if (order.size() == 1) {
      DocDiff again;
      again.container_diffs.push_back(t.diff_of(t.text));
      again.container_diffs.push_back(t.diff_of(t.text));
      obs.emit(std::move(again));
      order.push_back(-1);  // the inner emit returned before delivering
    }
  });
  obs.subscribe(std::nullopt, [&](const DiffEvent&) {
    // Counting before the throw numbers the messages, which tells the first failure from the
    // second.
    ++fails;
    throw std::runtime_error("root " + std::to_string(fails));
  });
  DocDiff first;
  first.container_diffs.push_back(t.diff_of(t.text));
  try {
    obs.emit(std::move(first));
    ADD_FAILURE() << "no failure raised";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "root 1") << "the first failure is the one raised";
  }
  // 1 is the size of the first batch, -1 marks the return of the inner emit, and 2 is the size of
  // the queued batch, delivered although the root subscriber had thrown in between.
  EXPECT_EQ(order, (std::vector<int>{1, -1, 2}));
  EXPECT_EQ(fails, 2) << "the queued batch reached the root subscriber too";
}

}  // namespace
}  // namespace vesk_internal
