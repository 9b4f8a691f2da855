/*
 * Times one stream between two endpoints of this process and checks it by digest. The server runs
 * on `sio`'s threads and hashes what it reads, while the client runs on `cio`, with the calling
 * thread as one of its runners. The server's digest reaches the client through a promise, and a
 * rate is given only when it equals the digest of the bytes made for sending. The client finishes
 * first; the server is then closed while `sio` still runs, and its threads are joined last.
 */
#include "serve/testing/one_stream.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "support/blake3.h"
#include "varrow/endpoint/accept.h"
#include "varrow/endpoint/builder.h"
#include "varrow/endpoint/connect.h"
#include "varrow/endpoint/presets.h"

namespace qiv_p2p::serve::testing {

namespace {
namespace asio = boost::asio;
namespace ep = varrow::endpoint;
using Clock = std::chrono::steady_clock;
}  // namespace

std::vector<std::uint8_t> piece(std::size_t size, std::size_t offset) {
  std::vector<std::uint8_t> p(size);
  // The byte depends on its position in the stream alone, so pieces cut at different offsets still
  // join up. The product repeats every 256 bytes; the shifted term adds 1 per 4096, so piece(1, 0)
  // holds 0 and piece(1, 4096) holds 1.
  for (std::size_t i = 0; i < size; ++i)
    p[i] = static_cast<std::uint8_t>((offset + i) * 131 + ((offset + i) >> 12));
  return p;
}

std::optional<double> endpoint_one_stream(std::size_t total, std::size_t payload, bool later,
                                          int threads) {
  auto cfg = varrow::quic::QuicTransportConfig::endpoint_default();
  if (payload != 0) cfg.udp_payload_size = payload;
  auto make =
      [cfg](std::vector<std::string> alpns) -> asio::awaitable<support::Result<ep::Endpoint>> {
    auto b =
        ep::Minimal().apply(ep::Builder::empty()).alpns(std::move(alpns)).transport_config(cfg);
    QIV_CO_TRY(auto bound, std::move(b).bind_addr_with_opts("127.0.0.1:0", ep::BindAddrOptions{}));
    co_return co_await std::move(bound).bind();
  };
  asio::io_context sio(threads), cio(threads);
  // Keeps sio.run() from returning while no coroutine is there to run.
  auto work = asio::make_work_guard(sio);
  std::vector<std::thread> st;
  for (int i = 0; i < threads; ++i) st.emplace_back([&] { sio.run(); });
  // Boxed: a future's value must have a default. The coroutine lambdas are
  // named: a temporary's captures would be gone before the coroutine runs.
  auto binding = [&]() -> asio::awaitable<std::optional<support::Result<ep::Endpoint>>> {
    co_return co_await make(std::vector<std::string>(1, "bench/1"));
  };
  auto bound = asio::co_spawn(sio, binding(), asio::use_future);
  auto server = std::move(*bound.get());
  // Must run before a return once the threads exist: destroying a joinable std::thread ends the
  // process.
  auto stop = [&] {
    work.reset();
    sio.stop();
    for (auto& t : st) t.join();
  };
  if (!server) {
    std::fprintf(stderr, "endpoint bind failed: %s\n", server.error().to_string().c_str());
    stop();
    return std::nullopt;
  }
  std::promise<support::Digest> received;
  auto serve = [](ep::Endpoint server, std::promise<support::Digest>* out,
                  bool later) -> asio::awaitable<void> {
    std::optional<ep::Connection> first;
    // Takes the held connection first, in the order the client opens them, and keeps its handle
    // until this coroutine ends.
    if (later) {
      auto in = co_await server.accept().wait();
      if (!in) co_return;
      auto c = co_await std::move(*in).wait();
      if (!c) co_return;
      first = *c;
    }
    auto in = co_await server.accept().wait();
    if (!in) co_return;
    auto c = co_await std::move(*in).wait();
    if (!c) co_return;
    auto id = co_await c->accept_bi();
    if (!id) co_return;
    support::Blake3 h;
    std::vector<std::uint8_t> buf(1 << 20);
    for (;;) {
      auto n = co_await c->read(*id, buf);
      // An error ends the loop just as the stream's end does; a stream cut short then shows as a
      // different digest.
      if (!n || *n == 0) break;
      h.update(std::span(buf).first(*n));
    }
    out->set_value(h.finalize());
    co_await c->closed();
  };
  asio::co_spawn(sio, serve(*server, &received, later), asio::detached);

  std::optional<double> rate;
  auto sending = [&]() -> asio::awaitable<void> {
    auto client = co_await make(std::vector<std::string>());
    if (!client) co_return;
    // A connection that stays open beside the measured one, as the
    // node's presence connection does.
    std::optional<ep::Connection> first;
    if (later) {
      auto held = co_await client->connect(server->addr(), "bench/1");
      if (!held) co_return;
      first = *held;
    }
    auto c = co_await client->connect(server->addr(), "bench/1");
    if (!c) {
      std::fprintf(stderr, "endpoint connect failed: %s\n", c.error().to_string().c_str());
      co_return;
    }
    auto id = (co_await c->open_bi()).value();
    constexpr std::size_t kPiece = 4 << 20;
    std::vector<std::vector<std::uint8_t>> pieces;
    // Made before the clock starts, so building the pattern is not timed. A total of 10 MiB gives
    // pieces of 4, 4 and 2 MiB.
    for (std::size_t off = 0; off < total; off += kPiece)
      pieces.push_back(piece(std::min(kPiece, total - off), off));
    auto t0 = Clock::now();
    for (auto& p : pieces) (void)co_await c->write_all(id, p);
    (void)co_await c->finish(id);
    (void)co_await c->flushed(id);
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    support::Blake3 want;
    for (auto& p : pieces) want.update(p);
    // Blocks this client thread until the server's digest is there, which `sio`'s own threads
    // deliver. 67108864 bytes in 0.5 s give 128.
    if (want.finalize() == received.get_future().get()) rate = total / 1048576.0 / secs;
    c->close(0, "done");
    co_await client->close();
  };
  // Spawned before any run(): `cio` has no work guard, so a run() that found no work would return
  // at once.
  auto ran = asio::co_spawn(cio, sending(), asio::use_future);
  std::vector<std::thread> ct;
  for (int i = 1; i < threads; ++i) ct.emplace_back([&] { cio.run(); });
  cio.run();
  for (auto& t : ct) t.join();
  ran.get();
  // Needs `sio`'s threads to make progress, so it has to complete before stop().
  auto closing = asio::co_spawn(sio, server->close(), asio::use_future);
  closing.wait();
  stop();
  return rate;
}

}  // namespace qiv_p2p::serve::testing
