// bench-flood: an endpoint served by the node's accept loop under floods,
// in a lab of network namespaces (needs root, iproute2, nftables).
//
//   bench-flood [--scenario initials|silent|forged|relayed|all]
//               [--seconds N] [--rate N] [--pool N] [--ports N]
//               [--flood-seconds N] [--silent-rate N] [--forged-rate N]
//               [--relay-sources N] [--dials N] [--retry-budget N]
//
// initials: from namespaces of their own, for N seconds (--seconds,
// default 6): one thread sends valid first Initials of dials that never
// answer (N a second with --rate, by default as fast as it can; a pool of
// distinct dials, each sent again once the pool is through, so one the
// server kept no state for is new to it) from many source ports, with a
// garbage datagram after every fourth; a connected peer names 32 addresses
// of a namespace that runs nothing and asks for a NAT-traversal round
// 1,000 times a second; and a real peer pings over an established
// connection 100 times a second. Halfway through, a fresh client dials.
//
// The other three flood for --flood-seconds (default 3) while a real peer
// pings as above and --dials real dials (default 20), spread evenly over
// the flood, each connect and echo once; each prints "real dials: N of M
// ok" and their time's p99. silent: from one real address, dials that
// answer the server's Retry and go silent, 300 a second (--silent-rate).
// forged: first Initials from 2,048 forged source addresses, 60,000 a
// second (--forged-rate) sent evenly, whose Retries go nowhere. relayed:
// the same rate through the lab's relay, from --relay-sources relay
// identities (default 64, each a relay connection of its own), to a
// server the real dials reach through that relay only.
//
// --retry-budget sets the server's Retries a second in all (to measure what
// the machine can send). Memory is this process's (the server's endpoint and the senders; the
// senders' share is fixed before the flood starts), capped with RLIMIT_AS
// outside the sanitizers and watched in any build. The default run (all)
// takes under a minute. One "figure: value unit" line per figure.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <random>
#include <regex>
#include <string>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "support/log.h"
#include "varrow/endpoint/nat/flood.h"
#include "varrow/endpoint/nat/lab.h"
#include "varrow/endpoint/nat/lab_relay.h"
#include "varrow/endpoint/nat/ns_thread.h"
#include "varrow/quic/endpoint.h"
#include "varrow/socket/socket.h"
#include "varrow/tls/name.h"
#include "varrow/tls/tls_config.h"

namespace {

using namespace varrow;
using namespace varrow::endpoint::nat;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
// Past this the run stops: a bound that broke must not take the machine.
constexpr std::uint64_t kMemoryCap = 3ull << 30;
constexpr std::size_t kVictimPorts = 32;
constexpr std::uint16_t kVictimPort = 7000;

int fail(const std::string& why) {
  std::cerr << "bench-flood: " << why << "\n";
  return 1;
}

std::uint64_t rss_bytes() {
  std::ifstream in("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}
double mib(std::uint64_t b) { return static_cast<double>(b) / (1 << 20); }

// The byte counts of an nftables table's counters, in rule order.
std::vector<std::uint64_t> counter_bytes(const std::string& ns, const std::string& table) {
  std::FILE* p = ::popen(fmt::format("{} nft list table inet {} 2>/dev/null", in_ns(ns), table).c_str(), "r");
  std::string text;
  if (p) {
    char buf[4096];
    for (std::size_t got; (got = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, got);
    ::pclose(p);
  }
  static const std::regex kBytes("counter packets [0-9]+ bytes ([0-9]+)");
  std::vector<std::uint64_t> out;
  for (std::sregex_iterator it(text.begin(), text.end(), kBytes), end; it != end; ++it)
    out.push_back(std::stoull((*it)[1].str()));
  return out;
}

asio::awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<void> close_endpoint(endpoint::Endpoint ep) { co_await ep.close(); }

struct Options {
  std::string scenario = "all";
  int seconds = 6;
  int flood_seconds = 3;
  double silent_rate = 300;
  double forged_rate = 60'000;
  std::size_t relay_sources = 64;
  std::size_t dials = 20;
  std::uint32_t retry_budget = 0;  // the server's Retries a second, 0: the endpoint's own
  std::size_t pool = 8192;
  std::size_t ports = 512;
  std::uint64_t rate = 0;  // Initials a second, 0: as many as one sender can
};

// The real peer: pings of 32 bytes on one stream, one every 10 ms, each
// waiting for its echo; the round trips in milliseconds.
// Binds a fresh endpoint for a real peer or dial.
using Binder = std::function<asio::awaitable<support::Result<endpoint::Endpoint>>()>;

asio::awaitable<support::Result<std::vector<double>>> ping(Binder bind, EndpointAddr to,
                                                         const std::atomic<bool>* stop,
                                                         std::shared_ptr<endpoint::Endpoint> keep) {
  QIV_CO_TRY(auto ep, co_await bind());
  *keep = ep;
  QIV_CO_TRY(auto conn, co_await ep.connect(std::move(to), kFloodAlpn));
  QIV_CO_TRY(auto id, co_await conn.open_bi());
  std::vector<double> rtts;
  std::vector<std::uint8_t> out(32, 0x5a), in(32);
  while (!stop->load()) {
    const auto t0 = Clock::now();
    QIV_CO_TRY_VOID(co_await conn.write_all(id, out));
    QIV_CO_TRY(auto n, co_await conn.read_full(id, in));
    (void)n;
    rtts.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    co_await sleep_for(10ms);
  }
  conn.close(0, "done");
  co_return rtts;
}

// A fresh dial and one echo; its time in milliseconds.
asio::awaitable<support::Result<double>> dial_once(Binder bind, EndpointAddr to) {
  QIV_CO_TRY(auto ep, co_await bind());
  const auto t0 = Clock::now();
  auto conn = co_await ep.connect(std::move(to), kFloodAlpn);
  support::Result<double> out = support::fail("no echo");
  if (!conn) {
    out = support::fail(std::move(conn).error());
  } else if (auto id = co_await conn->open_bi()) {
    std::vector<std::uint8_t> b(8, 1);
    if (co_await conn->write_all(*id, b) && co_await conn->read_full(*id, b))
      out = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    conn->close(0, "done");
  }
  co_await ep.close();
  co_return out;
}

// The hostile peer: a plain QUIC client with the node's transport settings
// that names the victim's addresses as its candidates and asks for a round
// every millisecond.
asio::awaitable<support::Result<std::uint64_t>> rounds(std::string ip, std::string victim, SocketAddr server,
                                                      EndpointId server_id, const std::atomic<bool>* stop) {
  auto ex = co_await asio::this_coro::executor;
  const auto cfg = quic::QuicTransportConfig::endpoint_default();
  QIV_CO_TRY(auto ep, quic::Endpoint::bind(ex, {quic::UdpEndpoint(asio::ip::make_address(ip), 0)}, cfg,
                                           std::nullopt));
  auto tls = tls::TlsConfig::create(SecretKey::generate(), 8, tls::CryptoProvider::default_provider());
  auto client = tls->make_client_config().value();
  client.alpn_protocols = {kFloodAlpn};
  QIV_CO_TRY(auto conn, co_await ep->connect(client, quic::to_endpoint(quic::UdpAddr::from(server)),
                                             tls::name::encode(server_id)));
  const auto v = asio::ip::make_address_v4(victim).to_bytes();
  for (std::size_t i = 0; i < kVictimPorts; ++i)
    QIV_CO_TRY_VOID(conn.add_nat_traversal_address(quic::UdpAddr::v4(v, static_cast<std::uint16_t>(kVictimPort + i))));
  // The server's candidates come over its control stream.
  for (int i = 0; i < 500; ++i) {
    auto r = conn.get_remote_nat_traversal_addresses();
    if (r && !r->empty()) break;
    co_await sleep_for(10ms);
  }
  std::uint64_t asked = 0;
  auto next = Clock::now();
  while (!stop->load()) {
    if (conn.initiate_nat_traversal_round()) ++asked;
    next += 1ms;
    asio::steady_timer t(ex, next);
    co_await t.async_wait(asio::use_awaitable);
  }
  conn.close(0, "done");
  ep->close(0, "");
  co_await ep->wait_idle();
  co_return asked;
}

constexpr const char* kUsage =
    "usage: bench-flood [--scenario initials|silent|forged|relayed|all] [--seconds N] [--rate N] [--pool N] "
    "[--ports N] [--flood-seconds N] [--silent-rate N] [--forged-rate N] [--relay-sources N] [--dials N] "
    "[--retry-budget N]";

support::Result<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return support::fail(kUsage);
    if (a == "--scenario") {
      o.scenario = argv[++i];
      if (o.scenario != "initials" && o.scenario != "silent" && o.scenario != "forged" && o.scenario != "relayed" &&
          o.scenario != "all")
        return support::fail(kUsage);
      continue;
    }
    const long v = std::strtol(argv[++i], nullptr, 10);
    if (v <= 0) return support::fail(fmt::format("{} takes a positive number", a));
    if (a == "--seconds") {
      o.seconds = static_cast<int>(v);
    } else if (a == "--rate") {
      o.rate = static_cast<std::uint64_t>(v);
    } else if (a == "--pool") {
      o.pool = static_cast<std::size_t>(v);
    } else if (a == "--ports") {
      o.ports = std::min<std::size_t>(static_cast<std::size_t>(v), 4096);
    } else if (a == "--flood-seconds") {
      o.flood_seconds = static_cast<int>(std::min<long>(v, 120));
    } else if (a == "--silent-rate") {
      o.silent_rate = static_cast<double>(v);
    } else if (a == "--forged-rate") {
      o.forged_rate = static_cast<double>(std::min<long>(v, 1'000'000));
    } else if (a == "--relay-sources") {
      o.relay_sources = static_cast<std::size_t>(std::min<long>(v, 4096));
    } else if (a == "--retry-budget") {
      o.retry_budget = static_cast<std::uint32_t>(std::min<long>(v, 100'000'000));
    } else if (a == "--dials") {
      o.dials = static_cast<std::size_t>(std::min<long>(v, 1000));
    } else {
      return support::fail("unknown option " + a);
    }
  }
  return o;
}

Binder plain(std::string ip) {
  return [ip] { return bind_plain(ip); };
}

int run_initials(const Options& opt) {
  auto lab = Lab::create();
  if (!lab) return fail(lab.error().to_string());
  auto s = (*lab)->add_side(NatKind::None);  // the node
  auto f = (*lab)->add_side(NatKind::None);  // the flood
  auto h = (*lab)->add_side(NatKind::None);  // the peer asking for rounds
  auto p = (*lab)->add_side(NatKind::None);  // the real peer and the dialer
  auto v = (*lab)->add_side(NatKind::None);  // the addresses the rounds name
  if (!s || !f || !h || !p || !v) return fail("cannot make the namespaces");
  // Bytes the node gets from the asking peer and sends toward the victim;
  // the victim drops what comes (no ICMP answers back).
  auto counters = (*lab)->sh(fmt::format(
      "{} nft -f - <<'EOF'\n"
      "table inet floodcount {{\n"
      "  chain in {{ type filter hook input priority 0; ip saddr {} meta l4proto udp counter; }}\n"
      "  chain out {{ type filter hook output priority 0; ip daddr {} meta l4proto udp counter; }}\n"
      "}}\nEOF\n"
      "{} nft add table inet sink\n"
      "{} nft 'add chain inet sink in {{ type filter hook input priority 0; meta l4proto udp drop; }}'\n",
      in_ns(s->client_ns), h->client_ip, v->client_ip, in_ns(v->client_ns), in_ns(v->client_ns)));
  if (!counters) return fail(counters.error().to_string());

  auto st = NsThread::start(s->client_ns);
  auto ft = NsThread::start(f->client_ns);
  auto ht = NsThread::start(h->client_ns);
  auto pt = NsThread::start(p->client_ns);
  auto dt = NsThread::start(p->client_ns);
  if (!st || !ft || !ht || !pt || !dt) return fail("cannot enter the namespaces");
  auto server_config = quic::QuicTransportConfig::endpoint_default();
  if (opt.retry_budget > 0) server_config.max_retries_per_second = opt.retry_budget;
  auto server = (*st)->call(bind_plain(s->client_ip, 0, server_config));
  if (!server) return fail(server.error().context("binding the node").to_string());
  auto accepting = (*st)->spawn(accept_like_node(*server));
  const auto at = server->bound_sockets().at(0);
  const auto& quic = server->inner()->quic_endpoint();
  const EndpointAddr server_addr(server->id(), {TransportAddr(at)});

  const auto made0 = Clock::now();
  const auto initials = first_initials(opt.pool, server->id(), at);
  const double made_s = std::chrono::duration<double>(Clock::now() - made0).count();
  std::mt19937_64 rng(7);
  std::vector<std::vector<std::uint8_t>> garbage(256);
  for (auto& g : garbage) {
    g.resize(1 + rng() % 1400);
    for (auto& b : g) b = static_cast<std::uint8_t>(rng());
  }

  std::atomic<bool> stop_pings{false}, stop_rounds{false};
  auto pinger_ep = std::make_shared<endpoint::Endpoint>(*server);  // replaced by the pinger's own
  auto pings = (*pt)->spawn(ping(plain(p->client_ip), server_addr, &stop_pings, pinger_ep));
  auto asked = (*ht)->spawn(rounds(h->client_ip, v->client_ip, at, server->id(), &stop_rounds));
  // Both connected and settled before the flood; what the process holds
  // now is the base the flood's growth is measured from.
  std::this_thread::sleep_for(1s);
  const std::uint64_t rss_before = rss_bytes();
  const auto bytes_before = counter_bytes(s->client_ns, "floodcount");

  std::atomic<bool> flooding{true}, over_cap{false};
  std::atomic<std::uint64_t> sent{0}, garbage_sent{0}, rss_peak{rss_before};
  std::atomic<std::size_t> in_progress_peak{0};
  std::thread watch([&] {
    while (flooding.load()) {
      const auto r = rss_bytes();
      if (r > rss_peak.load()) rss_peak = r;
      if (r > kMemoryCap) over_cap = true;
      std::this_thread::sleep_for(50ms);
    }
  });
  auto spray_r = (*ft)->call([](std::string ip, std::size_t ports, SocketAddr to) -> asio::awaitable<support::Result<Spray>> {
    co_return Spray::open(ip, ports, to);
  }(f->client_ip, opt.ports, at));
  if (!spray_r) return fail(spray_r.error().to_string());
  auto spray = std::move(*spray_r);
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(opt.seconds);
  std::future<support::Result<double>> dial;
  bool dialled = false;
  std::thread sender([&] {
    std::size_t i = 0;
    while (!over_cap.load()) {
      if ((i & 1023) == 0 && Clock::now() >= end) break;
      if (opt.rate > 0) {
        const auto due = static_cast<std::uint64_t>(std::chrono::duration<double>(Clock::now() - start).count() *
                                                    static_cast<double>(opt.rate));
        if (i >= due) {
          if (Clock::now() >= end) break;
          std::this_thread::sleep_for(200us);
          continue;
        }
      }
      if (spray.send(initials[i % initials.size()])) sent.fetch_add(1, std::memory_order_relaxed);
      if ((i & 3) == 3 && spray.send(garbage[i % garbage.size()])) garbage_sent.fetch_add(1, std::memory_order_relaxed);
      ++i;
    }
  });
  while (Clock::now() < end && !over_cap.load()) {
    if (!dialled && Clock::now() >= start + std::chrono::seconds(opt.seconds) / 2) {
      dial = (*dt)->spawn(dial_once(plain(p->client_ip), server_addr));
      dialled = true;
    }
    std::this_thread::sleep_for(20ms);
  }
  sender.join();
  const double flood_s = std::chrono::duration<double>(Clock::now() - start).count();
  stop_rounds = true;
  const auto bytes_after = counter_bytes(s->client_ns, "floodcount");
  flooding = false;
  watch.join();
  const auto counts = quic.handshake_counts();
  auto dial_r = dialled ? dial.get() : support::Result<double>(support::fail("the flood ended before the dial"));
  stop_pings = true;
  auto rtts = pings.get();
  auto asked_r = asked.get();

  // Memory after the flood: the attempts end (their handshakes time out),
  // and what they held should go back.
  const auto ended = Clock::now();
  std::uint64_t rss_final = rss_bytes();
  // The flood's handshakes time out within 10 s.
  while (Clock::now() - ended < 11s) {
    rss_final = rss_bytes();
    if (quic.handshake_counts().in_progress == 0 && rss_final <= rss_before + (rss_peak - rss_before) / 10) break;
    std::this_thread::sleep_for(100ms);
  }
  const double back_s = std::chrono::duration<double>(Clock::now() - ended).count();
  // What of the rest is memory the allocator keeps free rather than state.
  ::malloc_trim(0);
  const std::uint64_t rss_trimmed = rss_bytes();

  if (over_cap) std::cerr << "bench-flood: memory passed " << mib(kMemoryCap) << " MiB; the flood was stopped\n";
  std::cout << fmt::format("initial_pool: {} dials ({:.1f} s to make)\n", initials.size(), made_s);
  std::cout << fmt::format("initials_sent: {:.0f} per s ({} from {} ports in {:.1f} s)\n", sent / flood_s, sent.load(),
                           spray.ports(), flood_s);
  std::cout << fmt::format("garbage_sent: {:.0f} per s\n", garbage_sent / flood_s);
  std::cout << fmt::format("server_rss_before: {:.1f} MiB\n", mib(rss_before));
  std::cout << fmt::format("server_rss_peak: {:.1f} MiB\n", mib(rss_peak));
  std::cout << fmt::format("server_rss_growth: {:.1f} MiB\n", mib(rss_peak - rss_before));
  std::cout << fmt::format("server_rss_final: {:.1f} MiB ({:.1f} s after the flood)\n", mib(rss_final), back_s);
  std::cout << fmt::format("server_rss_after_malloc_trim: {:.1f} MiB\n", mib(rss_trimmed));
  std::cout << fmt::format("handshakes_in_progress_peak: {} handshakes\n", counts.peak);
  std::cout << fmt::format("handshakes_started: {} handshakes\n", counts.started);
  std::cout << fmt::format("retry_packets_sent: {} packets\n", counts.retries_sent);
  std::cout << fmt::format("handshakes_given_up: {} handshakes\n", counts.given_up);
  std::cout << fmt::format("over_retry_budget: {} initials\n", counts.over_retry_budget);
  if (asked_r) std::cout << fmt::format("rounds_asked: {:.0f} per s\n", *asked_r / flood_s);
  else std::cerr << "bench-flood: the round peer: " << asked_r.error().to_string() << "\n";
  if (bytes_before.size() == 2 && bytes_after.size() == 2) {
    const double in = static_cast<double>(bytes_after[0] - bytes_before[0]);
    const double out = static_cast<double>(bytes_after[1] - bytes_before[1]);
    std::cout << fmt::format("round_peer_bytes_in: {:.0f} bytes\n", in);
    std::cout << fmt::format("bytes_toward_unvalidated: {:.0f} bytes\n", out);
    std::cout << fmt::format("unvalidated_out_per_byte_in: {:.2f} x\n", in > 0 ? out / in : 0.0);
  } else {
    std::cerr << "bench-flood: cannot read the byte counters\n";
  }
  if (rtts && !rtts->empty()) {
    auto& r = *rtts;
    std::sort(r.begin(), r.end());
    std::cout << fmt::format("real_peer_rtt_p50: {:.2f} ms\n", r[r.size() / 2]);
    std::cout << fmt::format("real_peer_rtt_p99: {:.2f} ms\n", r[std::min(r.size() - 1, r.size() * 99 / 100)]);
    // A ping that waits seconds is one ping among few: the longest and the
    // count show what the percentiles cannot.
    std::cout << fmt::format("real_peer_rtt_max: {:.2f} ms\n", r.back());
    std::cout << fmt::format("real_peer_pings: {} pings\n", r.size());
  } else {
    std::cout << "real_peer_rtt_p99: failed (" << (rtts ? "no pings" : rtts.error().to_string()) << ")\n";
  }
  if (dial_r) std::cout << fmt::format("dial_during_flood: ok {:.1f} ms\n", *dial_r);
  else std::cout << "dial_during_flood: failed (" << dial_r.error().to_string() << ")\n";

  (*pt)->call(close_endpoint(*pinger_ep));
  (*st)->call(close_endpoint(*server));
  accepting.wait_for(10s);
  return over_cap ? 1 : 0;
}


// Percentile `p` (0..1) of `v`, sorted in place.
double percentile(std::vector<double>& v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * p))];
}

// Relay identities: one relay connection each, made in the attack
// namespace, that send what they are given to the server's id.
asio::awaitable<support::Result<std::vector<socket::transports::relay::RelayClient>>> relay_identities(
    RelayUrl url, socket::transports::relay::CaRootsConfig roots, std::size_t n) {
  using namespace socket::transports::relay;
  QIV_CO_TRY(auto tls, make_tls_config(roots));
  std::vector<RelayClient> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    ClientBuilder b{url, SecretKey::generate(), std::nullopt, [] { return false; }, tls};
    QIV_CO_TRY(auto c, co_await RelayClient::connect(std::move(b)));
    out.push_back(std::move(c));
  }
  co_return out;
}

// Sends `initials` through `clients` in turn, `rate` a second evenly,
// until `stop`; what the relay sends them back is left unread.
asio::awaitable<void> relay_flood(std::vector<socket::transports::relay::RelayClient>* clients, EndpointId to,
                                  const std::vector<std::vector<std::uint8_t>>* initials, double rate,
                                  const std::atomic<bool>* stop, std::atomic<std::uint64_t>* sent) {
  using namespace socket::transports::relay;
  auto ex = co_await asio::this_coro::executor;
  const auto start = Clock::now();
  for (std::uint64_t i = 0; !stop->load(); ++i) {
    const auto due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i / rate));
    if (due > Clock::now()) {
      asio::steady_timer t(ex, due);
      co_await t.async_wait(asio::use_awaitable);
    }
    auto& c = (*clients)[i % clients->size()];
    const auto& d = (*initials)[i % initials->size()];
    std::vector<Frame> frames;
    frames.emplace_back(frame::SendDatagrams{to, socket::transports::Datagrams{d, std::nullopt, std::nullopt}});
    if (co_await c.sink().send(std::move(frames))) sent->fetch_add(1, std::memory_order_relaxed);
  }
}

// silent, forged or relayed: a flood beside a real peer's pings and real
// dials spread over it.
int run_admission(const std::string& name, const Options& opt) {
  auto lab = Lab::create();
  if (!lab) return fail(lab.error().to_string());
  auto s = (*lab)->add_side(NatKind::None);  // the node
  auto a = (*lab)->add_side(NatKind::None);  // the flood
  auto p = (*lab)->add_side(NatKind::None);  // the real peer and the dials
  if (!s || !a || !p) return fail("cannot make the namespaces");
  const bool relayed = name == "relayed";
  std::unique_ptr<LabRelay> relay;
  if (relayed) {
    auto r = LabRelay::start(**lab);
    if (!r) return fail(r.error().context("starting the relay").to_string());
    relay = std::move(*r);
    // Only the relay joins the dials and the server.
    if (auto cut = (*lab)->cut(*p, s->client_ip); !cut) return fail(cut.error().to_string());
  }
  if (name == "forged") {
    // The Retries to the forged sources go to the flood's namespace, which drops them.
    auto route = (*lab)->sh(fmt::format("{} ip route add 10.99.0.0/16 via {}", in_ns(s->client_ns), a->client_ip));
    if (!route) return fail(route.error().to_string());
  }
  auto st = NsThread::start(s->client_ns);
  auto at_ = NsThread::start(a->client_ns);
  auto pt = NsThread::start(p->client_ns);
  auto dt = NsThread::start(p->client_ns);
  if (!st || !at_ || !pt || !dt) return fail("cannot enter the namespaces");
  auto bind_in = [&](std::string ip) -> Binder {
    if (!relayed) return plain(ip);
    return [ip, map = relay->relay_map(), roots = relay->roots()] { return bind_relayed(ip, map, roots); };
  };
  auto server_config = quic::QuicTransportConfig::endpoint_default();
  if (opt.retry_budget > 0) server_config.max_retries_per_second = opt.retry_budget;
  auto server = (*st)->call(relayed ? bind_relayed(s->client_ip, relay->relay_map(), relay->roots(), server_config)
                                    : bind_plain(s->client_ip, 0, server_config));
  if (!server) return fail(server.error().context("binding the node").to_string());
  auto accepting = (*st)->spawn(accept_like_node(*server));
  const auto at = server->bound_sockets().at(0);
  const auto& quic = server->inner()->quic_endpoint();
  const EndpointAddr server_addr = relayed ? EndpointAddr(server->id(), {TransportAddr(relay->url())})
                                           : EndpointAddr(server->id(), {TransportAddr(at)});

  std::atomic<bool> stop_pings{false}, stop_flood{false};
  auto pinger_ep = std::make_shared<endpoint::Endpoint>(*server);  // replaced by the pinger's own
  auto pings = (*pt)->spawn(ping(bind_in(p->client_ip), server_addr, &stop_pings, pinger_ep));
  const auto initials = first_initials(512, server->id(), at);
  std::vector<socket::transports::relay::RelayClient> identities;
  if (relayed) {
    auto ids = (*at_)->call(relay_identities(relay->url(), relay->roots(), opt.relay_sources));
    if (!ids) return fail(ids.error().context("connecting the relay identities").to_string());
    identities = std::move(*ids);
  }
  std::this_thread::sleep_for(1s);
  const std::uint64_t rss_before = rss_bytes();
  const auto counts_before = quic.handshake_counts();

  std::atomic<bool> flooding{true}, over_cap{false};
  std::atomic<std::uint64_t> sent{0}, rss_peak{rss_before};
  std::thread watch([&] {
    while (flooding.load()) {
      const auto r = rss_bytes();
      if (r > rss_peak.load()) rss_peak = r;
      if (r > kMemoryCap) {
        over_cap = true;
        stop_flood = true;
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  std::thread sender;
  std::future<void> relay_sending;
  double rate = 0;
  std::size_t sources = 1;
  if (name == "silent") {
    rate = opt.silent_rate;
    auto dials = (*at_)->call([](std::string ip, EndpointId id, SocketAddr to) -> asio::awaitable<support::Result<SilentDials>> {
      co_return SilentDials::open(ip, id, to);
    }(a->client_ip, server->id(), at));
    if (!dials) return fail(dials.error().to_string());
    sender = std::thread([&, d = std::make_shared<SilentDials>(std::move(*dials))] {
      const auto start = Clock::now();
      for (std::uint64_t i = 0; !stop_flood.load(); ++i) {
        const auto due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i / rate));
        while (Clock::now() < due) {
          d->answer();
          std::this_thread::sleep_for(200us);
        }
        if (d->start()) sent.fetch_add(1, std::memory_order_relaxed);
        d->answer();
      }
    });
  } else if (name == "forged") {
    rate = opt.forged_rate;
    sources = 2048;
    auto spray = (*at_)->call([](std::string first, std::size_t n, SocketAddr to) -> asio::awaitable<support::Result<ForgedSpray>> {
      co_return ForgedSpray::open(first, n, to);
    }("10.99.0.1", sources, at));
    if (!spray) return fail(spray.error().to_string());
    sender = std::thread([&, sp = std::make_shared<ForgedSpray>(std::move(*spray))] {
      const auto start = Clock::now();
      for (std::uint64_t i = 0; !stop_flood.load(); ++i) {
        const auto due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i / rate));
        if (due > Clock::now()) std::this_thread::sleep_until(due);
        if (sp->send(initials[i % initials.size()])) sent.fetch_add(1, std::memory_order_relaxed);
      }
    });
  } else {
    rate = opt.forged_rate;
    sources = identities.size();
    relay_sending = (*at_)->spawn(relay_flood(&identities, server->id(), &initials, rate, &stop_flood, &sent));
  }

  // The real dials, spread evenly over the flood, each in its own endpoint.
  const auto start = Clock::now();
  const auto length = std::chrono::seconds(opt.flood_seconds);
  std::vector<std::future<support::Result<double>>> dials;
  for (std::size_t i = 0; i < opt.dials && !over_cap.load(); ++i) {
    std::this_thread::sleep_until(start + length * (i + 1) / (opt.dials + 1));
    dials.push_back((*dt)->spawn(dial_once(bind_in(p->client_ip), server_addr)));
  }
  std::this_thread::sleep_until(start + length);
  stop_flood = true;
  if (sender.joinable()) sender.join();
  if (relay_sending.valid()) relay_sending.wait();
  const double flood_s = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> times;
  std::string first_failure;
  for (auto& d : dials) {
    auto r = d.get();
    if (r) times.push_back(*r);
    else if (first_failure.empty()) first_failure = r.error().to_string();
  }
  flooding = false;
  watch.join();
  stop_pings = true;
  auto rtts = pings.get();
  const auto c = quic.handshake_counts();

  if (over_cap) std::cerr << "bench-flood: memory passed " << mib(kMemoryCap) << " MiB; the flood was stopped\n";
  std::cout << fmt::format("real dials: {} of {} ok\n", times.size(), dials.size());
  if (!first_failure.empty()) std::cout << fmt::format("{}_dial_first_failure: {}\n", name, first_failure);
  if (!times.empty()) std::cout << fmt::format("{}_dial_p99: {:.1f} ms\n", name, percentile(times, 0.99));
  std::cout << fmt::format("{}_flood_sent: {:.0f} per s ({} from {} sources in {:.1f} s)\n", name, sent / flood_s,
                           sent.load(), sources, flood_s);
  std::cout << fmt::format("{}_server_rss_growth: {:.1f} MiB\n", name, mib(rss_peak - rss_before));
  std::cout << fmt::format("{}_handshakes_in_progress_peak: {} handshakes\n", name, c.peak);
  std::cout << fmt::format("{}_handshakes_given_up: {} handshakes\n", name, c.given_up - counts_before.given_up);
  std::cout << fmt::format("{}_retries_sent: {:.0f} per s\n", name, (c.retries_sent - counts_before.retries_sent) / flood_s);
  std::cout << fmt::format("{}_over_retry_budget: {} initials\n", name, c.over_retry_budget - counts_before.over_retry_budget);
  if (rtts && !rtts->empty()) {
    std::cout << fmt::format("{}_real_peer_rtt_p50: {:.2f} ms\n", name, percentile(*rtts, 0.5));
    std::cout << fmt::format("{}_real_peer_rtt_p99: {:.2f} ms\n", name, percentile(*rtts, 0.99));
    std::cout << fmt::format("{}_real_peer_rtt_max: {:.2f} ms\n", name, rtts->back());
  } else {
    std::cout << name << "_real_peer_rtt_p99: failed (" << (rtts ? "no pings" : rtts.error().to_string()) << ")\n";
  }
  std::cout << std::flush;

  (*at_)->call([](std::vector<socket::transports::relay::RelayClient>* ids) -> asio::awaitable<void> {
    ids->clear();
    co_return;
  }(&identities));
  (*pt)->call(close_endpoint(*pinger_ep));
  (*st)->call(close_endpoint(*server));
  accepting.wait_for(10s);
  return over_cap ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = parse(argc, argv);
  if (!parsed) return fail(parsed.error().to_string());
  const Options opt = *parsed;
  support::log::install_from_env();
  if (!kSanitized) {
    rlimit lim{kMemoryCap * 2, kMemoryCap * 2};
    ::setrlimit(RLIMIT_AS, &lim);
  }
  int rc = 0;
  for (const char* name : {"initials", "silent", "forged", "relayed"}) {
    if (opt.scenario != "all" && opt.scenario != name) continue;
    std::cout << "scenario: " << name << "\n" << std::flush;
    const int r = std::string_view(name) == "initials" ? run_initials(opt) : run_admission(name, opt);
    rc = std::max(rc, r);
  }
  return rc;
}
