// bench-send: one file from one node to another, two real `qiv-p2p serve`
// processes paired in a network namespace of the bench's own, timed from
// the dial to the receiver's answer (the done event's "secs": the sender's
// hash pass comes before it; the receiver's flush of the file and its
// folder come inside it), beside the endpoint's own one-stream figure
// measured in the same run the way bench-quic measures it (two endpoints
// in this process over 127.0.0.1, 4 MiB writes, until the peer
// acknowledged the stream's end).
//
//   bench-send [MiB]    (default 1024)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "serve/testing/nodes.h"
#include "support/blake3.h"
#include "support/encoding.h"
#include "varrow/endpoint/accept.h"
#include "varrow/endpoint/builder.h"
#include "varrow/endpoint/connect.h"
#include "varrow/endpoint/presets.h"

namespace {

namespace asio = boost::asio;
namespace ep = varrow::endpoint;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qiv_p2p::serve::testing::Node;

std::vector<std::uint8_t> piece(std::size_t size, std::size_t offset) {
  std::vector<std::uint8_t> p(size);
  for (std::size_t i = 0; i < size; ++i)
    p[i] = static_cast<std::uint8_t>((offset + i) * 131 + ((offset + i) >> 12));
  return p;
}

// MiB/s of one stream of `total` bytes between two endpoints of this
// process, each on a thread of its own; none when it did not work.
std::optional<double> endpoint_one_stream(std::size_t total, std::size_t payload,
                                          bool later = false) {
  auto cfg = varrow::quic::QuicTransportConfig::endpoint_default();
  if (payload != 0) cfg.udp_payload_size = payload;
  auto make =
      [cfg](std::vector<std::string> alpns) -> asio::awaitable<support::Result<ep::Endpoint>> {
    auto b =
        ep::Minimal().apply(ep::Builder::empty()).alpns(std::move(alpns)).transport_config(cfg);
    QIV_CO_TRY(auto bound, std::move(b).bind_addr_with_opts("127.0.0.1:0", ep::BindAddrOptions{}));
    co_return co_await std::move(bound).bind();
  };
  asio::io_context sio, cio;
  auto work = asio::make_work_guard(sio);
  std::thread st([&] { sio.run(); });
  // Boxed: a future's value must have a default.
  auto bound = asio::co_spawn(
      sio,
      [&]() -> asio::awaitable<std::optional<support::Result<ep::Endpoint>>> {
        co_return co_await make(std::vector<std::string>(1, "bench/1"));
      }(),
      asio::use_future);
  auto server = std::move(*bound.get());
  auto stop = [&] {
    work.reset();
    sio.stop();
    st.join();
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
      if (!n || *n == 0) break;
      h.update(std::span(buf).first(*n));
    }
    out->set_value(h.finalize());
    co_await c->closed();
  };
  asio::co_spawn(sio, serve(*server, &received, later), asio::detached);

  std::optional<double> rate;
  auto ran = asio::co_spawn(
      cio,
      [&]() -> asio::awaitable<void> {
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
        for (std::size_t off = 0; off < total; off += kPiece)
          pieces.push_back(piece(std::min(kPiece, total - off), off));
        auto t0 = Clock::now();
        for (auto& p : pieces) (void)co_await c->write_all(id, p);
        (void)co_await c->finish(id);
        (void)co_await c->flushed(id);
        double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        support::Blake3 want;
        for (auto& p : pieces) want.update(p);
        if (want.finalize() == received.get_future().get()) rate = total / 1048576.0 / secs;
        c->close(0, "done");
        co_await client->close();
      }(),
      asio::use_future);
  cio.run();
  ran.get();
  auto closing = asio::co_spawn(sio, server->close(), asio::use_future);
  closing.wait();
  stop();
  return rate;
}

struct SendFigure {
  double secs = 0;
  bool exact = false;
};

std::optional<SendFigure> node_to_node(std::size_t total) {
  Node a("desk"), b("laptop");
  if (!a.start() || !b.start()) {
    std::fprintf(stderr, "bench-send: a node did not start\n%s%s", a.stderr_text().c_str(),
                 b.stderr_text().c_str());
    return std::nullopt;
  }
  qiv_p2p::serve::testing::Paired paired;
  if (!qiv_p2p::serve::testing::pair(a, b, paired) || paired.join.status != 0) {
    std::fprintf(stderr, "bench-send: pairing failed\n");
    return std::nullopt;
  }
  const fs::path file = a.user_home() / "big.bin";
  support::Blake3 want;
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    constexpr std::size_t kPiece = 4 << 20;
    for (std::size_t off = 0; off < total; off += kPiece) {
      auto p = piece(std::min(kPiece, total - off), off);
      want.update(p);
      out.write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size()));
    }
  }
  const std::string hash = support::hex_encode(want.finalize());
  auto sent = a.run_json({"send", "laptop", file.string()}, {}, std::chrono::minutes(5));
  nlohmann::json done = sent.event("done");
  if (sent.status != 0 || !done.is_object() || !done["secs"].is_number()) {
    std::fprintf(stderr, "bench-send: the send failed\n%s\n%s\n%s\n%s", sent.out.c_str(),
                 sent.err.c_str(), a.stderr_text().c_str(), b.stderr_text().c_str());
    return std::nullopt;
  }
  SendFigure figure;
  figure.secs = done["secs"].get<double>();
  std::error_code ec;
  const fs::path saved = done.value("saved", "");
  figure.exact = done["hash"] == hash && fs::file_size(saved, ec) == total;
  return figure;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const std::size_t total = mib << 20;
  if (std::string why = qiv_p2p::serve::testing::enter_own_network(); !why.empty()) {
    std::fprintf(stderr, "bench-send: can't make a network namespace of its own (%s)\n",
                 why.c_str());
    return 1;
  }
  auto send = node_to_node(total);
  auto endpoint = endpoint_one_stream(total, 1452);
  auto endpoint_default = endpoint_one_stream(total, 0);
  auto endpoint_later = endpoint_one_stream(total, 0, true);
  if (!send || !endpoint) return 1;
  const double send_rate = total / 1048576.0 / send->secs;
  std::printf("send, node to node, %zu MiB over 127.0.0.1 (%s), dial to the receiver's answer\n",
              mib, send->exact ? "every byte checked" : "MISMATCH");
  std::printf("send throughput: %.0f MiB/s\n", send_rate);
  std::printf("send time: %.2f s\n", send->secs);
  std::printf("endpoint throughput (one stream, as bench-quic): %.0f MiB/s\n", *endpoint);
  if (endpoint_default)
    std::printf("endpoint throughput (one stream, the node's transport settings): %.0f MiB/s\n",
                *endpoint_default);
  if (endpoint_later)
    std::printf(
        "endpoint throughput (one stream on a second connection, the first open): %.0f MiB/s\n",
        *endpoint_later);
  std::printf("send to endpoint: %.2f x\n", send_rate / *endpoint);
  return send->exact ? 0 : 1;
}
