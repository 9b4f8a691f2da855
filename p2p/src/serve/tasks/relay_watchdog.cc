/*
 * Watches the home relay from a timer loop and turns each reading into a tick of a small state
 * machine. A tick counts consecutive down readings, reports an outage and asks the endpoint to
 * measure again on the second one, and adds or removes the default relays depending on whether an
 * own relay answers an HTTP probe. The state machine reaches the endpoint only through its Ops,
 * which the task at the end binds to the real one. Ticks run one after another, so the counters
 * need no lock.
 */
#include "serve/tasks/relay_watchdog.h"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/stamp.h"
#include "serve/relay_settings.h"
#include "serve/tasks/dial.h"
#include "serve/times.h"
#include "support/async/timeout.h"
#include "varrow/endpoint/default_relays.h"
#include "varrow/net_report/http_client.h"
#include "varrow/socket/socket.h"

namespace qiv_p2p::serve {

namespace {

namespace asio = boost::asio;
using varrow::RelayUrl;
using varrow::socket::transports::RelayConnected;
using varrow::socket::transports::RelayDisconnected;

constexpr auto kTick = std::chrono::milliseconds(2000);
constexpr auto kRefusalHolds = std::chrono::milliseconds(300'000);
// Both counts are in ticks: at 2 s a tick, an ongoing outage measures again every 30 s, and the
// fallback's removal is considered every 10 s.
constexpr std::uint32_t kDownAgainEvery = 15;
constexpr std::uint32_t kRemovalEvery = 5;

using qiv_p2p_base::stamp::say;

// The relay's "ping" address: "ping" resolved against its URL (a path that
// ends in "/" gets "ping" added, else its last segment becomes "ping").
std::optional<RelayUrl> ping_url(const RelayUrl& relay) {
  std::string path(relay.path());
  auto slash = path.rfind('/');
  // Keeps everything up to the last slash: "/" gives "/ping", "/a/" and "/a/b" both give
  // "/a/ping".
  path = (slash == std::string::npos ? std::string("/") : path.substr(0, slash + 1)) + "ping";
  std::string text = fmt::format("{}://{}", relay.scheme(), relay.host());
  if (relay.port()) text += fmt::format(":{}", *relay.port());
  auto url = RelayUrl::parse(text + path);
  if (!url) return std::nullopt;
  return *url;
}

// The arguments are taken by value so that the coroutine owns them for as long as the request
// runs. A client that can't be made, a failed request and a status outside 200 to 299 all count as
// no answer.
Task<bool> answers(RelayUrl url, std::shared_ptr<const varrow::socket::transports::relay::RelayTlsConfig> tls,
                   std::shared_ptr<varrow::dns::DnsResolver> resolver, std::optional<RelayUrl> proxy) {
  auto client = varrow::net_report::HttpClient::create(std::move(resolver), std::move(tls), std::move(proxy));
  if (!client) co_return false;
  // The caller bounds the probe too; this keeps the request itself finite.
  varrow::net_report::HttpRequest request{.url = std::move(url)};
  auto head = co_await client->send(std::move(request), std::chrono::seconds(5));
  if (!head) co_return false;
  const auto status = head->status;
  co_return status >= 200 && status <= 299;
}

}  // namespace

// own_ is declared before fallback_allowed_ and so is initialised first; the test must read own_,
// because the parameter own has been moved from by then.
RelayWatchdog::RelayWatchdog(std::vector<RelayUrl> own, bool strict, varrow::RelayMap defaults, Ops ops)
    : own_(std::move(own)), fallback_allowed_(!own_.empty() && !strict), defaults_(std::move(defaults)),
      ops_(std::move(ops)) {}

Task<void> RelayWatchdog::tick(const std::vector<varrow::socket::transports::RelayStatus>& statuses, Clock::time_point now) {
  ++ticks_;
  const bool connected = std::any_of(statuses.begin(), statuses.end(), [](const auto& s) {
    return std::holds_alternative<RelayConnected>(s.state);
  });
  // No status at all counts as down only where a fallback is possible; otherwise there is nothing
  // to report or add.
  if (connected || (statuses.empty() && !fallback_allowed_)) {
    // Starts the count afresh, so the next outage is reported again.
    down_ = 0;
  } else if (++down_ == 2) {
    for (const auto& s : statuses) {
      const auto* gone = std::get_if<RelayDisconnected>(&s.state);
      // A refusal is told apart from a lost connection by the reason kept in the last failure; its
      // time is noted for the removal check below.
      if (gone && gone->last_failure && gone->last_failure->auth_denied_reason()) {
        last_refusal_ = now;
        say(fmt::format("{} doesn't let this device in ({}): not a member yet; an invite's pass or joining one of "
                        "its members fixes that",
                        s.url.as_str(), *gone->last_failure->auth_denied_reason()));
      } else {
        say(fmt::format("home relay down ({}): measuring the others", s.url.as_str()));
      }
    }
    if (fallback_allowed_ && !fallback_on_) {
      auto up = co_await ops_.any_answers(own_);
      if (!up) co_await add_fallback();
    }
    co_await ops_.network_change();
  } else if (down_ % kDownAgainEvery == 0) {
    // Reached at the 15th, 30th and later multiples of 15 down ticks; the second tick has its own
    // branch above.
    co_await ops_.network_change();
  }

  // An answered ping doesn't show that the relay admits this device, so a refusal holds back
  // removal for five minutes. Refused at 2 s, the fallback stays through the check at 10 s and can
  // go from 302 s on.
  const bool refusal_recent = last_refusal_ && now - *last_refusal_ < times::scaled(kRefusalHolds);
  if (fallback_on_ && ticks_ % kRemovalEvery == 0 && !refusal_recent) {
    auto up = co_await ops_.any_answers(own_);
    if (up) co_await remove_fallback();
  }
}

Task<void> RelayWatchdog::add_fallback() {
  say("all our relays are down: Ostrel's public relays added as the fallback");
  for (const auto& config : defaults_.relays()) co_await ops_.insert_relay(config->url, config);
  // Set after the inserts, so dialing learns of the fallback once the relays are in place. The
  // caller then asks for the new measurement.
  fallback_on_ = true;
  set_relay_fallback(true);
}

Task<void> RelayWatchdog::remove_fallback() {
  say("one of our relays answers again: Ostrel's fallback removed");
  for (const auto& url : defaults_.urls()) co_await ops_.remove_relay(url);
  fallback_on_ = false;
  set_relay_fallback(false);
  // Asked for here because the removal branch in tick, unlike the outage branch, doesn't do it.
  co_await ops_.network_change();
}

Task<bool> any_answers(const std::vector<RelayUrl>& urls,
                       std::shared_ptr<const varrow::socket::transports::relay::RelayTlsConfig> tls,
                       const varrow::endpoint::Endpoint& endpoint, std::chrono::steady_clock::duration bound) {
  const auto& sock = endpoint.inner()->socket();
  std::optional<RelayUrl> proxy;
  if (sock->proxy_url) {
    if (auto p = RelayUrl::parse(*sock->proxy_url)) proxy = *p;
  }
  for (const auto& relay : urls) {
    auto url = ping_url(relay);
    if (!url) continue;
    // The bound applies to each relay, not the list: three silent relays at 5 s each hold the tick
    // for 15 s. An expired bound yields an empty result and the next relay is tried.
    auto up = co_await support::async::timeout(bound, answers(std::move(*url), tls, sock->dns_resolver, proxy));
    if (up && *up) co_return true;
  }
  co_return false;
}

Task<void> relay_watchdog(varrow::endpoint::Endpoint endpoint) {
  auto own = own_relays();
  RelayWatchdog::Ops ops;
  // These closures are coroutines that read endpoint from their captures, so they must outlive
  // each call; the watchdog keeps them for the whole loop.
  ops.any_answers = [endpoint](const std::vector<RelayUrl>& urls) -> Task<bool> {
    co_return co_await any_answers(urls, endpoint.inner()->socket()->tls_config, endpoint);
  };
  ops.insert_relay = [endpoint](RelayUrl url, varrow::SharedRelayConfig config) -> Task<void> {
    (void)co_await endpoint.insert_relay(std::move(url), std::move(config));
  };
  ops.remove_relay = [endpoint](RelayUrl url) -> Task<void> { (void)co_await endpoint.remove_relay(std::move(url)); };
  ops.network_change = [endpoint]() -> Task<void> { co_await endpoint.network_change(); };
  RelayWatchdog watchdog(own ? std::move(*own) : std::vector<RelayUrl>{}, relay_strict(),
                         varrow::defaults::prod::default_relay_map(), std::move(ops));
  auto home = endpoint.home_relay();
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    asio::steady_timer timer(ex, times::scaled(kTick));
    co_await timer.async_wait(asio::use_awaitable);
    // Checked after the wait, so a close during the pause ends the task before another tick uses
    // the endpoint.
    if (endpoint.is_closed()) co_return;
    std::vector<varrow::socket::transports::RelayStatus> statuses;
    if (auto status = home.get()) statuses.push_back(std::move(*status));
    co_await watchdog.tick(statuses, RelayWatchdog::Clock::now());
  }
}

}  // namespace qiv_p2p::serve
