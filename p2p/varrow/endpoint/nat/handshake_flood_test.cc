// Floods of handshakes at an endpoint served by the node's accept loop,
// which takes every attempt at its first packet. First Initials from many
// source ports: the handshakes in progress stay bounded, a source past its
// share gets a Retry instead of state, a real client still gets in through
// its Retry while the flood's attempts run, and the count falls back to
// none once those attempts end. Handshakes that answer their Retry and go
// silent, from one address and from many: each source holds its share, the
// busiest gives way, and a newcomer is never refused. First Initials from
// thousands of forged sources: each still gets its Retry, so a real client
// does too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/log.h"
#include "varrow/endpoint/nat/flood.h"
#include "varrow/endpoint/nat/lab.h"
#include "varrow/endpoint/nat/ns_thread.h"
#include "varrow/socket/socket.h"

namespace varrow::endpoint::nat {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

template <class Pred>
bool wait_until(Pred pred, Clock::duration limit) {
  const auto start = Clock::now();
  while (Clock::now() - start < limit) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

asio::awaitable<support::Result<Spray>> open_spray(std::string ip, std::size_t ports, SocketAddr to) {
  co_return Spray::open(ip, ports, to);
}

// Dials, sends a line on a stream and reads the echo back.
asio::awaitable<support::Result<std::string>> dial_and_echo(std::string ip, EndpointAddr to) {
  QIV_CO_TRY(auto ep, co_await bind_plain(ip));
  auto conn = co_await ep.connect(std::move(to), kFloodAlpn);
  support::Result<std::string> out = support::fail("no connection");
  if (conn) {
    out = support::fail("no stream");
    if (auto id = co_await conn->open_bi()) {
      const std::string line = "hello through a Retry";
      (void)co_await conn->write_all(*id, std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
      (void)co_await conn->finish(*id);
      std::string got;
      std::vector<std::uint8_t> buf(256);
      for (;;) {
        auto n = co_await conn->read(*id, buf);
        if (!n || *n == 0) break;
        got.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      out = got;
    }
    conn->close(0, "done");
  } else {
    out = support::fail(std::move(conn).error());
  }
  co_await ep.close();
  co_return out;
}

asio::awaitable<void> close_endpoint(Endpoint ep) { co_await ep.close(); }

TEST(HandshakeFlood, RetryPastTheThresholdKeepsHandshakesBoundedAndARealClientGetsIn) {
  support::log::install_from_env();
  auto lab = Lab::create();
  if (!lab) GTEST_SKIP() << "no network namespaces here: " << lab.error().to_string();
  auto server_side = (*lab)->add_side(NatKind::None);
  auto flood_side = (*lab)->add_side(NatKind::None);
  ASSERT_TRUE(server_side && flood_side);
  auto server_thread = NsThread::start(server_side->client_ns);
  auto flood_thread = NsThread::start(flood_side->client_ns);
  ASSERT_TRUE(server_thread && flood_thread);

  auto server = (*server_thread)->call(bind_plain(server_side->client_ip));
  ASSERT_TRUE(server) << server.error().to_string();
  auto accepting = (*server_thread)->spawn(accept_like_node(*server));
  const auto at = server->bound_sockets().at(0);
  const auto& quic = server->inner()->quic_endpoint();
  const auto cfg = quic::QuicTransportConfig::endpoint_default();

  // Far more attempts than the hard cap, every one from a dial of its own.
  constexpr std::size_t kAttempts = 600, kBurst = 50;
  static_assert(kAttempts > 2 * quic::QuicTransportConfig{}.max_handshakes);
  const auto initials = first_initials(kAttempts, server->id(), at);
  auto spray = (*flood_thread)->call(open_spray(flood_side->client_ip, 64, at));
  ASSERT_TRUE(spray) << spray.error().to_string();
  auto seen = [&] {
    const auto c = quic.handshake_counts();
    return c.started + c.retries_sent + c.over_retry_budget;
  };
  // In bursts the receive buffer holds, each answered before the next; a
  // server that stops keeping up ends the flood early.
  for (std::size_t sent = 0; sent < kAttempts;) {
    for (std::size_t i = 0; i < kBurst && sent < kAttempts; ++i) ASSERT_TRUE(spray->send(initials[sent++]));
    if (!wait_until([&] { return seen() >= sent; }, 30s)) {
      ADD_FAILURE() << "the server saw " << seen() << " of " << sent << " Initials";
      break;
    }
  }
  const auto flooded = quic.handshake_counts();
  EXPECT_EQ(flooded.peak, cfg.max_handshakes_per_source);
  EXPECT_EQ(flooded.started, cfg.max_handshakes_per_source);
  EXPECT_EQ(flooded.retries_sent, kAttempts - cfg.max_handshakes_per_source);
  EXPECT_EQ(flooded.given_up, 0u);
  // The flood's attempts still run and hold their address's share: a real
  // dial from there now has to show its address through a Retry, and gets
  // in, in the place of the oldest.
  ASSERT_EQ(flooded.in_progress, cfg.max_handshakes_per_source);
  auto echoed = (*flood_thread)->call(dial_and_echo(flood_side->client_ip, EndpointAddr(server->id(), {TransportAddr(at)})));
  ASSERT_TRUE(echoed) << echoed.error().to_string();
  EXPECT_EQ(*echoed, "hello through a Retry");
  EXPECT_GT(quic.handshake_counts().retries_sent, flooded.retries_sent);
  EXPECT_EQ(quic.handshake_counts().started, flooded.started + 1);
  EXPECT_EQ(quic.handshake_counts().given_up, 1u);

  // The attempts that never answer time out, and nothing of them stays.
  EXPECT_TRUE(wait_until([&] { return quic.handshake_counts().in_progress == 0; }, 60s))
      << quic.handshake_counts().in_progress << " handshakes still in progress";

  (*server_thread)->call(close_endpoint(*server));
  EXPECT_EQ(accepting.wait_for(10s), std::future_status::ready);
}

asio::awaitable<support::Result<SilentDials>> open_silent(std::string ip, EndpointId id, SocketAddr to) {
  co_return SilentDials::open(ip, id, to);
}

// Runs `n` silent dials, in bursts the receive buffer holds, answering
// each Retry; returns once the server saw every Initial they sent and no
// Retry is left unanswered.
testing::AssertionResult hold_silent(SilentDials& dials, std::size_t n, const quic::Endpoint& server) {
  auto seen = [&] {
    const auto c = server.handshake_counts();
    return c.started + c.retries_sent + c.over_retry_budget;
  };
  const auto base = seen();
  const auto answered0 = dials.retries_answered();
  const auto retries0 = server.handshake_counts().retries_sent;
  std::size_t started = 0;
  while (started < n) {
    for (std::size_t i = 0; i < 25 && started < n; ++i, ++started)
      if (!dials.start()) return testing::AssertionFailure() << "a dial could not be sent";
    const bool done = wait_until(
        [&] {
          dials.answer();
          const auto answered = dials.retries_answered() - answered0;
          return seen() >= base + started + answered &&
                 answered >= server.handshake_counts().retries_sent - retries0;
        },
        30s);
    if (!done) return testing::AssertionFailure() << "the server saw " << seen() - base << " Initials of " << started;
  }
  return testing::AssertionSuccess();
}

struct AdmissionLab {
  std::unique_ptr<Lab> lab;
  Side server_side, attack_side, dial_side;
  std::unique_ptr<NsThread> server_thread, attack_thread, dial_thread;
  std::optional<Endpoint> server;
  std::future<void> accepting;

  // Errors: no namespaces here (the test is skipped).
  static support::Result<std::unique_ptr<AdmissionLab>> make() {
    auto l = std::make_unique<AdmissionLab>();
    QIV_TRY(l->lab, Lab::create());
    QIV_TRY(l->server_side, l->lab->add_side(NatKind::None));
    QIV_TRY(l->attack_side, l->lab->add_side(NatKind::None));
    QIV_TRY(l->dial_side, l->lab->add_side(NatKind::None));
    QIV_TRY(l->server_thread, NsThread::start(l->server_side.client_ns));
    QIV_TRY(l->attack_thread, NsThread::start(l->attack_side.client_ns));
    QIV_TRY(l->dial_thread, NsThread::start(l->dial_side.client_ns));
    QIV_TRY(auto ep, l->server_thread->call(bind_plain(l->server_side.client_ip)));
    l->server = ep;
    l->accepting = l->server_thread->spawn(accept_like_node(ep));
    return l;
  }
  ~AdmissionLab() {
    if (!server) return;
    server_thread->call(close_endpoint(*server));
    accepting.wait_for(10s);
  }
  SocketAddr at() const { return server->bound_sockets().at(0); }
  const quic::Endpoint& quic() const { return server->inner()->quic_endpoint(); }
  support::Result<std::string> real_dial() const {
    return dial_thread->call(dial_and_echo(dial_side.client_ip, EndpointAddr(server->id(), {TransportAddr(at())})));
  }
};

TEST(HandshakeAdmission, SilentHandshakesHoldTheirSourcesShareAndTheBusiestGivesWayToANewcomer) {
  support::log::install_from_env();
  auto l = AdmissionLab::make();
  if (!l) GTEST_SKIP() << "no network namespaces here: " << l.error().to_string();
  auto& lab = **l;
  const auto cfg = quic::QuicTransportConfig::endpoint_default();
  const auto& quic = lab.quic();

  // One address opens more validated handshakes than the endpoint has
  // places, each silent after its Retry: it keeps only its share.
  auto one = lab.attack_thread->call(open_silent(lab.attack_side.client_ip, lab.server->id(), lab.at()));
  ASSERT_TRUE(one) << one.error().to_string();
  ASSERT_TRUE(hold_silent(*one, cfg.max_handshakes + 44, quic));
  EXPECT_GT(one->retries_answered(), cfg.max_handshakes);
  EXPECT_EQ(quic.handshake_counts().in_progress, cfg.max_handshakes_per_source);
  auto echoed = lab.real_dial();
  ASSERT_TRUE(echoed) << echoed.error().to_string();
  EXPECT_EQ(*echoed, "hello through a Retry");

  // Sources enough to take every place: the newest take the places of the
  // oldest of the sources that hold most, and a real dial still gets in.
  const std::size_t sources = cfg.max_handshakes / cfg.max_handshakes_per_source + 4;
  std::vector<SilentDials> many;
  for (std::size_t i = 1; i <= sources; ++i) {
    const auto ip = fmt::format("10.80.3.{}", i);
    ASSERT_TRUE(lab.lab->add_address(lab.attack_side, ip));
    auto d = lab.attack_thread->call(open_silent(ip, lab.server->id(), lab.at()));
    ASSERT_TRUE(d) << d.error().to_string();
    many.push_back(std::move(*d));
  }
  const auto given_up = quic.handshake_counts().given_up;
  for (auto& d : many) ASSERT_TRUE(hold_silent(d, cfg.max_handshakes_per_source, quic));
  const auto full = quic.handshake_counts();
  EXPECT_EQ(full.peak, cfg.max_handshakes);
  EXPECT_GT(full.given_up, given_up);
  echoed = lab.real_dial();
  ASSERT_TRUE(echoed) << echoed.error().to_string();
  EXPECT_EQ(*echoed, "hello through a Retry");
}

// Sends `initials` from `spray` at `rate` a second, evenly, until `stop`,
// but never more than `window` ahead of what the server has taken: a
// server slower than the rate (a loaded machine, the sanitizers) would
// otherwise see its receive buffer overflow and drop the real dials'
// packets with the flood's, which is a test of the machine, not of
// admission. An Initial that comes again while its handshake is in
// progress goes to that handshake and is not counted: of `initials` that
// many, one in 128 a handshake still holds, and the window grows by as
// much.
void send_evenly(ForgedSpray& spray, const std::vector<std::vector<std::uint8_t>>& initials, double rate,
                 const std::function<std::uint64_t()>& taken, std::uint64_t window,
                 const std::atomic<bool>& stop, std::atomic<std::uint64_t>& sent) {
  auto start = Clock::now();
  std::uint64_t on_time = 0;  // sends due since `start`
  for (std::uint64_t i = 0; !stop.load();) {
    if (sent.load() >= taken() + window + sent.load() / 64) {
      // Behind the server, the schedule starts again rather than catch up
      // in a burst.
      std::this_thread::sleep_for(1ms);
      start = Clock::now();
      on_time = 0;
      continue;
    }
    const auto due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(on_time++ / rate));
    if (due > Clock::now()) std::this_thread::sleep_until(due);
    if (spray.send(initials[i % initials.size()])) sent.fetch_add(1, std::memory_order_relaxed);
    ++i;
  }
}

asio::awaitable<support::Result<ForgedSpray>> open_forged(std::string first, std::size_t n, SocketAddr to) {
  co_return ForgedSpray::open(first, n, to);
}

TEST(HandshakeAdmission, AForgedFloodFromThousandsOfSourcesLeavesEveryClientItsRetry) {
  support::log::install_from_env();
  auto l = AdmissionLab::make();
  if (!l) GTEST_SKIP() << "no network namespaces here: " << l.error().to_string();
  auto& lab = **l;
  const auto& quic = lab.quic();
  // The Retries to the forged sources go to the flood's namespace, which
  // drops them.
  ASSERT_TRUE(lab.lab->sh(fmt::format("{} ip route add 10.99.0.0/16 via {}", in_ns(lab.server_side.client_ns),
                                      lab.attack_side.client_ip)));
  auto spray = lab.attack_thread->call(open_forged("10.99.0.1", 2048, lab.at()));
  ASSERT_TRUE(spray) << spray.error().to_string();
  // Many, so that the few a handshake holds come round seldom.
  const auto initials = first_initials(4096, lab.server->id(), lab.at());
  // More than twice 4,096 a second, once a budget such a flood took whole;
  // below the endpoint's budget now, and each source far below its share.
  constexpr double kRate = 10'000;
  static_assert(kRate < quic::QuicTransportConfig{}.max_retries_per_second);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> sent{0};
  const auto base = quic.handshake_counts();
  auto taken = [&] {
    const auto c = quic.handshake_counts();
    return c.started + c.retries_sent + c.over_retry_budget - (base.started + base.retries_sent + base.over_retry_budget);
  };
  std::thread flood([&] { send_evenly(*spray, initials, kRate, taken, 1024, stop, sent); });
  // The first of them hold places past the threshold: every first Initial
  // after them needs a Retry.
  const auto threshold = quic::QuicTransportConfig::endpoint_default().retry_threshold;
  EXPECT_TRUE(wait_until([&] { return quic.handshake_counts().in_progress >= threshold; }, 30s));
  std::vector<std::string> failures;
  for (int i = 0; i < 3; ++i) {
    auto echoed = lab.real_dial();
    if (!echoed) failures.push_back(echoed.error().to_string());
  }
  // A second more of flood, for a budget that only a long flood empties.
  const auto until = sent.load() + static_cast<std::uint64_t>(kRate);
  wait_until([&] { return sent.load() >= until; }, 30s);
  stop = true;
  flood.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " real dials failed, the first: " << failures.front();
  const auto c = quic.handshake_counts();
  EXPECT_GT(c.retries_sent, kRate / 2);  // the flood came, most of it
  EXPECT_EQ(c.over_retry_budget, 0u) << "of " << c.retries_sent + c.over_retry_budget << " first Initials";
}

}  // namespace
}  // namespace varrow::endpoint::nat
