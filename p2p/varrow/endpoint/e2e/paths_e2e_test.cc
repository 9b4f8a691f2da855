// Paths end to end, with IPv4 and IPv6 both bound on loopback: a connection
// that starts on IPv4 opens an IPv6 path through the NAT-traversal
// candidates; and selection keeps its current path while another is better
// by less than the 5 ms margin (IPv6's 3 ms bias alone), moving only once a
// delaying UDP forwarder slows the current path past it.
#include <atomic>
#include <boost/asio/post.hpp>
#include <thread>

#include "varrow/endpoint/e2e/fixture.h"
#include "varrow/socket/socket.h"

namespace varrow::endpoint::e2e {
namespace {

using udp = asio::ip::udp;

// Forwards datagrams between one client (whoever is not the target) and the
// target, each after `delay`, on a thread of its own so that its hop costs
// the same whatever the endpoints are doing.
class DelayingForwarder {
 public:
  DelayingForwarder() : socket_(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
  ~DelayingForwarder() { stop(); }

  SocketAddr local() const { return quic::to_udp_addr(socket_.local_endpoint()).to_socket_addr(); }
  // Before `start`.
  void set_delay(std::chrono::milliseconds d) { delay_ = d; }
  void set_target(const SocketAddr& target) {
    target_ = quic::to_endpoint(quic::UdpAddr::from(target));
  }
  void start() {
    asio::co_spawn(io_, loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  void stop() {
    if (!thread_.joinable()) return;
    asio::post(io_, [this] {
      boost::system::error_code ec;
      socket_.close(ec);
    });
    thread_.join();
  }

 private:
  awaitable<void> loop() {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      udp::endpoint from;
      boost::system::error_code ec;
      auto n = co_await socket_.async_receive_from(asio::buffer(buf), from,
                                                   asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      udp::endpoint to;
      if (from == target_) {
        if (!client_) continue;
        to = *client_;
      } else {
        client_ = from;
        to = target_;
      }
      if (delay_.count() == 0) {
        socket_.send_to(asio::buffer(buf.data(), n), to, 0, ec);
        continue;
      }
      auto timer = std::make_shared<asio::steady_timer>(io_, delay_);
      auto data = std::make_shared<std::vector<std::uint8_t>>(buf.begin(), buf.begin() + n);
      timer->async_wait([this, timer, data, to](boost::system::error_code ec) {
        if (ec) return;
        socket_.send_to(asio::buffer(*data), to, 0, ec);
      });
    }
  }

  asio::io_context io_;
  udp::socket socket_;
  udp::endpoint target_;
  std::optional<udp::endpoint> client_;
  std::chrono::milliseconds delay_{0};
  std::thread thread_;
};

bool is_v6_ip(const TransportAddr& a) {
  return a.is_ip() && a.ip().ip().is_v6();
}

awaitable<support::Result<Connection>> accept_one(Endpoint server) {
  auto in = co_await server.accept().wait();
  if (!in) co_return support::fail("no attempt");
  co_return co_await std::move(*in).wait();
}

// The selected path of `conn` right now, if any.
std::optional<TransportAddr> selected_remote(const Connection& conn) {
  auto snap = conn.path_snapshot();
  if (auto sel = snap.selected()) return sel->remote();
  return std::nullopt;
}

// Waits until the selected path is `exactly` (none: any IPv6 path).
awaitable<bool> wait_selected(Connection conn, std::optional<TransportAddr> exactly,
                              std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto sel = selected_remote(conn); sel && (exactly ? *sel == *exactly : is_v6_ip(*sel)))
      co_return true;
    co_await sleep_for(20ms);
  }
  co_return false;
}

// Collects the remote of every path opened on `conn` from now on.
awaitable<void> note_opened(Connection conn, std::shared_ptr<std::vector<TransportAddr>> seen) {
  auto events = conn.path_events();
  for (;;) {
    auto ev = co_await events.next();
    if (!ev) co_return;
    if (auto* e = std::get_if<socket::PathEvent>(&*ev);
        e && e->kind == socket::PathEvent::Kind::Opened) {
      seen->push_back(e->remote);
    }
  }
}

// Dialed on IPv4 only, the connection gains an IPv6 path from the
// candidates. Which of the two is selected then depends on which was
// measured first (IPv6 is better by its 3 ms bias only, inside the margin);
// the margin cases below pin that down.
TEST(PathsE2E, StartsOnIpv4AndOpensIpv6ThroughTheCandidates) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto server = (co_await bind_endpoint(accepting())).value();
    auto client = (co_await bind_endpoint(dialing())).value();
    auto accepting = support::async::spawn_task(ex, accept_one(server));
    // Only the IPv4 address is given; IPv6 is learned from the candidates.
    auto conn = (co_await client.connect(addr_of(server, true, false), kEcho)).value();
    auto seen = std::make_shared<std::vector<TransportAddr>>();
    auto noting = support::async::spawn_task(ex, note_opened(conn, seen));
    auto served = (co_await accepting.join()).value();
    auto echoing = support::async::spawn_task(ex, echo(served));
    EXPECT_EQ(co_await ask(conn, "v4 first"), "v4 first");

    bool saw_v6 = false;
    const auto deadline = std::chrono::steady_clock::now() + 8s;
    while (!saw_v6 && std::chrono::steady_clock::now() < deadline) {
      for (const auto& a : *seen) saw_v6 = saw_v6 || is_v6_ip(a);
      auto snap = conn.path_snapshot();
      for (std::size_t i = 0; i < snap.size(); ++i) saw_v6 = saw_v6 || is_v6_ip(snap[i].remote());
      if (!saw_v6) co_await sleep_for(20ms);
    }
    EXPECT_TRUE(saw_v6) << "no IPv6 path was opened";
    auto sel = selected_remote(conn);
    EXPECT_TRUE(sel && sel->is_ip()) << "no direct path is selected";
    EXPECT_EQ(co_await ask(conn, "still talking"), "still talking");

    conn.close(0, "");
    (void)co_await echoing.join();
    co_await client.close();
    co_await server.close();
    noting.abort();
  });
}

// The client reaches the server through a forwarder adding `delay` each
// way (the server announces the forwarder's address; the client drops its
// direct IPv4 address), with IPv6 held back until the forwarded path, opened
// through the candidates, is selected. Then IPv6 is let through: the next
// round opens it, and selection either keeps the forwarded path or moves.
// Whether it moved to IPv6, and the two round-trip times seen.
struct MarginOutcome {
  bool moved_to_v6 = false;
  bool saw_v6 = false;
  std::chrono::nanoseconds forwarded_rtt{-1}, v6_rtt{-1};
};

awaitable<MarginOutcome> margin_case(asio::any_io_executor ex, std::chrono::milliseconds delay) {
  MarginOutcome out;
  auto fwd = std::make_unique<DelayingForwarder>();
  fwd->set_delay(delay);
  auto server_opts = accepting();
  server_opts.configured_addrs.insert(fwd->local());
  auto server = (co_await bind_endpoint(server_opts)).value();
  auto client = (co_await bind_endpoint(dialing())).value();
  SocketAddr server_v4, server_v6;
  for (const auto& a : server.bound_sockets()) (a.ip().is_v4() ? server_v4 : server_v6) = a;
  fwd->set_target(server_v4);
  fwd->start();

  auto block_v6 = std::make_shared<std::atomic<bool>>(true);
  const auto v4 = quic::UdpAddr::from(server_v4), v6 = quic::UdpAddr::from(server_v6);
  auto inner = client.inner();
  asio::post(inner->strand(), [inner, block_v6, v4, v6] {
    inner->quic_endpoint().set_drop_filter([block_v6, v4, v6](const quic::UdpAddr& a) {
      return a == v4 || (a == v6 && block_v6->load());
    });
  });

  auto accepting = support::async::spawn_task(ex, accept_one(server));
  auto conn = (co_await client.connect(direct(server.id(), fwd->local()), kEcho)).value();
  auto served = (co_await accepting.join()).value();
  auto echoing = support::async::spawn_task(ex, echo(served));
  EXPECT_EQ(co_await ask(conn, "through the forwarder"), "through the forwarder");
  const TransportAddr forwarded(fwd->local());
  auto selected_forwarded = wait_selected(conn, forwarded, 5s);
  EXPECT_TRUE(co_await std::move(selected_forwarded)) << "the forwarded path was never selected";
  // Let the forwarded path's round-trip time settle over a few pings.
  co_await sleep_for(1s);

  auto seen = std::make_shared<std::vector<TransportAddr>>();
  auto noting = support::async::spawn_task(ex, note_opened(conn, seen));
  block_v6->store(false);
  // A second connection to the same remote asks for holepunching; within
  // the 5 s of the last round with the same candidates the actor schedules
  // the next round at the end of that interval.
  auto accepting_second = support::async::spawn_task(ex, accept_one(server));
  auto second = co_await client.connect(direct(server.id(), fwd->local()), kEcho);
  EXPECT_TRUE(second.has_value());
  auto second_served = co_await accepting_second.join();
  // Until the next round has opened IPv6, and a second more.
  std::optional<std::chrono::steady_clock::time_point> v6_at;
  const auto until = std::chrono::steady_clock::now() + 8s;
  while (std::chrono::steady_clock::now() < until &&
         (!v6_at || std::chrono::steady_clock::now() - *v6_at < 1s)) {
    if (auto sel = selected_remote(conn); sel && is_v6_ip(*sel)) out.moved_to_v6 = true;
    for (const auto& a : *seen) out.saw_v6 = out.saw_v6 || is_v6_ip(a);
    if (out.saw_v6 && !v6_at) v6_at = std::chrono::steady_clock::now();
    auto snap = conn.path_snapshot();
    for (std::size_t i = 0; i < snap.size(); ++i) {
      auto rtt = snap[i].rtt();
      if (!rtt) continue;
      if (is_v6_ip(snap[i].remote())) out.v6_rtt = *rtt;
      if (snap[i].remote() == forwarded) out.forwarded_rtt = *rtt;
    }
    co_await sleep_for(20ms);
  }
  EXPECT_EQ(co_await ask(conn, "still talking"), "still talking");

  if (second) second->close(0, "");
  conn.close(0, "");
  (void)co_await echoing.join();
  fwd->stop();
  co_await client.close();
  co_await server.close();
  noting.abort();
  co_return out;
}

std::string rtts(const MarginOutcome& o) {
  return fmt::format("forwarded path {} us, IPv6 {} us", o.forwarded_rtt.count() / 1000,
                     o.v6_rtt.count() / 1000);
}

// IPv6 is better by about its 3 ms bias only: the forwarded path stays.
// The forwarder is a thread of its own: on a machine busy enough to hold it
// back by 2 ms the forwarded path really is slower past the margin, so the
// case gets up to three tries and one of them must keep the path.
TEST(PathsE2E, SelectionKeepsThePathWithinTheMargin) {
  for (int attempt = 1; attempt <= 3; ++attempt) {
    MarginOutcome o;
    run([&o](asio::any_io_executor ex) -> awaitable<void> { o = co_await margin_case(ex, 0ms); });
    ASSERT_TRUE(o.saw_v6) << "no IPv6 path was opened";
    if (!o.moved_to_v6) return;
    if (attempt == 3) ADD_FAILURE() << "moved although not better by the margin: " << rtts(o);
  }
}

// 10 ms each way makes the forwarded path about 20 ms slower: past the
// margin, selection moves to IPv6.
TEST(PathsE2E, SelectionMovesPastTheMargin) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto o = co_await margin_case(ex, 10ms);
    EXPECT_TRUE(o.saw_v6) << "no IPv6 path was opened";
    EXPECT_TRUE(o.moved_to_v6) << "did not move off the slow path: " << rtts(o);
  });
}

}  // namespace
}  // namespace varrow::endpoint::e2e
