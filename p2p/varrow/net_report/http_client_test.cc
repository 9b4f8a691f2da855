/*
 * Runs the HTTP client against a small local server, once for body bounds and once for time
 * limits. Each test starts the server on the same executor as the client and then sends requests
 * one after another. Failures are checked by stage, since callers rely on telling these apart.
 */
#include "varrow/net_report/http_client.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "support/async/testing/run.h"
#include "varrow/net_report/testing/servers.h"
#include "varrow/testing/coroutine_test.h"

namespace varrow::net_report {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A plain HTTP server on 127.0.0.1 answering as `answers` say; its URL.
RelayUrl serve(const asio::any_io_executor& ex, testing::HttpAnswers answers) {
  // Port 0 lets the system pick a free one. It has to be read back before the acceptor is moved
  // into the server.
  asio::ip::tcp::acceptor acceptor(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  testing::serve_http(ex, std::move(acceptor), nullptr, std::make_shared<const testing::HttpAnswers>(answers));
  return *RelayUrl::parse(fmt::format("http://127.0.0.1:{}/", port));
}

// Relies on the base URL ending in a slash, as those from serve do.
RelayUrl ping_of(const RelayUrl& base) { return *RelayUrl::parse(fmt::format("{}ping", base.as_str())); }

// A GET of `url` (made here: aggregates built inside a co_await trip g++ 12).
HttpRequest get(const RelayUrl& url) { return HttpRequest{.url = url}; }

TEST(HttpClient, BodiesAreReadOnlyUpToTheirBound) {
  varrow::testing::run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    testing::HttpAnswers answers;
    answers.ping_body = 20000;
    const auto url = ping_of(serve(ex, answers));
    // No resolver is needed, as the server's URL holds an IP literal.
    auto client = HttpClient::create(nullptr, nullptr, std::nullopt).value();

    // A limit equal to the body's 20000 bytes is still enough.
    auto whole = co_await client.send(get(url), 5s, ReadBody::UpTo, 20000);
    // Prints the cause first; the assertion below would merely say that there was no value.
    if (!whole) ADD_FAILURE() << whole.error().to_string();
    CO_ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->status, 200u);
    EXPECT_EQ(whole->body.size(), 20000u);

    // The same body against a bound of 1000 must fail as a whole, not come back cut short.
    auto longer = co_await client.send(get(url), 5s, ReadBody::UpTo, 1000);
    CO_ASSERT_TRUE(!longer.has_value());
    EXPECT_TRUE(longer.error().is(HttpClientError::Payload)) << longer.error().to_string();

    // Thrown away up to the bound: no error, nothing kept.
    auto discarded = co_await client.send(get(url), 5s, ReadBody::Discard, 8192);
    if (!discarded) ADD_FAILURE() << discarded.error().to_string();
    CO_ASSERT_TRUE(discarded.has_value());
    // The bound of 8192 ends reading well before the 20000 bytes are through.
    EXPECT_TRUE(discarded->body.empty());
  });
}

TEST(HttpClient, EveryRequestEndsWithinItsTimeLimit) {
  varrow::testing::run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    testing::HttpAnswers answers;
    // Far longer than the 300 ms limit below, so the head cannot arrive in time and the failure
    // belongs to the Request stage.
    answers.ping_delay = 10s;
    const auto url = ping_of(serve(ex, answers));
    auto client = HttpClient::create(nullptr, nullptr, std::nullopt).value();
    const auto start = std::chrono::steady_clock::now();
    auto late = co_await client.send(get(url), 300ms);
    CO_ASSERT_TRUE(!late.has_value());
    EXPECT_TRUE(late.error().is(HttpClientError::Request)) << late.error().to_string();
    // Leaves room for a slow machine, yet lies below the server's 10 s, so waiting for the answer
    // would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    // Nothing listens: a connect failure, which the captive portal check
    // tells apart.
    auto nobody = co_await client.send(get(*RelayUrl::parse("http://127.0.0.1:1/ping")), 2s);
    CO_ASSERT_TRUE(!nobody.has_value());
    EXPECT_TRUE(nobody.error().is(HttpClientError::Connect)) << nobody.error().to_string();

    // Refused when the client is made, before anything is dialled.
    EXPECT_FALSE(HttpClient::create(nullptr, nullptr, *RelayUrl::parse("https://127.0.0.1:1/")).has_value());
  });
}

}  // namespace
}  // namespace varrow::net_report
