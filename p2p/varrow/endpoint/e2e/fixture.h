// What the end-to-end tests of the endpoint share: a runner with a
// wall-clock bound, endpoints bound on loopback under the minimal preset,
// an echo server, and stream helpers.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "support/async/task_handle.h"
#include "support/log.h"
#include "varrow/endpoint/accept.h"
#include "varrow/endpoint/builder.h"
#include "varrow/endpoint/connect.h"
#include "varrow/endpoint/presets.h"
#include "varrow/testing/coroutine_test.h"

namespace varrow::endpoint::e2e {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;

inline constexpr const char* kEcho = "qiv/e2e-echo/1";

// QIV_LOG turns the endpoint's diagnostics on for a run.
template <class F>
void run(F body, std::chrono::seconds limit = std::chrono::seconds(20)) {
  support::log::install_from_env();
  varrow::testing::run(std::move(body), limit);
}

struct EndpointOptions {
  std::vector<std::string> alpns;
  std::set<SocketAddr> configured_addrs;  // announced beside the bound ones
  std::optional<SecretKey> key;
  // Short, so that a dial nobody answers ends quickly; a peer that plays a
  // device beside a node on a loaded machine needs longer.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(2);
};

// Braced lists inside coroutines trip g++ 12: the options are made here.
inline EndpointOptions accepting() {
  EndpointOptions o;
  o.alpns.push_back(kEcho);
  o.alpns.push_back("qiv/e2e-other/1");
  return o;
}
inline EndpointOptions dialing() {
  return EndpointOptions{};
}
inline EndpointAddr direct(const EndpointId& id, const SocketAddr& at) {
  return EndpointAddr(id, {TransportAddr(at)});
}

// An endpoint on 127.0.0.1 and ::1 only (the wildcard addresses would reach
// beyond loopback), with the options' idle time-out.
inline awaitable<support::Result<Endpoint>> bind_endpoint(EndpointOptions o) {
  auto cfg = quic::QuicTransportConfig::endpoint_default();
  cfg.idle_timeout = o.idle_timeout;
  cfg.keep_alive_interval = 500ms;
  // Frequent path pings: round-trip times follow a changed delay quickly.
  cfg.path_keep_alive_interval = 200ms;
  auto b = Minimal()
               .apply(Builder::empty())
               .alpns(o.alpns)
               .transport_config(cfg)
               .configured_addrs(o.configured_addrs);
  if (o.key) b = std::move(b).secret_key(std::move(*o.key));
  QIV_CO_TRY(auto with_v4, std::move(b).bind_addr_with_opts("127.0.0.1:0", BindAddrOptions{}));
  QIV_CO_TRY(auto with_both, std::move(with_v4).bind_addr_with_opts("[::1]:0", BindAddrOptions{}));
  b = std::move(with_both);
  co_return co_await std::move(b).bind();
}

inline EndpointAddr addr_of(const Endpoint& ep, bool v4 = true, bool v6 = true) {
  EndpointAddr a(ep.id());
  for (const auto& s : ep.bound_sockets()) {
    if ((s.ip().is_v4() && v4) || (s.ip().is_v6() && v6)) a.addrs.insert(TransportAddr(s));
  }
  return a;
}

inline std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline awaitable<std::string> read_all(const Connection& c, std::int64_t id) {
  std::string out;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await c.read(id, buf);
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return out;
}

// Serves one connection: echoes each bidirectional stream until the peer
// closes. Returns the connection's close reason.
inline awaitable<quic::CloseInfo> echo(Connection c) {
  for (;;) {
    auto id = co_await c.accept_bi();
    if (!id) break;
    auto data = co_await read_all(c, *id);
    (void)co_await c.write_all(*id, bytes(data));
    (void)co_await c.finish(*id);
  }
  co_return co_await c.closed();
}

// Echoes every connection the server accepts, one after another, until the
// server closes.
inline awaitable<void> serve_echo(Endpoint server) {
  for (;;) {
    auto in = co_await server.accept().wait();
    if (!in) co_return;
    auto conn = co_await std::move(*in).wait();
    if (conn) co_await echo(std::move(*conn));
  }
}

// One request on a fresh stream; the echoed answer.
inline awaitable<std::string> ask(const Connection& c, const std::string& what) {
  auto id = co_await c.open_bi();
  if (!id) co_return "open failed: " + id.error().to_string();
  (void)co_await c.write_all(*id, bytes(what));
  (void)co_await c.finish(*id);
  co_return co_await read_all(c, *id);
}

inline awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace varrow::endpoint::e2e
