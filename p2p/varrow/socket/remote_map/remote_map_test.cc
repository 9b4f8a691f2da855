// The remote map and its actors, with stand-in connections and real UDP
// sockets on 127.0.0.1 watching where datagrams go.
#include "varrow/socket/remote_map/remote_map.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/async/timeout.h"
#include "support/log.h"
#include "varrow/address_lookup/testing/test_lookup.h"
#include "varrow/socket/testing/addrs.h"
#include "varrow/socket/testing/fake_connection.h"
#include "support/async/testing/run.h"
#include "varrow/testing/coroutine_test.h"

namespace varrow::socket {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;
using testing::FakeConnection;
using testing::key;
using transports::FourTuple;

template <class F>
void run(F body, std::chrono::seconds limit = std::chrono::seconds(15)) {
  varrow::testing::run_on_strand(std::move(body), limit);
}


// A plain UDP socket on 127.0.0.1 that records what reaches it.
struct Listener {
  explicit Listener(asio::any_io_executor ex)
      : sock(ex, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    sock.non_blocking(true);
  }
  SocketAddr addr() const { return SocketAddr::v4({127, 0, 0, 1}, sock.local_endpoint().port()); }
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    for (;;) {
      char buf[2048];
      boost::system::error_code ec;
      asio::ip::udp::endpoint from;
      auto n = sock.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec) return out;
      out.emplace_back(buf, n);
    }
  }
  asio::ip::udp::socket sock;
};

// One endpoint's remote map with its shared pieces; the transports send
// from a real socket on 127.0.0.1.
struct Env {
  explicit Env(asio::any_io_executor ex, ActorTimings timings = {})
      : strand(ex),
        transports(transports::Transports::bind(
                       {transports::TransportConfig{
                           {{IpAddr::v4({127, 0, 0, 1}), 32}, 0, 0, true, true}, true}},
                       metrics)
                       .value()),
        map(ex, metrics, direct_addrs->watch(), lookup, cancel,
            std::make_shared<BiasedRttPathSelector>(), timings) {}

  transports::TransportsSender sender() const { return transports.create_sender(); }
  RemoteStateMessage datagram(std::string_view text) const {
    transports::Transmit t;
    t.contents = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    return RemoteStateMessage{
        RemoteStateMessage::SendDatagram{sender(), OwnedTransmit::copy_of(t)}};
  }
  // Resolves `remote` with `addrs`; the reply.
  // (Sets are made outside co_await expressions: g++ 12 cannot keep an
  // initializer list alive across a suspension.)
  awaitable<ResolveReply> resolve(const EndpointId& remote, std::set<TransportAddr> addrs) {
    auto [tx, rx] = support::async::oneshot<ResolveReply>();
    co_await map.resolve_remote(EndpointAddr(remote, std::move(addrs)), std::move(tx));
    co_return (co_await rx.recv()).value();
  }
  // Ends every actor and reaps it, so that nothing runs on after the test.
  awaitable<void> shutdown() {
    cancel.cancel();
    while (map.running_actors() > 0) (void)co_await reap_next();
  }
  awaitable<PathStateReceiver> add(const EndpointId& remote, ConnHandle conn) {
    auto [tx, rx] = support::async::oneshot<PathStateReceiver>();
    co_await map.add_connection(remote, std::move(conn), std::move(tx));
    co_return (co_await rx.recv()).value();
  }
  // A connection (client side unless `client` is false) whose first path
  // leads to `to`.
  std::shared_ptr<FakeConnection> connection_to(const SocketAddr& to, bool client = true) {
    auto c = std::make_shared<FakeConnection>(client);
    c->add_path(0, 1ms);
    c->paths[0].net = map.mapped_addrs().to_mapped_tuple(FourTuple::ip(to));
    return c;
  }
  // The next ended actor, reaped; its remote and how many messages it
  // handed back.
  struct Reaped {
    EndpointId endpoint_id;
    std::size_t undelivered;
  };
  awaitable<Reaped> reap_next() {
    auto exit = (co_await map.join_next()).value();
    Reaped r{exit.endpoint_id, exit.undelivered.size()};
    map.remove_or_restart_actor(exit.endpoint_id, std::move(exit.undelivered));
    co_return r;
  }

  asio::any_io_executor strand;
  std::shared_ptr<SocketMetrics> metrics = std::make_shared<SocketMetrics>();
  std::shared_ptr<support::async::Watchable<CandidateSet>> direct_addrs =
      std::make_shared<support::async::Watchable<CandidateSet>>();
  std::shared_ptr<address_lookup::AddressLookupServices> lookup =
      std::make_shared<address_lookup::AddressLookupServices>(
          std::make_shared<address_lookup::Metrics>());
  support::async::CancellationToken cancel;
  transports::Transports transports;
  RemoteMap map;
};

TEST(RemoteMap, OneActorPerRemoteStartedOnFirstMessageAndReused) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    Env env(ex);
    Listener a(ex);
    std::set<TransportAddr> just_a{a.addr()};
    auto r1 = co_await env.resolve(key(1), just_a);
    EXPECT_TRUE(r1);
    EXPECT_EQ(env.map.running_actors(), 1u);
    auto first = env.map.remote_actors().get(key(1));
    CO_ASSERT_TRUE(first);

    auto conn = env.connection_to(a.addr());
    PathStateReceiver watcher = co_await env.add(key(1), conn);
    EXPECT_EQ(env.map.running_actors(), 1u);
    EXPECT_TRUE(env.map.remote_actors().get(key(1))->same_inbox(*first));
    auto snapshot = watcher.get(conn);
    CO_ASSERT_TRUE(snapshot.size() == 1u);
    EXPECT_EQ(snapshot.selected_id(), std::optional<PathId>(0)) << "the only path is selected";
    EXPECT_EQ(env.metrics->num_conns_opened.get(), 1u);

    auto r2 = co_await env.resolve(key(2), just_a);
    EXPECT_TRUE(r2);
    EXPECT_EQ(env.map.running_actors(), 2u);
    EXPECT_EQ(env.map.remote_actors().size(), 2u);
    const auto text = debug(env.map.remote_actors());
    EXPECT_TRUE(text.starts_with("ReadOnlyMap({")) << text;
    EXPECT_NE(text.find(key(2).fmt_short() + ": RemoteStateInbox"), std::string::npos) << text;
    EXPECT_FALSE(env.map.remote_actors().get(key(2))->same_inbox(*first));
    co_await env.shutdown();
  });
}

// Without an address and without any lookup service the request fails at
// once; with a service it waits for the service's answer, and the actor
// stays alive while it waits, far past its idle time.
TEST(RemoteMap, ResolveRemoteAnsweredFromAddressesOrTheLookup) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    Env env(ex, ActorTimings{100ms, 60s});
    auto failed = co_await env.resolve(key(1), std::set<TransportAddr>());
    CO_ASSERT_TRUE(!failed);
    EXPECT_EQ(failed.error().kind(),
              address_lookup::AddressLookupFailed::Kind::NoServiceConfigured);

    auto shared = std::make_shared<address_lookup::testing::TestLookup::Shared>();
    env.lookup->add_boxed(
        std::make_unique<address_lookup::testing::TestLookup>("test", true, shared));
    auto [tx, rx] = support::async::oneshot<ResolveReply>();
    EndpointAddr bare(key(2), std::set<TransportAddr>());
    co_await env.map.resolve_remote(bare, std::move(tx));
    co_await support::async::testing::sleep_for(300ms);
    EXPECT_FALSE(rx.try_recv()) << "no answer before the service has one";
    EXPECT_TRUE(env.map.remote_actors().get(key(2))) << "a waiting request keeps the actor";
    std::optional<support::async::Sender<address_lookup::ServiceResult>> feed;
    {
      std::lock_guard lock(shared->mutex);
      if (shared->feeds.size() != 1u) {
        ADD_FAILURE() << "one resolve expected";
        co_return;
      }
      feed = shared->feeds[0];
    }
    Listener a(ex);
    std::set<TransportAddr> found{a.addr()};
    auto item = address_lookup::testing::make_item("test", key(2), found);
    (void)co_await feed->send(std::move(item));
    auto answer = (co_await rx.recv()).value();
    EXPECT_TRUE(answer);
    co_await env.shutdown();
  });
}

// An actor with nothing to do ends after its idle time; reaping removes
// its entry, and the next message starts a fresh one. join_next waits while
// no actor runs and resumes when one is started.
TEST(RemoteMap, IdleActorsAreReapedAndStartedAfresh) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    Env env(ex, ActorTimings{150ms, 60s});
    Listener a(ex);
    auto started = std::chrono::steady_clock::now();
    std::set<TransportAddr> just_a{a.addr()};
    auto r3 = co_await env.resolve(key(1), just_a);
    EXPECT_TRUE(r3);
    support::log::install("varrow::socket::remote_map::remote_state_actor=trace");
    ::testing::internal::CaptureStderr();
    auto exit = co_await env.reap_next();
    std::string log = ::testing::internal::GetCapturedStderr();
    support::log::uninstall();
    auto idle_line = log.find("idle timeout expired and still idle: terminate actor");
    EXPECT_NE(idle_line, std::string::npos) << log;
    EXPECT_LT(idle_line, log.find("actor terminating")) << log;
    auto lived = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(exit.endpoint_id, key(1));
    EXPECT_EQ(exit.undelivered, 0u);
    EXPECT_GE(lived, 150ms);
    EXPECT_LT(lived, 2s);
    EXPECT_FALSE(env.map.remote_actors().get(key(1)));
    EXPECT_EQ(env.map.running_actors(), 0u);

    // The fresh actor knows nothing of the old one's addresses: a datagram
    // has nowhere to go until an address is given again.
    bool resumed = false;
    asio::co_spawn(
        ex,
        [&]() -> awaitable<void> {
          auto e = co_await env.reap_next();
          EXPECT_EQ(e.endpoint_id, key(1));
          resumed = true;
        },
        asio::detached);
    co_await support::async::testing::sleep_for(50ms);
    EXPECT_FALSE(resumed);
    co_await env.map.send_to_actor(key(1), env.datagram("lost"));
    EXPECT_TRUE(env.map.remote_actors().get(key(1)));
    co_await support::async::testing::sleep_for(400ms);
    EXPECT_TRUE(resumed);
    EXPECT_TRUE(a.drain().empty());
    co_await env.shutdown();
  });
}

// Messages an ending actor had not handled come back; messages sent while
// it ends wait for its reaping, and the restarted actor handles them all
// in the order in which they were queued.
TEST(RemoteMap, RestartedActorGetsUndeliveredMessagesInOrder) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    Env env(ex);
    Listener a(ex);
    std::set<TransportAddr> just_a{a.addr()};
    RemoteStateMessage resolve{
        RemoteStateMessage::ResolveRemote{just_a, support::async::oneshot<ResolveReply>().first}};
    co_await env.map.send_to_actor(key(1), std::move(resolve));
    auto view = env.map.remote_actors();
    auto first = view.get(key(1));
    CO_ASSERT_TRUE(first);
    EXPECT_TRUE(try_send_remote_state_msg(view, key(1), env.datagram("1")));
    EXPECT_TRUE(try_send_remote_state_msg(view, key(1), env.datagram("2")));
    // The actor has not run yet: cancelling makes it end before it
    // handles anything.
    env.cancel.cancel();
    co_await support::async::testing::sleep_for(50ms);
    CO_ASSERT_TRUE(view.get(key(1))->is_closed());
    auto refused = try_send_remote_state_msg(view, key(1), env.datagram("dropped"));
    EXPECT_FALSE(refused) << "a closed inbox hands the message back";

    co_await env.map.send_to_actor(key(1), env.datagram("3"));
    co_await env.map.send_to_actor(key(1), env.datagram("4"));
    EXPECT_TRUE(a.drain().empty()) << "kept until the old actor is reaped";
    auto old = co_await env.reap_next();
    EXPECT_EQ(old.undelivered, 3u) << "the resolve request and two datagrams";
    auto restarted = view.get(key(1));
    CO_ASSERT_TRUE(restarted);
    EXPECT_FALSE(restarted->same_inbox(*first)) << "a new actor";
    co_await support::async::testing::sleep_for(50ms);
    EXPECT_EQ(a.drain(), (std::vector<std::string>{"1", "2", "3", "4"}));

    // It ends at once under the cancelled token, with nothing left over.
    auto exit = co_await env.reap_next();
    EXPECT_EQ(exit.undelivered, 0u);
    EXPECT_FALSE(view.get(key(1)));
    co_await env.shutdown();
  });
}

// With a selected path a datagram goes there only; without one it goes to
// every known address except the endpoint's own.
TEST(RemoteMap, DatagramsGoToTheSelectedPathOrToAllKnownPaths) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    Env env(ex);
    Listener a(ex), b(ex), own(ex);
    env.direct_addrs->set({own.addr()});
    std::set<TransportAddr> three{a.addr(), b.addr(), own.addr()};
    auto r4 = co_await env.resolve(key(1), three);
    EXPECT_TRUE(r4);

    std::string log;
    support::log::install("varrow=trace");
    ::testing::internal::CaptureStderr();
    co_await env.map.send_to_actor(key(1), env.datagram("all"));
    co_await support::async::testing::sleep_for(50ms);
    log = ::testing::internal::GetCapturedStderr();
    support::log::uninstall();
    EXPECT_EQ(a.drain(), std::vector<std::string>{"all"});
    EXPECT_EQ(b.drain(), std::vector<std::string>{"all"});
    EXPECT_TRUE(own.drain().empty());
    EXPECT_NE(log.find("not sending datagram to our own address"), std::string::npos) << log;

    auto conn = env.connection_to(a.addr());
    (void)co_await env.add(key(1), conn);
    auto view = env.map.remote_actors();
    EXPECT_TRUE(try_send_remote_state_msg(view, key(1), env.datagram("selected")));
    co_await support::async::testing::sleep_for(50ms);
    EXPECT_EQ(a.drain(), std::vector<std::string>{"selected"});
    EXPECT_TRUE(b.drain().empty());

    // The last connection closed: no selected path, all paths again.
    conn->close();
    co_await support::async::testing::sleep_for(50ms);
    EXPECT_EQ(env.metrics->num_conns_closed.get(), 1u);
    EXPECT_TRUE(try_send_remote_state_msg(view, key(1), env.datagram("again")));
    co_await support::async::testing::sleep_for(50ms);
    EXPECT_EQ(a.drain(), std::vector<std::string>{"again"});
    EXPECT_EQ(b.drain(), std::vector<std::string>{"again"});

    // A remote without an actor: the message comes back untouched.
    auto back = try_send_remote_state_msg(view, key(9), env.datagram("x"));
    CO_ASSERT_TRUE(!back);
    EXPECT_EQ(back.error().debug(), "SendDatagram(..)");
    co_await env.shutdown();
  });
}

// A QUIC Initial of 1200 bytes from connection id `scid` to `dcid` (one
// byte each, repeated), its payload `fill`.
std::string initial(char dcid, char scid, char fill) {
  std::string d;
  d += '\xc0';
  d += std::string("\x00\x00\x00\x01", 4);
  d += '\x08';
  d += std::string(8, dcid);
  d += '\x08';
  d += std::string(8, scid);
  d.resize(1200, fill);
  return d;
}

// What reaches `l`, once anything has (or after 3 s).
awaitable<std::vector<std::string>> arrivals(Listener& l) {
  const auto until = std::chrono::steady_clock::now() + 3s;
  for (;;) {
    auto got = l.drain();
    if (!got.empty() || std::chrono::steady_clock::now() > until) co_return got;
    co_await support::async::testing::sleep_for(2ms);
  }
}

constexpr std::chrono::milliseconds kRtt{200};

// The watch by itself, on a clock of its own: what it holds, when that
// falls due, and what an answer or a resend does to it.
TEST(RemoteMap, HandshakeWatchHoldsAnUnansweredHandshakeUntilItsWait) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    Env env(ex);
    const auto sender = env.sender();
    auto transmit = [](const std::string& d) {
      transports::Transmit t;
      t.contents = std::span(reinterpret_cast<const std::uint8_t*>(d.data()), d.size());
      return OwnedTransmit::copy_of(t);
    };
    auto texts = [](const std::vector<HandshakeWatch::Held>& held) {
      std::vector<std::string> out;
      for (const auto& h : held)
        out.emplace_back(h.transmit.contents->begin(), h.transmit.contents->end());
      return out;
    };
    constexpr auto rtt = 100ms;
    const auto wait = HandshakeWatch::wait_for(rtt);
    EXPECT_EQ(wait, rtt + HandshakeWatch::kAnswerTime);
    EXPECT_EQ(HandshakeWatch::wait_for(std::nullopt), 1s);
    EXPECT_EQ(HandshakeWatch::wait_for(900ms), 1s);
    auto wait_of = [&] { return wait; };
    const Instant t0{};

    HandshakeWatch w;
    const std::string first = initial('d', 'c', '1');
    EXPECT_FALSE(w.on_send(sender, transmit(first), t0, wait_of));
    EXPECT_FALSE(w.on_send(sender, transmit("\x40" + std::string(40, 'x')), t0, wait_of));
    EXPECT_FALSE(w.on_send(sender, transmit("not quic"), t0, wait_of));
    // Answered later than the round trip, but within the server's time.
    EXPECT_FALSE(w.on_send(sender, transmit(initial('e', 'f', '2')), t0, wait_of));
    EXPECT_FALSE(w.on_send(sender, transmit(initial('s', 'f', '3')), t0 + rtt + 50ms, wait_of));
    EXPECT_EQ(w.held(), 1u);
    EXPECT_EQ(w.next_due(), t0 + wait);
    EXPECT_TRUE(w.take_due(t0 + wait - 1ms).empty());
    EXPECT_EQ(texts(w.take_due(t0 + wait)), std::vector<std::string>{first});
    EXPECT_EQ(w.next_due(), std::nullopt);
    // The rest of that handshake goes everywhere; the answered one does not.
    EXPECT_TRUE(w.on_send(sender, transmit(initial('d', 'c', '4')), t0 + wait, wait_of));
    EXPECT_FALSE(w.on_send(sender, transmit(initial('s', 'f', '5')), t0 + wait, wait_of));

    // A resend past the wait goes everywhere at once; nothing stays held.
    HandshakeWatch resent;
    EXPECT_FALSE(resent.on_send(sender, transmit(first), t0, wait_of));
    EXPECT_TRUE(resent.on_send(sender, transmit(first), t0 + wait, wait_of));
    EXPECT_EQ(resent.held(), 0u);
    EXPECT_TRUE(resent.take_due(t0 + wait).empty());

    // A Retry's id in place of the made-up one is an answer too.
    HandshakeWatch retried;
    EXPECT_FALSE(retried.on_send(sender, transmit(first), t0, wait_of));
    const std::string after_retry = initial('r', 'c', '6');
    EXPECT_FALSE(retried.on_send(sender, transmit(after_retry), t0 + 10ms, wait_of));
    EXPECT_EQ(retried.next_due(), std::nullopt);
    // What follows an answer is not held, but goes everywhere once resent.
    EXPECT_FALSE(retried.on_send(sender, transmit(after_retry), t0 + 20ms, wait_of));
    EXPECT_EQ(retried.held(), 0u);
    EXPECT_TRUE(retried.on_send(sender, transmit(after_retry), t0 + 10ms + wait, wait_of));

    // Bounded: four datagrams held, and 16 KiB.
    HandshakeWatch many;
    for (int i = 0; i < 6; ++i) (void)many.on_send(sender, transmit(first), t0, wait_of);
    EXPECT_EQ(many.held(), HandshakeWatch::kMaxHeld);
    HandshakeWatch large;
    std::string big = initial('d', 'c', '7');
    big.resize(7000, '7');
    for (int i = 0; i < 3; ++i) (void)large.on_send(sender, transmit(big), t0, wait_of);
    EXPECT_EQ(large.held(), 2u);
    HandshakeWatch crowd;
    for (int i = 0; i < 40; ++i) {
      const char id = static_cast<char>('A' + i);
      (void)crowd.on_send(sender, transmit(initial(id, id, '8')), t0 + i * 1ms, wait_of);
    }
    EXPECT_EQ(crowd.watched(), HandshakeWatch::kMaxWatched);
    EXPECT_EQ(crowd.held(), HandshakeWatch::kMaxWatched);
    co_await env.shutdown();
  });
}

// The selected path died without being deselected: a new connection's
// handshake goes there first, and when the path's round trip (200 ms here)
// and the server's answer time pass without an answer, its first datagram
// goes on every known path
// without waiting for QUIC to send it again; a resend and the rest of that
// handshake follow it there. An answered handshake (the client's id with
// the server's in place of the made-up one) is not sent again, and the
// connections' other packets stay on the selected path.
TEST(RemoteMap, AnUnansweredHandshakeGoesOnEveryKnownPath) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    Env env(ex);
    Listener a(ex), b(ex);
    std::set<TransportAddr> two{a.addr(), b.addr()};
    EXPECT_TRUE(co_await env.resolve(key(1), two));
    auto conn = env.connection_to(a.addr());
    conn->set_rtt(0, kRtt);
    (void)co_await env.add(key(1), conn);
    auto view = env.map.remote_actors();
    auto send = [&](const std::string& d) -> awaitable<void> {
      EXPECT_TRUE(try_send_remote_state_msg(view, key(1), env.datagram(d)));
      co_await support::async::testing::sleep_for(10ms);
    };
    const std::string first = initial('d', 'c', '1'), again = initial('d', 'c', '2');
    const std::string answered = initial('s', 'c', '3'), other = initial('e', 'f', '4');
    const std::string other_answered = initial('t', 'f', '5');
    const std::string short_header = "\x40" + std::string(40, 'x');

    const auto started = std::chrono::steady_clock::now();
    co_await send(first);
    EXPECT_EQ(a.drain(), std::vector<std::string>{first});
    co_await send(short_header);
    EXPECT_EQ(a.drain(), std::vector<std::string>{short_header});
    // Another connection's handshake, answered at once: nothing of it is held.
    co_await send(other);
    co_await send(other_answered);
    EXPECT_EQ(a.drain(), (std::vector<std::string>{other, other_answered}));
    EXPECT_TRUE(b.drain().empty());

    // Nothing is sent again: the held copy goes out by itself.
    auto copies = co_await arrivals(b);
    EXPECT_EQ(copies, std::vector<std::string>{first});
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, HandshakeWatch::wait_for(kRtt));
    EXPECT_LT(waited, 1s);
    EXPECT_TRUE(a.drain().empty());

    co_await send(again);
    EXPECT_EQ(a.drain(), std::vector<std::string>{again});
    EXPECT_EQ(b.drain(), std::vector<std::string>{again});
    // Packets that are not the handshake's keep to the selected path.
    co_await send(short_header);
    EXPECT_EQ(a.drain(), std::vector<std::string>{short_header});
    EXPECT_TRUE(b.drain().empty());
    // The server answered: the client's next packets carry its id.
    co_await send(answered);
    EXPECT_EQ(a.drain(), std::vector<std::string>{answered});
    EXPECT_TRUE(b.drain().empty());
    co_await env.shutdown();
  });
}

// Adding a connection again replaces its entry: the first watcher is
// released (it reads as closed), the new one carries the paths.
TEST(RemoteMap, AddingAConnectionAgainGivesAFreshWatcher) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    Env env(ex);
    Listener a(ex);
    auto conn = env.connection_to(a.addr());
    PathStateReceiver first = co_await env.add(key(1), conn);
    PathStateReceiver second = co_await env.add(key(1), conn);
    EXPECT_TRUE(first.get(conn).closed());
    auto snap = second.get(conn);
    EXPECT_FALSE(snap.closed());
    EXPECT_EQ(snap.size(), 1u);
    EXPECT_EQ(env.metrics->num_conns_opened.get(), 2u);

    // Its close is seen once, through the new entry.
    conn->close();
    co_await support::async::testing::sleep_for(50ms);
    EXPECT_TRUE(second.get(conn).closed());
    EXPECT_EQ(env.metrics->num_conns_closed.get(), 1u);
    co_await env.shutdown();
  });
}

// A client connection whose first path is direct gets a path to every
// relay address known for the remote; a server connection never does.
TEST(RemoteMap, ClientConnectionsOpenRelayPaths) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    Env env(ex);
    Listener a(ex);
    auto relay = RelayUrl::parse("https://relay.qiv-p2p.invalid/").value();
    std::set<TransportAddr> addrs{relay, a.addr()};
    auto r = co_await env.resolve(key(1), addrs);
    EXPECT_TRUE(r);

    auto server_side = env.connection_to(a.addr(), false);
    (void)co_await env.add(key(1), server_side);
    EXPECT_TRUE(server_side->opens.empty());

    auto client_side = env.connection_to(a.addr());
    (void)co_await env.add(key(1), client_side);
    const auto relay_path = env.map.mapped_addrs().to_mapped_tuple(FourTuple::relay(relay, key(1)));
    bool opened = false;
    for (const auto& o : client_side->opens) opened = opened || o.path == relay_path;
    EXPECT_TRUE(opened);
    co_await env.shutdown();
  });
}

// A dialed connection starts on the remote's mapped address, which has no
// transport address: it gets a path to every address the remote is known
// by at once, before any candidates of the remote arrive.
TEST(RemoteMap, DialedConnectionsOpenEveryKnownAddress) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    Env env(ex);
    Listener a(ex), b(ex);
    std::set<TransportAddr> addrs{a.addr(), b.addr()};
    auto r = co_await env.resolve(key(1), addrs);
    EXPECT_TRUE(r);
    auto dialed = std::make_shared<FakeConnection>(true);
    dialed->add_path(0, 1ms);
    const auto mapped = env.map.mapped_addrs().endpoint_addrs.get(key(1)).socket_addr();
    dialed->paths[0].net = quic::NetworkPath{quic::UdpAddr::from(mapped), std::nullopt};
    (void)co_await env.add(key(1), dialed);
    std::set<std::string> opened;
    for (const auto& o : dialed->opens) {
      if (auto t = env.map.mapped_addrs().to_transport_tuple(o.path)) opened.insert(t->to_string());
    }
    EXPECT_EQ(opened, (std::set<std::string>{FourTuple::ip(a.addr()).to_string(), FourTuple::ip(b.addr()).to_string()}));
    co_await env.shutdown();
  });
}

// On a busy machine the actor can take a connection before its first
// path's first ping is answered: nothing can be ranked, so nothing is
// selected. The path's first round trip, when it comes, makes the actor
// choose again, and the path is selected.
TEST(RemoteMap, AFirstPathTakenBeforeItsRoundTripIsSelectedWhenItHasOne) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    Env env(ex);
    Listener a(ex);
    auto conn = env.connection_to(a.addr());
    conn->paths[0].stats = quic::PathStats{};  // open, not timed yet
    auto watcher = co_await env.add(key(1), conn);
    EXPECT_EQ(watcher.get(conn).size(), 1u);
    EXPECT_FALSE(watcher.get(conn).selected_id());

    conn->set_rtt(0, 1ms);
    quic::PathEvent timed{quic::PathEvent::Kind::RttKnown};
    timed.path_id = 0;
    conn->path_events.send(timed);
    while (!watcher.get(conn).selected_id()) {
      // Bounded: a missed selection is a failure, not a hang.
      auto changed = co_await support::async::timeout(5s, watcher.changed());
      CO_ASSERT_TRUE(changed);
    }
    auto snap = watcher.get(conn);
    auto selected = snap.selected();
    CO_ASSERT_TRUE(selected);
    EXPECT_EQ(selected->remote(), TransportAddr(a.addr()));
    co_await env.shutdown();
  });
}

// Network changes reach every actor: paths are pinged, and only a major
// change starts holepunching.
TEST(RemoteMap, NetworkChangeReachesActors) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    Env env(ex);
    Listener a(ex);
    auto c1 = env.connection_to(a.addr());
    auto c2 = env.connection_to(a.addr());
    (void)co_await env.add(key(1), c1);
    (void)co_await env.add(key(2), c2);
    const int rounds = c1->rounds;

    c1->remote_candidates = {quic::UdpAddr::from(*SocketAddr::parse("192.0.2.1:5"))};
    env.map.on_network_change(false);
    co_await support::async::testing::sleep_for(50ms);
    EXPECT_EQ(c1->pings, std::vector<PathId>{0});
    EXPECT_EQ(c2->pings, std::vector<PathId>{0});
    EXPECT_EQ(c1->rounds, rounds) << "a minor change does not holepunch";

    env.map.on_network_change(true);
    co_await support::async::testing::sleep_for(50ms);
    EXPECT_EQ(c1->pings.size(), 2u);
    EXPECT_EQ(c1->rounds, rounds + 1) << "new remote candidates: a round at once";
    co_await env.shutdown();
  });
}

// The task set hands over actors that ended by themselves, skips aborted
// ones, and raises an actor's exception in the task that joins it.
TEST(RemoteActorTasks, EndedAbortedAndFailedActors) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    RemoteActorTasks tasks(ex);
    tasks.spawn([]() -> awaitable<ActorExit> {
      co_await support::async::testing::sleep_for(10ms);
      co_return ActorExit{key(1), {}};
    }());
    auto first = co_await tasks.join_next();
    CO_ASSERT_TRUE(first);
    EXPECT_EQ(first->endpoint_id, key(1));

    tasks.spawn([]() -> awaitable<ActorExit> {
      co_await support::async::testing::sleep_for(10s);
      co_return ActorExit{key(2), {}};
    }());
    tasks.abort_all();
    tasks.spawn([]() -> awaitable<ActorExit> {
      co_await support::async::testing::sleep_for(50ms);
      co_return ActorExit{key(3), {}};
    }());
    auto next = co_await tasks.join_next();
    CO_ASSERT_TRUE(next);
    EXPECT_EQ(next->endpoint_id, key(3)) << "the aborted actor is skipped";

    tasks.spawn([]() -> awaitable<ActorExit> {
      co_await support::async::testing::sleep_for(1ms);
      throw std::runtime_error("broken invariant");
    }());
    bool raised = false;
    try {
      (void)co_await tasks.join_next();
    } catch (const std::runtime_error& e) {
      raised = std::string(e.what()) == "broken invariant";
    }
    EXPECT_TRUE(raised);
    EXPECT_EQ(tasks.size(), 0u);
  });
}

TEST(RemoteStateActor, ConnectionGoodnessByFastestDirectPath) {
  struct Case {
    const char* name;
    std::vector<std::pair<FourTuple, std::optional<std::chrono::nanoseconds>>> paths;
    bool good;
  };
  const auto relay = FourTuple::relay(*RelayUrl::parse("https://relay.example/"), key(1));
  const auto v4 = FourTuple::ip(*SocketAddr::parse("192.0.2.1:1"));
  const auto v6 = FourTuple::ip(*SocketAddr::parse("[2001:db8::1]:1"));
  const std::vector<Case> cases = {
      {"exactly 10 ms", {{v4, 10ms}}, true},
      {"10 ms and 1 ns", {{v4, 10ms + 1ns}}, false},
      {"the fastest counts", {{v4, 30ms}, {v6, 2ms}}, true},
      {"relay only", {{relay, 1ms}}, false},
      {"no statistics", {{v4, std::nullopt}}, false},
      {"nothing", {}, false},
  };
  for (const auto& c : cases) {
    auto conn = std::make_shared<FakeConnection>();
    ConnectionState cs{conn, PathStateSender::make().first, {}, false};
    PathId id = 0;
    for (const auto& [tuple, rtt] : c.paths) {
      conn->add_path(id, rtt);
      cs.path_id_map.emplace(id++, tuple);
    }
    EXPECT_EQ(connection_is_good(cs), c.good) << c.name;
    conn.reset();
    EXPECT_FALSE(connection_is_good(cs)) << c.name << ": gone";
  }
}

TEST(RemoteStateActor, MessageDebugForms) {
  auto conn = std::make_shared<FakeConnection>();
  RemoteStateMessage add{
      RemoteStateMessage::AddConnection{conn, support::async::oneshot<PathStateReceiver>().first}};
  EXPECT_EQ(add.debug(), fmt::format("AddConnection({})", conn->stable_id()));
  EXPECT_EQ(RemoteStateMessage{RemoteStateMessage::NetworkChange{true}}.debug(),
            "NetworkChange { is_major: true }");
  RemoteStateMessage resolve{
      RemoteStateMessage::ResolveRemote{{}, support::async::oneshot<ResolveReply>().first}};
  EXPECT_EQ(resolve.debug(), "ResolveRemote(..)");
}

}  // namespace
}  // namespace varrow::socket
