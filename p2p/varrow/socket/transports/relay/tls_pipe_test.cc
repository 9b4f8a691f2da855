#include "varrow/socket/transports/relay/tls_pipe.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/async/testing/run.h"
#include "varrow/socket/transports/relay/testing/test_ca.h"

namespace varrow::socket::transports::relay {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 31 + seed + i / 7919);
  return v;
}

// A connected pair of TLS pipes over loopback TCP, the server's certificate
// from a test CA the client trusts.
struct PipePair {
  testing::TestCa ca;
  asio::ssl::context server_ctx{asio::ssl::context::tls_server};
  asio::ssl::context client_ctx{asio::ssl::context::tls_client};
  std::unique_ptr<TlsPipe> client, server;

  asio::awaitable<void> connect() {
    auto ex = co_await asio::this_coro::executor;
    auto cert = ca.issue();
    server_ctx.use_certificate_chain(asio::buffer(cert.cert_pem));
    server_ctx.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
    client_ctx.add_certificate_authority(asio::buffer(ca.cert_pem()));
    client_ctx.set_verify_mode(asio::ssl::verify_peer);
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket c(ex);
    co_await c.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    auto s = co_await acceptor.async_accept(asio::use_awaitable);
    client = std::make_unique<TlsPipe>(std::move(c), client_ctx);
    server = std::make_unique<TlsPipe>(std::move(s), server_ctx);
  }

  // Both handshakes; the client's error and the server's.
  asio::awaitable<std::pair<boost::system::error_code, boost::system::error_code>> handshake() {
    boost::system::error_code cec, sec;
    auto both = client->handshake(TlsPipe::Role::Client, cec) && server->handshake(TlsPipe::Role::Server, sec);
    co_await std::move(both);
    co_return std::pair{cec, sec};
  }

  // Connects over loopback and completes both handshakes; false (with the
  // errors reported) when either failed.
  asio::awaitable<bool> open() {
    co_await connect();
    client->expect_server("127.0.0.1", false);
    auto [cec, sec] = co_await handshake();
    EXPECT_FALSE(cec) << cec.message();
    EXPECT_FALSE(sec) << sec.message();
    co_return !cec && !sec;
  }
};

// Reads until `n` bytes came, with `first` small reads before large ones
// (bytes the engine decrypted past a small read wait for the next one).
asio::awaitable<std::vector<std::uint8_t>> read_exactly(TlsPipe& p, std::size_t n, int first,
                                                        boost::system::error_code& ec) {
  std::vector<std::uint8_t> got;
  std::vector<std::uint8_t> buf(256 * 1024);
  for (int i = 0; got.size() < n; ++i) {
    std::size_t want = std::min(i < first ? std::size_t{1000} : buf.size(), n - got.size());
    std::size_t k = co_await p.read_some(std::span(buf.data(), want), ec);
    if (ec) co_return got;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(k));
  }
  co_return got;
}

TEST(TlsPipe, CarriesWritesLargerThanItsBuffersBothWaysAndClosesCleanly) {
  support::async::testing::run([]() -> asio::awaitable<void> {
    PipePair p;
    const bool opened = co_await p.open();
    CO_ASSERT_TRUE(opened);

    // One write of several output buffers' worth, then a single byte.
    const auto big = pattern(3 * 1024 * 1024 + 1, 1);
    boost::system::error_code wec, rec;
    auto up = [&]() -> asio::awaitable<void> {
      co_await p.client->write(std::span(big.data(), big.size() - 1), wec);
      if (!wec) co_await p.client->write(std::span(big).last(1), wec);
    };
    std::vector<std::uint8_t> got;
    auto down = [&]() -> asio::awaitable<void> { got = co_await read_exactly(*p.server, big.size(), 5, rec); };
    auto both = up() && down();
    co_await std::move(both);
    CO_ASSERT_TRUE(!wec && !rec);
    EXPECT_TRUE(got == big);

    // The other way, while the client's reader waits first.
    const auto back = pattern(700 * 1024, 2);
    auto back_up = [&]() -> asio::awaitable<void> { co_await p.server->write(back, wec); };
    auto back_down = [&]() -> asio::awaitable<void> { got = co_await read_exactly(*p.client, back.size(), 0, rec); };
    auto again = back_down() && back_up();
    co_await std::move(again);
    CO_ASSERT_TRUE(!wec && !rec);
    EXPECT_TRUE(got == back);

    // The client's close_notify reaches the server as the end of the
    // stream; the server answers with its own.
    boost::system::error_code close_ec, end_ec, answer_ec;
    auto close = [&]() -> asio::awaitable<void> { co_await p.client->shutdown(close_ec); };
    auto answer = [&]() -> asio::awaitable<void> {
      std::array<std::uint8_t, 64> buf;
      co_await p.server->read_some(buf, end_ec);
      co_await p.server->shutdown(answer_ec);
    };
    auto closing = close() && answer();
    co_await std::move(closing);
    EXPECT_FALSE(close_ec) << close_ec.message();
    EXPECT_EQ(end_ec, asio::error::eof) << end_ec.message();
    EXPECT_FALSE(answer_ec) << answer_ec.message();
  }());
}

// A write of pieces: small ones gathered into shared records, large ones
// (one larger than the engine's output buffer) encrypted where they lie,
// all in order.
TEST(TlsPipe, APieceWriteArrivesWholeAndInOrder) {
  support::async::testing::run([]() -> asio::awaitable<void> {
    PipePair p;
    const bool opened = co_await p.open();
    CO_ASSERT_TRUE(opened);

    std::vector<std::vector<std::uint8_t>> parts;
    for (std::size_t n : {1, 40, 0, 4095, 4096, 9000, 3, 1024 * 1024, 2, 16383, 16384, 17000, 7})
      parts.push_back(pattern(n, static_cast<std::uint8_t>(parts.size())));
    for (int i = 0; i < 600; ++i) parts.push_back(pattern(35 + i % 50, static_cast<std::uint8_t>(i)));
    std::vector<std::span<const std::uint8_t>> pieces;
    std::vector<std::uint8_t> all;
    for (const auto& part : parts) {
      pieces.emplace_back(part);
      all.insert(all.end(), part.begin(), part.end());
    }
    boost::system::error_code wec, rec;
    auto up = [&]() -> asio::awaitable<void> {
      co_await p.client->write(std::span<const std::span<const std::uint8_t>>(pieces), wec);
    };
    std::vector<std::uint8_t> got;
    auto down = [&]() -> asio::awaitable<void> { got = co_await read_exactly(*p.server, all.size(), 0, rec); };
    auto both = up() && down();
    co_await std::move(both);
    CO_ASSERT_TRUE(!wec && !rec);
    EXPECT_TRUE(got == all);
  }());
}

TEST(TlsPipe, RefusesACertificateForAnotherNameAndReportsACutStream) {
  support::async::testing::run([]() -> asio::awaitable<void> {
    {
      PipePair p;
      co_await p.connect();
      p.client->expect_server("relay.example", true);
      auto [cec, sec] = co_await p.handshake();
      EXPECT_TRUE(cec);
      EXPECT_TRUE(sec);
    }
    // A TCP stream that ends without close_notify is cut, not closed.
    PipePair p;
    const bool opened = co_await p.open();
    CO_ASSERT_TRUE(opened);
    p.server->next_layer().close();
    std::array<std::uint8_t, 64> buf;
    boost::system::error_code ec;
    co_await p.client->read_some(buf, ec);
    EXPECT_EQ(ec, asio::ssl::error::stream_truncated) << ec.message();
  }());
}

}  // namespace
}  // namespace varrow::socket::transports::relay
