// The stream halves over real QUIC streams between two endpoints on
// loopback: how each transport failure reaches the protocol as an I/O
// error kind, and how dropped halves release their streams.
#include "varrow-blobs/net/quic_streams.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/async/testing/run.h"
#include "support/async/timeout.h"
#include "varrow-blobs/net/connection.h"
#include "varrow/endpoint/e2e/fixture.h"
#include "varrow/quic/error.h"

namespace varrow_blobs::net {
namespace {

namespace asio = boost::asio;
namespace e2e = varrow::endpoint::e2e;
using support::IoKind;
using varrow::quic::CloseInfo;
using varrow::quic::ConnectionError;
using varrow::quic::StreamError;

constexpr const char* kAlpn = "qiv/blob-streams-test/1";

std::optional<IoKind> kind_of(const support::Error& e) {
  return support::io_kind(e);
}

TEST(QuicStreamFailures, KindsOfTheTransportsErrors) {
  const std::vector<std::pair<StreamError, IoKind>> streams = {
      {StreamError::Reset, IoKind::ConnectionReset},
      {StreamError::Stopped, IoKind::ConnectionReset},
      {StreamError::ConnectionLost, IoKind::NotConnected},
      {StreamError::Closed, IoKind::NotConnected},
      {StreamError::UnknownStream, IoKind::NotConnected},
      {StreamError::TooManyStreams, IoKind::Other},
  };
  for (auto [e, want] : streams) EXPECT_EQ(stream_failure_kind(support::Error(e)), want) << int(e);

  // A stream of a connection that ended, whichever way: NotConnected. To
  // open or accept on it: by how it ended.
  const std::vector<std::pair<ConnectionError, IoKind>> ends = {
      {ConnectionError::ConnectionClosed, IoKind::ConnectionAborted},
      {ConnectionError::ApplicationClosed, IoKind::ConnectionAborted},
      {ConnectionError::LocallyClosed, IoKind::ConnectionAborted},
      {ConnectionError::Reset, IoKind::ConnectionReset},
      {ConnectionError::TimedOut, IoKind::TimedOut},
      {ConnectionError::VersionMismatch, IoKind::Other},
      {ConnectionError::TransportError, IoKind::Other},
      {ConnectionError::CidsExhausted, IoKind::Other},
  };
  for (auto [e, want] : ends) {
    CloseInfo info;
    info.kind = e;
    info.code = 3;
    info.reason = "bye";
    EXPECT_EQ(stream_failure_kind(info.to_error()), IoKind::NotConnected) << int(e);
    EXPECT_EQ(connection_failure_kind(info.to_error()), want) << int(e);
  }
  EXPECT_EQ(stream_failure_kind(support::Error("something else")), IoKind::Other);
  EXPECT_EQ(connection_failure_kind(support::Error(StreamError::Closed)), IoKind::Other);

  // The converted error reads as the transport's and keeps it as source.
  auto e = io_error_of(IoKind::ConnectionReset, support::Error(StreamError::Reset));
  EXPECT_EQ(kind_of(e), IoKind::ConnectionReset);
  EXPECT_EQ(e.to_string(), "stream reset by peer");
  EXPECT_TRUE(e.find(varrow::quic::stream_error_category()) != nullptr);
}

// Two endpoints, one connection, both ends seen as the blob protocol does.
struct Linked {
  varrow::endpoint::Endpoint client_ep, server_ep;
  std::shared_ptr<BlobsConnection> client, server;
};

std::vector<std::string> test_alpn() {
  return {kAlpn};
}

asio::awaitable<support::Result<varrow::endpoint::Connection>> accept_one(
    varrow::endpoint::Endpoint ep) {
  auto in = co_await ep.accept().wait();
  if (!in) co_return support::fail("no attempt");
  co_return co_await std::move(*in).wait();
}

asio::awaitable<std::optional<Linked>> link(asio::any_io_executor ex) {
  e2e::EndpointOptions server_options;
  server_options.alpns = test_alpn();
  auto server_ep = co_await e2e::bind_endpoint(std::move(server_options));
  auto client_ep = co_await e2e::bind_endpoint(e2e::dialing());
  EXPECT_TRUE(server_ep && client_ep);
  if (!server_ep || !client_ep) co_return std::nullopt;
  auto accepted = support::async::spawn_task(ex, accept_one(*server_ep));
  auto dialed = co_await client_ep->connect(e2e::addr_of(*server_ep, true, false), kAlpn);
  auto server = co_await accepted.join();
  EXPECT_TRUE(dialed.has_value());
  EXPECT_TRUE(server.has_value());
  if (!dialed || !server) co_return std::nullopt;
  co_return Linked{*client_ep, *server_ep, BlobsConnection::make(*dialed),
                   BlobsConnection::make(*server)};
}

asio::awaitable<void> unlink(Linked& l) {
  (void)co_await support::async::timeout(std::chrono::seconds(3), l.client_ep.close());
  (void)co_await support::async::timeout(std::chrono::seconds(3), l.server_ep.close());
}

std::vector<std::uint8_t> text(const char* s) {
  return {reinterpret_cast<const std::uint8_t*>(s),
          reinterpret_cast<const std::uint8_t*>(s) + std::strlen(s)};
}

// A request written and ended by the client, accepted and read by the
// server; both halves of each side.
struct Exchange {
  get::StreamHalves client;
  provider::AcceptedStream server;
};

asio::awaitable<std::optional<Exchange>> exchange(Linked& l, const char* request) {
  auto halves = co_await l.client->open_stream_pair();
  EXPECT_TRUE(halves.has_value());
  if (!halves) co_return std::nullopt;
  auto sent = co_await halves->send->send(text(request));
  EXPECT_TRUE(sent.has_value());
  halves->send->finish();
  auto accepted = co_await l.server->accept_bi();
  EXPECT_TRUE(accepted.has_value());
  if (!accepted) co_return std::nullopt;
  auto got = co_await accepted->recv->recv_bytes(1024);
  EXPECT_TRUE(got.has_value());
  if (got) {
    EXPECT_EQ(std::vector<std::uint8_t>(got->begin(), got->end()), text(request));
  }
  co_return Exchange{std::move(*halves), std::move(*accepted)};
}

TEST(QuicStreamFailures, PeerAbortsAreConnectionResetWithTheirCodes) {
  e2e::run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto l = co_await link(ex);
    CO_ASSERT_TRUE(l.has_value());

    // The answering side resets: the asking side's read.
    auto x = co_await exchange(*l, "first");
    CO_ASSERT_TRUE(x.has_value());
    EXPECT_EQ(x->server.stream_id, 0u);
    x->server.send->reset(5);
    std::array<std::uint8_t, 8> size{};
    auto r = co_await x->client.recv->recv_exact(size);
    CO_ASSERT_TRUE(!r.has_value());
    EXPECT_EQ(kind_of(r.error()), IoKind::ConnectionReset);
    EXPECT_EQ(r.error().to_string(), "stream reset by peer: error 5");

    // The asking side stops reading: the answering side hears the code,
    // and its next write fails.
    auto y = co_await exchange(*l, "second");
    CO_ASSERT_TRUE(y.has_value());
    EXPECT_EQ(y->server.stream_id, 4u);
    auto waiting = support::async::spawn_task(ex, y->server.send->stopped());
    y->client.recv->stop(6);
    auto code = co_await waiting.join();
    CO_ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, std::optional<std::uint64_t>(6));
    auto w = co_await y->server.send->send(text("late"));
    CO_ASSERT_TRUE(!w.has_value());
    EXPECT_EQ(kind_of(w.error()), IoKind::ConnectionReset);
    co_await unlink(*l);
  });
}

TEST(QuicStreamFailures, ClosedStreamsAndLostConnectionsAreNotConnected) {
  e2e::run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto l = co_await link(ex);
    CO_ASSERT_TRUE(l.has_value());
    auto x = co_await exchange(*l, "ask");
    CO_ASSERT_TRUE(x.has_value());

    // The end of a stream stays the end, however often it is polled.
    auto end = co_await util::stream::expect_eof(*x->server.recv);
    EXPECT_TRUE(end.has_value());
    auto again = co_await util::stream::expect_eof(*x->server.recv);
    EXPECT_TRUE(again.has_value());

    // Halves this side gave up.
    auto after_finish = co_await x->client.send->send(text("more"));
    CO_ASSERT_TRUE(!after_finish.has_value());
    EXPECT_EQ(kind_of(after_finish.error()), IoKind::NotConnected);
    auto y = co_await exchange(*l, "ask again");
    CO_ASSERT_TRUE(y.has_value());
    y->client.recv->stop(0);
    auto after_stop = co_await y->client.recv->recv_bytes(10);
    CO_ASSERT_TRUE(!after_stop.has_value());
    EXPECT_EQ(kind_of(after_stop.error()), IoKind::NotConnected);

    // The peer closes the connection: open streams are NotConnected, new
    // ones cannot be had (ConnectionAborted), on either side.
    auto z = co_await exchange(*l, "last");
    CO_ASSERT_TRUE(z.has_value());
    l->server->close(3, "bye");
    auto info = co_await l->client->connection().closed();
    EXPECT_EQ(info.kind, ConnectionError::ApplicationClosed);
    std::array<std::uint8_t, 8> size{};
    auto read = co_await z->client.recv->recv_exact(size);
    CO_ASSERT_TRUE(!read.has_value());
    EXPECT_EQ(kind_of(read.error()), IoKind::NotConnected);
    auto write = co_await z->server.send->send(text("answer"));
    CO_ASSERT_TRUE(!write.has_value());
    EXPECT_EQ(kind_of(write.error()), IoKind::NotConnected);
    auto open = co_await l->client->open_stream_pair();
    CO_ASSERT_TRUE(!open.has_value());
    EXPECT_EQ(kind_of(open.error()), IoKind::ConnectionAborted);
    auto accept = co_await l->server->accept_bi();
    CO_ASSERT_TRUE(!accept.has_value());
    EXPECT_EQ(kind_of(accept.error()), IoKind::ConnectionAborted);
    co_await unlink(*l);
  });
}

TEST(QuicStreamFailures, DroppedHalvesReleaseTheirStreams) {
  e2e::run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto l = co_await link(ex);
    CO_ASSERT_TRUE(l.has_value());
    auto x = co_await exchange(*l, "ask");
    CO_ASSERT_TRUE(x.has_value());

    // The answer's receiver goes before the end: the sender hears code 0.
    auto waiting = support::async::spawn_task(ex, x->server.send->stopped());
    x->client.recv.reset();
    auto code = co_await waiting.join();
    CO_ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, std::optional<std::uint64_t>(0));

    // A sender that goes unfinished ends its stream cleanly.
    auto y = co_await exchange(*l, "ask again");
    CO_ASSERT_TRUE(y.has_value());
    auto sent = co_await y->server.send->send(text("answer"));
    EXPECT_TRUE(sent.has_value());
    y->server.send.reset();
    auto got = co_await y->client.recv->recv_bytes(1024);
    CO_ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::vector<std::uint8_t>(got->begin(), got->end()), text("answer"));
    auto end = co_await util::stream::expect_eof(*y->client.recv);
    EXPECT_TRUE(end.has_value());

    // Once finished or reset, a sender is not waited on.
    auto done = co_await y->client.send->stopped();
    CO_ASSERT_TRUE(done.has_value());
    EXPECT_FALSE(done->has_value());
    co_await unlink(*l);
  });
}

}  // namespace
}  // namespace varrow_blobs::net
