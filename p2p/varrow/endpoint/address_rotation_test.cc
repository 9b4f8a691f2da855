// An IPv6 address replaced the way privacy extensions replace a temporary
// address (a new one added, the old one removed) while a connection is
// open: the connection goes on, both ways, and every byte arrives. The two
// endpoints sit in network namespaces of their own, joined by a veth pair;
// each runs on a thread inside its namespace, since sockets (the endpoint's
// UDP sockets, its netlink monitor, its rebinds) belong to the namespace of
// the thread that makes them. Needs root and iproute2; skipped without.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "support/blake3.h"
#include "varrow/endpoint/accept.h"
#include "varrow/endpoint/builder.h"
#include "varrow/endpoint/connect.h"
#include "varrow/endpoint/endpoint.h"
#include "varrow/endpoint/presets.h"

namespace varrow::endpoint {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kBound = 60s;
constexpr std::string_view kAlpn = "rotation/1";

bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// `ip` inside a namespace through nsenter: "ip -n" and "ip netns exec"
// remount / and /sys first, which fails where / is not a mount point (a
// chroot).
std::string ip_in(const std::string& ns) { return "nsenter --net=/run/netns/" + ns + " ip "; }

// Two namespaces joined by a veth pair: "a" (the dialer, fd71:7::a1/64
// at first) and "b" (fd71:7::b/64). Removed again when the lab goes.
class Lab {
 public:
  Lab() : prefix_("qivrot" + std::to_string(getpid())) {}
  ~Lab() {
    sh("ip netns del " + ns('a'));
    sh("ip netns del " + ns('b'));
  }
  bool make() {
    const std::string a = ns('a'), b = ns('b'), va = "qra" + std::to_string(getpid()),
                      vb = "qrb" + std::to_string(getpid());
    return sh("ip netns add " + a) && sh("ip netns add " + b) &&
           sh(ip_in(a) + "link add " + va + " type veth peer name " + vb + " netns " + b) &&
           sh(ip_in(a) + "link set lo up") && sh(ip_in(b) + "link set lo up") &&
           sh(ip_in(a) + "link set " + va + " up") && sh(ip_in(b) + "link set " + vb + " up") &&
           sh(ip_in(a) + "addr add fd71:7::a1/64 dev " + va + " nodad") &&
           sh(ip_in(b) + "addr add fd71:7::b/64 dev " + vb + " nodad");
  }
  // What privacy extensions do when a temporary address is renewed.
  bool rotate() {
    const std::string a = ns('a'), va = "qra" + std::to_string(getpid());
    return sh(ip_in(a) + "addr add fd71:7::a2/64 dev " + va + " nodad") &&
           sh(ip_in(a) + "addr del fd71:7::a1/64 dev " + va);
  }
  std::string ns(char which) const { return prefix_ + which; }

 private:
  std::string prefix_;
};

// An io_context on a thread of its own inside a namespace.
class NsThread {
 public:
  explicit NsThread(const std::string& ns) : guard_(io_.get_executor()) {
    std::promise<bool> entered;
    auto f = entered.get_future();
    thread_ = std::thread([this, ns, &entered] {
      const int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      const bool ok = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) close(fd);
      entered.set_value(ok);
      if (ok) io_.run();
    });
    ok_ = f.get();
  }
  ~NsThread() {
    guard_.reset();
    if (!thread_.joinable()) return;
    io_.stop();  // what is left of closed endpoints ends with the context
    thread_.join();
  }
  bool ok() const { return ok_; }

  // Runs `body` there; the future holds its result (results need not be
  // default-constructible).
  template <class T>
  std::future<std::optional<T>> spawn(asio::awaitable<T> body) {
    auto boxed = [](asio::awaitable<T> b) -> asio::awaitable<std::optional<T>> {
      co_return std::optional<T>(co_await std::move(b));
    };
    return asio::co_spawn(io_, boxed(std::move(body)), asio::use_future);
  }
  // The same, waited for; none when it did not end within the bound.
  template <class T>
  std::optional<T> call(asio::awaitable<T> body) {
    auto f = spawn(std::move(body));
    if (f.wait_for(kBound) != std::future_status::ready) return std::nullopt;
    return f.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
  bool ok_ = false;
};

asio::awaitable<support::Result<Endpoint>> bind_v6(std::vector<std::string> alpns) {
  auto b = Minimal().apply(Builder::empty()).alpns(std::move(alpns));
  QIV_CO_TRY(auto bound, std::move(b).bind_addr_with_opts("[::]:0", {}));
  co_return co_await std::move(bound).bind();
}

std::vector<std::uint8_t> payload(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  return out;
}

TEST(AddressRotation, ConnectionOutlivesItsIpv6AddressBeingReplaced) {
  if (geteuid() != 0 || !sh("ip -V")) GTEST_SKIP() << "needs root and iproute2";
  Lab lab;
  ASSERT_TRUE(lab.make()) << "could not make the namespaces";
  // What the threads' coroutines use outlives the threads.
  constexpr std::size_t kHalf = 4 << 20;
  const auto bytes = payload(2 * kHalf, 7);
  std::atomic<std::size_t> received{0};
  std::optional<Connection> conn;
  std::int64_t stream = -1;
  NsThread a(lab.ns('a')), b(lab.ns('b'));
  ASSERT_TRUE(a.ok() && b.ok());

  auto server = b.call(bind_v6({std::string(kAlpn)}));
  auto client = a.call(bind_v6({}));
  ASSERT_TRUE(server && *server) << (server ? server->error().to_string() : "bind timed out");
  ASSERT_TRUE(client && *client) << (client ? client->error().to_string() : "bind timed out");
  std::optional<std::uint16_t> port;
  for (const auto& s : (*server)->bound_sockets())
    if (s.ip().is_v6()) port = s.port();
  ASSERT_TRUE(port);

  support::Blake3 want;
  want.update(bytes);
  const support::Digest expected = want.finalize();

  // The server hashes what arrives, counting it, and answers the digest on
  // the same stream once the client finished it.
  auto serve = [](Endpoint ep, std::atomic<std::size_t>* received) -> asio::awaitable<support::Status> {
    auto in = co_await ep.accept().wait();
    if (!in) co_return support::fail("no incoming connection");
    auto c = co_await std::move(*in).wait();
    if (!c) co_return std::unexpected(c.error());
    auto id = co_await c->accept_bi();
    if (!id) co_return std::unexpected(id.error());
    support::Blake3 h;
    std::vector<std::uint8_t> buf(1 << 16);
    for (;;) {
      auto n = co_await c->read(*id, buf);
      if (!n) co_return std::unexpected(n.error());
      if (*n == 0) break;
      h.update(std::span(buf).first(*n));
      *received += *n;
    }
    const auto digest = h.finalize();
    QIV_CO_TRY_VOID(co_await c->write_all(*id, digest));
    QIV_CO_TRY_VOID(co_await c->finish(*id));
    co_await c->closed();
    co_return support::Status{};
  };
  auto served = b.spawn(serve(**server, &received));

  // Phase one: dial the server's address, write the first half.
  const EndpointAddr to((*server)->id(), {TransportAddr(SocketAddr(*IpAddr::parse("fd71:7::b"), *port))});
  auto first = a.call([](Endpoint ep, EndpointAddr to, std::span<const std::uint8_t> half, std::optional<Connection>* conn,
                         std::int64_t* stream) -> asio::awaitable<support::Status> {
    auto c = co_await ep.connect(to, std::string(kAlpn));
    if (!c) co_return std::unexpected(c.error());
    auto id = co_await c->open_bi();
    if (!id) co_return std::unexpected(id.error());
    *conn = *c;
    *stream = *id;
    co_return co_await c->write_all(*id, half);
  }(**client, to, std::span(bytes).first(kHalf), &conn, &stream));
  ASSERT_TRUE(first && *first) << (first ? first->error().to_string() : "timed out");
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (received < kHalf && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_GE(received.load(), kHalf);

  ASSERT_TRUE(lab.rotate()) << "could not replace the address";

  // Phase two: the rest from the new address, then the server's answer,
  // which can only come back if the server follows the client there.
  auto second = a.call([](Connection c, std::int64_t id,
                          std::span<const std::uint8_t> half) -> asio::awaitable<support::Result<std::vector<std::uint8_t>>> {
    QIV_CO_TRY_VOID(co_await c.write_all(id, half));
    QIV_CO_TRY_VOID(co_await c.finish(id));
    std::vector<std::uint8_t> answer, buf(64);
    for (;;) {
      auto n = co_await c.read(id, buf);
      if (!n) co_return std::unexpected(n.error());
      if (*n == 0) break;
      answer.insert(answer.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    c.close(0, "done");
    co_return answer;
  }(*conn, stream, std::span(bytes).subspan(kHalf)));
  ASSERT_TRUE(second && *second) << (second ? second->error().to_string() : "timed out");
  EXPECT_EQ(received.load(), bytes.size());
  EXPECT_EQ(**second, std::vector<std::uint8_t>(expected.begin(), expected.end()));
  ASSERT_EQ(served.wait_for(kBound), std::future_status::ready);
  auto st = served.get();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(*st) << st->error().to_string();

  // Everything of an endpoint goes on its own thread.
  auto close = [](Endpoint ep, std::optional<Connection> c) -> asio::awaitable<bool> {
    c.reset();
    co_await ep.close();
    co_return true;
  };
  EXPECT_TRUE(a.call(close(std::move(**client), std::move(conn))));
  EXPECT_TRUE(b.call(close(std::move(**server), std::nullopt)));
}

}  // namespace
}  // namespace varrow::endpoint
