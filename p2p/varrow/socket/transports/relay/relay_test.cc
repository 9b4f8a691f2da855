// The relay client, the active relay actor, the relay actor and the relay
// transport against the test relay server over real TCP on 127.0.0.1.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "support/async/oneshot.h"
#include "support/async/testing/run.h"
#include "support/log.h"
#include "varrow/socket/transports/relay/active_relay.h"
#include "varrow/socket/transports/relay/relay_actor.h"
#include "varrow/socket/transports/relay/relay_transport.h"
#include "varrow/socket/transports/relay/testing/test_relay_server.h"
#include "varrow/dns/resolver.h"
#include "varrow/dns/testing/dnsmasq.h"

namespace varrow::socket::transports::relay {
namespace {

namespace asio = boost::asio;
using support::async::testing::sleep_for;
using testing::TestRelayServer;
using namespace std::chrono_literals;

// Shortens the waits that would dominate a run: datagrams queued while dialing are given up after
// 100 ms, and retry waits start at 10 ms and grow to at most 200 ms. Fields not set here keep
// their defaults, so a case that depends on another limit sets it on the returned copy.
ActiveRelayTimings fast_timings() {
  ActiveRelayTimings t;
  t.undeliverable = 100ms;
  t.backoff_first = 10ms;
  t.backoff_max = 200ms;
  return t;
}

// One active relay actor with its queues, run on the test's strand.
struct Actor {
  // Builds four channels. For three of them the fixture keeps the sending end and the actor gets
  // the receiving end; the received-datagram channel runs the other way, with the actor writing
  // and the test reading. `recv_capacity` bounds that last one, so a small value shows what a full
  // queue does. Nothing runs until start, which leaves time to change `options`.
  Actor(const RelayUrl& url, SecretKey key, HomeRelayWatch watch, ActiveRelayTimings t = fast_timings(),
        std::size_t recv_capacity = 512, std::optional<std::string> token = std::nullopt)
      : key(key), watch(std::move(watch)) {
    auto [p_tx, p_rx] = support::async::channel<ActiveRelayPrioMessage>(32);
    auto [i_tx, i_rx] = support::async::channel<ActiveRelayMessage>(64);
    auto [d_tx, d_rx] = support::async::channel<RelaySendItem>(64);
    auto [r_tx, r_rx] = support::async::channel<RelayRecvDatagram>(recv_capacity);
    prio = std::move(p_tx), inbox = std::move(i_tx), datagrams = std::move(d_tx);
    received.emplace(std::move(r_rx));
    // `this->watch` is needed because the constructor's parameter of the same name has already
    // been moved from. The stop token, watch and metrics also stay members, so the test can cancel
    // the actor and observe it after the options are gone.
    options.emplace(ActiveRelayActorOptions{url, ClientBuilder{url, key, token, [] { return false; }, nullptr},
                                            std::move(p_rx), std::move(i_rx), std::move(d_rx), std::move(r_tx), stop,
                                            this->watch, metrics, t});
  }
  // Starts the actor; `ended` is set when it returns.
  void start(const asio::any_io_executor& ex) {
    // The options and the flag are coroutine parameters, so they live in the coroutine's frame;
    // captures would die with the temporary lambda while the actor still runs. The flag is a
    // shared pointer, so it may be written even if the fixture is gone. The options are moved out
    // here, so start may be called once per fixture.
    asio::co_spawn(
        ex, [](ActiveRelayActorOptions o, std::shared_ptr<bool> ended) -> asio::awaitable<void> {
          co_await run_active_relay_actor(std::move(o));
          *ended = true;
        }(std::move(*options), ended),
        asio::detached);
  }
  // Asks over the priority queue whether the actor has a route to `id` and waits for the one-shot
  // answer. A reply channel that closes without an answer also gives false, so false alone does
  // not prove that the actor is still running.
  asio::awaitable<bool> query(const EndpointId& id) {
    auto reply_pair = support::async::oneshot<bool>();
    auto tx = std::move(reply_pair.first);
    auto rx = std::move(reply_pair.second);
    QueryRoute q{id, std::make_shared<support::async::OneshotSender<bool>>(std::move(tx))};
    (void)co_await prio.send(std::move(q));
    auto r = co_await rx.recv();
    co_return r && *r;
  }

  SecretKey key;
  HomeRelayWatch watch;
  std::shared_ptr<SocketMetrics> metrics = std::make_shared<SocketMetrics>();
  support::async::CancellationToken stop;
  // These three begin as senders of throwaway one-slot channels and are replaced by the real ones
  // in the constructor's body. Used before that, they would lead to no actor.
  support::async::Sender<ActiveRelayPrioMessage> prio = support::async::channel<ActiveRelayPrioMessage>(1).first;
  support::async::Sender<ActiveRelayMessage> inbox = support::async::channel<ActiveRelayMessage>(1).first;
  support::async::Sender<RelaySendItem> datagrams = support::async::channel<RelaySendItem>(1).first;
  std::optional<support::async::Receiver<RelayRecvDatagram>> received;
  std::optional<ActiveRelayActorOptions> options;
  std::shared_ptr<bool> ended = std::make_shared<bool>(false);
};

// Waits (polling, up to `bound`) until `f` holds.
template <class F>
asio::awaitable<bool> until(F f, std::chrono::milliseconds bound = 5000ms) {
  auto end = Clock::now() + bound;
  // The condition is tested before the deadline, so one that already holds returns true without a
  // sleep. The sleep suspends this coroutine, which is what lets actors on the same executor make
  // progress; a busy loop here would starve them.
  while (!f()) {
    if (Clock::now() > end) co_return false;
    co_await sleep_for(5ms);
  }
  co_return true;
}

// A missing status counts as not connected, so callers can poll this before a home relay is set.
bool is_connected_status(const std::optional<RelayStatus>& s) {
  return s && std::holds_alternative<RelayConnected>(s->state);
}
bool is_connected(const HomeRelayWatch& w) { return is_connected_status(w.get()); }

// Makes a watch whose home is `url`, in the connecting state, so that the actor's later status
// changes can be followed through it.
HomeRelayWatch home_watch(const RelayUrl& url) {
  HomeRelayWatch w;
  w.set_home(RelayStatus{url, RelayConnecting{}});
  return w;
}

// Byte i has the value i mod 256, so a piece cut from a batch shows where it began: one that
// starts at offset 2400 begins with 2400 - 9 * 256 = 96. RecvFixture relies on this pattern. The
// segment size is passed through unchecked and may be larger than `n`.
Datagrams batch(std::size_t n, std::optional<std::uint16_t> seg) {
  Datagrams d;
  for (std::size_t i = 0; i < n; ++i) d.contents.push_back(static_cast<std::uint8_t>(i));
  d.segment_size = seg;
  return d;
}

// Sends log lines that pass `filter` to stderr and captures them there. GoogleTest allows one
// stderr capture at a time, so captures must not overlap and each needs its one call to take,
// which ends the capture, uninstalls the logger and returns the text. Lines logged before
// construction or after take are not in the result.
struct LogCapture {
  explicit LogCapture(const char* filter) {
    support::log::install(filter);
    ::testing::internal::CaptureStderr();
  }
  std::string take() {
    auto out = ::testing::internal::GetCapturedStderr();
    support::log::uninstall();
    return out;
  }
};

TEST(ActiveRelay, TwoClientsExchangeBatchesThroughTheRelay) {
  TestRelayServer server;
  support::async::testing::run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Actor a(server.url(), SecretKey::generate(), home_watch(server.url()));
    Actor b(server.url(), SecretKey::generate(), home_watch(server.url()));
    a.start(ex);
    b.start(ex);
    CO_ASSERT_TRUE(co_await until([&] { return is_connected(a.watch) && is_connected(b.watch); }));
    EXPECT_EQ(a.metrics->relay_conns_success.get(), 1u);

    // The first batch stands for datagrams of 1200, 1200 and 600 bytes; the second has no segment
    // size and is a single datagram. Comparing whole batches below shows that the split survives
    // the relay as well as the bytes.
    auto d1 = batch(3000, 1200), d2 = batch(10, std::nullopt);
    (void)a.datagrams.try_send(send_item(b.key.public_key(), server.url(), d1));
    (void)a.datagrams.try_send(send_item(b.key.public_key(), server.url(), d2));
    auto got1 = co_await b.received->recv();
    auto got2 = co_await b.received->recv();
    CO_ASSERT_TRUE(got1 && got2);
    EXPECT_EQ(got1->src, a.key.public_key());
    EXPECT_EQ(got1->url, server.url());
    EXPECT_EQ(got1->datagrams, d1);
    EXPECT_EQ(got2->datagrams, d2);
    // The counter adds up datagram contents, 3000 + 10, without the framing around them.
    EXPECT_EQ(a.metrics->send_relay.get(), 3010u);

    // B has seen A; A has seen nobody yet.
    EXPECT_TRUE(co_await b.query(a.key.public_key()));
    // Sending to B is not enough for A to have a route to it; a route comes from receiving. This
    // must be asked before B's reply below, after which the answer turns to true.
    EXPECT_FALSE(co_await a.query(b.key.public_key()));

    // A reply, then B leaves: the relay tells A that B is gone.
    (void)b.datagrams.try_send(send_item(a.key.public_key(), server.url(), d2));
    CO_ASSERT_TRUE((co_await a.received->recv()).has_value());
    EXPECT_TRUE(co_await a.query(b.key.public_key()));
    b.stop.cancel();
    CO_ASSERT_TRUE(co_await until([&] { return *b.ended; }));
    bool gone = false;
    // The notice that B left reaches A over the relay some time after B's actor has ended, so the
    // answer flips late. 200 rounds of 10 ms give it about two seconds.
    for (int i = 0; i < 200 && !gone; ++i) {
      gone = !(co_await a.query(b.key.public_key()));
      if (!gone) co_await sleep_for(10ms);
    }
    EXPECT_TRUE(gone);
    EXPECT_EQ(b.metrics->relay_conns_closed.get(), 1u);
    a.stop.cancel();
    CO_ASSERT_TRUE(co_await until([&] { return *a.ended; }));
  }());
}

TEST(ActiveRelay, RefusedAuthenticationKeepsTheServersReason) {
  auto banned = SecretKey::generate();
  // The access hook decides a login: a returned string is the reason for refusal, and nullopt lets
  // the endpoint in.
  TestRelayServer server({[&](const EndpointId& id, const std::optional<std::string>&) -> std::optional<std::string> {
    if (id == banned.public_key()) return "this endpoint is not on the list";
    return std::nullopt;
  }});
  support::async::testing::run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto t = fast_timings();
    // A lower cap than the default of these tests, so that the sequence of waits reaches it by the
    // fourth retry and the fifth shows that it stays there.
    t.backoff_max = 80ms;
    Actor a(server.url(), banned, home_watch(server.url()), t);
    // The capture starts before the actor does, so that the first retry line is in it; the
    // comparison below depends on the list beginning with the first wait.
    LogCapture logs("varrow::socket::transports::relay=debug");
    a.start(ex);
    CO_ASSERT_TRUE(co_await until([&] {
      auto s = a.watch.get();
      return s && std::holds_alternative<RelayDisconnected>(s->state);
    }));
    auto failure = std::get<RelayDisconnected>(a.watch.get()->state).last_failure;
    CO_ASSERT_TRUE(failure != nullptr);
    EXPECT_EQ(failure->auth_denied_reason(), std::optional<std::string>("this endpoint is not on the list"));
    EXPECT_EQ(failure->error().to_string(),
              "Failed to connect to relay server: unable to connect: relay handshake failed: relay server refused "
              "authentication: this endpoint is not on the list");
    // It keeps trying, each wait twice the last up to the cap, plus less
    // than as much again of jitter: 10, 20, 40, 80, 80 ms.
    CO_ASSERT_TRUE(co_await until([&] { return a.metrics->relay_conns_failed.get() >= 6; }));
    EXPECT_EQ(a.metrics->relay_conns_success.get(), 0u);
    auto out = logs.take();
    std::vector<double> delays_ms;
    for (auto p = out.find("retry in "); p != std::string::npos; p = out.find("retry in ", p + 1)) {
      std::size_t used = 0;
      // "retry in " has 9 characters, so the number starts at p + 9 and its unit at p + 9 + used.
      // A unit other than ms is read as seconds: 1.5 followed by "s" becomes 1500.
      double v = std::stod(out.substr(p + 9), &used);
      bool ms = out.compare(p + 9 + used, 2, "ms") == 0;
      delays_ms.push_back(ms ? v : v * 1000);
    }
    // Six failed dials have five waits between them, so five lines must be there even when the
    // sixth wait has not been logged yet.
    CO_ASSERT_TRUE(delays_ms.size() >= 5);
    double base[] = {10, 20, 40, 80, 80};
    for (int i = 0; i < 5; ++i) {
      // The lower bound is inclusive and the upper one exclusive: the third wait, for example,
      // must be at least 40 and under 80 ms. The ranges do not overlap until the cap is reached,
      // so a wait that failed to double would be caught.
      EXPECT_GE(delays_ms[i], base[i]) << i;
      EXPECT_LT(delays_ms[i], 2 * base[i]) << i;
    }
    a.stop.cancel();
    CO_ASSERT_TRUE(co_await until([&] { return *a.ended; }));
  }());
}

TEST(ActiveRelay, AFailureOtherThanARefusalHasNoReason) {
  // Nothing listens on the port of a server that is gone.
  std::optional<RelayUrl> url;
  { TestRelayServer gone; url = gone.url(); }
  support::async::testing::run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Actor a(*url, SecretKey::generate(), home_watch(*url));
    a.start(ex);
    CO_ASSERT_TRUE(co_await until([&] { return a.metrics->relay_conns_failed.get() >= 1; }));
    auto s = a.watch.get();
    CO_ASSERT_TRUE(s && std::holds_alternative<RelayDisconnected>(s->state));
    auto failure = std::get<RelayDisconnected>(s->state).last_failure;
    // The dial failed before any login took place, so there is no refusal to report. A caller can
    // use the empty reason to tell an unreachable relay from one that said no.
    EXPECT_FALSE(failure->auth_denied_reason());
    EXPECT_TRUE(failure->error().to_string().starts_with("Failed to connect to relay server: unable to connect: "
                                                        "failed to connect to relay server"));
    a.stop.cancel();
    CO_ASSERT_TRUE(co_await until([&] { return *a.ended; }));
  }());
}

TEST(ActiveRelay, PingsFollowSilenceAndAnUnansweredPingFailsTheHandshake) {
  TestRelayServer server;
  support::async::testing::run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto t = fast_timings();
    // The period and the timeout are both far below the bounds of the waits below, and the gap
    // between them leaves room to see that a ping follows silence and that the timeout follows the
    // ping.
    t.ping_period = 400ms;
    t.ping_timeout = 300ms;
    Actor a(server.url(), SecretKey::generate(), home_watch(server.url()), t);
    a.start(ex);
    CO_ASSERT_TRUE(co_await until([&] { return server.pings() == 1; }));
    // While the relay keeps talking, no further ping goes out.
    for (int i = 0; i < 10; ++i) {
      (void)server.send_to(a.key.public_key(), frame::Status{0});
      co_await sleep_for(100ms);
    }
    // The loop ran for about a second, two and a half periods of 400 ms, so a timer that incoming
    // frames did not push back would have sent another ping by now.
    EXPECT_EQ(server.pings(), 1u);
    // Silence: the next ping comes one period later.
    CO_ASSERT_TRUE(co_await until([&] { return server.pings() == 2; }, 2000ms));

    // A relay that stops answering pings: the connection fails with "Ping
    // timeout" and, since pongs were seen, counts as established and is
    // redialled at once.
    server.set_answer_pings(false);
    LogCapture logs("varrow::socket::transports::relay=debug");
    // The actor first has to reach its next ping, up to 400 ms of silence, and then wait out the
    // 300 ms timeout, so the loss comes after roughly 700 ms at most.
    CO_ASSERT_TRUE(co_await until([&] { return a.metrics->relay_conns_closed.get() == 1; }, 3000ms));
    CO_ASSERT_TRUE(co_await until([&] { return server.accepted() == 2; }));
    // The new connection never sees a pong: a handshake failure.
    CO_ASSERT_TRUE(co_await until([&] { return a.metrics->relay_conns_closed.get() == 2; }, 3000ms));
    auto out = logs.take();
    // The two messages tell the connections apart: the first had seen a pong and is reported as
    // lost, the second had not and is reported as a failed handshake, though both ended for want
    // of a pong.
    EXPECT_NE(out.find("Lost connection to relay server: Ping timeout"), std::string::npos) << out;
    EXPECT_NE(out.find("Failed to handshake with relay server: Ping timeout"), std::string::npos) << out;
    // The retry wait belongs to the second failure. The first connection counted as established
    // and was redialled without one.
    EXPECT_NE(out.find("retry in "), std::string::npos);
    a.stop.cancel();
    CO_ASSERT_TRUE(co_await until([&] { return *a.ended; }));
  }());
}

TEST(ActiveRelay, ReconnectsAfterTheServerDropsIt) {
  TestRelayServer server;
  support::async::testing::run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Actor a(server.url(), SecretKey::generate(), home_watch(server.url()));
    a.start(ex);
    CO_ASSERT_TRUE(co_await until([&] { return server.is_connected(a.key.public_key()); }));
    CO_ASSERT_TRUE(co_await until([&] { return server.pings() >= 1; }));
    // The server counts a ping before its answer is back at the client. Dropping the connection in
    // that gap would make it a failed handshake, with a backoff, instead of the loss of an
    // established connection.
    co_await sleep_for(50ms);  // the pong arrives
    auto watcher = a.watch.watch();
    server.drop_all();
    // Looking for the key alone could match the old connection, which the server may not have
    // cleared yet. The second accepted connection shows that the client really dialled again.
    CO_ASSERT_TRUE(co_await until([&] { return server.accepted() == 2 && server.is_connected(a.key.public_key()); }));
    CO_ASSERT_TRUE(co_await until([&] { return is_connected(a.watch); }));
    // Both connections count as successes, but the one still open is not among the closed ones,
    // hence 2 and 1.
    EXPECT_EQ(a.metrics->relay_conns_success.get(), 2u);
    EXPECT_EQ(a.metrics->relay_conns_closed.get(), 1u);
    a.stop.cancel();
    CO_ASSERT_TRUE(co_await until([&] { return *a.ended; }));
  }());
}

TEST(ActiveRelay, ANonHomeRelayEndsWhenIdleAndTheHomeRelayDoesNot) {
  TestRelayServer server;
  support::async::testing::run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto t = fast_timings();
    // Long enough for both actors to connect, and short enough that the idle one ends within the
    // wait below.
    t.inactive_cleanup = 400ms;
    LogCapture logs("varrow::socket::transports::relay=debug");
    // The default watch has no home relay, and this actor is never told that it is one. The other
    // differs in both respects and shares the same timings, so the home role is what separates the
    // two outcomes.
    Actor idle(server.url(), SecretKey::generate(), HomeRelayWatch{}, t);
    Actor home(server.url(), SecretKey::generate(), home_watch(server.url()), t);
    idle.start(ex);
    home.start(ex);
    (void)home.inbox.try_send(ActiveRelayMessage(SetHomeRelay{true}));
    CO_ASSERT_TRUE(co_await until([&] { return server.clients() == 2; }));
    CO_ASSERT_TRUE(co_await until([&] { return *idle.ended; }, 3000ms));
    // Waits half as long again as the idle limit, so that a home relay subject to the same cleanup
    // would have ended by now.
    co_await sleep_for(600ms);
    EXPECT_FALSE(*home.ended);
    auto out = logs.take();
    EXPECT_NE(out.find("Inactive for 400ms, exiting (running)."), std::string::npos) << out;
    // Ending for lack of use still closes a live connection and is counted as such.
    EXPECT_EQ(idle.metrics->relay_conns_closed.get(), 1u);
    home.stop.cancel();
    CO_ASSERT_TRUE(co_await until([&] { return *home.ended; }));
  }());
}

TEST(ActiveRelay, AFullReceiveQueueDropsWithAWarningAndKeepsTheConnection) {
  TestRelayServer server;
  support::async::testing::run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Actor a(server.url(), SecretKey::generate(), home_watch(server.url()), fast_timings(), /*recv_capacity=*/1);
    Actor b(server.url(), SecretKey::generate(), home_watch(server.url()));
    a.start(ex);
    b.start(ex);
    CO_ASSERT_TRUE(co_await until([&] { return is_connected(a.watch) && is_connected(b.watch); }));
    // The capture starts once both sides are connected and lets only warnings through, so the line
    // looked for below must have been logged at that level.
    LogCapture logs("varrow::socket::transports::relay=warn");
    for (int i = 0; i < 3; ++i) (void)b.datagrams.try_send(send_item(a.key.public_key(), server.url(), batch(5, {})));
    // Three batches of 5 bytes give 15. The counter is on B's side, so it shows that B has sent
    // them and not that A has received them; the sleep that follows gives them time to cross the
    // relay.
    CO_ASSERT_TRUE(co_await until([&] { return b.metrics->send_relay.get() == 15; }));
    co_await sleep_for(200ms);
    auto out = logs.take();
    // Nothing reads A's queue in the meantime, so one batch takes its single slot and a later one
    // finds it full. The connection outlives the drop, and the batch that got in can still be read
    // afterwards.
    EXPECT_NE(out.find("Dropping received relay packet: channel full"), std::string::npos) << out;
    EXPECT_TRUE(is_connected(a.watch));
    CO_ASSERT_TRUE((co_await a.received->recv()).has_value());
    a.stop.cancel();
    b.stop.cancel();
    CO_ASSERT_TRUE(co_await until([&] { return *a.ended && *b.ended; }));
  }());
}

// One source fills only its share of the queue: another's batch still gets
// in, and every batch consumed gives its place back.
TEST(ActiveRelay, ASourcePastItsShareOfTheReceiveQueueLeavesRoomForAnother) {
  TestRelayServer server;
  support::async::testing::run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Actor a(server.url(), SecretKey::generate(), home_watch(server.url()), fast_timings(), /*recv_capacity=*/8);
    auto shares = ReceivedShares::make(8);
    // The shares have to be put in before start, which moves the options away. Keeping a pointer
    // here lets the test read the counters while the actor uses them.
    a.options->received_shares = shares;
    Actor flood(server.url(), SecretKey::generate(), home_watch(server.url()));
    Actor client(server.url(), SecretKey::generate(), home_watch(server.url()));
    a.start(ex);
    flood.start(ex);
    client.start(ex);
    CO_ASSERT_TRUE(co_await until([&] { return is_connected(a.watch) && is_connected(flood.watch) && is_connected(client.watch); }));
    for (int i = 0; i < 10; ++i)
      (void)flood.datagrams.try_send(send_item(a.key.public_key(), server.url(), batch(5, {})));
    // Half the queue, all of it the flood's while it is the one source.
    CO_ASSERT_TRUE(co_await until([&] { return shares->refused() == 6; }));
    // Of the flood's ten batches 4 are held, half of the capacity of 8, and 10 - 4 = 6 are
    // refused. The refusals are awaited first, so that the flood has taken what it can before the
    // client sends.
    EXPECT_EQ(shares->held(flood.key.public_key()), 4u);
    (void)client.datagrams.try_send(send_item(a.key.public_key(), server.url(), batch(3, {})));
    // The client's batch is the fifth in a queue of 8. It gets in although the flood has already
    // been refused, and the count of refusals stays at 6.
    CO_ASSERT_TRUE(co_await until([&] { return shares->taken() == 5; }));
    EXPECT_EQ(shares->refused(), 6u);
    std::size_t from_flood = 0, from_client = 0;
    for (int i = 0; i < 5; ++i) {
      // `r` belongs to one round of the loop, so its record is destroyed before the next receive
      // and gives its place back. The count is therefore 5 while the first record is held, 1 while
      // the last one is, and 0 after the loop.
      auto r = co_await a.received->recv();
      CO_ASSERT_TRUE(r.has_value());
      if (r->src == flood.key.public_key()) ++from_flood;
      if (r->src == client.key.public_key()) ++from_client;
      // Still queued until the record goes.
      EXPECT_EQ(shares->taken(), 5u - static_cast<std::size_t>(i));
    }
    EXPECT_EQ(from_flood, 4u);
    EXPECT_EQ(from_client, 1u);
    EXPECT_EQ(shares->taken(), 0u);
    // A source with nothing left in the queue is forgotten, so the table does not grow with the
    // number of senders seen.
    EXPECT_EQ(shares->sources(), 0u);
    a.stop.cancel();
    flood.stop.cancel();
    client.stop.cancel();
    CO_ASSERT_TRUE(co_await until([&] { return *a.ended && *flood.ended && *client.ended; }));
  }());
}

// -- the relay actor and the transport

struct Endpoint {
  // The config is built from `key` and `metrics`, so those two must stay declared before it:
  // members are initialised in declaration order, whatever the order written here. The map is a
  // shared handle, so entries that a test changes through its own handle are changed for this
  // transport too.
  explicit Endpoint(RelayMap map, ActiveRelayTimings t = fast_timings(), SecretKey k = SecretKey::generate())
      : key(k), config{.secret_key = key, .metrics = metrics, .relay_map = map, .timings = t} {
    // The transport gets a child of `cancel`, so cancelling the parent shuts it down. Some tests
    // alter `config` and call emplace again, which destroys this first transport and builds
    // another with the same parent token.
    transport.emplace(config, cancel.child());
  }
  SecretKey key;
  std::shared_ptr<SocketMetrics> metrics = std::make_shared<SocketMetrics>();
  Config config;
  support::async::CancellationToken cancel;
  // Declared last and so destroyed first, while the config and the token it was built from still
  // exist.
  std::optional<RelayTransport> transport;

  // One receive call into 32 buffers of `len` bytes.
  struct Received {
    std::vector<std::vector<std::uint8_t>> data;
    std::vector<RecvMeta> metas;
    std::vector<RecvInfo> infos;
  };
  // Polls until at least one buffer is filled and returns the lengths and metadata of the filled
  // ones. `len` decides how a segmented batch is cut, so tests choose it to force a split. Arrays
  // are made afresh for each poll, and nothing carries over from a poll that found nothing.
  asio::awaitable<Received> recv(std::size_t len = 2048) {
    for (;;) {
      std::vector<std::vector<std::uint8_t>> storage(32, std::vector<std::uint8_t>(len));
      std::vector<std::span<std::uint8_t>> bufs;
      for (auto& s : storage) bufs.emplace_back(s);
      std::vector<RecvMeta> metas(32);
      std::vector<RecvInfo> infos(32);
      auto r = transport->poll_recv(bufs, metas, infos);
      // A failed poll comes back as an empty result instead of an error; callers notice it by the
      // size.
      if (!r) co_return Received{};
      if (*r) {
        Received out;
        for (std::size_t i = 0; i < **r; ++i) {
          out.data.emplace_back(storage[i].begin(), storage[i].begin() + static_cast<std::ptrdiff_t>(metas[i].len));
          out.metas.push_back(metas[i]);
          out.infos.push_back(infos[i]);
        }
        co_return out;
      }
      // Nothing was queued. Suspends until the transport may have something and then polls again,
      // since a wake-up is no promise of a datagram.
      co_await transport->recv_ready();
    }
  }
};

// Makes a fresh map of relays with neither a QUIC port nor an access token. Repeating a URL leaves
// one entry, because insert replaces.
RelayMap map_of(std::initializer_list<RelayUrl> urls) {
  RelayMap m;
  for (const auto& u : urls) m.insert(u, std::make_shared<RelayConfig>(RelayConfig{u, std::nullopt, std::nullopt}));
  return m;
}

TEST(RelayTransport, DatagramsFlowBetweenTwoEndpointsOverTheirHomeRelay) {
  TestRelayServer server;
  support::async::testing::run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Endpoint a(map_of({server.url()})), b(map_of({server.url()}));
    auto local = a.transport->local_addr_watch();
    // No relay has been chosen as home yet, so the endpoint has no relay address. Having a relay
    // in the map does not give it one.
    EXPECT_FALSE(local.get());
    // Naming a preferred relay is what makes it the home relay and starts the connection. Both
    // endpoints do it, because B must be logged in at the relay to be reachable there.
    a.transport->create_network_change_sender().send_relay_actor(NetworkChange{server.url()});
    b.transport->create_network_change_sender().send_relay_actor(NetworkChange{server.url()});
    CO_ASSERT_TRUE(co_await until([&] { return local.get().has_value(); }));
    // A relay address is a pair: the URL of the home relay and the endpoint's own public key.
    EXPECT_EQ(*local.get(), std::make_pair(server.url(), a.key.public_key()));
    CO_ASSERT_TRUE(co_await until([&] {
      auto s = b.transport->home_relay_watch().get();
      return s && std::holds_alternative<RelayConnected>(s->state);
    }));
    EXPECT_EQ(a.metrics->relay_home_change.get(), 1u);

    // Three datagrams of 1200, 1200 and 600 bytes in one transmit.
    std::vector<std::uint8_t> contents(3000, 0x5a);
    auto sent = a.transport->create_sender().poll_send(server.url(), b.key.public_key(),
                                                       Transmit{contents, std::size_t{1200}, std::nullopt});
    CO_ASSERT_TRUE(sent && *sent);
    // A buffer of 2500 bytes takes two whole segments, 2 * 1200 = 2400; the last 600 would make
    // 3000. The rest comes in a further buffer, possibly in a later call, so the loop below
    // gathers pieces until there are two.
    auto got = co_await b.recv(2500);
    // Received in pieces: 2400 bytes with stride 1200, then 600 bytes alone.
    while (got.data.size() < 2) {
      auto more = co_await b.recv(2500);
      for (std::size_t i = 0; i < more.data.size(); ++i) {
        got.data.push_back(more.data[i]);
        got.metas.push_back(more.metas[i]);
        got.infos.push_back(more.infos[i]);
      }
    }
    CO_ASSERT_TRUE(got.data.size() == 2);
    EXPECT_EQ(got.metas[0].len, 2400u);
    EXPECT_EQ(got.metas[0].stride, 1200u);
    // A piece that is one datagram reports its own length as the stride, so the receiver can split
    // a buffer by stride in both cases.
    EXPECT_EQ(got.metas[1].len, 600u);
    EXPECT_EQ(got.metas[1].stride, 600u);
    EXPECT_EQ(got.infos[0].remote, Addr::relay(server.url(), a.key.public_key()));

    // The same preferred relay again changes nothing.
    a.transport->create_network_change_sender().send_relay_actor(NetworkChange{server.url()});
    co_await sleep_for(50ms);
    // Read after a short wait, since the change is handled by the actor and not inside the call
    // that sends it.
    EXPECT_EQ(a.metrics->relay_home_change.get(), 1u);
    a.cancel.cancel();
    b.cancel.cancel();
    co_await sleep_for(50ms);
  }());
}

// A relay named by a host the endpoint's own DNS server alone knows is
// dialed at the address that server gives.
TEST(RelayTransport, RelayHostsResolveThroughTheEndpointsResolver) {
  // Logins are signed for the name with its port: the port comes first.
  std::uint16_t port = 0;
  {
    // Binding to port 0 makes the system pick a free port. The acceptor is closed at the end of
    // this block, which frees the number for the server below.
    asio::io_context ioc;
    asio::ip::tcp::acceptor probe(ioc, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
  }
  // The accepted name carries the port. A login is signed for the name in the URL the client
  // dialled, so without this entry the server would see a signature for a name it does not know.
  TestRelayServer server({.names = {fmt::format("relay.dns.test:{}", port)}, .port = port});
  dns::testing::Zone zone;
  zone.hosts = {{"relay.dns.test", "127.0.0.1"}};
  auto dns_server = dns::testing::Dnsmasq::start(zone);
  ASSERT_TRUE(dns_server) << dns_server.error().to_string();
  const auto url = *RelayUrl::parse(fmt::format("http://relay.dns.test:{}/", server.port()));
  support::async::testing::run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    dns::ResolverConfig rc;
    // This is the one name server configured, and its zone holds the relay's name, so a connection
    // shows that the dial went through this resolver.
    rc.name_servers = {(*dns_server)->addr()};
    auto key = SecretKey::generate();
    // The resolver is created on this loop's executor and given to the transport through its
    // config.
    auto resolver = dns::DnsResolver::create(ex, rc).value();
    Config config{.secret_key = key,
                  .relay_map = map_of({url}),
                  .dns_resolver = resolver,
                  .timings = fast_timings()};
    support::async::CancellationToken cancel;
    RelayTransport transport(config, cancel.child());
    transport.create_network_change_sender().send_relay_actor(NetworkChange{url});
    CO_ASSERT_TRUE(co_await until([&] { return is_connected_status(transport.home_relay_watch().get()); }));
    EXPECT_TRUE(server.is_connected(key.public_key()));
    cancel.cancel();
    co_await sleep_for(50ms);
  }());
}

TEST(RelayTransport, ADatagramForARemovedRelayGoesOverTheHomeRelay) {
  TestRelayServer home_server, other_server;
  support::async::testing::run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // `map` is kept as a handle to the entries that endpoint A uses, which is what lets the
    // removal further down reach its transport. B has a map of its own.
    auto map = map_of({home_server.url(), other_server.url()});
    Endpoint a(map), b(map_of({home_server.url()}));
    auto net_a = a.transport->create_network_change_sender();
    net_a.send_relay_actor(NetworkChange{home_server.url()});
    b.transport->create_network_change_sender().send_relay_actor(NetworkChange{home_server.url()});
    // Both endpoints must be logged in at the home relay before the detour is tried; a datagram
    // for an absent destination would not arrive.
    CO_ASSERT_TRUE(co_await until([&] { return home_server.clients() == 2; }));

    // A datagram for the other relay starts a connection there.
    std::vector<std::uint8_t> contents(100, 1);
    auto sender = a.transport->create_sender();
    (void)sender.poll_send(other_server.url(), b.key.public_key(), Transmit{contents, std::nullopt, std::nullopt});
    // Waits for the login, so that there is a live connection for the removal to close.
    CO_ASSERT_TRUE(co_await until([&] { return other_server.is_connected(a.key.public_key()); }));

    // Removed from the map: the next report closes it, and datagrams meant
    // for it travel over the home relay.
    LogCapture logs("varrow::socket::transports::relay=debug");
    map.remove(other_server.url());
    // The home relay named here is the one already in use. The message serves to make the actor
    // look at the map again, since removing an entry sends no notice by itself.
    net_a.send_relay_actor(NetworkChange{home_server.url()});
    CO_ASSERT_TRUE(co_await until([&] { return !other_server.is_connected(a.key.public_key()); }));
    (void)sender.poll_send(other_server.url(), b.key.public_key(), Transmit{contents, std::nullopt, std::nullopt});
    auto got = co_await b.recv();
    auto out = logs.take();
    CO_ASSERT_TRUE(got.data.size() == 1);
    // The sender addressed the other relay, yet the receiver sees the home relay as the source:
    // the reported path is the one the datagram took.
    EXPECT_EQ(got.infos[0].remote, Addr::relay(home_server.url(), a.key.public_key()));
    EXPECT_NE(out.find("relay removed from the map: closing its connection"), std::string::npos) << out;
    EXPECT_NE(out.find("path points at a retired relay: carrying it over home"), std::string::npos) << out;
    a.cancel.cancel();
    b.cancel.cancel();
    co_await sleep_for(50ms);
  }());
}

TEST(RelayTransport, QueuesThatAreFullDropWithTheirLogLines) {
  // A relay that takes the TCP connection and then says nothing: the
  // active relay stays dialing and its datagram queue fills.
  asio::io_context quiet_ioc;
  // The listener never calls accept. The system completes the TCP connection from the listen
  // backlog, so the client gets connected and then waits for an HTTP answer that does not come.
  asio::ip::tcp::acceptor quiet(quiet_ioc, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::optional<RelayUrl> dead = *RelayUrl::parse(fmt::format("http://127.0.0.1:{}/", quiet.local_endpoint().port()));
  support::async::testing::run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto t = fast_timings();
    // Raised from 100 ms so that queued datagrams are not thrown away during the test, which would
    // empty the queue before it is seen full.
    t.undeliverable = 2s;
    Endpoint a(map_of({*dead}), t);
    auto sender = a.transport->create_sender();
    std::vector<std::uint8_t> contents(10, 1);
    LogCapture logs("varrow::socket::transports::relay=debug");
    // The relay is unreachable: its queue of 64 fills and the rest is dropped.
    for (int i = 0; i < 200; ++i)
      (void)sender.poll_send(*dead, SecretKey::generate().public_key(), Transmit{contents, std::nullopt, std::nullopt});
    co_await sleep_for(100ms);
    // The actor's inbox holds 256 messages; more are dropped at once.
    auto net = a.transport->create_network_change_sender();
    // The sender was made before the cancel and outlives the actor. The wait lets the actor end,
    // so that what follows meets closed queues and not full ones.
    a.cancel.cancel();
    co_await sleep_for(100ms);
    // A message to an actor that has ended is logged and dropped; the call itself reports nothing
    // to its caller.
    net.send_relay_actor(MajorLinkChange{});
    auto out = logs.take();
    EXPECT_NE(out.find("Dropped datagram(s): this relay's queue is full (relay unreachable?)."), std::string::npos)
        << out;
    EXPECT_NE(out.find("unable to send to relay actor, already closed"), std::string::npos) << out;
    // Once the actor has ended, the send queue is closed.
    auto r = sender.poll_send(*dead, a.key.public_key(), Transmit{contents, std::nullopt, std::nullopt});
    CO_ASSERT_TRUE(!r);
    // A full queue and a closed one are different results: the first is a refusal that may pass,
    // this is an error that will not.
    EXPECT_EQ(r.error().to_string(), "channel to actor is closed");
  }());
}


// -- the receive path on its own

struct RecvFixture {
  // `queue` takes the receiving end out of `pair`, so `pair` must stay declared before it. The
  // sending end remains in `pair.first` for the tests to push into or to replace.
  RecvFixture() : pair(support::async::channel<RelayRecvDatagram>(64)), queue(std::move(pair.second)) {}
  void push(std::size_t len, std::optional<std::uint16_t> seg) {
    (void)pair.first.try_send(RelayRecvDatagram{url, src, batch(len, seg)});
  }
  // One call with `n` buffers of `len` bytes: the filled lengths and strides.
  std::optional<std::vector<std::pair<std::size_t, std::size_t>>> call(std::size_t n, std::size_t len) {
    std::vector<std::vector<std::uint8_t>> storage(n, std::vector<std::uint8_t>(len));
    std::vector<std::span<std::uint8_t>> bufs;
    for (auto& b : storage) bufs.emplace_back(b);
    std::vector<RecvMeta> metas(n);
    std::vector<RecvInfo> infos(n);
    auto r = queue.poll_recv(bufs, metas, infos);
    if (!r || !*r) return std::nullopt;
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (std::size_t i = 0; i < **r; ++i) {
      out.emplace_back(metas[i].len, metas[i].stride);
      EXPECT_EQ(infos[i].remote, Addr::relay(url, src));
      // The bytes are the batch's, in order, from where the piece started.
      if (check_offsets) {
        // Reads through the span and not through `storage`, because the queue may point a buffer
        // at memory of its own. For a batch of 3000 cut at 2400, the second piece must begin with
        // 2400 mod 256 = 96.
        EXPECT_EQ(bufs[i][0], static_cast<std::uint8_t>(offset));
      }
      EXPECT_LE(metas[i].len, len);
      // Runs on across calls, so that the second piece of a batch is checked even when another
      // call delivers it. It has to go back to 0 before a new batch is checked.
      offset += metas[i].len;
    }
    return out;
  }
  using Pieces = std::vector<std::pair<std::size_t, std::size_t>>;
  RelayUrl url = *RelayUrl::parse("https://relay.example/");
  EndpointId src = SecretKey::generate().public_key();
  std::pair<support::async::Sender<RelayRecvDatagram>, support::async::Receiver<RelayRecvDatagram>> pair;
  RelayRecvQueue queue;
  std::size_t offset = 0;
  bool check_offsets = true;  // one batch at a time
};

TEST(RelayRecvQueue, SegmentedBatchesAreCutToTheBuffers) {
  RecvFixture f;
  f.push(3000, 1200);
  // 2500 / 1200 leaves room for two whole segments, 2400 bytes. The queue keeps the remainder of
  // the batch for the next call instead of splitting a datagram.
  EXPECT_EQ(f.call(1, 2500), (RecvFixture::Pieces{{2400, 1200}}));
  // 600 bytes remain; they go over as one datagram without stride.
  EXPECT_EQ(f.call(1, 2500), (RecvFixture::Pieces{{600, 600}}));
  // The batch has been used up and nothing else was pushed.
  EXPECT_FALSE(f.call(1, 2500));
}

TEST(RelayRecvQueue, WhatDoesNotFitIsDroppedAndTheNextBatchTried) {
  RecvFixture f;
  LogCapture logs("varrow::socket::transports::relay=warn");
  // The contents, 1000 bytes, would fit into the buffer of 1100; the batch is dropped because its
  // segment size is compared, not its length.
  f.push(1000, 1200);           // segment size over the buffer
  f.push(1500, std::nullopt);   // one datagram over the buffer
  f.push(7, std::nullopt);
  // One call gets past both unusable batches and fills its buffer from the third. The dropped ones
  // do not move the fixture's offset, so the byte check still expects 0 at the start.
  auto got = f.call(1, 1100);
  auto out = logs.take();
  EXPECT_NE(out.find("dropping received datagram: segment_size too large buffer_len=1100 segment_size=1200"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("buffer_len=1100 datagram_len=1500"), std::string::npos) << out;
  EXPECT_EQ(got, (RecvFixture::Pieces{{7, 7}}));
}

TEST(RelayRecvQueue, OneCallTakesAtMostThirtyTwoSteps) {
  RecvFixture f;
  f.check_offsets = false;
  for (int i = 0; i < 40; ++i) f.push(1, std::nullopt);
  // 40 batches are waiting for 32 buffers, which leaves 8 for the next call.
  auto first = f.call(32, 100);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), 32u);
  f.offset = 0;
  EXPECT_EQ(f.call(32, 100)->size(), 8u);

  // 32 batches that are all thrown away: nothing filled, and the queue
  // asks to be polled again at once.
  for (int i = 0; i < 33; ++i) f.push(2000, std::nullopt);
  EXPECT_FALSE(f.call(1, 100));
  // ready has to complete at once: the 32 dropped batches used up the steps of one call while the
  // 33rd is still queued. If it waited for a new push instead, this would hang, because nobody
  // pushes any more.
  support::async::testing::run([&]() -> asio::awaitable<void> { co_await f.queue.ready(); }());
  // A closed queue fails once it is drained.
  f.pair.first = support::async::channel<RelayRecvDatagram>(1).first;
  EXPECT_FALSE(f.call(1, 100));  // the 33rd is dropped too
  // Polls the queue directly, since the fixture's call would turn the error into the same nullopt
  // as an empty queue.
  std::vector<std::uint8_t> b(10);
  std::vector<std::span<std::uint8_t>> bufs{b};
  std::vector<RecvMeta> metas(1);
  std::vector<RecvInfo> infos(1);
  auto r = f.queue.poll_recv(bufs, metas, infos);
  ASSERT_TRUE(!r);
  EXPECT_EQ(r.error().to_string(), "connection closed");
}

// The queue points a buffer at the batch where it lies and keeps the batch
// until the next call, which gives its buffer back to the pool.
TEST(RelayRecvQueue, LendsTheBatchesOwnBytesUntilTheNextCall) {
  auto pool = std::make_shared<BytePool>();
  auto [tx, rx] = support::async::channel<RelayRecvDatagram>(4);
  RelayRecvQueue queue(std::move(rx), pool);
  auto d = batch(10, std::nullopt);
  // The address is taken before the batch is moved away. The moves hand over the heap buffer
  // without copying it, so the same address must show up in the receiver's span.
  const std::uint8_t* where = d.contents.data();
  (void)tx.try_send(RelayRecvDatagram{*RelayUrl::parse("https://relay.example/"), SecretKey::generate().public_key(),
                                      std::move(d)});
  std::vector<std::uint8_t> storage(100);
  std::vector<std::span<std::uint8_t>> bufs{storage};
  std::vector<RecvMeta> metas(1);
  std::vector<RecvInfo> infos(1);
  auto r = queue.poll_recv(bufs, metas, infos);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, 1u);
  EXPECT_EQ(bufs[0].data(), where);
  EXPECT_EQ(metas[0].len, 10u);
  // The bytes are still lent to the caller, so the pool must not have their buffer yet; otherwise
  // a new frame could overwrite what the caller is reading.
  EXPECT_EQ(pool->idle(), 0u);
  // After the next call the span would point into a buffer that the pool may hand out again, so
  // the caller puts its own storage back before it polls.
  bufs[0] = storage;
  r = queue.poll_recv(bufs, metas, infos);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  // This call delivered nothing, but it did end the loan of the earlier batch, whose buffer is now
  // idle in the pool.
  EXPECT_EQ(pool->idle(), 1u);
}

// -- more of the relay actor

TEST(RelayTransport, ADatagramForAnInactiveRelayTakesTheRelayThatKnowsTheDestination) {
  TestRelayServer known, unused;
  support::async::testing::run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Endpoint a(map_of({known.url(), unused.url()})), b(map_of({known.url()}));
    a.transport->create_network_change_sender().send_relay_actor(NetworkChange{known.url()});
    b.transport->create_network_change_sender().send_relay_actor(NetworkChange{known.url()});
    // Both must be logged in at `known` first. `unused` is in A's map but has no connection, which
    // is what makes it the inactive relay of this case.
    CO_ASSERT_TRUE(co_await until([&] { return known.clients() == 2; }));
    std::vector<std::uint8_t> contents(20, 3);
    // B writes first, so A's connection has seen B.
    (void)b.transport->create_sender().poll_send(known.url(), a.key.public_key(),
                                                 Transmit{contents, std::nullopt, std::nullopt});
    (void)co_await a.recv();
    LogCapture logs("varrow::socket::transports::relay=debug");
    (void)a.transport->create_sender().poll_send(unused.url(), b.key.public_key(),
                                                 Transmit{contents, std::nullopt, std::nullopt});
    auto got = co_await b.recv();
    auto out = logs.take();
    CO_ASSERT_TRUE(got.data.size() == 1);
    EXPECT_EQ(got.infos[0].remote, Addr::relay(known.url(), a.key.public_key()));
    // Not one connection was accepted there, so the datagram did not even start a dial in passing.
    EXPECT_EQ(unused.accepted(), 0u);
    // Here npos is the wanted result: the log must not speak of adding a connection to this relay.
    EXPECT_EQ(out.find("Adding relay connection url=" + unused.url().as_str()), std::string::npos) << out;
    a.cancel.cancel();
    b.cancel.cancel();
    co_await sleep_for(50ms);
  }());
}

TEST(RelayTransport, ANewAccessTokenRestartsTheHomeRelaysConnection) {
  std::mutex mutex;
  std::vector<std::optional<std::string>> tokens;
  TestRelayServer server({[&](const EndpointId&, const std::optional<std::string>& t) -> std::optional<std::string> {
    // The hook records tokens while the test reads them from its own coroutine, so both sides take
    // the mutex; `seen` returns a copy in order not to hold it.
    std::lock_guard lock(mutex);
    tokens.push_back(t);
    return std::nullopt;
  }});
  auto seen = [&] {
    std::lock_guard lock(mutex);
    return tokens;
  };
  support::async::testing::run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    RelayMap map;
    map.insert(server.url(), std::make_shared<RelayConfig>(RelayConfig{server.url(), std::nullopt, "first"}));
    Endpoint a(map);
    auto net = a.transport->create_network_change_sender();
    net.send_relay_actor(NetworkChange{server.url()});
    CO_ASSERT_TRUE(co_await until([&] { return seen().size() == 1; }));
    EXPECT_EQ(seen()[0], std::optional<std::string>("first"));
    // Replaces the shared entry in the map. The endpoint's config holds the same map, and the
    // NetworkChange that follows makes the actor compare the entry with what it is using.
    map.insert(server.url(), std::make_shared<RelayConfig>(RelayConfig{server.url(), std::nullopt, "second"}));
    net.send_relay_actor(NetworkChange{server.url()});
    CO_ASSERT_TRUE(co_await until([&] { return seen().size() == 2; }));
    // A second login with the new token shows that the old connection was replaced and not merely
    // that the map changed.
    EXPECT_EQ(seen()[1], std::optional<std::string>("second"));
    // A token taken away restarts nothing.
    map.insert(server.url(), std::make_shared<RelayConfig>(RelayConfig{server.url(), std::nullopt, std::nullopt}));
    net.send_relay_actor(NetworkChange{server.url()});
    co_await sleep_for(200ms);
    EXPECT_EQ(seen().size(), 2u);
    // Still 1 after two reports and a restart: a new connection to the same relay is not a change
    // of home.
    EXPECT_EQ(a.metrics->relay_home_change.get(), 1u);

    // The actor's inbox holds 256 messages; with the actor not running
    // between them, the rest are dropped with a warning.
    LogCapture logs("varrow::socket::transports::relay=warn");
    for (int i = 0; i < 300; ++i) net.send_relay_actor(Rebind{});
    auto out = logs.take();
    EXPECT_NE(out.find("dropping message for relay actor, channel is full"), std::string::npos) << out;
    a.cancel.cancel();
    co_await sleep_for(50ms);
  }());
}

TEST(ActiveRelay, CheckConnectionPingsOrEndsAConnectionWhoseAddressWentAway) {
  TestRelayServer server;
  support::async::testing::run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Actor a(server.url(), SecretKey::generate(), home_watch(server.url()));
    a.start(ex);
    // The ping of the new connection is counted first, so that the next one can be put down to the
    // check.
    CO_ASSERT_TRUE(co_await until([&] { return server.pings() == 1; }));
    (void)a.inbox.try_send(ActiveRelayMessage(CheckConnection{{*IpAddr::parse("127.0.0.1")}}));
    // The list contains the local address that the connection uses, so the connection is kept and
    // probed with a ping.
    CO_ASSERT_TRUE(co_await until([&] { return server.pings() == 2; }));
    LogCapture logs("varrow::socket::transports::relay=debug");
    (void)a.inbox.try_send(ActiveRelayMessage(CheckConnection{{*IpAddr::parse("192.0.2.1")}}));
    // This list lacks the connection's local address, so the actor gives the connection up without
    // a ping and dials again; the second accepted connection is the new one.
    CO_ASSERT_TRUE(co_await until([&] { return server.accepted() == 2; }));
    auto out = logs.take();
    EXPECT_NE(out.find("Lost connection to relay server: Local IP no longer valid"), std::string::npos) << out;
    a.stop.cancel();
    CO_ASSERT_TRUE(co_await until([&] { return *a.ended; }));
  }());
}

TEST(ActiveRelay, StatusAndHealthNotesAreLoggedAndRateLimitsCountedOnce) {
  TestRelayServer server;
  support::async::testing::run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Actor a(server.url(), SecretKey::generate(), home_watch(server.url()));
    a.start(ex);
    CO_ASSERT_TRUE(co_await until([&] { return is_connected(a.watch); }));
    LogCapture logs("varrow::socket::transports::relay=info");
    // The same status is sent twice: both are logged, but the connection is counted as rate
    // limited once.
    for (int i = 0; i < 2; ++i) (void)server.send_to(a.key.public_key(), frame::Status{2});
    (void)server.send_to(a.key.public_key(), frame::Status{0});
    (void)server.send_to(a.key.public_key(), frame::Status{1});
    (void)server.send_to(a.key.public_key(), frame::Health{"disk full"});
    (void)server.send_to(a.key.public_key(), frame::Restarting{10, 20});
    CO_ASSERT_TRUE(co_await until([&] { return a.metrics->relay_conns_ratelimited.get() == 1; }));
    // The counter reaches 1 with the first frame. The pause lets the remaining ones be handled, so
    // that the counter read afterwards would show a second count and the log holds the later
    // notes.
    co_await sleep_for(100ms);
    auto out = logs.take();
    EXPECT_EQ(a.metrics->relay_conns_ratelimited.get(), 1u);
    // Counts occurrences of `needle`, so that a line logged once too often fails as well as a
    // missing one.
    auto count = [&](const std::string& needle) {
      std::size_t n = 0;
      for (auto p = out.find(needle); p != std::string::npos; p = out.find(needle, p + 1)) ++n;
      return n;
    };
    EXPECT_EQ(count("the relay is rate limiting this connection"), 2u) << out;
    EXPECT_EQ(count("Relay server reports: healthy"), 1u) << out;
    EXPECT_EQ(count("Relay server reports problem: another endpoint connected with the same endpoint id"), 1u) << out;
    EXPECT_EQ(count("Relay server reports problem: disk full"), 1u) << out;
    // None of these notes ends the connection, the announced restart included.
    EXPECT_TRUE(is_connected(a.watch));
    a.stop.cancel();
    CO_ASSERT_TRUE(co_await until([&] { return *a.ended; }));
  }());
}

TEST(ActiveRelay, ASendThatCannotFinishTimesOut) {
  TestRelayServer server;
  support::async::testing::run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto t = fast_timings();
    t.send_timeout = 300ms;
    Actor a(server.url(), SecretKey::generate(), home_watch(server.url()), t);
    a.start(ex);
    CO_ASSERT_TRUE(co_await until([&] { return is_connected(a.watch); }));
    // Once a pong has been seen, the connection counts as established and its end is logged as
    // lost; before that it would be logged as a failed handshake.
    co_await sleep_for(50ms);  // the first pong
    // The server leaves its socket unread, so data piles up in the buffers on both sides until a
    // write can no longer finish.
    server.set_reading(false);
    LogCapture logs("varrow::socket::transports::relay=debug");
    auto peer = SecretKey::generate().public_key();
    // Big batches until the socket buffers are full and a send stalls.
    for (int i = 0; i < 2000 && a.metrics->relay_conns_closed.get() == 0; ++i) {
      // Fills the actor's queue until it refuses, then sleeps so that the actor can write. The
      // outer loop stops at the first closed connection or after 2000 rounds, about ten seconds.
      while (a.datagrams.try_send(send_item(peer, server.url(), batch(kMaxDatagramContents, 1200)))) {
      }
      co_await sleep_for(5ms);
    }
    server.set_reading(true);
    auto out = logs.take();
    EXPECT_EQ(a.metrics->relay_conns_closed.get(), 1u);
    EXPECT_NE(out.find("Lost connection to relay server: Send timeout"), std::string::npos);
    a.stop.cancel();
    CO_ASSERT_TRUE(co_await until([&] { return *a.ended; }));
  }());
}


// -- the server's side of the handshake, spoken by hand

struct RawClient {
  // Connects, asks for the protocol upgrade and reads the answer's head, blocking the calling
  // thread. The upgrade is not checked here; `status` keeps the first line for tests that care.
  // Connect, write and read errors are thrown.
  explicit RawClient(std::uint16_t port) : sock(ioc) {
    sock.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    std::string req = "GET /relay HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: " + std::string(kUpgradeProtocol) + "\r\n\r\n";
    asio::write(sock, asio::buffer(req));
    // The head is read byte by byte so that nothing after its blank line is taken. The server may
    // send its challenge right behind it, and those bytes belong to the frame decoder.
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && asio::read(sock, asio::buffer(&c, 1))) head += c;
    status = head.substr(0, head.find("\r\n"));
  }
  // Blocks until a whole frame is there. The decoder is asked before the socket, because one read
  // may bring several frames or just a part of one. Undecodable input and a closed connection both
  // give nullopt.
  std::optional<Frame> next() {
    std::array<std::uint8_t, 16384> buf;
    for (;;) {
      auto f = dec.next();
      if (!f) return std::nullopt;
      if (*f) return std::move(**f);
      boost::system::error_code ec;
      auto n = sock.read_some(asio::buffer(buf), ec);
      if (ec) return std::nullopt;
      dec.feed(std::span(buf.data(), n));
    }
  }
  void send(const std::vector<std::uint8_t>& bytes) { asio::write(sock, asio::buffer(bytes)); }
  asio::io_context ioc;
  // Must stay declared after `ioc`, which it is built on and has to be destroyed before.
  asio::ip::tcp::socket sock;
  FrameDecoder dec;
  std::string status;
};

// Logs `c` in as `key`; true once the server said yes.
bool log_in(RawClient& c, const SecretKey& key, const RelayUrl& url) {
  // The order is fixed: the server speaks first, and the signature covers both its challenge and
  // the name of the relay in `url`. Any other frame, or a connection that ends, makes the login
  // fail.
  auto challenge = c.next();
  if (!challenge || !std::holds_alternative<frame::ServerChallenge>(*challenge)) return false;
  std::vector<std::uint8_t> out;
  encode(frame::ClientAuth{key.public_key(),
                           key.sign(auth_message(relay_name(url), std::get<frame::ServerChallenge>(*challenge).challenge)),
                           std::nullopt},
         out);
  c.send(out);
  auto answer = c.next();
  return answer && std::holds_alternative<frame::ServerAuthOk>(*answer);
}

// Waits (polling, up to five seconds) until `f` holds, off any event loop.
template <class F>
bool eventually(F f) {
  // 1000 rounds of 5 ms. The final check after the loop covers a condition that came true during
  // the last sleep.
  for (int i = 0; i < 1000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

// Idle and half-open connections, stuck at any step before the login, are
// closed once the step's limit passes; a logged-in client stays.
TEST(TestRelayServer, ConnectionsStuckBeforeTheLoginAreClosed) {
  // Each step before the login gets its own limit, so a connection is measured against the step at
  // which it is stuck.
  const TestRelayServer::Options limits{.tls_limit = 200ms, .head_limit = 200ms, .login_limit = 200ms};
  TestRelayServer plain(limits);
  auto with_tls = limits;
  with_tls.tls = true;
  TestRelayServer tls(with_tls);
  asio::io_context ioc;
  auto tcp_to = [&](std::uint16_t port) {
    asio::ip::tcp::socket s(ioc);
    s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    return s;
  };
  auto silent = tcp_to(plain.port());      // never sends its head
  auto half_head = tcp_to(plain.port());   // a head without its end
  asio::write(half_head, asio::buffer(std::string("GET /relay HTTP/1.1\r\nHost: x\r\n")));
  RawClient no_login(plain.port());        // upgraded, never answers the challenge
  // Reading the challenge shows that the upgrade is done and leaves nothing buffered, so the later
  // read on this client can end only with the connection.
  ASSERT_TRUE(no_login.next());
  auto no_tls = tcp_to(tls.port());        // never starts its TLS handshake
  auto key = SecretKey::generate();
  RawClient member(plain.port());
  ASSERT_TRUE(log_in(member, key, plain.url()));

  // On the plain server these are the silent one, the one with half a head and the one without a
  // login; on the TLS server it is the one that never starts its handshake.
  EXPECT_TRUE(eventually([&] { return plain.timed_out() == 3 && tls.timed_out() == 1; }))
      << plain.timed_out() << " " << tls.timed_out();
  // The connection left over is the logged-in member, for which the limits no longer count.
  EXPECT_TRUE(eventually([&] { return plain.open_connections() == 1 && tls.open_connections() == 0; }));
  EXPECT_FALSE(no_login.next()) << "the server closed it";
  std::array<char, 16> buf;
  boost::system::error_code ec;
  // The client sent nothing and the server sent nothing back, so this read ends because the
  // connection was closed. Its result is in `ec`; the overload without it would throw.
  silent.read_some(asio::buffer(buf), ec);
  EXPECT_TRUE(ec);
  EXPECT_TRUE(plain.is_connected(key.public_key()));
}

TEST(TestRelayServer, AClientsRememberedDestinationsAreBounded) {
  TestRelayServer server({.max_destinations = 3});
  auto sender_key = SecretKey::generate();
  RawClient sender(server.port());
  ASSERT_TRUE(log_in(sender, sender_key, server.url()));
  // The clients are kept so that their connections stay open: a destination has to be connected
  // for the server to remember it.
  std::vector<std::unique_ptr<RawClient>> peers;
  std::vector<std::vector<std::uint8_t>> frames;
  for (int i = 0; i < 5; ++i) {
    auto k = SecretKey::generate();
    peers.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(log_in(*peers.back(), k, server.url()));
    frames.emplace_back();
    encode(frame::SendDatagrams{k.public_key(), batch(10, std::nullopt)}, frames.back());
  }
  // Destinations that are not here are not remembered at all.
  for (int i = 0; i < 1000; ++i) {
    frames.emplace_back();
    encode(frame::SendDatagrams{SecretKey::generate().public_key(), batch(10, std::nullopt)}, frames.back());
  }
  // The frames go out in the order built: five for connected destinations, then a thousand for
  // unknown keys. If unknown ones were remembered, they would show in the count at the end.
  for (const auto& f : frames) sender.send(f);
  // The limit of 3 concerns what is remembered and not what is delivered, so the fifth destination
  // still gets its batch.
  ASSERT_TRUE(peers[4]->next()) << "the last connected destination got its datagrams";
  // A ping after the sends: its answer means every send was handled.
  std::vector<std::uint8_t> ping;
  encode(frame::Ping{{1, 2, 3, 4, 5, 6, 7, 8}}, ping);
  sender.send(ping);
  ASSERT_TRUE(sender.next());
  // Five destinations were eligible and 3 are kept.
  EXPECT_EQ(server.destinations_of(sender_key.public_key()), 3u);
}

// A destination that reads nothing while one source floods it: the flood
// is dropped once it holds its share of the destination's queue, and a
// second source's datagrams still get in.
TEST(TestRelayServer, AFloodToASlowReaderLeavesRoomForAnotherSource) {
  TestRelayServer server;
  auto dest_key = SecretKey::generate(), flood_key = SecretKey::generate(), light_key = SecretKey::generate();
  RawClient dest(server.port()), flood(server.port()), light(server.port());
  ASSERT_TRUE(log_in(dest, dest_key, server.url()));
  ASSERT_TRUE(log_in(flood, flood_key, server.url()));
  ASSERT_TRUE(log_in(light, light_key, server.url()));
  // A ping after the sends: its answer means every send was handled.
  auto send_then_ping = [](RawClient& c, const std::vector<std::uint8_t>& frames) {
    auto bytes = frames;
    encode(frame::Ping{{1, 2, 3, 4, 5, 6, 7, 8}}, bytes);
    c.send(bytes);
    auto answer = c.next();
    return answer && std::holds_alternative<frame::Pong>(*answer);
  };

  // Well past what the destination's queue and both sockets' buffers hold.
  constexpr std::size_t kFloodBytes = 24 << 20, kFloodFrame = 60'000;
  std::vector<std::uint8_t> frames;
  for (std::size_t sent = 0; sent < kFloodBytes; sent += kFloodFrame)
    encode(frame::SendDatagrams{dest_key.public_key(), batch(kFloodFrame, std::nullopt)}, frames);
  ASSERT_TRUE(send_then_ping(flood, frames));
  frames.clear();
  constexpr std::size_t kLight = 10;
  for (std::size_t i = 0; i < kLight; ++i)
    encode(frame::SendDatagrams{dest_key.public_key(), batch(1200, std::nullopt)}, frames);
  ASSERT_TRUE(send_then_ping(light, frames));
  // Frames other than datagrams are queued regardless: the end of what
  // the sources' datagrams left behind.
  const frame::Ping end{{9, 9, 9, 9, 9, 9, 9, 9}};
  // The marker's data differs from the ping data used above, so it cannot be mistaken for another
  // frame. It is queued last, which tells the reading loop where to stop without a timeout.
  ASSERT_TRUE(server.send_to(dest_key.public_key(), end));

  // The two counters have different units: bytes for the flood, frames for the light source.
  std::size_t from_flood = 0, from_light = 0;
  // This is the first time the destination reads after its login; until here its queue could do
  // nothing but fill.
  for (;;) {
    auto f = dest.next();
    ASSERT_TRUE(f) << "the destination's connection ended";
    if (*f == Frame(end)) break;
    auto* d = std::get_if<frame::RecvDatagrams>(&*f);
    if (!d) continue;
    if (d->peer == flood_key.public_key()) from_flood += d->datagrams.contents.size();
    if (d->peer == light_key.public_key()) ++from_light;
  }
  // Less than was sent must arrive, or the queue never ran full and the light source's success
  // would prove nothing.
  EXPECT_LT(from_flood, kFloodBytes) << "the flood never reached the queue's bound";
  EXPECT_EQ(from_light, kLight);
}

TEST(TestRelayServer, RefusesASignatureThatDoesNotProveTheKey) {
  TestRelayServer server;
  auto key = SecretKey::generate();
  RawClient c(server.port());
  EXPECT_EQ(c.status, "HTTP/1.1 101 Switching Protocols");
  auto challenge = c.next();
  ASSERT_TRUE(challenge && std::holds_alternative<frame::ServerChallenge>(*challenge));
  // Signed over another challenge: the key is not proven for this connection.
  Challenge other{};
  std::vector<std::uint8_t> out;
  // The key and the relay's name are right and the signature is well formed; the challenge is the
  // one thing that differs, so the refusal can be put down to it.
  encode(frame::ClientAuth{key.public_key(), key.sign(auth_message(relay_name(server.url()), other)), std::nullopt}, out);
  c.send(out);
  auto answer = c.next();
  ASSERT_TRUE(answer);
  // std::get throws if the answer is another kind of frame, so this also checks that it is a
  // refusal.
  EXPECT_EQ(std::get<frame::ServerAuthDenied>(*answer).reason, "the challenge signature does not verify");
  EXPECT_FALSE(c.next());  // and the connection ends
  EXPECT_EQ(server.clients(), 0u);
}

// A relay the client was led to dial passes the real relay's challenge to
// the client and the client's answer back: the answer names the relay the
// client dialed, so the real relay refuses it.
asio::awaitable<void> middle_relay(asio::ip::tcp::acceptor& listener, std::uint16_t real_port,
                                   std::optional<std::string>& real_answer) {
  // The listener and the result are references held across suspensions, so both must outlive this
  // coroutine; its caller waits for the result before they go out of scope. It serves one client
  // and plays both sides: server towards that client, client towards the real relay.
  auto sock = co_await listener.async_accept(asio::use_awaitable);
  std::string head;
  std::array<char, 512> buf;
  while (head.find("\r\n\r\n") == std::string::npos) {
    auto n = co_await sock.async_read_some(asio::buffer(buf), asio::use_awaitable);
    head.append(buf.data(), n);
  }
  std::string yes = fmt::format("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: {}\r\n\r\n",
                                kUpgradeProtocol);
  co_await asio::async_write(sock, asio::buffer(yes), asio::use_awaitable);
  // The calls on `real` block this thread and the event loop with it. That works because the real
  // relay answers from a thread of its own.
  RawClient real(real_port);
  auto challenge = real.next();
  std::vector<std::uint8_t> out;
  encode(*challenge, out);
  co_await asio::async_write(sock, asio::buffer(out), asio::use_awaitable);
  FrameDecoder dec;
  std::optional<Frame> auth;
  // The client's frame may come in pieces, so bytes are fed to the decoder until it yields a whole
  // one.
  while (!auth) {
    auto n = co_await sock.async_read_some(asio::buffer(buf), asio::use_awaitable);
    dec.feed(std::span(reinterpret_cast<const std::uint8_t*>(buf.data()), n));
    auto f = dec.next();
    if (f && *f) auth = std::move(**f);
  }
  out.clear();
  encode(*auth, out);
  real.send(out);
  auto answer = real.next();
  if (auto* denied = answer ? std::get_if<frame::ServerAuthDenied>(&*answer) : nullptr) {
    real_answer = denied->reason;
  } else {
    // Recorded as text so that a login that went through fails the comparison in the test with a
    // readable value.
    real_answer = "let in";
  }
  out.clear();
  encode(*answer, out);
  co_await asio::async_write(sock, asio::buffer(out), asio::use_awaitable);
}

TEST(RelayClient, AnAnswerPassedOnFromAnotherRelayDoesNotLogIn) {
  TestRelayServer real;
  support::async::testing::run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor listener(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // The client is given this listener's URL, with its port. That name goes into its signature,
    // which therefore cannot match the real relay's name.
    auto middle_url = *RelayUrl::parse(fmt::format("http://127.0.0.1:{}/", listener.local_endpoint().port()));
    std::optional<std::string> real_answer;
    asio::co_spawn(ex, middle_relay(listener, real.port(), real_answer), asio::detached);
    auto key = SecretKey::generate();
    ClientBuilder builder{middle_url, key, std::nullopt, nullptr, nullptr};
    auto r = co_await RelayClient::connect(std::move(builder));
    EXPECT_FALSE(r.has_value());
    // The result is set in another coroutine, so the test waits for it instead of assuming that it
    // is there when the dial fails.
    CO_ASSERT_TRUE(co_await until([&] { return real_answer.has_value(); }));
    EXPECT_EQ(*real_answer, "the challenge signature does not verify");
    EXPECT_FALSE(real.is_connected(key.public_key()));
    // The real relay saw one login attempt and refused it; the failure was not a connection that
    // broke earlier.
    EXPECT_EQ(real.refused(), 1u);
  }());
}

// However a token reached the dial (a map entry made without the endpoint's
// check, a lent one), one the frame cannot carry fails the dial.
TEST(RelayClient, ATokenTooLongForTheFrameFailsTheDial) {
  TestRelayServer server;
  support::async::testing::run([&]() -> asio::awaitable<void> {
    // One byte over the limit: 4096 + 1 = 4097, the two numbers in the expected message. The
    // builder takes the token as it is, so the check has to happen during the dial.
    ClientBuilder builder{server.url(), SecretKey::generate(), std::string(kMaxTokenLen + 1, 't'), nullptr, nullptr};
    auto r = co_await RelayClient::connect(std::move(builder));
    CO_ASSERT_TRUE(!r.has_value());
    EXPECT_EQ(r.error().to_string(), "relay handshake failed: access token of 4097 bytes is longer than the 4096 a relay takes");
  }());
}

TEST(TestRelayServer, AMalformedAuthFrameEndsTheConnection) {
  TestRelayServer server;
  RawClient c(server.port());
  ASSERT_TRUE(c.next());
  // A ClientAuth that announces a 4 GiB body.
  c.send({0x02, 0xff, 0xff, 0xff, 0xff, 0x00});
  // The server ends the connection on the announced length and does not wait for a body that will
  // never come.
  EXPECT_FALSE(c.next());
  EXPECT_EQ(server.clients(), 0u);
}


TEST(RelayClient, SpeaksTlsToAnHttpsRelayAndChecksItsCertificate) {
  TestRelayServer server({.tls = true});
  EXPECT_EQ(server.url().scheme(), "https");
  support::async::testing::run([&]() -> asio::awaitable<void> {
    auto key = SecretKey::generate();
    // The server's certificate authority is passed as the root, since the system's own roots do
    // not know it.
    auto trusted = std::make_shared<RelayTlsConfig>(RelayTlsConfig{server.ca_pem()});
    ClientBuilder with_ca{server.url(), key, std::nullopt, nullptr, trusted};
    auto ok = co_await RelayClient::connect(std::move(with_ca));
    CO_ASSERT_TRUE(ok.has_value());
    CO_ASSERT_TRUE(co_await until([&] { return server.is_connected(key.public_key()); }));
    // A ping through TLS comes back.
    std::vector<Frame> ping;
    ping.emplace_back(frame::Ping{PingData{1, 2, 3, 4, 5, 6, 7, 8}});
    CO_ASSERT_TRUE((co_await ok->sink().send(std::move(ping))).has_value());
    // The first frame after the login must be the answer to this ping, with the same eight bytes.
    auto pong = co_await ok->frames().recv();
    CO_ASSERT_TRUE(pong && *pong);
    EXPECT_EQ(**pong, Frame(frame::Pong{PingData{1, 2, 3, 4, 5, 6, 7, 8}}));

    // Without the certificate among the roots the dial fails in TLS.
    ClientBuilder without_ca{server.url(), key, std::nullopt, nullptr, nullptr};
    // The key and the server are those of the successful dial; just the roots differ. The error
    // kind is checked, so a failure before TLS would not pass.
    auto refused = co_await RelayClient::connect(std::move(without_ca));
    CO_ASSERT_TRUE(!refused.has_value());
    EXPECT_TRUE(refused.error().is(ConnectError::Tls)) << refused.error().to_string();
  }());
}


// An HTTP proxy for one test: every CONNECT is tunnelled to its target
// (noted in `targets`), or refused with 403 when `refuse` is set.
struct TestProxy {
  // Starts accepting as soon as it is built. The coroutine uses this object's listener, so the
  // proxy must stay where it is until the listener is closed.
  explicit TestProxy(asio::any_io_executor ex) : listener(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(ex, accept(), asio::detached);
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/", listener.local_endpoint().port()); }

  asio::awaitable<void> accept() {
    for (;;) {
      boost::system::error_code ec;
      auto sock = co_await listener.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      // Closing the listener completes the pending accept with an error, and that is how this loop
      // ends.
      if (ec) co_return;
      // Each client gets its own coroutine, so a long tunnel does not keep the next client
      // waiting.
      asio::co_spawn(listener.get_executor(), tunnel(std::make_shared<asio::ip::tcp::socket>(std::move(sock))),
                     asio::detached);
    }
  }
  // Copies one direction until the source ends or an error occurs, then shuts down the sending
  // half of the target. The other direction can go on, so data still on its way back is not cut
  // off. The shared pointers keep both sockets alive while either direction runs.
  static asio::awaitable<void> pipe(std::shared_ptr<asio::ip::tcp::socket> from, std::shared_ptr<asio::ip::tcp::socket> to) {
    std::array<char, 4096> buf;
    for (;;) {
      boost::system::error_code ec;
      auto n = co_await from->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      co_await asio::async_write(*to, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    boost::system::error_code ignored;
    to->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }
  asio::awaitable<void> tunnel(std::shared_ptr<asio::ip::tcp::socket> client) {
    std::string head;
    char c;
    boost::system::error_code ec;
    while (!head.ends_with("\r\n\r\n")) {
      // Reads one byte at a time in order to stop right behind the head; what the client sends
      // next belongs to the tunnel and is left for pipe.
      co_await asio::async_read(*client, asio::buffer(&c, 1), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      head.push_back(c);
    }
    // "CONNECT " has 8 characters, and the target runs up to the next space: "CONNECT host:443
    // HTTP/1.1" gives "host:443".
    std::string target = head.substr(8, head.find(' ', 8) - 8);  // "CONNECT host:port HTTP/1.1"
    // Noted before the decision to refuse, so refused requests are listed too.
    targets.push_back(target);
    if (refuse) {
      co_await asio::async_write(*client, asio::buffer(std::string("HTTP/1.1 403 Forbidden\r\n\r\n")),
                                 asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    // The last colon separates the port. What comes before it must be a literal IP address,
    // because make_address does not look up names.
    auto colon = target.rfind(':');
    auto upstream = std::make_shared<asio::ip::tcp::socket>(client->get_executor());
    asio::ip::tcp::endpoint ep(asio::ip::make_address(target.substr(0, colon)),
                               static_cast<std::uint16_t>(std::stoi(target.substr(colon + 1))));
    co_await upstream->async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await asio::async_write(*client, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")),
                               asio::redirect_error(asio::use_awaitable, ec));
    // One direction runs on its own and the other in this coroutine. Awaiting both in turn would
    // block the replies until the client had finished sending.
    asio::co_spawn(client->get_executor(), pipe(client, upstream), asio::detached);
    co_await pipe(upstream, client);
  }

  asio::ip::tcp::acceptor listener;
  std::vector<std::string> targets;
  bool refuse = false;
};

TEST(RelayClient, GoesThroughTheProxyItIsGiven) {
  TestRelayServer server({.tls = true});
  support::async::testing::run([&]() -> asio::awaitable<void> {
    TestProxy proxy(co_await asio::this_coro::executor);
    auto key = SecretKey::generate();
    auto trusted = std::make_shared<RelayTlsConfig>(RelayTlsConfig{server.ca_pem()});
    ClientBuilder via{server.url(), key, std::nullopt, nullptr, trusted, proxy.url()};
    auto ok = co_await RelayClient::connect(std::move(via));
    CO_ASSERT_TRUE(ok.has_value());
    // Exactly one CONNECT, and it names the relay's own port: the TLS connection ran through the
    // tunnel, and the proxy was asked once.
    EXPECT_EQ(proxy.targets, std::vector<std::string>{fmt::format("127.0.0.1:{}", server.port())});
    CO_ASSERT_TRUE(co_await until([&] { return server.is_connected(key.public_key()); }));

    // The flag is read for each request, so it takes effect for the next dial while the first
    // tunnel stays up.
    proxy.refuse = true;
    ClientBuilder refused_builder{server.url(), SecretKey::generate(), std::nullopt, nullptr, trusted, proxy.url()};
    auto refused = co_await RelayClient::connect(std::move(refused_builder));
    CO_ASSERT_TRUE(!refused.has_value());
    EXPECT_TRUE(refused.error().is(ConnectError::Proxy)) << refused.error().to_string();
    EXPECT_NE(refused.error().to_string().find("403 Forbidden"), std::string::npos);
    // Makes the pending accept fail, which ends the proxy's accept coroutine before the proxy goes
    // away.
    proxy.listener.close();
  }());
}

TEST(ActiveRelay, DialingAgainstARelayThatNeverAnswers) {
  asio::io_context quiet_ioc;
  asio::ip::tcp::acceptor quiet(quiet_ioc, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto url = *RelayUrl::parse(fmt::format("http://127.0.0.1:{}/", quiet.local_endpoint().port()));
  support::async::testing::run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto t = fast_timings();
    // Four times the 100 ms after which queued datagrams are dropped, so the drop falls inside the
    // dial and is logged before the dial times out.
    t.dial_timeout = 400ms;
    t.backoff_first = 5s;  // stays waiting after the first failure
    LogCapture logs("varrow::socket::transports::relay=debug");
    Actor a(url, SecretKey::generate(), home_watch(url), t);
    a.start(ex);
    // Datagrams queued while dialing are dropped at the next tick.
    (void)a.datagrams.try_send(send_item(a.key.public_key(), url, batch(10, {})));
    // Queries are answered during a dial. The answer is false even for the actor's own key, since
    // no connection has seen anyone yet.
    EXPECT_FALSE(co_await a.query(a.key.public_key()));
    CO_ASSERT_TRUE(co_await until([&] { return a.metrics->relay_conns_failed.get() == 1; }));
    // Waiting: route queries still answered, false.
    EXPECT_FALSE(co_await a.query(a.key.public_key()));
    a.stop.cancel();
    CO_ASSERT_TRUE(co_await until([&] { return *a.ended; }));
    // The log is taken after the actor has ended, as the last lines looked for are written on its
    // way out.
    auto out = logs.take();
    EXPECT_NE(out.find("Dropping datagrams to send. UNDELIVERABLE_DATAGRAM_TIMEOUT=100ms"), std::string::npos) << out;
    EXPECT_NE(out.find("Failed to connect to relay server: timeout (>400ms) trying to establish a connection"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Shutdown."), std::string::npos);
    EXPECT_NE(out.find("exiting"), std::string::npos);
  }());
}

TEST(ActiveRelay, CancellingDuringADialEndsTheActorQuietly) {
  asio::io_context quiet_ioc;
  asio::ip::tcp::acceptor quiet(quiet_ioc, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto url = *RelayUrl::parse(fmt::format("http://127.0.0.1:{}/", quiet.local_endpoint().port()));
  support::async::testing::run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Actor a(url, SecretKey::generate(), home_watch(url));
    a.start(ex);
    // Gives the dial time to start and to get stuck on the silent listener, so the cancel meets a
    // dial in progress.
    co_await sleep_for(100ms);
    a.stop.cancel();
    CO_ASSERT_TRUE(co_await until([&] { return *a.ended; }, 1000ms));
    // A cancelled dial is not a failed one: the counter stays at 0 and the status remains as it
    // was while connecting, with no failure recorded.
    EXPECT_EQ(a.metrics->relay_conns_failed.get(), 0u);
    auto s = a.watch.get();
    EXPECT_TRUE(s && std::holds_alternative<RelayConnecting>(s->state));
  }());
}


TEST(RelaySender, ARelayPathTakesTheFirstSenderWithRoom) {
  auto url = *RelayUrl::parse("https://relay.example/");
  auto dest = SecretKey::generate().public_key();
  std::vector<std::uint8_t> bytes(30, 9);
  Transmit t{bytes, std::size_t{10}, std::uint8_t{1}};
  // Without any sender the result says so, which keeps it apart from senders that merely have no
  // room.
  EXPECT_EQ(send_on_relay_path({}, url, dest, t), RelayPathSend::NoTransport);

  auto full = support::async::channel<RelaySendItem>(1);
  auto open = support::async::channel<RelaySendItem>(4);
  std::vector<RelaySender> senders{RelaySender(full.first), RelaySender(open.first)};
  EXPECT_EQ(send_on_relay_path(senders, url, dest, t), RelayPathSend::Sent);  // into `full`
  EXPECT_EQ(send_on_relay_path(senders, url, dest, t), RelayPathSend::Sent);  // `full` is full: into `open`
  // Taking the second item from `open` shows where it went: the one slot of `full` was already in
  // use, and the call moved on without waiting.
  auto item = open.second.try_recv();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->dest, dest);
  EXPECT_EQ(item->url, url);
  FrameDecoder dec;
  // The item carries the encoded frame, so it is decoded here to compare the contents. No bytes
  // may be left over afterwards, or the item would hold more than its one frame.
  dec.feed(item->frame.span());
  auto f = dec.next();
  ASSERT_TRUE(f && *f);
  EXPECT_EQ(std::get<frame::SendDatagrams>(**f),
            (frame::SendDatagrams{dest, Datagrams{bytes, std::uint16_t{10}, std::uint8_t{1}}}));
  EXPECT_EQ(dec.buffered(), 0u);

  std::vector<RelaySender> only_full{RelaySender(full.first)};
  // A full queue means try again later.
  EXPECT_EQ(send_on_relay_path(only_full, url, dest, t), RelayPathSend::Pending);
  // With the receiver closed, the same sender gives an error instead of Pending, because waiting
  // would not help.
  full.second.close();
  auto closed = send_on_relay_path(only_full, url, dest, t);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().to_string(), "channel to actor is closed");
}


// A flood's Retries take no more than their room of the relay send queue:
// once it is theirs, a newcomer's Retry still finds the last quarter, a
// connection's packet still finds the queue's rest, and a Retry written (or
// dropped anywhere on the way) gives its place back. Through many relays
// they stop at the room's whole.
TEST(RelaySender, RetriesTakeTheirShareOfTheSendQueueAndConnectionsKeepTheRest) {
  auto url = *RelayUrl::parse("https://relay.example/");
  auto dest = SecretKey::generate().public_key();
  std::vector<std::uint8_t> bytes(40, 3);
  const Transmit t{bytes, std::nullopt, std::nullopt};
  auto queue = support::async::channel<RelaySendItem>(kRelaySendQueue);
  auto room = StatelessRoom::make();
  RelaySender sender(queue.first, nullptr, room);
  // Sends until the queue or the room refuses and returns how many went in. The bound on `n` stops
  // the loop if nothing refuses, and the result is then one more than the queue can hold.
  auto count = [&](const RelayUrl& u, RelayTraffic what) {
    std::size_t n = 0;
    while (n <= kRelaySendQueue && sender.poll_send(u, dest, t, what).value()) ++n;
    return n;
  };
  EXPECT_EQ(count(url, RelayTraffic::Stateless), StatelessRoom::kPerRelay * 3 / 4);
  EXPECT_EQ(count(url, RelayTraffic::StatelessNewcomer), StatelessRoom::kPerRelay / 4);
  EXPECT_TRUE(sender.poll_send(url, dest, t).value());
  // The places left are those outside the Retries' room, less the one taken by the packet sent on
  // the line above.
  EXPECT_EQ(count(url, RelayTraffic::Connection), kRelaySendQueue - StatelessRoom::kPerRelay - 1);

  // Drained, the Retries' places come back with their items.
  for (std::size_t i = 0; i < kRelaySendQueue; ++i) ASSERT_TRUE(queue.second.try_recv());
  // The queue held kRelaySendQueue items in all, Retries and packets together. Receiving an item
  // and letting it go is enough to free its place.
  EXPECT_EQ(room->taken(), 0u);
  EXPECT_EQ(count(url, RelayTraffic::Stateless), StatelessRoom::kPerRelay * 3 / 4);
  { auto item = queue.second.try_recv(); }
  // One Retry was taken out and destroyed in its block, so exactly one more fits before the limit
  // is met again.
  EXPECT_EQ(count(url, RelayTraffic::Stateless), 1u);
  // Empties the queue so that the following counts start from nothing.
  while (queue.second.try_recv()) {
  }

  // No single relay reaches its own limit's worth of all the room, so the sum over 64 of them
  // shows the overall limit, kInAll.
  std::size_t many = 0;
  for (int i = 0; i < 64; ++i)
    many += count(*RelayUrl::parse(fmt::format("https://relay{}.example/", i)), RelayTraffic::StatelessNewcomer);
  EXPECT_EQ(many, StatelessRoom::kInAll);
  // The Retries are at their overall limit and a connection's packet still goes in.
  EXPECT_TRUE(sender.poll_send(url, dest, t).value());
}

// Frames go into reused buffers: one given back is taken again and holds
// only the new frame; a pool keeps no more idle buffers, and none larger,
// than it may.
TEST(RelaySender, FramesReuseThePoolsBuffers) {
  // Keeps at most 2 idle buffers of at most 70,000 bytes each; the frame of 3000 bytes below is
  // well under that, so its buffer is kept.
  auto pool = std::make_shared<BytePool>(2, 70000);
  auto url = *RelayUrl::parse("https://relay.example/");
  auto dest = SecretKey::generate().public_key();
  auto queue = support::async::channel<RelaySendItem>(4);
  RelaySender sender(queue.first, pool);
  std::vector<std::uint8_t> big(3000, 1), small{4, 5};
  ASSERT_TRUE(sender.poll_send(url, dest, Transmit{big, std::size_t{1200}, std::nullopt}).value());
  const std::uint8_t* first = nullptr;
  {
    // The item must be destroyed at the end of this block: that is what returns its buffer to the
    // pool. The address is remembered to recognise the buffer later.
    auto item = queue.second.try_recv();
    ASSERT_TRUE(item);
    first = item->frame.bytes().data();
  }
  EXPECT_EQ(pool->idle(), 1u);
  ASSERT_TRUE(sender.poll_send(url, dest, Transmit{small, std::nullopt, std::nullopt}).value());
  auto item = queue.second.try_recv();
  ASSERT_TRUE(item);
  // The same address shows that the buffer was reused. The checks after it show that the 2 bytes
  // replaced the earlier 3000 instead of being followed by them.
  EXPECT_EQ(item->frame.bytes().data(), first);
  EXPECT_EQ(contents_len(*item), 2u);
  FrameDecoder dec;
  dec.feed(item->frame.span());
  auto f = dec.next();
  ASSERT_TRUE(f && *f);
  EXPECT_EQ(std::get<frame::SendDatagrams>(**f), (frame::SendDatagrams{dest, Datagrams{small, std::nullopt, std::nullopt}}));
  EXPECT_EQ(dec.buffered(), 0u);

  BytePool bounded(1, 100);
  // 200 bytes exceed the limit of 100, so this buffer is not kept. Of the next two, which are
  // small enough, the first fills the single idle place and the second is let go.
  bounded.give_back(std::vector<std::uint8_t>(200));
  EXPECT_EQ(bounded.idle(), 0u);
  bounded.give_back(std::vector<std::uint8_t>(10));
  bounded.give_back(std::vector<std::uint8_t>(10));
  EXPECT_EQ(bounded.idle(), 1u);
}

// A relay outside the relay map that admits only pass holders: a dial
// through it is refused until a token is lent for it, then logs in with it.
TEST(RelayTransport, ALentTokenLogsInAtARelayOutsideTheMap) {
  const auto home_key = SecretKey::generate();
  TestRelayServer server({[&](const EndpointId& id, const std::optional<std::string>& t) -> std::optional<std::string> {
    // The home endpoint is let in by its key and anyone else by the token. An absent token
    // compares unequal to the text, so it is refused.
    if (id == home_key.public_key() || t == "the pass") return std::nullopt;
    return "no pass";
  }});
  support::async::testing::run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // B's relay map is empty, so its dial to the server is for a relay known from the datagram's
    // address alone.
    Endpoint a(map_of({server.url()}), fast_timings(), home_key), b{RelayMap()};
    a.transport->create_network_change_sender().send_relay_actor(NetworkChange{server.url()});
    CO_ASSERT_TRUE(co_await until([&] { return server.is_connected(home_key.public_key()); }));

    std::vector<std::uint8_t> hello = {1, 2, 3};
    auto send = [&] {
      return b.transport->create_sender().poll_send(server.url(), home_key.public_key(),
                                                    Transmit{hello, std::nullopt, std::nullopt});
    };
    CO_ASSERT_TRUE(send().value());
    // The first dial goes out without a token and is refused, which proves that the later success
    // is due to the lent one.
    CO_ASSERT_TRUE(co_await until([&] { return server.refused() >= 1; }));
    EXPECT_FALSE(server.is_connected(b.key.public_key()));
    EXPECT_FALSE(b.config.relay_map.contains(server.url()));

    auto loan = LentRelayTokens::lend(b.config.lent_tokens, server.url(), "the pass");
    CO_ASSERT_TRUE(send().value());
    CO_ASSERT_TRUE(co_await until([&] { return server.is_connected(b.key.public_key()); }));
    // Datagrams queued while it dials are dropped; the next ones arrive.
    bool arrived = false;
    // Sends again every 20 ms, up to 100 times, about two seconds. The receiving side is polled
    // directly and not awaited, because an early datagram may never come.
    for (int i = 0; i < 100 && !arrived; ++i) {
      CO_ASSERT_TRUE(send().value());
      std::vector<std::uint8_t> storage(2048);
      std::vector<std::span<std::uint8_t>> bufs{std::span(storage)};
      std::vector<RecvMeta> metas(1);
      std::vector<RecvInfo> infos(1);
      co_await sleep_for(20ms);
      auto r = a.transport->poll_recv(bufs, metas, infos);
      arrived = r && *r && **r == 1 && infos[0].remote == Addr::relay(server.url(), b.key.public_key());
    }
    EXPECT_TRUE(arrived);
    // Neither the loan nor the connection added the relay to the map.
    EXPECT_FALSE(b.config.relay_map.contains(server.url()));
    a.cancel.cancel();
    b.cancel.cancel();
    co_await sleep_for(50ms);
  }());
}

TEST(RelayTransport, ANewHomeRelayLeavesTheOldOneToIdleOut) {
  TestRelayServer first, second;
  support::async::testing::run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto t = fast_timings();
    // Short enough that the former home relay idles out within the wait below.
    t.inactive_cleanup = 500ms;
    Endpoint a(map_of({first.url(), second.url()}), t);
    auto net = a.transport->create_network_change_sender();
    net.send_relay_actor(NetworkChange{first.url()});
    CO_ASSERT_TRUE(co_await until([&] { return first.is_connected(a.key.public_key()); }));
    // A rebind has every connected relay check its connection: a ping.
    CO_ASSERT_TRUE(co_await until([&] { return first.pings() == 1; }));
    // The pings before and after are awaited separately, so the second one can be put down to the
    // rebind.
    net.send_relay_actor(Rebind{});
    CO_ASSERT_TRUE(co_await until([&] { return first.pings() == 2; }));

    LogCapture logs("varrow::socket::transports::relay=info");
    net.send_relay_actor(NetworkChange{second.url()});
    CO_ASSERT_TRUE(co_await until([&] { return second.is_connected(a.key.public_key()); }));
    auto status = a.transport->home_relay_watch().get();
    CO_ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->url, second.url());
    // Two changes: from none to the first relay, and from the first to the second.
    EXPECT_EQ(a.metrics->relay_home_change.get(), 2u);
    // The first relay is no longer home, sends nothing and ends.
    CO_ASSERT_TRUE(co_await until([&] { return !first.is_connected(a.key.public_key()); }, 3000ms));
    // Longer than the idle limit of 500 ms, so the second relay would be gone by now if being home
    // did not exempt it.
    co_await sleep_for(700ms);
    EXPECT_TRUE(second.is_connected(a.key.public_key()));
    auto out = logs.take();
    EXPECT_NE(out.find(fmt::format("home is now relay {}, was Some(\"{}\")", second.url(), first.url())),
              std::string::npos)
        << out;

    // No preferred relay: the status goes away, and so does the relay address.
    net.send_relay_actor(NetworkChange{std::nullopt});
    CO_ASSERT_TRUE(co_await until([&] { return !a.transport->local_addr_watch().get().has_value(); }));
    EXPECT_FALSE(a.transport->home_relay_watch().get());
    a.cancel.cancel();
    co_await sleep_for(50ms);
  }());
}


TEST(RelayTransport, ShutdownAbortsActiveRelaysThatOutlastItsBound) {
  // Over TLS a graceful close waits for the relay's own close_notify; a
  // relay that never answers it makes the close take its full bound of 1 s,
  // longer than the shutdown's bound here.
  TestRelayServer server({.tls = true});
  server.set_hold_on_close(true);
  support::async::testing::run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The fixture first builds a transport with an empty map. The config is then changed and a
    // second transport built from it, since a config changed afterwards would not be certain to
    // reach the first.
    Endpoint a(map_of({}));
    a.config.relay_map = map_of({server.url()});
    a.config.tls = std::make_shared<RelayTlsConfig>(RelayTlsConfig{server.ca_pem()});
    a.config.shutdown_bound = 200ms;
    a.transport.emplace(a.config, a.cancel.child());
    a.transport->create_network_change_sender().send_relay_actor(NetworkChange{server.url()});
    CO_ASSERT_TRUE(co_await until([&] { return server.is_connected(a.key.public_key()); }));
    CO_ASSERT_TRUE(co_await until([&] { return is_connected_status(a.transport->home_relay_watch().get()); }));
    LogCapture logs("varrow::socket::transports::relay=debug");
    a.cancel.cancel();
    // Between the shutdown's bound of 200 ms and the close's own of 1 s: late enough for the abort
    // to be logged, too early for the close to have run out by itself.
    co_await sleep_for(500ms);
    auto out = logs.take();
    EXPECT_NE(out.find("Failed to shut down all ActiveRelayActors"), std::string::npos) << out;
    // Aborted: the close's own bound never ran out.
    EXPECT_EQ(out.find("Relay server did not close within"), std::string::npos) << out;
  }());
}

// Dropped while its actor closes a relay connection that the relay never
// lets end, the transport does not wait out the actor's shutdown bound on
// the thread that drops it (an endpoint's event loop).
TEST(RelayTransport, DroppedMidShutdownReturnsWithoutWaitingOutItsBound) {
  TestRelayServer server({.tls = true});
  server.set_hold_on_close(true);
  // Declared outside the loop's run, so that the time is checked after the loop has ended and its
  // cleanup has passed too.
  std::chrono::steady_clock::duration drop_took{};
  support::async::testing::run([&]() -> asio::awaitable<void> {
    Endpoint a(map_of({}));
    a.config.relay_map = map_of({server.url()});
    a.config.tls = std::make_shared<RelayTlsConfig>(RelayTlsConfig{server.ca_pem()});
    a.transport.emplace(a.config, a.cancel.child());
    a.transport->create_network_change_sender().send_relay_actor(NetworkChange{server.url()});
    CO_ASSERT_TRUE(co_await until([&] { return is_connected_status(a.transport->home_relay_watch().get()); }));
    a.cancel.cancel();
    // Long enough for the shutdown to have begun and to be stuck on the held connection when the
    // transport is dropped.
    co_await sleep_for(50ms);
    const auto start = std::chrono::steady_clock::now();
    a.transport.reset();
    drop_took = std::chrono::steady_clock::now() - start;
  }());
  EXPECT_LT(drop_took, 500ms);
}


// Dropped while its relay thread resolves the relay's host through the
// endpoint's resolver (and a name server that never answers), the
// transport returns at once and its thread, which goes on for a while,
// never owns the resolver: it goes with the endpoint's loop, which owns
// its I/O (the thread once dropped it after that loop had gone).
TEST(RelayTransport, DroppedMidLookupLeavesTheResolverToTheEndpointsLoop) {
  std::chrono::steady_clock::duration drop_took{};
  support::async::testing::run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // A bound socket that reads the query and never answers. It lets the test see the moment a
    // lookup starts, and keeps that lookup pending.
    asio::ip::udp::socket mute(ex, {asio::ip::make_address("127.0.0.1"), 0});
    dns::ResolverConfig rc;
    rc.name_servers = {SocketAddr::v4(Ipv4Bytes{127, 0, 0, 1}, mute.local_endpoint().port())};
    // One try of 200 ms limits how long the abandoned lookup can go on after the transport is
    // gone.
    rc.query_timeout = 200ms;
    rc.tries = 1;
    const auto url = *RelayUrl::parse("https://relay.mute.test:4443/");
    Endpoint a(map_of({}));
    a.config.relay_map = map_of({url});
    auto resolver = dns::DnsResolver::create(ex, rc).value();
    a.config.dns_resolver = resolver;
    a.transport.emplace(a.config, a.cancel.child());
    a.transport->create_network_change_sender().send_relay_actor(NetworkChange{url});
    std::array<std::uint8_t, 512> query{};
    asio::ip::udp::endpoint from;
    // The arrival of a query proves that the lookup is under way, so the drop below falls in the
    // middle of it and not before it.
    co_await mute.async_receive_from(asio::buffer(query), from, asio::use_awaitable);
    const auto start = std::chrono::steady_clock::now();
    a.transport.reset();
    drop_took = std::chrono::steady_clock::now() - start;
    // Gives up the test's own reference while the loop is still running.
    resolver.reset();
  }());
  EXPECT_LT(drop_took, 500ms);
}

}  // namespace
}  // namespace varrow::socket::transports::relay
