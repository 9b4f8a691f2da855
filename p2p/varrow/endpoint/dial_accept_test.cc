// Dialing, accepting and the completion step over bare QUIC endpoints on
// loopback (the socket's part is played by testing::BareHost).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/async/task_handle.h"
#include "support/log.h"
#include "varrow/endpoint/accept.h"
#include "varrow/endpoint/connect.h"
#include "varrow/endpoint/testing/bare_host.h"
#include "varrow/testing/coroutine_test.h"

namespace varrow::endpoint {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using testing::BareHost;

using varrow::testing::run;

// Pairs any id with any socket address without checking that they belong together; the handshake
// tests use this to dial a live server under the wrong key.
EndpointAddr direct(const EndpointId& id, const SocketAddr& at) {
  return EndpointAddr(id, {TransportAddr(at)});
}

// Turns string literals into the owning strings that the hosts and the connect options hold.
std::vector<std::string> alpns(std::initializer_list<const char*> l) {
  return {l.begin(), l.end()};
}

// A view, not a copy: the string must outlive its use. In `co_await write_all(id, bytes("ping"))`
// the temporary string lives until the whole expression, the await included, has finished.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The server side of a test: accepts one attempt and echoes one stream.
awaitable<support::Result<Connection>> accept_one(std::shared_ptr<BareHost> host) {
  // Takes a single attempt and hands back its connection after the handshake; streams are left to
  // the test body. Run it as a task beside the dial, since awaiting it first would wait for a dial
  // that has not started.
  auto in = co_await Accept(host).wait();
  // An empty result means the endpoint was closed before an attempt arrived.
  if (!in) co_return support::fail("no attempt");
  EXPECT_TRUE(in->remote_addr().addr.is_ip());
  // The wait consumes the attempt, so the remote address has to be read before this.
  co_return co_await std::move(*in).wait();
}

// Reads until the peer finishes its sending side. The connection is taken by reference, so the
// caller must keep it alive until the await returns.
awaitable<std::string> read_all(const Connection& c, std::int64_t id) {
  std::string out;
  std::vector<std::uint8_t> buf(4096);
  for (;;) {
    auto n = co_await c.read(id, buf);
    // A failed read ends the loop just as the end of the stream does, so a broken stream shows up
    // as a shorter string that the caller's comparison catches.
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return out;
}

// The two hosts of one test; `server_addr` joins the server's real id to its bound address, so a
// dial to it expects the right key.
struct Pair {
  std::shared_ptr<BareHost> client, server;
  EndpointAddr server_addr() const { return direct(server->own_id(), server->local_addr()); }
};

// The client's own protocol list is a filler: these tests dial from it and do not accept on it.
Pair make_pair(asio::any_io_executor ex, std::vector<std::string> server_alpns) {
  return Pair{std::make_shared<BareHost>(ex, alpns({"unused/0"})),
              std::make_shared<BareHost>(ex, std::move(server_alpns))};
}

TEST(DialAccept, DialAcceptExchangeAndClose) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto p = make_pair(ex, alpns({"echo/1", "other/1"}));
    // Spawned before the dial so that the server side can take the attempt while this coroutine
    // awaits the client's handshake.
    auto accepted = support::async::spawn_task(ex, accept_one(p.server));
    ConnectOptions opts;
    opts.additional_alpns = alpns({"b", "c"});
    auto connecting = co_await connect_with_opts(p.client, p.server_addr(), "echo/1", opts);
    // The main protocol comes first and the additional ones follow in the order given. This can be
    // checked already here, before the handshake is awaited.
    EXPECT_EQ(p.client->offered_alpns, alpns({"echo/1", "b", "c"}));
    auto conn = co_await std::move(connecting.value()).wait();
    auto server_conn = co_await accepted.join();
    // The streamed text is evaluated only when the expectation fails, so `error()` is not called
    // on a result that holds a value.
    EXPECT_TRUE(conn.has_value()) << conn.error().to_string();
    EXPECT_TRUE(server_conn.has_value()) << server_conn.error().to_string();
    // gtest's ASSERT macros contain a plain `return`, which a coroutine does not allow; hence
    // EXPECT followed by an explicit `co_return` before the results are dereferenced.
    if (!conn || !server_conn) co_return;

    EXPECT_EQ(conn->remote_id(), p.server->own_id());
    EXPECT_EQ(server_conn->remote_id(), p.client->own_id());
    // The server speaks echo/1 and other/1 and the client offers echo/1, b and c, so echo/1 is the
    // one protocol they share.
    EXPECT_EQ(conn->alpn(), "echo/1");
    EXPECT_EQ(server_conn->alpn(), "echo/1");
    // Each side registers the other's id exactly once; a second registration would make the
    // vectors differ.
    EXPECT_EQ(p.client->registered, std::vector<EndpointId>{p.server->own_id()});
    EXPECT_EQ(p.server->registered, std::vector<EndpointId>{p.client->own_id()});

    // Opening a QUIC stream sends nothing by itself, so the client writes before the server awaits
    // `accept_bi`. In the reverse order this single coroutine would wait for a stream the peer
    // cannot see yet.
    auto id = (co_await conn->open_bi()).value();
    (void)co_await conn->write_all(id, bytes("ping"));
    (void)co_await conn->finish(id);
    auto sid = (co_await server_conn->accept_bi()).value();
    // Returns because the client has finished its side; without that the read would go on waiting
    // for more data.
    EXPECT_EQ(co_await read_all(*server_conn, sid), "ping");
    (void)co_await server_conn->write_all(sid, bytes("pong"));
    (void)co_await server_conn->finish(sid);
    EXPECT_EQ(co_await read_all(*conn, id), "pong");

    // The close reaches the other side; both waiters of one connection get
    // the same reason, and a later wait gets it at once.
    EXPECT_FALSE(server_conn->close_reason().has_value());
    auto w1 = support::async::spawn_task(ex, server_conn->closed());
    auto w2 = support::async::spawn_task(ex, server_conn->closed());
    // Taken before the close, so the bound covers both the close's journey and the waking of the
    // two waiters.
    const auto t0 = std::chrono::steady_clock::now();
    conn->close(7, "done");
    auto r1 = (co_await w1.join()).value();
    auto r2 = (co_await w2.join()).value();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
    EXPECT_EQ(r1, r2);
    // Marks a close made by the peer's application with its own code and reason, as opposed to one
    // raised by the transport.
    EXPECT_TRUE(r1.application);
    EXPECT_EQ(r1.code, 7u);
    EXPECT_EQ(r1.reason, "done");
    EXPECT_EQ(co_await server_conn->closed(), r1);
    // `close_reason` does not wait: it was empty before the close and now holds the same value
    // that `closed` returned.
    EXPECT_EQ(server_conn->close_reason(), r1);
  });
}

TEST(DialAccept, PathEventsEndOnceTheWatcherIsGone) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto p = make_pair(ex, alpns({"echo/1"}));
    auto accepted = support::async::spawn_task(ex, accept_one(p.server));
    auto conn = (co_await connect(p.client, p.server_addr(), "echo/1")).value();
    (void)co_await accepted.join();

    // While the actor's sender lives, events sent after subscribing arrive.
    auto stream = conn.path_events();
    // These are references into the client's watcher list, so they dangle once the list is cleared
    // below and must not be used after that.
    auto& [sender, handle] = p.client->watchers.at(0);
    sender.record_opened(socket::WeakPathHandle{handle, 0},
                         socket::transports::FourTuple::ip(p.server->local_addr()));
    auto ev = co_await stream.next();
    EXPECT_TRUE(ev.has_value());
    // The recorded opening is kept in the snapshot as well as sent as an event.
    EXPECT_EQ(conn.path_snapshot().size(), 1u);

    // Destroys the sender. A subscription made afterwards must end at once with an empty event
    // instead of waiting for one that cannot come.
    p.client->watchers.clear();
    auto late = conn.path_events();
    auto end = co_await late.next();
    EXPECT_FALSE(end.has_value());
    conn.close(0, "");
  });
}

// The checks that come before anything is sent, and the resolution's failures.
TEST(DialAccept, DialRefusals) {
  // One refused dial: `setup` alters the host first, `self` dials the host's own id, and
  // `resolves` tells whether the dial gets as far as asking for an address.
  struct Case {
    const char* name;
    std::function<void(BareHost&)> setup;
    bool self;
    std::string alpn;
    ConnectWithOptsError want;
    const char* text;
    bool resolves;
  };
  // The rows also fix the order of the checks: dialing oneself with an empty protocol reports
  // SelfConnect, not InvalidAlpn. The last two rows fail inside the resolution itself, so they
  // alone expect one request.
  const std::vector<Case> cases = {
      {"closed", [](BareHost& h) { h.closed = true; }, false, "echo/1",
       ConnectWithOptsError::EndpointClosed, "Endpoint is closed", false},
      {"self", [](BareHost&) {}, true, "echo/1", ConnectWithOptsError::SelfConnect,
       "Connecting to ourself is not supported", false},
      {"self with empty alpn", [](BareHost&) {}, true, "", ConnectWithOptsError::SelfConnect,
       "Connecting to ourself is not supported", false},
      {"empty alpn", [](BareHost&) {}, false, "", ConnectWithOptsError::InvalidAlpn, "Invalid ALPN",
       false},
      {"no address", [](BareHost& h) { h.resolution = BareHost::Resolution::LookupFails; }, false,
       "echo/1", ConnectWithOptsError::NoAddress,
       "No addressing information available: No address lookup configured", true},
      {"actor gone", [](BareHost& h) { h.resolution = BareHost::Resolution::ActorGone; }, false,
       "echo/1", ConnectWithOptsError::InternalConsistencyError,
       "Internal consistency error: endpoint state actor stopped", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&c](asio::any_io_executor ex) -> awaitable<void> {
      auto host = std::make_shared<BareHost>(ex, alpns({"echo/1"}));
      c.setup(*host);
      // Carries an id and no transport address; unless the case dials itself, the id is a fresh
      // key that belongs to no host here.
      EndpointAddr to(c.self ? host->own_id() : SecretKey::generate().public_key());
      auto r = co_await connect_with_opts(host, to, c.alpn, ConnectOptions{});
      EXPECT_FALSE(r.has_value());
      if (r) co_return;
      EXPECT_TRUE(r.error().is(c.want)) << r.error().to_string();
      EXPECT_EQ(r.error().to_string(), c.text);
      // Read before the second dial below, which goes through the same steps and would raise the
      // count for the resolving cases.
      EXPECT_EQ(host->resolve_requests, c.resolves ? 1 : 0);

      // Through `connect` the error is transparent: the same text.
      auto via = co_await connect(host, to, c.alpn);
      // The outer error says which stage failed, while the original one stays reachable in the
      // chain through its category.
      EXPECT_TRUE(via.error().is(ConnectError::Connect));
      EXPECT_NE(via.error().find(connect_with_opts_error_category()), nullptr);
      EXPECT_EQ(via.error().to_string(), c.text);
    });
  }
}

// Handshakes that fail: a server without the protocol, a key that is not the
// one dialed, an address where nobody listens (the idle time-out ends it).
TEST(DialAccept, HandshakeFailuresAreConnectionErrors) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto p = make_pair(ex, alpns({"echo/1"}));
    // The server speaks echo/1 only, so the two sides have no protocol in common.
    auto unknown = co_await connect(p.client, p.server_addr(), "nobody/1");
    EXPECT_TRUE(unknown.error().is(ConnectError::Connecting)) << unknown.error().to_string();
    // The chain has three layers: the connect error, the connecting error under it and the QUIC
    // connection error that caused both. `find` looks a layer up by its category.
    EXPECT_NE(unknown.error().find(connecting_error_category()), nullptr);
    EXPECT_NE(unknown.error().find(quic::connection_error_category()), nullptr);

    const auto wrong_id = SecretKey::generate().public_key();
    // The address is the live server's, but the key it proves differs from the one dialed.
    auto wrong = co_await connect(p.client, direct(wrong_id, p.server->local_addr()), "echo/1");
    EXPECT_FALSE(wrong.has_value());
    if (!wrong) {
      EXPECT_NE(wrong.error().find(quic::connection_error_category()), nullptr)
          << wrong.error().to_string();
    }

    // A bound but silent socket: nothing answers.
    asio::ip::udp::socket silent(ex, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    // The socket stays open during the dial, so the system accepts the datagrams and nobody reads
    // them. On a closed port it could answer with an ICMP error instead.
    auto silent_addr = quic::to_udp_addr(silent.local_endpoint()).to_socket_addr();
    const auto t0 = std::chrono::steady_clock::now();
    auto none = co_await connect(p.client, direct(wrong_id, silent_addr), "echo/1");
    EXPECT_FALSE(none.has_value());
    if (!none) {
      const auto* link = none.error().find(quic::connection_error_category());
      EXPECT_NE(link, nullptr);
      // EXPECT does not stop the test, so the pointer is checked again before it is dereferenced.
      if (link) {
        EXPECT_EQ(link->code, quic::ConnectionError::TimedOut) << none.error().to_string();
      }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_TRUE(p.server->registered.empty()) << "a failed handshake registers nothing";
  });
}

TEST(DialAccept, UnansweredRegistrationIsAnInternalError) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto p = make_pair(ex, alpns({"echo/1"}));
    // The host drops the reply to the registration, so the dial fails after the handshake, in the
    // completion step.
    p.client->registration = BareHost::Registration::DropReply;
    auto accepted = support::async::spawn_task(ex, accept_one(p.server));
    auto r = co_await connect(p.client, p.server_addr(), "echo/1");
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_NE(r.error().find(connecting_error_category()), nullptr);
      // Starts in lower case, unlike the similar text in DialRefusals: this one comes from the
      // connecting error, that one from the connect options' error.
      EXPECT_EQ(r.error().to_string(), "internal consistency error: endpoint state actor stopped");
    }
    // The server may hold an established connection although the client's dial failed, so either
    // outcome is accepted and a connection is closed.
    auto s = co_await accepted.join();
    if (s) s->close(0, "");
  });
}

// A hook whose two answers are switched by flags while the test runs; with both flags false it
// lets everything through.
struct RejectingHook final : socket::DynEndpointHooks {
  bool before = false, after = false;
  std::string debug() const override { return "RejectingHook"; }
  awaitable<socket::BeforeConnectOutcome> before_connect(const EndpointAddr&,
                                                 std::span<const std::uint8_t>) override {
    co_return before ? socket::BeforeConnectOutcome::Reject : socket::BeforeConnectOutcome::Allow;
  }
  awaitable<socket::AfterHandshakeOutcome> after_handshake(const Connection&) override {
    // The code and reason given here become the close that the peer sees.
    co_return after ? socket::AfterHandshakeOutcome::rejected(42, "not you")
                    : socket::AfterHandshakeOutcome::allow();
  }
};

TEST(DialAccept, HooksRejectBeforeDialAndAfterHandshake) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto p = make_pair(ex, alpns({"echo/1"}));
    auto hook = std::make_unique<RejectingHook>();
    // Taken before ownership moves into the list. Moving the unique_ptr leaves the object where it
    // is, so the pointer stays valid while the client's list holds the hook.
    auto* h = hook.get();
    p.client->hooks_list.inner.push_back(std::move(hook));
    EXPECT_EQ(p.client->hooks_list.debug(), "EndpointHooksList { inner: [RejectingHook] }");

    h->before = true;
    auto r = co_await connect(p.client, p.server_addr(), "echo/1");
    EXPECT_EQ(r.error().to_string(), "Connection was rejected locally");
    // The hook runs ahead of the address resolution, so a rejected dial requests nothing. No
    // accepting task is needed for this half.
    EXPECT_EQ(p.client->resolve_requests, 0);

    // Cleared first, or the dial would stop again before any handshake that `after_handshake`
    // could judge.
    h->before = false;
    h->after = true;
    auto accepted = support::async::spawn_task(ex, accept_one(p.server));
    auto r2 = co_await connect(p.client, p.server_addr(), "echo/1");
    EXPECT_FALSE(r2.has_value());
    if (!r2) {
      EXPECT_NE(r2.error().find(connecting_error_category()), nullptr);
    }
    auto s = co_await accepted.join();
    // The server's handshake succeeds on its own; it learns of the client's rejection afterwards,
    // as a close with code 42.
    EXPECT_TRUE(s.has_value());
    if (!s) co_return;
    auto why = co_await s->closed();
    EXPECT_EQ(why.code, 42u);
    EXPECT_EQ(why.reason, "not you");
  });
}

TEST(DialAccept, AcceptOnAClosedEndpointYieldsNothing) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto host = std::make_shared<BareHost>(ex, alpns({"echo/1"}));
    auto waiting = support::async::spawn_task(ex, Accept(host).wait());
    host->quic_endpoint().close(0, "");
    // The outer `value` unwraps the task's result; the inner `has_value` asks whether there was an
    // attempt. Closing must end a wait that was started before it, and the next line checks one
    // started after it.
    EXPECT_FALSE((co_await waiting.join()).value().has_value());
    EXPECT_FALSE((co_await Accept(host).wait()).has_value());
  });
}

TEST(DialAccept, RemoteAddrOfAnUnknownMappedAddressIsLoggedAndKept) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto host = std::make_shared<BareHost>(ex, alpns({"echo/1"}));
    const auto mapped = socket::EndpointIdMappedAddr::generate().socket_addr();
    EXPECT_EQ(incoming_addr_of(*host, mapped).debug(), "Ip(" + mapped.to_string() + ")");

    // From here the host knows no mapped address, so the lookup must log an error and still return
    // the address it was given.
    host->maps_nothing = true;
    support::log::install("varrow::endpoint=error");
    ::testing::internal::CaptureStderr();
    auto got = incoming_addr_of(*host, mapped);
    const std::string log = ::testing::internal::GetCapturedStderr();
    // Capture and logger are both undone before the checks, so a failing expectation prints
    // normally and later tests run without this logger.
    support::log::uninstall();
    EXPECT_EQ(got.addr, socket::transports::Addr::from(mapped));
    EXPECT_NE(log.find("Incoming::remote_addr: invalid mapped address"), std::string::npos) << log;
    // Nothing is awaited in this body, so this statement is what makes the lambda a coroutine.
    co_return;
  });
}

}  // namespace
}  // namespace varrow::endpoint
