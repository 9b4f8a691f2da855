/*
 * Exercises the sender and receiver of one path watch over a fake connection whose paths and
 * statistics the tests set. Recording calls run synchronously, so snapshots can be checked right
 * after them; events and change notifications need coroutines, which run() drives. Events queue in
 * a subscription from the moment it is made, so tests subscribe first, record, and read
 * afterwards. Change notifications are not stored, so a test that counts them must let the waiting
 * coroutine run between two changes.
 */
#include "varrow/socket/remote_map/path_watcher.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/async/testing/run.h"
#include "support/log.h"
#include "varrow/socket/testing/fake_connection.h"

namespace varrow::socket {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using support::async::Lagged;
using support::async::testing::run;
using testing::FakeConnection;
using transports::FourTuple;
using Kind = PathEvent::Kind;

FourTuple ip_path(const char* remote, const char* local = nullptr) {
  std::optional<IpAddr> l;
  if (local) l = IpAddr::parse(local);
  return FourTuple::ip(*SocketAddr::parse(remote), l);
}

// fake and conn are one object: fake gives access to the test controls, conn is the handle the
// code under test compares. tx and rx refer into pair, so a Watch must stay where it was built.
struct Watch {
  std::shared_ptr<FakeConnection> fake = std::make_shared<FakeConnection>();
  ConnHandle conn = fake;
  std::pair<PathStateSender, PathStateReceiver> pair = PathStateSender::make();
  PathStateSender& tx = pair.first;
  PathStateReceiver& rx = pair.second;

  WeakPathHandle path(PathId id, std::optional<std::chrono::nanoseconds> rtt = 1ms) {
    // Registering first gives the connection statistics to report for this id, which rtt() and
    // Abandoned events read.
    fake->add_path(id, rtt);
    return WeakPathHandle{conn, id};
  }
};

// Lets posted completions run: until `done` holds, or a fixed number of
// turns when there is nothing to wait for.
template <class Pred>
asio::awaitable<void> settle(Pred done) {
  auto ex = co_await asio::this_coro::executor;
  // Each post puts this coroutine behind the handlers already queued, so they get their turn; the
  // limit keeps a condition that never comes true from hanging the test.
  for (int i = 0; i < 200 && !done(); ++i) co_await asio::post(ex, asio::use_awaitable);
}
asio::awaitable<void> settle() {
  return settle([] { return false; });
}

// Counts the change notifications that arrive while `body` runs.
struct ChangeCounter {
  int seen = 0;
  bool waiting = false;
};
// Ends once the watched state is closed.
asio::awaitable<void> count_changes(PathStateReceiver rx, ConnHandle conn, std::shared_ptr<ChangeCounter> c) {
  for (;;) {
    c->waiting = true;
    auto r = co_await rx.changed();
    c->waiting = false;
    if (!r) co_return;
    ++c->seen;
    // No change follows the close, so waiting again would never end.
    if (rx.get(conn).closed()) co_return;
  }
}

asio::awaitable<std::vector<support::async::Received<PathEvent>>> ready_events(PathEventStream& s, std::size_t n) {
  std::vector<support::async::Received<PathEvent>> out;
  for (std::size_t i = 0; i < n; ++i) {
    auto r = co_await s.next();
    EXPECT_TRUE(r.has_value());
    // A stream that ends early gives a short vector, so callers check the size before indexing.
    // One that stays open with fewer than n events would wait here.
    if (!r) break;
    out.push_back(std::move(*r));
  }
  co_return out;
}

TEST(PathWatcher, OpenedTwiceReplacesInPlace) {
  Watch w;
  auto events = w.rx.subscribe();
  w.tx.record_opened(w.path(0), ip_path("10.0.0.1:1"));
  w.tx.record_opened(w.path(1), ip_path("[::1]:2"));
  w.tx.record_opened(w.path(0), ip_path("10.0.0.9:9", "10.0.0.2"));
  auto snap = w.rx.get(w.conn);
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].id(), 0u);
  EXPECT_EQ(snap[0].remote(), TransportAddr(*SocketAddr::parse("10.0.0.9:9")));
  EXPECT_EQ(snap[0].local(), transports::LocalTransportAddr{*IpAddr::parse("10.0.0.2")});
  EXPECT_EQ(snap[1].id(), 1u);
  EXPECT_EQ(snap[0].rtt(), 1ms);
  w.fake->set_rtt(0, 7ms);
  EXPECT_EQ(snap[0].rtt(), 7ms) << "the round-trip time is live";
  run([&]() -> asio::awaitable<void> {
    auto got = co_await ready_events(events, 3);
    // GoogleTest's own ASSERT macros use a plain return, which a coroutine may not contain.
    CO_ASSERT_TRUE(got.size() == 3);
    for (auto& e : got) EXPECT_EQ(std::get<PathEvent>(e).kind, Kind::Opened);
    EXPECT_EQ(std::get<PathEvent>(got[2]).id, 0u);
  }());
}

TEST(PathWatcher, SelectionEventsAndNotifications) {
  Watch w;
  auto counter = std::make_shared<ChangeCounter>();
  run([&]() -> asio::awaitable<void> {
    auto events = w.rx.subscribe();
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, count_changes(w.rx, w.conn, counter), asio::detached);
    // Lets the counter reach changed(); a change made earlier would go unseen.
    co_await settle();
    auto a = ip_path("10.0.0.1:1");
    auto b = ip_path("10.0.0.1:1", "10.0.0.2");  // same remote, another local: a different path
    w.tx.record_opened(w.path(0), a);
    // Without this pause both openings could fall within one wait and count as a single change.
    co_await settle();
    w.tx.record_opened(w.path(1), b);
    co_await settle([&] { return counter->seen >= 2; });
    // The first settle stops once the expected count is reached; this one runs its full number of
    // turns so that a surplus notification would show.
    co_await settle();
    EXPECT_EQ(counter->seen, 2);

    w.tx.record_selected(b);
    co_await settle([&] { return counter->seen >= 3; });
    co_await settle();
    EXPECT_EQ(counter->seen, 3);
    EXPECT_EQ(w.rx.get(w.conn).selected_id(), 1u);

    w.tx.record_selected(b);  // already selected: nothing
    co_await settle([&] { return counter->seen >= 3; });
    co_await settle();
    EXPECT_EQ(counter->seen, 3);

    w.tx.record_selected(ip_path("192.0.2.1:1"));  // unknown: clears, notifies, no event
    co_await settle([&] { return counter->seen >= 4; });
    co_await settle();
    EXPECT_EQ(counter->seen, 4);
    EXPECT_EQ(w.rx.get(w.conn).selected_id(), std::nullopt);
    w.tx.record_selected(ip_path("192.0.2.1:1"));  // nothing selected: nothing at all
    co_await settle([&] { return counter->seen >= 4; });
    co_await settle();
    EXPECT_EQ(counter->seen, 4);

    // Two Opened and one Selected: had the repeated or the unknown selection sent an event, the
    // stream would not end right after these three.
    auto got = co_await ready_events(events, 3);
    CO_ASSERT_TRUE(got.size() == 3);
    EXPECT_EQ(std::get<PathEvent>(got[2]).kind, Kind::Selected);
    EXPECT_EQ(std::get<PathEvent>(got[2]).id, 1u);
    std::move(w.tx).close({});  // no statistics to report: the stream just ends
    auto end = co_await events.next();
    EXPECT_TRUE(!end && end.error().is(support::CommonError::Closed));
  }());
  EXPECT_EQ(counter->seen, 5) << "the close notified once more";
}

TEST(PathWatcher, AbandonRemovesAndReportsStats) {
  Watch w;
  run([&]() -> asio::awaitable<void> {
    auto events = w.rx.subscribe();
    w.tx.record_opened(w.path(0), ip_path("10.0.0.1:1"));
    w.tx.record_opened(w.path(1, 4ms), ip_path("[::1]:2"));
    w.tx.record_opened(w.path(2), ip_path("10.0.0.3:3"));
    w.tx.record_selected(ip_path("[::1]:2"));
    w.tx.record_abandoned(7, w.conn);  // unknown id: nothing
    w.tx.record_abandoned(1, w.conn);
    auto snap = w.rx.get(w.conn);
    CO_ASSERT_TRUE(snap.size() == 2);
    EXPECT_EQ(snap[0].id(), 0u);
    EXPECT_EQ(snap[1].id(), 2u);
    EXPECT_EQ(snap.selected_id(), std::nullopt);
    EXPECT_FALSE(snap.selected().has_value());

    // Three Opened, then Selected, then Abandoned at index 4; clearing the selection with its path
    // sends no event of its own.
    auto got = co_await ready_events(events, 5);
    CO_ASSERT_TRUE(got.size() == 5);
    const auto& ab = std::get<PathEvent>(got[4]);
    EXPECT_EQ(ab.kind, Kind::Abandoned);
    EXPECT_EQ(ab.id, 1u);
    CO_ASSERT_TRUE(ab.stats.has_value());
    EXPECT_EQ(ab.stats->rtt, 4ms);
  }());
}

TEST(PathWatcher, CloseReportsEveryPathAndWarnsOnMissingStats) {
  Watch w;
  run([&]() -> asio::awaitable<void> {
    auto events = w.rx.subscribe();
    w.tx.record_opened(w.path(0), ip_path("10.0.0.1:1"));
    w.tx.record_opened(w.path(3), ip_path("10.0.0.3:3"));
    ConnectionCloseReport report;
    // Only path 0 gets statistics, so path 3 takes the warning branch.
    report.path_stats[0] = FakeConnection::stats_with(9ms);
    support::log::install("varrow::socket=warn");
    ::testing::internal::CaptureStderr();
    std::move(w.tx).close(report);
    std::string log = ::testing::internal::GetCapturedStderr();
    support::log::uninstall();
    EXPECT_NE(log.find("Connection close event is missing path stats for path 3"), std::string::npos);

    auto snap = w.rx.get(w.conn);
    // Closing leaves the records in place; only the flag changes.
    EXPECT_EQ(snap.size(), 2u);
    EXPECT_TRUE(snap.closed());

    auto got = co_await ready_events(events, 3);
    CO_ASSERT_TRUE(got.size() == 3);
    const auto& ab = std::get<PathEvent>(got[2]);
    EXPECT_EQ(ab.kind, Kind::Abandoned);
    EXPECT_EQ(ab.id, 0u);
    EXPECT_EQ(ab.stats->rtt, 9ms);
    auto end = co_await events.next();
    EXPECT_TRUE(!end && end.error().is(support::CommonError::Closed));

    // After the close a new subscription ends at once.
    auto late = w.rx.subscribe();
    auto none = co_await late.next();
    EXPECT_TRUE(!none && none.error().is(support::CommonError::Closed));
  }());
}

TEST(PathWatcher, DroppedSenderClosesWithoutEvents) {
  // On the heap so that the test can destroy the sender midway; rx and conn are copies that
  // outlive it.
  auto w = std::make_unique<Watch>();
  auto rx = w->rx;
  auto conn = w->conn;
  auto events = rx.subscribe();
  w->tx.record_opened(w->path(0), ip_path("10.0.0.1:1"));
  w.reset();
  EXPECT_TRUE(rx.get(conn).closed());
  EXPECT_EQ(rx.get(conn).size(), 1u);
  run([&]() -> asio::awaitable<void> {
    auto first = co_await events.next();
    EXPECT_TRUE(first.has_value());  // the Opened sent before the drop
    auto end = co_await events.next();
    EXPECT_TRUE(!end && end.error().is(support::CommonError::Closed));
    auto late = rx.subscribe();
    auto none = co_await late.next();
    EXPECT_TRUE(!none && none.error().is(support::CommonError::Closed));
  }());
}

TEST(PathWatcher, SlowSubscriberLearnsWhatItMissed) {
  Watch w;
  auto events = w.rx.subscribe();
  // Addresses are equal but ids differ, so each call appends a record and sends one event. With
  // room for 8 of the 11, ids 0, 1 and 2 are dropped: the notice says 3 and the next event is id
  // 3.
  for (PathId id = 0; id < 11; ++id) w.tx.record_opened(w.path(id), ip_path("10.0.0.1:1"));
  run([&]() -> asio::awaitable<void> {
    auto first = co_await events.next();
    CO_ASSERT_TRUE(first.has_value());
    EXPECT_EQ(std::get<Lagged>(*first).missed, 3u);
    auto next = co_await events.next();
    CO_ASSERT_TRUE(next.has_value());
    EXPECT_EQ(std::get<PathEvent>(*next).id, 3u);
  }());
}

TEST(PathWatcherDeathTest, AbandonThroughAnotherConnectionAborts) {
  Watch w;
  w.tx.record_opened(w.path(0), ip_path("10.0.0.1:1"));
  // A live connection, so the abort comes from the comparison and not from a missing connection.
  ConnHandle other = std::make_shared<FakeConnection>();
  // The statement runs in a child process, so the abort does not end the test run.
  EXPECT_DEATH(w.tx.record_abandoned(0, other), "Wrong Connection reference passed to PathData::upgrade");
}

}  // namespace
}  // namespace varrow::socket
