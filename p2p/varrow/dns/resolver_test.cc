#include "varrow/dns/resolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/udp.hpp>

#include "support/async/testing/run.h"
#include "varrow/dns/resolver_adapter.h"
#include "varrow/dns/staggered.h"
#include "varrow/dns/testing/dnsmasq.h"
#include "varrow/testing/coroutine_test.h"

namespace varrow::dns {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;

// With one server, one try and 300 ms per query, a lookup that gets no reply fails quickly instead
// of running through the default retries. A failed create throws from value().
std::shared_ptr<DnsResolver> resolver_for(asio::any_io_executor ex, SocketAddr server) {
  ResolverConfig config;
  config.name_servers = {server};
  config.query_timeout = 300ms;
  config.tries = 1;
  return DnsResolver::create(std::move(ex), config).value();
}

TEST(DnsResolver, AnswersTxtRecordsAndAddressesFromItsServer) {
  testing::Zone zone;
  zone.txt = {{"_varrow.abc.dns.test", "relay=https://r.example/?a=b"},
              {"_varrow.abc.dns.test", "addr=127.0.0.1:5"}};
  zone.hosts = {{"relay.test", "127.0.0.7"}, {"relay.test", "::7"}};
  auto server = testing::Dnsmasq::start(zone);
  ASSERT_TRUE(server) << server.error().to_string();
  varrow::testing::run([&](asio::any_io_executor ex) -> awaitable<void> {
    auto resolver = resolver_for(ex, (*server)->addr());
    auto texts = co_await resolver->lookup_txt("_varrow.abc.dns.test.");
    // The ASSERT macros of gtest expand to a plain return, which a coroutine may not contain, so
    // the CO_ form is used inside the lambda.
    CO_ASSERT_TRUE(texts.has_value());
    // DNS gives no order among records of one name, so both sides are compared sorted.
    std::sort(texts->begin(), texts->end());
    EXPECT_EQ(*texts,
              (std::vector<std::string>{"addr=127.0.0.1:5", "relay=https://r.example/?a=b"}));

    DnsResolverAdapter adapter(resolver);
    auto addrs = co_await adapter.resolve("relay.test");
    CO_ASSERT_TRUE(addrs.has_value());
    std::sort(addrs->begin(), addrs->end());
    EXPECT_EQ(*addrs, (std::vector<SocketAddr>{*SocketAddr::parse("127.0.0.7:0"),
                                               *SocketAddr::parse("[::7]:0")}));

    auto literal = co_await adapter.resolve("127.0.0.9");
    CO_ASSERT_TRUE(literal.has_value());
    EXPECT_EQ(*literal, (std::vector<SocketAddr>{*SocketAddr::parse("127.0.0.9:0")}));

    auto missing = co_await resolver->lookup_txt("nothing.dns.test");
    CO_ASSERT_TRUE(!missing.has_value());
    EXPECT_NE(missing.error().to_string().find("DNS lookup of nothing.dns.test failed"),
              std::string::npos);
  });
}

TEST(DnsResolver, ResetKeepsAnswering) {
  testing::Zone zone;
  zone.txt = {{"t.dns.test", "x=1"}};
  auto server = testing::Dnsmasq::start(zone);
  ASSERT_TRUE(server) << server.error().to_string();
  varrow::testing::run([&](asio::any_io_executor ex) -> awaitable<void> {
    auto resolver = resolver_for(ex, (*server)->addr());
    auto before = co_await resolver->lookup_txt("t.dns.test");
    EXPECT_TRUE(before.has_value());
    // No query is open here. The new channel is built from the same configuration, so it must
    // reach the same dnsmasq again.
    resolver->reset();
    auto after = co_await resolver->lookup_txt("t.dns.test");
    CO_ASSERT_TRUE(after.has_value());
    EXPECT_EQ(*after, (std::vector<std::string>{"x=1"}));
  });
}

TEST(DnsResolver, AServerThatNeverAnswersEndsInATimeOut) {
  varrow::testing::run([&](asio::any_io_executor ex) -> awaitable<void> {
    // Bound but never read: queries go unanswered.
    asio::ip::udp::socket silent(ex,
                                 asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // The socket stays open for the whole test: a query to a closed port could be refused at once,
    // which would not exercise the time-out.
    auto resolver =
        resolver_for(ex, SocketAddr::v4({127, 0, 0, 1}, silent.local_endpoint().port()));
    auto started = std::chrono::steady_clock::now();
    auto r = co_await resolver->lookup_txt("t.dns.test");
    auto took = std::chrono::steady_clock::now() - started;
    CO_ASSERT_TRUE(!r.has_value());
    EXPECT_NE(r.error().to_string().find("Timeout"), std::string::npos) << r.error().to_string();
    // The query time-out is 300 ms; the lower bound leaves 50 ms of slack and the upper one allows
    // for a slow machine.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 2s);
  });
}

TEST(Staggered, AFirstSuccessStartsNoSecondAttempt) {
  varrow::testing::run([&](asio::any_io_executor ex) -> awaitable<void> {
    // Attempts are copied into tasks of their own, so the counter is shared by pointer and atomic.
    auto calls = std::make_shared<std::atomic<int>>(0);
    Attempt<int> attempt = [calls]() -> awaitable<support::Result<int>> {
      ++*calls;
      co_return 7;
    };
    auto r = co_await staggered(attempt);
    EXPECT_EQ(r.value(), 7);
    // Second and third attempts would start after 200 to 220 ms and 300 to 320 ms; waiting 400 ms
    // would catch either.
    asio::steady_timer t(ex, 400ms);
    co_await t.async_wait(asio::use_awaitable);
    EXPECT_EQ(calls->load(), 1);
  });
}

TEST(Staggered, LaterAttemptsRunBesideASlowFirstAndTheFirstSuccessWins) {
  varrow::testing::run([&](asio::any_io_executor) -> awaitable<void> {
    auto calls = std::make_shared<std::atomic<int>>(0);
    Attempt<int> attempt = [calls]() -> awaitable<support::Result<int>> {
      int n = ++*calls;
      if (n == 1) {  // hangs until abandoned
        asio::steady_timer t(co_await asio::this_coro::executor, 1h);
        co_await t.async_wait(asio::use_awaitable);
      }
      co_return n;
    };
    // Attempt 1 hangs, attempt 2 starts after 200 to 220 ms and returns 2 at once, so the result
    // is 2. Jitter only adds to a delay, which makes 200 ms a firm lower bound.
    auto started = std::chrono::steady_clock::now();
    auto r = co_await staggered(attempt);
    EXPECT_EQ(r.value(), 2);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  });
}

TEST(Staggered, EveryAttemptFailingListsAllSevenFailures) {
  varrow::testing::run([&](asio::any_io_executor) -> awaitable<void> {
    auto calls = std::make_shared<std::atomic<int>>(0);
    Attempt<int> attempt = [calls]() -> awaitable<support::Result<int>> {
      co_return support::fail(fmt::format("failure {}", ++*calls));
    };
    // One immediate attempt plus six delayed ones makes seven. A failure does not bring the next
    // start forward, so this test lasts at least the longest delay, 3 s.
    auto r = co_await staggered(attempt);
    CO_ASSERT_TRUE(!r.has_value());
    auto text = r.error().to_string();
    EXPECT_NE(text.find("all 7 attempts failed"), std::string::npos) << text;
    for (int i = 1; i <= 7; ++i)
      EXPECT_NE(text.find(fmt::format("[failure {}]", i)), std::string::npos) << text;
    EXPECT_EQ(calls->load(), 7);
  });
}

}  // namespace
}  // namespace varrow::dns
