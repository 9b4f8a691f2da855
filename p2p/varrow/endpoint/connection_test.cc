// A connection's stream aborts over bare QUIC endpoints on loopback: reset
// and stop with their codes, the wait for the peer's stop and its ends.
#include "varrow/endpoint/connection.h"

#include <gtest/gtest.h>

#include <boost/asio/use_awaitable.hpp>

#include "support/async/task_handle.h"
#include "support/async/testing/run.h"
#include "support/async/timeout.h"
#include "support/log.h"
#include "varrow/endpoint/accept.h"
#include "varrow/endpoint/connect.h"
#include "varrow/endpoint/testing/bare_host.h"
#include "varrow/quic/error.h"
#include "varrow/testing/coroutine_test.h"

namespace varrow::endpoint {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;
using testing::BareHost;
using varrow::testing::run;

// The initializer runs during static initialization, so logging is set up before the first test
// starts.
const bool kLogs = support::log::install_from_env();

// Returns a view, so the string must outlive its use. In a call like write_all(a, bytes("ask"))
// the temporary string lives until the whole co_await expression ends.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reads until the end or a failure; the failure, if any.
awaitable<support::Result<std::string>> read_all(const Connection& c, std::int64_t id) {
  std::string out;
  std::vector<std::uint8_t> buf(4096);
  for (;;) {
    auto n = co_await c.read(id, buf);
    // The text gathered so far is dropped on failure, so callers see either a complete stream or
    // an error.
    if (!n) co_return std::unexpected(std::move(n).error());
    if (*n == 0) co_return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// Keeps the hosts alive as long as the connections. Members are destroyed in reverse order, so
// both connections go before their hosts.
struct Linked {
  std::shared_ptr<BareHost> client_host, server_host;
  Connection client, server;
};

// Takes the host by value, so the spawned coroutine holds its own reference while suspended.
awaitable<support::Result<Connection>> accept_one(std::shared_ptr<BareHost> host) {
  auto in = co_await Accept(host).wait();
  if (!in) co_return support::fail("no attempt");
  co_return co_await std::move(*in).wait();
}

awaitable<std::optional<Linked>> link(asio::any_io_executor ex) {
  auto client_host = std::make_shared<BareHost>(ex, std::vector<std::string>{"unused/0"});
  auto server_host = std::make_shared<BareHost>(ex, std::vector<std::string>{"abort/1"});
  // Spawned rather than awaited: accept_one waits for an attempt that only the connect below
  // makes, so awaiting it here would never return.
  auto accepted = support::async::spawn_task(ex, accept_one(server_host));
  EndpointAddr to(server_host->own_id(), {TransportAddr(server_host->local_addr())});
  auto client = co_await connect(client_host, to, "abort/1");
  auto server = co_await accepted.join();
  EXPECT_TRUE(client.has_value());
  EXPECT_TRUE(server.has_value());
  // EXPECT_TRUE records a failure but carries on, so this check is what guards the dereferences
  // below.
  if (!client || !server) co_return std::nullopt;
  co_return Linked{client_host, server_host, std::move(*client), std::move(*server)};
}

TEST(ConnectionStreams, ResetAndStopReachThePeerWithTheirCodes) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto l = co_await link(ex);
    CO_ASSERT_TRUE(l.has_value());

    // The server gives up answering: the client's read names the code.
    auto a = (co_await l->client.open_bi()).value();
    (void)co_await l->client.write_all(a, bytes("ask"));
    (void)co_await l->client.finish(a);
    // The client has already written, and that is what makes the stream visible here: in QUIC,
    // opening a stream sends nothing to the peer by itself.
    auto sa = (co_await l->server.accept_bi()).value();
    EXPECT_EQ((co_await read_all(l->server, sa)).value(), "ask");
    (void)co_await l->server.write_all(sa, bytes("partial"));
    EXPECT_TRUE(co_await l->server.reset(sa, 7));
    // It does not matter whether "partial" arrives before the reset, since read_all discards it
    // once a read fails.
    auto answer = co_await read_all(l->client, a);
    CO_ASSERT_TRUE(!answer.has_value());
    EXPECT_TRUE(answer.error().is(quic::StreamError::Reset));
    EXPECT_EQ(answer.error().to_string(), "stream reset by peer: error 7");

    // The client stops the answer it no longer wants: the server's wait
    // gets the code, and its writes fail.
    auto b = (co_await l->client.open_bi()).value();
    (void)co_await l->client.write_all(b, bytes("ask again"));
    (void)co_await l->client.finish(b);
    auto sb = (co_await l->server.accept_bi()).value();
    EXPECT_EQ((co_await read_all(l->server, sb)).value(), "ask again");
    // Spawned because the wait ends only through the stop sent below; awaiting it here would block
    // the coroutine that has to send it.
    auto waiting = support::async::spawn_task(ex, l->server.stopped(sb));
    EXPECT_TRUE(co_await l->client.stop(b, 9));
    auto code = co_await waiting.join();
    CO_ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 9u);
    // Comes after the join, when the server surely knows of the stop; an earlier write might still
    // be accepted.
    auto late = co_await l->server.write_all(sb, bytes("too late"));
    EXPECT_FALSE(late.has_value());
    // Once stopped, the wait answers at once.
    auto again = co_await support::async::timeout(1s, l->server.stopped(sb));
    EXPECT_EQ(again.value(), 9u);

    // Closes from one side and waits for the other to notice, so both are finished before the link
    // is destroyed.
    l->client.close(0, "");
    (void)co_await l->server.closed();
  });
}

TEST(ConnectionStreams, TheWaitForAStopEndsWithTheConnectionOrWhenCancelled) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto l = co_await link(ex);
    CO_ASSERT_TRUE(l.has_value());
    // This stream is never finished or stopped, so a wait on it can end only by the deadline or
    // the close.
    auto s = (co_await l->client.open_bi()).value();
    (void)co_await l->client.write_all(s, bytes("open"));

    // Nobody stops it: a deadline cancels the wait.
    auto cut = co_await support::async::timeout(50ms, l->client.stopped(s));
    CO_ASSERT_TRUE(!cut.has_value());
    EXPECT_TRUE(cut.error().is(support::CommonError::TimedOut));

    // A second wait on the same stream also shows that cancelling the first did not spoil it for
    // later calls.
    auto waiting = support::async::spawn_task(ex, l->client.stopped(s));
    l->server.close(3, "bye");
    auto closed = co_await waiting.join();
    CO_ASSERT_TRUE(!closed.has_value());
    EXPECT_TRUE(closed.error().is(quic::ConnectionError::ApplicationClosed));
    // Aborts on a closed connection fail with its close.
    auto reset = co_await l->client.reset(s, 1);
    CO_ASSERT_TRUE(!reset.has_value());
    EXPECT_TRUE(reset.error().is(quic::ConnectionError::ApplicationClosed));
  });
}

}  // namespace
}  // namespace varrow::endpoint
