/*
 * Checks the report client's decisions without a network. Hand-made reports go straight into the
 * functions that judge them, and time moves only when a test changes its fake clock, so the
 * five-minute limits can be hit to the nanosecond. The report tests feed one client several
 * reports in a row, because the preferred relay and the choice of a full report depend on what
 * came before. The remaining tests compare probe plans, ping URLs and relay addresses with exact
 * expected values, with a fake resolver counting its lookups.
 */
#include "varrow/net_report/client.h"

#include <gtest/gtest.h>

#include "varrow/net_report/probes.h"
#include "varrow/net_report/relay_addr.h"
#include "varrow/net_report/reportgen.h"
#include "varrow/net_report/testing/fake_resolver.h"
#include "varrow/testing/coroutine_test.h"

using namespace std::chrono_literals;

namespace varrow::net_report {
namespace {

namespace asio = boost::asio;
// Dereferences the parse result unchecked, so the text has to be a valid relay URL.
RelayUrl url(std::string_view s) { return *RelayUrl::parse(s); }

TEST(HaveEnoughReports, FollowsTheTableOfInterfacesAndReportKinds) {
  // Relay number i gets the same URL in each family, so counts of 1, 1, 0 describe one relay
  // measured over both IPv4 and IPv6, not two relays.
  auto with = [](int c4, int c6, int ch) {
    Report r;
    for (int i = 0; i < c4; ++i) r.relay_latency.ipv4[url(fmt::format("https://r{}./", i))] = 1ms;
    for (int i = 0; i < c6; ++i) r.relay_latency.ipv6[url(fmt::format("https://r{}./", i))] = 1ms;
    for (int i = 0; i < ch; ++i) r.relay_latency.https[url(fmt::format("https://r{}./", i))] = 1ms;
    return r;
  };
  // A row gives the interfaces that are up, whether the report is full, the answers per family,
  // the number of known relays and the verdict. With IPv4 alone, one answer will do for a partial
  // report but a full one needs two. With both families up, a full report needs three answers with
  // both families present: 1 and 1 fail, 2 and 1 pass.
  struct Case {
    bool v4, v6, full;
    int c4, c6, ch;
    std::size_t relays;
    bool enough;
  } cases[] = {
      {false, false, false, 5, 5, 0, 3, false},  {false, false, false, 0, 0, 3, 3, true},
      {true, false, false, 1, 0, 0, 3, true},    {true, false, true, 1, 0, 0, 3, false},
      {true, false, true, 2, 0, 0, 3, true},     {false, true, false, 0, 1, 0, 3, true},
      {false, true, true, 0, 1, 0, 3, false},    {true, true, false, 1, 0, 0, 3, false},
      {true, true, false, 1, 1, 0, 3, true},     {true, true, true, 1, 1, 0, 3, false},
      {true, true, true, 2, 1, 0, 3, true},      {true, true, true, 1, 2, 0, 3, true},
      {true, false, false, 0, 0, 0, 0, true},  // no relays: zero HTTPS answers are all of them
  };
  // The streamed text names the failing row, as the expectation's own line is the same for the
  // whole table.
  for (const auto& c : cases) {
    EXPECT_EQ(Client::have_enough_reports({c.v4, c.v6}, c.full, c.relays, with(c.c4, c.c6, c.ch)), c.enough)
        << c.v4 << c.v6 << c.full << " " << c.c4 << "/" << c.c6 << "/" << c.ch;
  }
}

// Time stands still at 100 hours until a test adds to t.
struct FakeClock {
  Client::Instant t = Client::Instant(std::chrono::hours(100));
  Client::Clock clock() {
    // The closure keeps a pointer to this object, so the clock has to outlive the client and must
    // not move; the tests declare it before the client for that reason.
    return [this] { return t; };
  }
};

// Turns off HTTPS probes and the captive portal check; the tests using it also pass an empty relay
// map and no resolver.
Options quiet_options() {
  Options o;
  o.enable_https = false;
  o.captive_portal_check = false;
  return o;
}

// Fills in HTTPS latencies alone and leaves the rest of the report at its defaults.
Report with_latencies(std::initializer_list<std::pair<const char*, Duration>> https) {
  Report r;
  for (const auto& [u, d] : https) r.relay_latency.https[url(u)] = d;
  return r;
}

TEST(PreferredRelay, AnotherRelayWinsOnlyAtTwoThirdsOfThePreviousOnesLatency) {
  // Two thirds of a.'s 30 ms is 20 ms. At 21 ms the previous relay stays, at exactly 20 ms the new
  // one takes over, so the bound itself counts as a win.
  for (auto [b, expect_b] : {std::pair{21ms, false}, std::pair{20ms, true}}) {
    // Built anew for each pair, so that no history leaks from one case into the next. The context
    // is never run: the calls below are synchronous and the client merely needs an executor.
    asio::io_context io;
    FakeClock clock;
    Client client(io.get_executor(), nullptr, RelayMap(), quiet_options(), nullptr, clock.clock());
    auto first = with_latencies({{"https://a./", 30ms}});
    client.add_report_history_and_set_preferred_relay(first);
    EXPECT_EQ(first.preferred_relay, url("https://a./"));
    clock.t += 1s;
    auto next = with_latencies({{"https://a./", 30ms}, {"https://b./", b}});
    client.add_report_history_and_set_preferred_relay(next);
    EXPECT_EQ(next.preferred_relay, url(expect_b ? "https://b./" : "https://a./")) << b.count();
    // A previous relay that this report did not measure is replaced, however
    // slow the new one is.
    clock.t += 1s;
    // Measures neither a. nor b., which leaves the previous choice without a latency in this
    // report.
    auto slow = with_latencies({{"https://c./", 900ms}});
    client.add_report_history_and_set_preferred_relay(slow);
    EXPECT_EQ(slow.preferred_relay, url("https://c./"));
  }
}

TEST(PreferredRelay, ReportsCountForFiveMinutesToTheNanosecond) {
  // While the old report counts, b.'s earlier 10 ms stands against a.'s 20 ms and b. stays. One
  // nanosecond later b. has just its new 40 ms, and a.'s 20 ms is below two thirds of that (about
  // 26.7 ms), so a. wins.
  for (auto [age, b_counts] : {std::pair{Duration(300s), true}, std::pair{Duration(300s) + 1ns, false}}) {
    asio::io_context io;
    FakeClock clock;
    Client client(io.get_executor(), nullptr, RelayMap(), quiet_options(), nullptr, clock.clock());
    auto old = with_latencies({{"https://b./", 10ms}});
    // Set on the old report alone. The new report must take it over in both cases, even when the
    // old one has already left the history, so carrying it over does not depend on the five-minute
    // window.
    old.mapping_varies_by_dest_ipv4 = true;
    client.add_report_history_and_set_preferred_relay(old);
    clock.t += age;
    auto now = with_latencies({{"https://a./", 20ms}, {"https://b./", 40ms}});
    client.add_report_history_and_set_preferred_relay(now);
    EXPECT_EQ(now.preferred_relay, url(b_counts ? "https://b./" : "https://a./"));
    // The size includes the report just added: two while the old one counts, one after it has been
    // dropped.
    EXPECT_EQ(client.history_size(), b_counts ? 2u : 1u);
    // A mapping flag the new report could not tell comes from the last one.
    EXPECT_EQ(now.mapping_varies_by_dest_ipv4, true);
  }
}

TEST(GetReport, TheFirstReportIsFullAndThenOneEveryFiveMinutes) {
  FakeClock clock;
  auto metrics = std::make_shared<socket::NetReportMetrics>();
  varrow::testing::run_on_strand([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Client client(ex, nullptr, RelayMap(), quiet_options(), metrics, clock.clock());
    support::async::CancellationToken cancel;
    (void)co_await client.get_report({true, false}, false, cancel);
    EXPECT_EQ(metrics->reports_full.get(), 1u);
    // Exactly 300 s after the full report is still too early for the next.
    clock.t += 300s;
    (void)co_await client.get_report({true, false}, false, cancel);
    EXPECT_EQ(metrics->reports_full.get(), 1u);
    // Now 300 s and 1 ns after the first report. The partial report in between did not restart the
    // interval, or just 1 ns of it would have passed.
    clock.t += 1ns;
    (void)co_await client.get_report({true, false}, false, cancel);
    EXPECT_EQ(metrics->reports_full.get(), 2u);
    (void)co_await client.get_report({true, false}, true, cancel);  // a major change
    // The clock has not moved since the last full report, so the flag alone forces this one.
    EXPECT_EQ(metrics->reports_full.get(), 3u);
    EXPECT_EQ(metrics->reports.get(), 4u);
  });
}

TEST(ProbePlan, InitialPlanProbesEachRelayThriceAndPrintsInOrder) {
  RelayMap m;
  m.insert(url("https://b.example./"), std::make_shared<RelayConfig>(RelayConfig{url("https://b.example./"), 7842, {}}));
  // Asks for two kinds of probe, yet the expected text holds an HTTPS set alone: QadIpv4 adds no
  // set to this plan.
  auto plan = ProbePlan::initial(m, {Probe::Https, Probe::QadIpv4});
  EXPECT_EQ(plan.display(),
            "ProbePlan {\n    ProbeSet(\"Https\") {\n        200ms to https://b.example./,\n        300ms to "
            "https://b.example./,\n        400ms to https://b.example./,\n    }\n}\n");
  EXPECT_EQ(ProbePlan::initial(m, {Probe::QadIpv4, Probe::QadIpv6}).probe_count(), 0u);
}

// Follows the usual rule for relative references: whatever comes after the last slash is replaced.
// "/relay" thus becomes "/ping", while "/a/b/" keeps both segments; an explicit port survives.
TEST(PingUrl, ResolvesPingAgainstTheRelayPath) {
  EXPECT_EQ(ping_url(url("https://r.example./"))->as_str(), "https://r.example./ping");
  EXPECT_EQ(ping_url(url("https://r.example.:8443/relay"))->as_str(), "https://r.example.:8443/ping");
  EXPECT_EQ(ping_url(url("https://r.example./a/b/"))->as_str(), "https://r.example./a/b/ping");
}

TEST(GetRelayAddr, PortsHostsAndLookups) {
  auto resolver = std::make_shared<testing::FakeResolver>();
  resolver->hosts["relay.example."] = {*IpAddr::parse("10.0.0.7"), *IpAddr::parse("10.0.0.8"),
                                       *IpAddr::parse("2001:db8::7")};
  auto cfg = [](std::string_view u, std::optional<std::uint16_t> port) { return RelayConfig{url(u), port, {}}; };
  varrow::testing::run([&](asio::any_io_executor) -> asio::awaitable<void> {
    // A missing port fails before the host name is looked up, hence the count of zero.
    auto missing = co_await get_relay_addr(resolver, cfg("https://relay.example./", std::nullopt), IpFamily::V4);
    EXPECT_EQ(missing.error().to_string(), "No port available for this protocol");
    EXPECT_EQ(resolver->lookups, 0);
    // Port 0 is replaced by 7842, and an IP literal needs no lookup.
    auto zero = co_await get_relay_addr(resolver, cfg("https://10.1.1.1/", 0), IpFamily::V4);
    EXPECT_EQ(*zero, *SocketAddr::parse("10.1.1.1:7842"));
    EXPECT_EQ(resolver->lookups, 0);
    // A literal of the other family is an error, not converted; the message names the record type
    // that was wanted.
    auto other = co_await get_relay_addr(resolver, cfg("https://10.1.1.1/", 9), IpFamily::V6);
    EXPECT_EQ(other.error().to_string(), "No suitable relay address found for https://10.1.1.1/ (AAAA)");
    // Two IPv4 addresses are on offer and the first is taken.
    auto first = co_await get_relay_addr(resolver, cfg("https://relay.example./", 9), IpFamily::V4);
    EXPECT_EQ(*first, *SocketAddr::parse("10.0.0.7:9"));
    auto v6 = co_await get_relay_addr(resolver, cfg("https://relay.example./", 9), IpFamily::V6);
    EXPECT_EQ(*v6, *SocketAddr::parse("[2001:db8::7]:9"));
    // The resolver has no entry for this host, so the attempt made at once and those after the six
    // stagger delays all fail: 1 + 6 = 7 lookups, on top of the two answered above.
    auto failed = co_await get_relay_addr(resolver, cfg("https://nowhere.example./", 9), IpFamily::V4);
    EXPECT_TRUE(failed.error().is(GetRelayAddrError::DnsLookup));
    EXPECT_EQ(resolver->lookups, 2 + 7);  // one for each answered lookup, all seven for the failed one
  });
}

}  // namespace
}  // namespace varrow::net_report
