// The entity manager over a small parameter set whose state records what
// happens to it: one actor per id, idle actors pooled and reused, commands
// of one id taken in order by one actor, full inboxes refused at once, and
// the soft shutdown that waits for running operations.
#include "varrow-blobs/store/util/entity_manager.h"

#include <gtest/gtest.h>

#include "support/async/oneshot.h"
#include "support/async/task_handle.h"
#include "support/async/testing/run.h"

namespace varrow_blobs::store::fs::util::entity_manager {
namespace {

namespace asio = boost::asio;
using support::async::testing::run;
using support::async::testing::sleep_for;

// Shared by the test, every state made for it and the operations it spawns. The lines come in the
// order things happened, and the counters tell a newly built actor from a reused one.
struct Journal {
  std::vector<std::string> lines;
  // When set, the next shutdown hook waits for it.
  std::shared_ptr<support::async::OneshotReceiver<int>> hold_persist;
  int states_made = 0;
  int rebinds = 0;
  int resets = 0;
};

struct TestParams {
  using Id = int;
  using Global = std::shared_ptr<Journal>;
  // Copies share the journal and the storage but each has its own id. Every operation runs with a
  // copy of the actor's state, so an increment made through one copy is seen by the next
  // operation.
  struct State {
    int id;
    Global journal;
    std::shared_ptr<int> storage;  // shared by every copy of one actor's state
  };
  // Called only when the pool has no actor to give, so states_made counts the actors built from
  // nothing.
  static State make_state(const Id& id, const Global& g) {
    ++g->states_made;
    return State{id, g, std::make_shared<int>(0)};
  }
  // Zeroes the existing integer in place instead of allocating another, so the reused actor keeps
  // its storage object while the count starts again at 0.
  static void rebind(State& s, const Id& id, const Global& g) {
    ++g->rebinds;
    s.id = id;
    s.journal = g;
    *s.storage = 0;
  }
  static void reset(State& s) {
    ++s.journal->resets;
    *s.storage = 0;
  }
  // The reference points into the state, so a caller that goes on to move the state needs its own
  // copy of the id first, as the manager's handling of a completed shutdown makes.
  static const Id& id(const State& s) { return s.id; }
  static std::size_t hash(const Id& id, std::uint64_t seed) { return std::hash<int>()(id) ^ seed; }
  static std::string debug(const Id& id) { return std::to_string(id); }
  static asio::awaitable<void> on_shutdown(State s, ShutdownCause cause) {
    // Taking the receiver out of the journal means only one hook waits on it; a later hook finds
    // null and goes straight on.
    if (auto hold = std::exchange(s.journal->hold_persist, nullptr)) (void)co_await hold->recv();
    // Written after the wait, so a "persist" line marks the end of the hook. The actor reports its
    // completed shutdown only after that, so the line can appear before the pool has grown.
    s.journal->lines.push_back(fmt::format("persist {} {}", s.id, name(cause)));
    co_return;
  }
};

using Manager = main_actor::ActorState<TestParams>;

// A one-shot a test opens to let an operation (or the persist hook) go on.
struct Gate {
  support::async::OneshotSender<int> open;
  std::shared_ptr<support::async::OneshotReceiver<int>> wait;
};

// The receiver sits behind a shared_ptr so that the test and the operation's closure, or the
// journal, can both hold it.
Gate make_gate() {
  auto [tx, rx] = support::async::oneshot<int>();
  return {std::move(tx), std::make_shared<support::async::OneshotReceiver<int>>(std::move(rx))};
}

// Owns the manager, starts the actor tasks it yields and serves its ticks,
// as the store actor does.
struct Driver {
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::optional<Manager> em;
  support::async::JoinSet<void> tasks;
  asio::any_io_executor ex;
  bool ticking = true;
  std::optional<support::async::TaskHandle<void>> loop;

  explicit Driver(asio::any_io_executor e, std::size_t pool = 1024) : ex(std::move(e)) {
    // Inbox and internal channel both hold 32 entries; the tests that fill an inbox count on that
    // number.
    em.emplace(journal, pool, 32, 32, 2);
  }
  // An empty op means the actor for that id already has its task or nothing needs starting. A
  // non-empty one must be started, since until then nobody reads that actor's inbox.
  void start(main_actor::RunOp op) {
    if (op) tasks.spawn(ex, std::move(*op));
  }
  asio::awaitable<void> tick_loop() {
    while (ticking) {
      // The 2 ms sleep bounds each wait for a report, so the loop gets back to its check of the
      // ticking flag even when no actor has anything to say.
      auto [op, stop] =
          co_await support::async::select(em->tick(), sleep_for(std::chrono::milliseconds(2)));
      // The outer optional is empty when the sleep ended first, the inner one when the report
      // called for no actor task.
      if (op && *op) start(std::move(**op));
    }
  }
  void start_ticking() { loop.emplace(support::async::spawn_task(ex, tick_loop())); }
  // Needs an earlier start_ticking. Waiting for the loop to end matters before the manager is
  // moved out or reset, because the loop calls tick on it.
  asio::awaitable<void> stop_ticking() {
    ticking = false;
    (void)co_await loop->join();
  }
  // Spawns an operation that logs "<tag> start", waits for `gate` (when
  // given) and logs "<tag> end".
  asio::awaitable<bool> spawn(
      int id, std::string tag,
      std::shared_ptr<support::async::OneshotReceiver<int>> gate = nullptr) {
    auto j = journal;
    Operation<TestParams> f = [j, tag, gate](SpawnArg<TestParams> arg) -> asio::awaitable<void> {
      if (std::holds_alternative<Busy>(arg)) {
        j->lines.push_back(tag + " busy");
        co_return;
      }
      if (std::holds_alternative<Dead>(arg)) {
        j->lines.push_back(tag + " dead");
        co_return;
      }
      auto& state = std::get<Running<TestParams>>(arg).state;
      // The count includes this operation, so the first one on fresh storage logs "seen 1" and a
      // third on the same storage logs "seen 3".
      ++*state.storage;
      j->lines.push_back(fmt::format("{} start on {} seen {}", tag, state.id, *state.storage));
      if (gate) (void)co_await gate->recv();
      j->lines.push_back(tag + " end");
    };
    auto op = co_await em->spawn(id, std::move(f));
    // True when the manager gave back a task to start, for a new actor and equally for one from
    // the pool; false when the command joined the inbox of an id already known.
    const bool fresh = op.has_value();
    start(std::move(op));
    co_return fresh;
  }
  template <class F>
  asio::awaitable<bool> until(F done) {
    // Polls about once a millisecond for up to 2000 rounds, so a condition that never holds ends
    // in a failed check rather than a hang.
    for (int i = 0; i < 2000 && !done(); ++i) co_await sleep_for(std::chrono::milliseconds(1));
    co_return done();
  }
  bool logged(const std::string& line) const {
    return std::find(journal->lines.begin(), journal->lines.end(), line) != journal->lines.end();
  }
};

TEST(EntityManager, OneActorPerIdTakesCommandsInOrderThenGoesIdleIntoThePool) {
  run([]() -> asio::awaitable<void> {
    Driver d(co_await asio::this_coro::executor);
    d.start_ticking();
    auto gate = make_gate();
    EXPECT_TRUE(co_await d.spawn(7, "a", gate.wait));
    EXPECT_FALSE(co_await d.spawn(7, "b"));
    EXPECT_FALSE(co_await d.spawn(7, "c"));
    EXPECT_EQ(d.em->entity_count(), 1u);
    CO_ASSERT_TRUE(co_await d.until([&] { return d.logged("c end"); }));
    // One state for all three, the operations started in order; "a" is
    // still waiting, so the actor stays alive.
    EXPECT_TRUE(d.logged("a start on 7 seen 1"));
    EXPECT_TRUE(d.logged("b start on 7 seen 2"));
    EXPECT_TRUE(d.logged("c start on 7 seen 3"));
    EXPECT_FALSE(d.logged("a end"));
    EXPECT_TRUE(d.em->is_alive(7));
    (void)gate.open.send(1);
    CO_ASSERT_TRUE(co_await d.until([&] { return d.em->pool_size() == 1; }));
    EXPECT_TRUE(d.logged("persist 7 Idle"));
    EXPECT_EQ(d.em->entity_count(), 0u);
    EXPECT_EQ(d.journal->states_made, 1);

    // The next id reuses the pooled actor with fresh storage.
    EXPECT_TRUE(co_await d.spawn(9, "d"));
    // The spawn took the only pooled actor, leaving the pool at 0, so a size of 1 here means that
    // actor has come back.
    CO_ASSERT_TRUE(
        co_await d.until([&] { return d.logged("persist 9 Idle") && d.em->pool_size() == 1; }));
    // The three operations on id 7 left the storage at 3; a 1 here shows it was zeroed before id 9
    // used it.
    EXPECT_TRUE(d.logged("d start on 9 seen 1"));
    EXPECT_EQ(d.journal->states_made, 1);
    EXPECT_EQ(d.journal->rebinds, 1);
    co_await d.stop_ticking();
  }());
}

TEST(EntityManager, DifferentIdsGetDifferentActors) {
  run([]() -> asio::awaitable<void> {
    Driver d(co_await asio::this_coro::executor);
    d.start_ticking();
    auto gate = make_gate();
    EXPECT_TRUE(co_await d.spawn(1, "x", gate.wait));
    EXPECT_TRUE(co_await d.spawn(2, "y"));
    // 2 finishes and goes back to the pool while 1 still waits.
    CO_ASSERT_TRUE(co_await d.until([&] { return d.em->pool_size() == 1; }));
    EXPECT_TRUE(d.logged("persist 2 Idle"));
    EXPECT_TRUE(d.em->is_alive(1));
    EXPECT_FALSE(d.em->has_entity(2));
    // The pool was empty when id 2 arrived, as actor 1 was still busy, so a second state had to be
    // built.
    EXPECT_EQ(d.journal->states_made, 2);
    (void)gate.open.send(1);
    CO_ASSERT_TRUE(co_await d.until([&] { return d.em->pool_size() == 2; }));
    co_await d.stop_ticking();
  }());
}

TEST(EntityManager, APoolThatIsFullDropsTheNextIdleActor) {
  run([]() -> asio::awaitable<void> {
    Driver d(co_await asio::this_coro::executor, /*pool=*/1);
    d.start_ticking();
    auto gate = make_gate();
    EXPECT_TRUE(co_await d.spawn(1, "a", gate.wait));
    EXPECT_TRUE(co_await d.spawn(2, "b"));
    CO_ASSERT_TRUE(co_await d.until([&] { return d.em->pool_size() == 1; }));
    (void)gate.open.send(1);
    // The pool already holds actor 2, so its size can't tell when actor 1 is done. The manager
    // erases the entity and decides on pooling in one step without waiting, so a count of 0 means
    // that decision has been made.
    CO_ASSERT_TRUE(
        co_await d.until([&] { return d.logged("persist 1 Idle") && d.em->entity_count() == 0; }));
    EXPECT_EQ(d.em->pool_size(), 1u);
    EXPECT_EQ(d.journal->states_made, 2);
    co_await d.stop_ticking();
  }());
}

TEST(EntityManager, AFullInboxAnswersBusyAtOnceAndTheQueuedOnesRun) {
  run([]() -> asio::awaitable<void> {
    Driver d(co_await asio::this_coro::executor);
    // The actor task is held back, so its inbox fills up.
    std::optional<asio::awaitable<void>> held;
    auto j = d.journal;
    for (int i = 0; i < 33; ++i) {
      auto tag = fmt::format("op{}", i);
      Operation<TestParams> f = [j, tag](SpawnArg<TestParams> arg) -> asio::awaitable<void> {
        j->lines.push_back(tag + (std::holds_alternative<Busy>(arg) ? " busy" : " ran"));
        co_return;
      };
      auto op = co_await d.em->spawn(3, std::move(f));
      // Only the first spawn yields a task. With it not started, op0 to op31 fill the 32 places
      // and op32 is refused.
      if (op) held.emplace(std::move(*op));
    }
    EXPECT_TRUE(d.logged("op32 busy"));
    // The refused operation ran inside its own spawn call, while the 32 queued ones have logged
    // nothing yet.
    EXPECT_EQ(d.journal->lines.size(), 1u);
    CO_ASSERT_TRUE(held.has_value());
    d.start(std::move(held));
    d.start_ticking();
    CO_ASSERT_TRUE(co_await d.until([&] { return d.em->pool_size() == 1; }));
    for (int i = 0; i < 32; ++i) EXPECT_TRUE(d.logged(fmt::format("op{} ran", i)));
    co_await d.stop_ticking();
  }());
}

TEST(EntityManager, ShutdownLetsRunningOperationsFinishThenPersistsSoft) {
  run([]() -> asio::awaitable<void> {
    Driver d(co_await asio::this_coro::executor);
    d.start_ticking();
    auto gate = make_gate();
    EXPECT_TRUE(co_await d.spawn(4, "long", gate.wait));
    CO_ASSERT_TRUE(co_await d.until([&] { return d.logged("long start on 4 seen 1"); }));
    co_await d.stop_ticking();
    // Returns once BeginShutdown is queued, without waiting for the actor, which goes on as a task
    // in the driver's set.
    co_await Manager::shutdown(std::move(*d.em));
    d.em.reset();
    co_await sleep_for(std::chrono::milliseconds(5));
    // The actor joins its running operations before it calls the hook, and "long" is still held at
    // the gate.
    EXPECT_FALSE(d.logged("persist 4 Soft"));
    (void)gate.open.send(1);
    while (auto r = co_await d.tasks.join_next()) EXPECT_TRUE(r->has_value());
    EXPECT_TRUE(d.logged("long end"));
    EXPECT_TRUE(d.logged("persist 4 Soft"));
  }());
}

TEST(EntityManager, ACommandForAnActorGoingIdleRestartsItWithFreshStorage) {
  run([]() -> asio::awaitable<void> {
    Driver d(co_await asio::this_coro::executor);
    d.start_ticking();
    auto hold = make_gate();
    d.journal->hold_persist = hold.wait;
    EXPECT_TRUE(co_await d.spawn(6, "first"));
    // Known but not alive means the manager has received the actor's inbox, while the held hook
    // keeps the shutdown from completing.
    CO_ASSERT_TRUE(co_await d.until([&] { return d.em->has_entity(6) && !d.em->is_alive(6); }));
    // Queued in the inbox the manager now holds; no new actor.
    EXPECT_FALSE(co_await d.spawn(6, "second"));
    (void)hold.open.send(1);
    CO_ASSERT_TRUE(
        co_await d.until([&] { return d.logged("second end") && d.em->pool_size() == 1; }));
    // "first" had raised the storage to 1, so without the reset before the restart this would read
    // "seen 2".
    EXPECT_TRUE(d.logged("second start on 6 seen 1"));
    // One persist ends the run that served "first", the other the restarted run that served
    // "second".
    EXPECT_EQ(std::count(d.journal->lines.begin(), d.journal->lines.end(), "persist 6 Idle"), 2);
    EXPECT_EQ(d.journal->states_made, 1);
    co_await d.stop_ticking();
  }());
}

TEST(EntityManager, ShutdownDoesNotWaitOnTheFullInboxOfAnActorGoingIdle) {
  run([]() -> asio::awaitable<void> {
    Driver d(co_await asio::this_coro::executor);
    d.start_ticking();
    auto hold = make_gate();
    d.journal->hold_persist = hold.wait;
    EXPECT_TRUE(co_await d.spawn(5, "quick"));
    // The actor has handed its inbox over and persists.
    CO_ASSERT_TRUE(co_await d.until([&] { return d.em->has_entity(5) && !d.em->is_alive(5); }));
    // These fill all 32 places of an inbox without a reader, so a send that waited for room would
    // never finish.
    for (int i = 0; i < 32; ++i) EXPECT_FALSE(co_await d.spawn(5, fmt::format("late{}", i)));
    co_await d.stop_ticking();
    // Run as a task of its own so that a shutdown that got stuck would show up as a failed wait
    // below instead of blocking the test.
    auto stopping = support::async::spawn_task(d.ex, Manager::shutdown(std::move(*d.em)));
    CO_ASSERT_TRUE(co_await d.until([&] { return stopping.is_finished(); }));
    d.em.reset();
    (void)hold.open.send(1);
    while (auto r = co_await d.tasks.join_next()) EXPECT_TRUE(r->has_value());
    EXPECT_TRUE(d.logged("persist 5 Idle"));
    // The commands queued in the handed-over inbox went with the manager.
    EXPECT_FALSE(d.logged("late0 start on 5 seen 1"));
  }());
}

}  // namespace
}  // namespace varrow_blobs::store::fs::util::entity_manager
