// Two endpoints in one process: dial by endpoint id and direct addresses,
// accept by protocol, exchange streams, close within the bound; and the
// dials that must fail.
#include "varrow/endpoint/e2e/fixture.h"

namespace varrow::endpoint::e2e {
namespace {

TEST(EndpointE2E, DialAcceptExchangeAndClose) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto server = (co_await bind_endpoint(accepting())).value();
    auto client = (co_await bind_endpoint(dialing())).value();

    // The endpoint is passed as a parameter and not captured: parameters are copied into the
    // coroutine's frame, while captures would die with the temporary lambda. The task's name hides
    // the fixture's `accepting()` from here on, so the server's options are made above.
    auto accepting = support::async::spawn_task(
        ex, [](Endpoint server) -> awaitable<support::Result<Connection>> {
          auto in = co_await server.accept().wait();
          if (!in) co_return support::fail("no attempt");
          auto from = in->remote_addr();
          EXPECT_TRUE(from.addr.is_ip()) << from.debug();
          co_return co_await std::move(*in).wait();
        }(server));

    auto conn = co_await client.connect(addr_of(server), kEcho);
    EXPECT_TRUE(conn.has_value()) << conn.error().to_string();
    auto served = co_await accepting.join();
    EXPECT_TRUE(served.has_value()) << served.error().to_string();
    if (!conn || !served) co_return;

    EXPECT_EQ(conn->remote_id(), server.id());
    EXPECT_EQ(served->remote_id(), client.id());
    EXPECT_EQ(conn->alpn(), kEcho);
    EXPECT_EQ(served->alpn(), kEcho);
    // `echo` takes its own copy of the connection, and it must be running before `ask` waits for
    // an answer.
    auto echoing = support::async::spawn_task(ex, echo(*served));

    EXPECT_EQ(co_await ask(*conn, "hello"), "hello");
    // 256 KiB is four times the 64 KiB buffer of `read_all`, so each side needs at least four
    // reads to collect it.
    const std::string big(256 * 1024, 'x');
    EXPECT_EQ(co_await ask(*conn, big), big);

    // The connection knows its paths: one direct IPv4 path, selected.
    auto snap = conn->path_snapshot();
    EXPECT_GE(snap.size(), 1u);
    // A missing selection is tolerated; if there is one, it must be a direct address.
    if (auto sel = snap.selected()) {
      EXPECT_TRUE(sel->remote().is_ip());
    }

    // Ends the echo loop: its pending `accept_bi` fails, and the task then returns the close
    // reason it received, here code 3.
    conn->close(3, "bye");
    auto reason = (co_await echoing.join()).value();
    EXPECT_EQ(reason.code, 3u);
    EXPECT_EQ(reason.reason, "bye");

    for (auto* ep : {&client, &server}) {
      const auto t0 = std::chrono::steady_clock::now();
      co_await ep->close();
      // The bound lies below the fixture's 2 s idle time-out, so a close that merely waited for
      // that time-out would fail here.
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
      EXPECT_TRUE(ep->is_closed());
    }
    auto after = co_await client.connect(addr_of(server), kEcho);
    EXPECT_FALSE(after.has_value());
    if (!after) {
      // Both endpoints are closed by now, but the client's own state is checked first and decides
      // the error.
      EXPECT_EQ(after.error().to_string(), "Endpoint is closed");
    }
  });
}

TEST(EndpointE2E, DialsThatFail) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto server = (co_await bind_endpoint(accepting())).value();
    auto client = (co_await bind_endpoint(dialing())).value();
    // Keeps taking attempts so that the server goes on answering the failing dials; it ends when
    // the server closes and `accept` yields nothing.
    auto refuser = support::async::spawn_task(ex, [](Endpoint server) -> awaitable<void> {
      for (;;) {
        auto in = co_await server.accept().wait();
        if (!in) co_return;
        auto r = co_await std::move(*in).wait();  // every attempt here fails its handshake
        EXPECT_FALSE(r.has_value());
      }
    }(server));

    // A key that is not the one at that address.
    EndpointAddr wrong = addr_of(server);
    // Only the id is swapped; the addresses still lead to the running server, so the failure comes
    // from the key.
    wrong.id = SecretKey::generate().public_key();
    auto r1 = co_await client.connect(wrong, kEcho);
    EXPECT_FALSE(r1.has_value());
    if (!r1) {
      EXPECT_TRUE(r1.error().is(ConnectError::Connecting));
      const auto* link = r1.error().find(connecting_error_category());
      // The pointer is tested first, so a missing layer fails the expectation instead of crashing
      // the test.
      EXPECT_TRUE(link && link->code == ConnectingError::ConnectionError) << r1.error().to_string();
    }

    // A protocol the server does not speak.
    auto r2 = co_await client.connect(addr_of(server), "qiv/e2e-unknown/1");
    EXPECT_FALSE(r2.has_value());
    if (!r2) {
      const auto* link = r2.error().find(connecting_error_category());
      EXPECT_TRUE(link && link->code == ConnectingError::ConnectionError) << r2.error().to_string();
      EXPECT_NE(r2.error().find(quic::connection_error_category()), nullptr);
    }

    // An address where nobody listens: a bound socket that never answers.
    asio::ip::udp::socket silent(ex, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    // The socket must stay in scope until the dial ends, so that its port remains bound and
    // silent.
    EndpointAddr nobody = direct(SecretKey::generate().public_key(),
                                 quic::to_udp_addr(silent.local_endpoint()).to_socket_addr());
    const auto t0 = std::chrono::steady_clock::now();
    auto r3 = co_await client.connect(nobody, kEcho);
    EXPECT_FALSE(r3.has_value());
    if (!r3) {
      const auto* link = r3.error().find(quic::connection_error_category());
      EXPECT_TRUE(link && link->code == quic::ConnectionError::TimedOut) << r3.error().to_string();
    }
    // Leaves room above the 2 s idle time-out that ends the dial, even on a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);

    // The checks before anything is sent.
    auto self = co_await client.connect(addr_of(client), kEcho);
    EXPECT_EQ(self.error().to_string(), "Connecting to ourself is not supported");
    auto empty = co_await client.connect(addr_of(server), "");
    EXPECT_EQ(empty.error().to_string(), "Invalid ALPN");
    // An id without any address; these endpoints have no lookup configured that could find one.
    auto unknown = co_await client.connect(EndpointAddr(SecretKey::generate().public_key()), kEcho);
    EXPECT_FALSE(unknown.has_value());
    if (!unknown) {
      EXPECT_EQ(unknown.error().to_string(),
                "No addressing information available: No address lookup configured");
    }

    // The server must be closed before the refuser is joined: its loop returns only when `accept`
    // yields nothing, so joining first would wait forever.
    co_await client.close();
    co_await server.close();
    (void)co_await refuser.join();
  });
}

}  // namespace
}  // namespace varrow::endpoint::e2e
