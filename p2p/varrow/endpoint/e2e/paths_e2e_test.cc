// Paths end to end, with IPv4 and IPv6 both bound on loopback: a connection
// that starts on IPv4 opens an IPv6 path through the NAT-traversal
// candidates; path selection keeps the current path while the other is
// better by less than the 5 ms margin (IPv6's 3 ms bias alone), and moves
// once the IPv4 path is slowed by a delaying UDP forwarder.
#include <deque>

#include "varrow/endpoint/e2e/fixture.h"

namespace varrow::endpoint::e2e {
namespace {

using udp = asio::ip::udp;

// Forwards datagrams between one client (whoever is not the target) and the
// target, each after `delay`.
class DelayingForwarder : public std::enable_shared_from_this<DelayingForwarder> {
 public:
  DelayingForwarder(asio::any_io_executor ex, udp::endpoint target, std::chrono::milliseconds delay)
      : socket_(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0)), target_(target), delay_(delay) {}

  SocketAddr local() const { return quic::to_udp_addr(socket_.local_endpoint()).to_socket_addr(); }
  void start() { asio::co_spawn(socket_.get_executor(), loop(shared_from_this()), asio::detached); }
  void stop() {
    boost::system::error_code ec;
    socket_.close(ec);
  }

 private:
  static awaitable<void> loop(std::shared_ptr<DelayingForwarder> self) {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      udp::endpoint from;
      boost::system::error_code ec;
      auto n = co_await self->socket_.async_receive_from(asio::buffer(buf), from,
                                                           asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      udp::endpoint to;
      if (from == self->target_) {
        if (!self->client_) continue;
        to = *self->client_;
      } else {
        self->client_ = from;
        to = self->target_;
      }
      auto timer = std::make_shared<asio::steady_timer>(self->socket_.get_executor(), self->delay_);
      auto data = std::make_shared<std::vector<std::uint8_t>>(buf.begin(), buf.begin() + n);
      timer->async_wait([self, timer, data, to](boost::system::error_code ec) {
        if (ec) return;
        boost::system::error_code sec;
        self->socket_.send_to(asio::buffer(*data), to, 0, sec);
      });
    }
  }

  udp::socket socket_;
  udp::endpoint target_;
  std::optional<udp::endpoint> client_;
  std::chrono::milliseconds delay_;
};

bool is_v6_ip(const TransportAddr& a) { return a.is_ip() && a.ip().ip().is_v6(); }
bool is_v4_ip(const TransportAddr& a) { return a.is_ip() && a.ip().ip().is_v4(); }

SocketAddr bound_v4(const Endpoint& ep) {
  for (const auto& s : ep.bound_sockets())
    if (s.ip().is_v4()) return s;
  return SocketAddr();
}

struct Pair {
  Endpoint server, client;
  support::async::TaskHandle<quic::CloseInfo> echoing;
  Connection conn;
};

awaitable<support::Result<Connection>> accept_one(Endpoint server) {
  auto in = co_await server.accept().wait();
  if (!in) co_return support::fail("no attempt");
  co_return co_await std::move(*in).wait();
}

TEST(PathsE2E, OtherFamilyOpensAndSelectionKeepsWithinTheMargin) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto server = (co_await bind_endpoint(accepting(true))).value();
    auto client = (co_await bind_endpoint(dialing(true))).value();
    auto accepting = support::async::spawn_task(ex, accept_one(server));
    auto conn = (co_await client.connect(addr_of(server, true, false), kEcho)).value();
    auto served = (co_await accepting.join()).value();
    auto echoing = support::async::spawn_task(ex, echo(served));
    EXPECT_EQ(co_await ask(conn, "v4 first"), "v4 first");

    // The IPv6 path shows up through the candidates; IPv4 stays selected,
    // since IPv6's bias makes it better by about 3 ms only.
    bool saw_v6 = false;
    bool switched = false;
    const auto deadline = std::chrono::steady_clock::now() + 8s;
    std::optional<std::chrono::steady_clock::time_point> v6_since;
    while (std::chrono::steady_clock::now() < deadline) {
      auto snap = conn.path_snapshot();
      for (std::size_t i = 0; i < snap.size(); ++i) {
        if (is_v6_ip(snap[i].remote()) && snap[i].rtt()) saw_v6 = true;
      }
      if (auto sel = snap.selected(); sel && !is_v4_ip(sel->remote())) switched = true;
      if (saw_v6 && !v6_since) v6_since = std::chrono::steady_clock::now();
      // Give selection a second with both paths measured.
      if (v6_since && std::chrono::steady_clock::now() - *v6_since > 1s) break;
      co_await sleep_for(50ms);
    }
    EXPECT_TRUE(saw_v6) << "no IPv6 path was opened";
    EXPECT_FALSE(switched) << "selection moved to a path that is not past the margin";
    EXPECT_EQ(co_await ask(conn, "still talking"), "still talking");

    conn.close(0, "");
    (void)co_await echoing.join();
    co_await client.close();
    co_await server.close();
  });
}

TEST(PathsE2E, SlowedPathLosesPastTheMargin) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto server = (co_await bind_endpoint(accepting(true))).value();
    auto client = (co_await bind_endpoint(dialing(true))).value();
    // 10 ms each way: the forwarded IPv4 path has about 20 ms more.
    auto fwd = std::make_shared<DelayingForwarder>(ex, quic::to_endpoint(quic::UdpAddr::from(bound_v4(server))), 10ms);
    fwd->start();

    auto accepting = support::async::spawn_task(ex, accept_one(server));
    auto conn = (co_await client.connect(direct(server.id(), fwd->local()), kEcho)).value();
    auto served = (co_await accepting.join()).value();
    auto echoing = support::async::spawn_task(ex, echo(served));
    EXPECT_EQ(co_await ask(conn, "through the forwarder"), "through the forwarder");

    bool on_v6 = false;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!on_v6 && std::chrono::steady_clock::now() < deadline) {
      if (auto sel = conn.path_snapshot().selected(); sel && is_v6_ip(sel->remote())) on_v6 = true;
      if (!on_v6) co_await sleep_for(50ms);
    }
    EXPECT_TRUE(on_v6) << "selection did not move off the slow path";
    EXPECT_EQ(co_await ask(conn, "on the fast path"), "on the fast path");

    conn.close(0, "");
    (void)co_await echoing.join();
    fwd->stop();
    co_await client.close();
    co_await server.close();
  });
}

}  // namespace
}  // namespace varrow::endpoint::e2e
