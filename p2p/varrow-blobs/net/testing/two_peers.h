// Test helper: two endpoints on 127.0.0.1, each with a blob store of its
// own in a temporary folder. The provider's endpoint accepts
// "/varrow-bytes/4" and serves each connection with the blob protocol's
// handler; the getter's endpoint dials it. Everything runs on one
// io_context on the test's thread (the stores on their own threads).
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <optional>
#include <string>

#include "support/async/testing/run.h"
#include "support/async/timeout.h"
#include "varrow-blobs/api/store.h"
#include "varrow-blobs/provider/net_protocol.h"
#include "varrow-blobs/store/fs/testing/fs_fixture.h"
#include "varrow/endpoint/e2e/fixture.h"

namespace varrow_blobs::net::testing {

namespace asio = boost::asio;
using varrow::endpoint::Connection;
using varrow::endpoint::Endpoint;

struct Peer {
  store::fs::testing::TempStore dir;
  std::optional<store::fs::FsStore> fs;
  std::optional<Endpoint> endpoint;
  api::Store store() const { return api::Store(*fs); }
};

struct TwoPeers {
  Peer provider, getter;
  // A fresh connection of the getter to the provider on the blob protocol,
  // over the provider's IPv4 loopback address.
  asio::awaitable<support::Result<Connection>> dial() const {
    co_return co_await getter.endpoint->connect(
        varrow::endpoint::e2e::addr_of(*provider.endpoint, true, false),
        std::string(protocol::ALPN));
  }
};

namespace detail {

inline asio::awaitable<void> serve(Endpoint ep, net_protocol::BlobsProtocol protocol) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto incoming = co_await ep.accept().wait();
    if (!incoming) co_return;  // the endpoint closed
    auto conn = co_await std::move(*incoming).wait();
    if (conn) asio::co_spawn(ex, protocol.handle(std::move(*conn)), asio::detached);
  }
}

// Braced lists inside coroutines trip g++ 12: the lists are made here.
inline std::vector<std::string> blob_alpn() {
  return {std::string(protocol::ALPN)};
}
inline std::vector<std::string> no_alpns() {
  return {};
}

inline asio::awaitable<bool> open(Peer& p, std::vector<std::string> alpns) {
  auto fs = co_await store::fs::FsStore::load(p.dir.root());
  EXPECT_TRUE(fs.has_value()) << fs.error().to_string();
  if (!fs) co_return false;
  p.fs.emplace(std::move(*fs));
  varrow::endpoint::e2e::EndpointOptions o;
  o.alpns = std::move(alpns);
  auto ep = co_await varrow::endpoint::e2e::bind_endpoint(std::move(o));
  EXPECT_TRUE(ep.has_value()) << ep.error().to_string();
  if (!ep) co_return false;
  p.endpoint.emplace(std::move(*ep));
  co_return true;
}

// The endpoint first (its connections' tasks let go of the store), then a
// clean close of the store, waiting for its thread to end.
inline asio::awaitable<void> close(Peer& p) {
  if (p.endpoint) {
    (void)co_await support::async::timeout(std::chrono::seconds(3), p.endpoint->close());
    p.endpoint.reset();
  }
  if (!p.fs) co_return;
  auto down =
      co_await p.store().call<std::monostate>([](support::async::OneshotSender<std::monostate> tx) {
        return api::proto::Command(api::proto::ShutdownRequest{std::move(tx)});
      });
  EXPECT_TRUE(down.has_value());
  auto stopped = p.fs->stopped();
  p.fs.reset();
  co_await std::move(stopped);
}

}  // namespace detail

// Runs body(TwoPeers&) with both peers up, the provider serving with
// `events` (the node's defaults when none), then closes both.
template <class F>
void with_two_peers(F body, std::optional<provider::events::EventSender> events = {}) {
  varrow::endpoint::e2e::run(
      [&](asio::any_io_executor ex) -> asio::awaitable<void> {
        // Made and gone inside the run: the endpoints' timers belong to
        // its io_context.
        TwoPeers peers;
        bool up = co_await detail::open(peers.provider, detail::blob_alpn());
        if (up) up = co_await detail::open(peers.getter, detail::no_alpns());
        if (up) {
          auto protocol =
              net_protocol::BlobsProtocol::create(peers.provider.fs->requests(), std::move(events));
          asio::co_spawn(ex, detail::serve(*peers.provider.endpoint, std::move(protocol)),
                         asio::detached);
          co_await body(peers);
        }
        co_await detail::close(peers.getter);
        co_await detail::close(peers.provider);
      },
      std::chrono::seconds(60));
}

}  // namespace varrow_blobs::net::testing
