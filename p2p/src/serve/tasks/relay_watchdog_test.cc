// The relay watchdog's judgement tick by tick against stand-ins for the
// endpoint, and its probe against a real relay process.
#include "serve/tasks/relay_watchdog.h"

#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "serve/control/testing/local_service.h"
#include "serve/tasks/dial.h"
#include "serve/testing/nodes.h"
#include "serve/testing/test_relay.h"
#include "support/async/testing/run.h"

namespace qiv_p2p::serve {
namespace {

using varrow::RelayUrl;
using Clock = RelayWatchdog::Clock;
using namespace std::chrono_literals;

RelayUrl url(const char* text) { return RelayUrl::parse(text).value(); }

// What the watchdog asked of the endpoint.
struct Fake {
  std::vector<bool> answers;  // one per probe, in order; false once used up
  std::size_t probes = 0, network_changes = 0;
  std::vector<std::string> inserted, removed;

  RelayWatchdog::Ops ops() {
    RelayWatchdog::Ops o;
    o.any_answers = [this](const std::vector<RelayUrl>&) -> Task<bool> {
      co_return probes < answers.size() && answers[probes++];
    };
    o.insert_relay = [this](RelayUrl u, varrow::SharedRelayConfig) -> Task<void> {
      inserted.push_back(std::string(u.as_str()));
      co_return;
    };
    o.remove_relay = [this](RelayUrl u) -> Task<void> {
      removed.push_back(std::string(u.as_str()));
      co_return;
    };
    o.network_change = [this]() -> Task<void> {
      ++network_changes;
      co_return;
    };
    return o;
  }
};

varrow::RelayMap defaults() {
  return varrow::RelayMap::from_configs({{url("https://a.example/"), std::nullopt, std::nullopt},
                                         {url("https://b.example/"), std::nullopt, std::nullopt}});
}

varrow::socket::transports::RelayStatus disconnected(const char* relay, std::optional<std::string> refusal) {
  auto failure = varrow::socket::transports::RelayConnectionFailure::create(support::Error("lost"), refusal);
  return {url(relay), varrow::socket::transports::RelayDisconnected{failure}};
}

// Runs `ticks` ticks, one second apart from `start`, with the statuses of
// `at(tick)`; the log of standard error.
template <class At>
std::string run_ticks(RelayWatchdog& w, int ticks, At at, Clock::time_point start = Clock::now()) {
  ::testing::internal::CaptureStderr();
  support::async::testing::run([&]() -> boost::asio::awaitable<void> {
    for (int i = 1; i <= ticks; ++i) co_await w.tick(at(i), start + std::chrono::seconds(i));
  }());
  return ::testing::internal::GetCapturedStderr();
}

TEST(RelayWatchdog, OwnRelaysAllDownBringTheFallbackUntilOneAnswers) {
  Fake f{{false, true}};
  RelayWatchdog w({url("https://own.example/")}, false, defaults(), f.ops());
  auto log = run_ticks(w, 1, [](int) { return std::vector<varrow::socket::transports::RelayStatus>{}; });
  EXPECT_EQ(f.probes, 0u);
  log = run_ticks(w, 1, [](int) { return std::vector<varrow::socket::transports::RelayStatus>{}; });
  EXPECT_NE(log.find("all our relays are down: Ostrel's public relays added as the fallback"), std::string::npos);
  EXPECT_EQ(f.inserted, (std::vector<std::string>{"https://a.example/", "https://b.example/"}));
  EXPECT_TRUE(w.fallback_on());
  EXPECT_TRUE(relay_fallback());
  EXPECT_EQ(f.network_changes, 1u);
  // The fifth tick probes again; an own relay answers.
  log = run_ticks(w, 3, [](int) { return std::vector<varrow::socket::transports::RelayStatus>{}; });
  EXPECT_NE(log.find("one of our relays answers again: Ostrel's fallback removed"), std::string::npos) << log;
  EXPECT_EQ(f.removed, f.inserted);
  EXPECT_FALSE(w.fallback_on());
  EXPECT_FALSE(relay_fallback());
  EXPECT_EQ(f.network_changes, 2u);
}

TEST(RelayWatchdog, ARefusalIsSaidAndKeepsTheFallbackForFiveMinutes) {
  Fake f{{false, true}};
  RelayWatchdog w({url("https://own.example/")}, false, defaults(), f.ops());
  const auto start = Clock::now();
  auto refused = [](int) {
    return std::vector<varrow::socket::transports::RelayStatus>{disconnected("https://own.example/", "not on the list")};
  };
  auto log = run_ticks(w, 9, refused, start);
  EXPECT_NE(log.find("https://own.example/ doesn't let this device in (not on the list): not a member yet; an "
                     "invite's pass or joining one of its members fixes that"),
            std::string::npos)
      << log;
  EXPECT_EQ(f.probes, 1u);  // the fallback probe only: the refusal is recent
  EXPECT_TRUE(w.fallback_on());
  // Five minutes after the refusal (tick 2), the tenth tick probes and the
  // fallback goes.
  support::async::testing::run([&]() -> boost::asio::awaitable<void> {
    co_await w.tick(refused(10), start + 2s + 301s);
  }());
  EXPECT_EQ(f.probes, 2u);
  EXPECT_FALSE(w.fallback_on());
}

TEST(RelayWatchdog, StrictOrDefaultRelaysOnlySayAndMeasureAgain) {
  for (bool strict : {true, false}) {
    Fake f;
    std::vector<RelayUrl> own;
    if (strict) own.push_back(url("https://own.example/"));
    RelayWatchdog w(own, strict, defaults(), f.ops());
    auto log = run_ticks(w, 30, [](int) {
      return std::vector<varrow::socket::transports::RelayStatus>{disconnected("https://home.example/", std::nullopt)};
    });
    EXPECT_NE(log.find("home relay down (https://home.example/): measuring the others"), std::string::npos);
    EXPECT_EQ(log.find("home relay down", log.find("home relay down") + 1), std::string::npos) << "said once";
    EXPECT_EQ(f.probes, 0u);
    EXPECT_TRUE(f.inserted.empty());
    EXPECT_EQ(f.network_changes, 3u);  // ticks 2, 15 and 30
  }
  // Without own relays and without any status the relays count as up.
  Fake f;
  RelayWatchdog w({}, false, defaults(), f.ops());
  run_ticks(w, 5, [](int) { return std::vector<varrow::socket::transports::RelayStatus>{}; });
  EXPECT_EQ(f.network_changes, 0u);
}

// The probe trusts the endpoint's extra roots, as relay connections do,
// and gives up on a relay that never answers.
class RelayProbe : public testing::NodesTest {};

TEST_F(RelayProbe, TrustsTheExtraRootsAndHasATimeLimit) {
  testing::TestRelay relay;
  ASSERT_FALSE(relay.url().empty()) << relay.failure();
  testing::LocalService local;
  const auto relays = std::vector<RelayUrl>{url(relay.url().c_str())};
  std::ifstream ca(relay.ca_file());
  std::string pem((std::istreambuf_iterator<char>(ca)), std::istreambuf_iterator<char>());
  auto trusted = std::make_shared<varrow::socket::transports::relay::RelayTlsConfig>();
  trusted->extra_ca_pem = pem;
  EXPECT_TRUE(local.run(any_answers(relays, trusted, local->endpoint)));
  EXPECT_FALSE(local.run(any_answers(relays, std::make_shared<varrow::socket::transports::relay::RelayTlsConfig>(),
                                     local->endpoint)));

  // A listener that takes the connection and says nothing.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto silent_url = url(("http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/").c_str());
  const auto t0 = Clock::now();
  EXPECT_FALSE(local.run(any_answers({silent_url}, trusted, local->endpoint, 300ms)));
  EXPECT_LT(Clock::now() - t0, 3s);
}

}  // namespace
}  // namespace qiv_p2p::serve
