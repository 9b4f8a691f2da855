/*
 * Binds an endpoint inside a side's namespace, holds it back until its home relay is connected,
 * and closes it on the same thread at the end. The free coroutines then work on its connections:
 * one accepts, one writes a repeating pattern and one checks it. Writer and reader share no state
 * beyond the seed, as each derives the expected bytes from its own offset in the stream.
 */
#include "varrow/endpoint/nat/peer.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "varrow/endpoint/accept.h"
#include "varrow/endpoint/builder.h"
#include "varrow/endpoint/presets.h"
#include "varrow/socket/socket.h"

namespace varrow::endpoint::nat {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::size_t kChunk = 64 * 1024;

// The pattern repeats every 256 bytes (131 * 256 is 0 mod 256), so one
// buffer a period longer than a chunk holds every chunk at some offset.
const std::vector<std::uint8_t>& pattern(std::uint8_t seed) {
  // One buffer per thread, so peers on different threads need no lock. It holds one seed at a
  // time, and a new seed refills it in place; -1 matches no seed, which forces the first fill.
  static thread_local std::vector<std::uint8_t> buf;
  static thread_local int made = -1;
  if (made != seed) {
    buf.resize(kChunk + 256);
    // With seed 5 the bytes begin 5, 136, 11 (2 * 131 + 5 = 267, less 256).
    for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<std::uint8_t>((i * 131 + seed) & 0xff);
    made = seed;
  }
  return buf;
}

asio::awaitable<support::Result<Endpoint>> bind_on(Side side, RelayMap map,
                                                   socket::transports::relay::CaRootsConfig roots,
                                                   PeerOptions options) {
  std::vector<std::string> alpns;
  alpns.push_back(kLabAlpn);
  auto b = Minimal()
               .apply(Builder::empty())
               .alpns(std::move(alpns))
               .transport_config(quic::QuicTransportConfig::endpoint_default())
               .relay_mode(RelayMode::custom(std::move(map)))
               .ca_roots_config(std::move(roots))
               .portmapper_config(options.port_mapping ? PortmapperConfig::Enabled : PortmapperConfig::Disabled);
  QIV_CO_TRY(auto bound, std::move(b).bind_addr_with_opts(fmt::format("{}:{}", side.client_ip, kPinnedPort),
                                                          BindAddrOptions{}));
  QIV_CO_TRY(auto ep, co_await std::move(bound).bind());
  auto home = ep.home_relay();
  // 3000 looks 10 ms apart make the 30 s.
  for (int i = 0; i < 3000; ++i) {
    auto h = home.get();
    if (h && std::holds_alternative<socket::transports::RelayConnected>(h->state)) co_return ep;
    co_await sleep_for(10ms);
  }
  // The caller gets only an error, so the endpoint has to be closed here.
  co_await ep.close();
  co_return support::fail("the home relay was not connected within 30 s");
}

}  // namespace

support::Result<std::unique_ptr<NatPeer>> NatPeer::bind(const Side& side, const LabRelay& relay, PeerOptions options) {
  std::unique_ptr<NatPeer> p(new NatPeer());
  p->side_ = side;
  p->relay_ = relay.url();
  QIV_TRY(p->thread_, NsThread::start(side.client_ns));
  auto ep = p->thread_->call(bind_on(side, relay.relay_map(), relay.roots(), options));
  if (!ep) return support::fail(std::move(ep).error().context(fmt::format("binding on {}", side.client_ip)));
  // Set only on success; after a failed bind the destructor finds it empty and skips the close.
  p->endpoint_ = std::move(*ep);
  return p;
}

NatPeer::~NatPeer() {
  // The lambda that owns `ep` is a temporary living to the end of the statement, and the call
  // blocks that long, so the coroutine can use the capture.
  if (endpoint_) {
    (void)thread_->call([ep = std::move(*endpoint_)]() -> asio::awaitable<void> { co_await ep.close(); }());
    endpoint_.reset();
  }
  // Last, because the close above runs on this thread.
  thread_.reset();
}

EndpointAddr NatPeer::relay_addr() const { return EndpointAddr(endpoint_->id(), {TransportAddr(*relay_)}); }

std::optional<TransportAddr> selected_remote(const Connection& conn) {
  auto snap = conn.path_snapshot();
  if (auto sel = snap.selected()) return sel->remote();
  return std::nullopt;
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<support::Result<std::uint64_t>> write_pattern(Connection conn, std::int64_t stream, std::uint64_t n,
                                                              std::uint8_t seed, const std::atomic<bool>* stop) {
  const auto& buf = pattern(seed);
  std::uint64_t at = 0;
  // `stop` is looked at between chunks only. A stopped stream is still finished below, so the
  // reader sees a normal end and not an error.
  while (at < n && !(stop && stop->load())) {
    // 100000 bytes go out as 65536 and then 34464.
    const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, n - at));
    QIV_CO_TRY_VOID(co_await conn.write_all(stream, std::span(buf.data() + at % 256, len)));
    at += len;
  }
  QIV_CO_TRY_VOID(co_await conn.finish(stream));
  co_return at;
}

asio::awaitable<support::Result<std::uint64_t>> read_pattern(Connection conn, std::int64_t stream, std::uint8_t seed,
                                                             std::atomic<std::uint64_t>* progress) {
  const auto& want = pattern(seed);
  std::vector<std::uint8_t> buf(kChunk);
  std::uint64_t at = 0;
  for (;;) {
    auto got = co_await conn.read(stream, buf);
    if (!got) co_return support::fail(std::move(got).error().context(fmt::format("reading at byte {}", at)));
    if (*got == 0) break;
    // Reads may end anywhere: after 1000 bytes the next compare starts at offset 232. The largest
    // offset, 255, plus a full chunk still fits in the pattern buffer.
    if (std::memcmp(buf.data(), want.data() + at % 256, *got) != 0)
      co_return support::fail(fmt::format("bytes off the pattern at {}", at));
    at += *got;
    if (progress) progress->store(at);
  }
  co_return at;
}

asio::awaitable<support::Result<Connection>> accept_one(Endpoint ep) {
  auto in = co_await ep.accept().wait();
  if (!in) co_return support::fail("the endpoint closed before a connection came");
  co_return co_await std::move(*in).wait();
}

}  // namespace varrow::endpoint::nat
