/*
 * Uploads the endpoint's info from one background task. The publisher object only filters new data
 * and sets a watchable value; the task waits for a change of that value or for a timer, and either
 * one leads to an upload of the value current at that moment. The result of the upload sets the
 * deadline for the next wait. The builder makes both ends, moving the client and a watcher into
 * the task's state and the watchable and the task handle into the publisher.
 */
#include "varrow/address_lookup/pkarr_publisher.h"

#include <fmt/format.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/async/select.h"
#include "support/log.h"
#include "varrow/address_lookup/endpoint_info_records.h"
#include "varrow/address_lookup/endpoint_parts.h"
#include "varrow/address_lookup/error.h"
#include "varrow/address_lookup/pkarr_defaults.h"
#include "varrow/endpoint/endpoint.h"

namespace varrow::address_lookup {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
constexpr std::string_view kTarget = "varrow::address_lookup::pkarr_publish";
// Thirty years: the timer does not fire before the first upload succeeds.
constexpr std::chrono::seconds kFarFuture{946080000};

// The state of the publisher task.
struct PublisherService {
  std::uint32_t ttl;
  std::chrono::milliseconds republish_interval;
  SecretKey secret_key;
  PkarrRelayClient client;
  support::async::Watcher<std::optional<EndpointInfo>> watcher;
  Clock::time_point republish_at = Clock::now() + kFarFuture;
  // Failures in a row. A change of info does not reset it, only a successful upload does.
  std::uint64_t failed_attempts = 0;

  asio::awaitable<void> publish_current() {
    auto info = watcher.get();
    if (!info) co_return;
    QIV_DEBUG(kTarget, "Publishing endpoint info to pkarr data={} pkarr_relay={}", info->debug(),
              client.pkarr_relay_url());
    auto packet = to_signed_packet(info->data, secret_key, ttl);
    support::Status uploaded;
    if (packet) {
      auto done = co_await client.publish(*packet);
      uploaded = std::move(done);
    } else {
      // A record that cannot be signed takes the same path as a failed upload: it is counted,
      // logged and tried again.
      uploaded = std::unexpected(std::move(packet).error());
    }
    if (uploaded) {
      QIV_TRACE(kTarget, "Published endpoint info to pkarr data={} pkarr_relay={}", info->debug(),
                client.pkarr_relay_url());
      failed_attempts = 0;
      // Counted from the end of the upload, so the time between two uploads is the interval plus
      // the time an upload takes.
      republish_at = Clock::now() + republish_interval;
      co_return;
    }
    ++failed_attempts;
    // Grows by one second with each failure: 1 s after the first, 3 s after the third.
    auto retry_after = std::chrono::seconds(failed_attempts);
    republish_at = Clock::now() + retry_after;
    QIV_WARN(kTarget, "Failed to publish to pkarr err={} url={} retry_after={}s failed_attempts={}",
             uploaded.error().to_string(), client.pkarr_relay_url(), retry_after.count(),
             failed_attempts);
  }

  asio::awaitable<void> run() {
    // Covers an info that is already set when the task first runs, without waiting for a change.
    if (watcher.get()) co_await publish_current();
    for (;;) {
      auto executor = co_await asio::this_coro::executor;
      // Made anew in each round to pick up the deadline set by the last upload. A deadline already
      // past fires at once.
      asio::steady_timer timer(executor, republish_at);
      auto wait_timer = [&timer]() -> asio::awaitable<bool> {
        boost::system::error_code ec;
        // Cancellation arrives in `ec` instead of as an exception, so a timer that loses the race
        // returns false.
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_return !ec;
      };
      auto [changed, fired] = co_await support::async::select(watcher.changed(), wait_timer());
      // The loser of the two reports its cancellation as a value.
      const bool info_changed = changed && changed->has_value();
      const bool timer_fired = fired && *fired;
      // The change is tested first; if both have finished, one upload serves for both, as it
      // resets the deadline.
      if (info_changed) {
        QIV_DEBUG(kTarget, "Publish endpoint info to pkarr (info changed)");
        co_await publish_current();
      } else if (timer_fired) {
        QIV_DEBUG(kTarget, "Publish endpoint info to pkarr (interval elapsed)");
        co_await publish_current();
      } else {
        co_return;  // the publisher is gone, or the task was aborted
      }
    }
  }
};

}  // namespace

// Without a relay address the result is empty, and the info is still published with no addresses.
std::set<TransportAddr> relay_urls_only(const std::set<TransportAddr>& addrs) {
  std::set<TransportAddr> out;
  for (const auto& a : addrs) {
    if (a.is_relay()) out.insert(a);
  }
  return out;
}

std::string PkarrPublisherBuilder::debug() const {
  return fmt::format(
      "PkarrPublisherBuilder {{ pkarr_relay: {}, ttl: {}, republish_interval: {}ms, dns_resolver: "
      "{}, proxy_url: {} }}",
      pkarr_relay, ttl, republish_interval.count(), dns_resolver ? "Some(..)" : "None",
      proxy_url ? fmt::format("Some({})", *proxy_url) : "None");
}

support::Result<std::unique_ptr<AddressLookup>> PkarrPublisherBuilder::into_address_lookup(
    const endpoint::Endpoint& endpoint) && {
  if (!dns_resolver) {
    QIV_TRY(auto taken, endpoint_dns_resolver(endpoint));
    dns_resolver = std::move(taken);
  }
  proxy_url = endpoint_proxy_url(endpoint);
  auto executor = endpoint_executor(endpoint);
  // Spends the builder: the resolver, the proxy URL and the filter are moved out of it.
  auto built =
      std::move(*this).build(executor, endpoint.secret_key(), endpoint_relay_tls(endpoint));
  if (!built) return support::fail(builder_user_error(kPkarrProvenance, std::move(built).error()));
  return std::unique_ptr<AddressLookup>(std::move(*built));
}

support::Result<std::unique_ptr<PkarrPublisher>> PkarrPublisherBuilder::build(
    asio::any_io_executor executor, SecretKey secret_key,
    std::shared_ptr<const socket::transports::relay::RelayTlsConfig> tls) && {
  // The relay URL is copied, not moved, because the log line below still reads it.
  QIV_TRY(auto client,
          PkarrRelayClient::with_proxy(pkarr_relay, std::move(tls), std::move(dns_resolver),
                                       std::move(proxy_url), request_timeout));
  QIV_DEBUG(kTarget, "creating pkarr publisher that publishes to {}", pkarr_relay);
  support::async::Watchable<std::optional<EndpointInfo>> watchable(std::nullopt);
  // Taken before the key is moved into the service.
  auto id = secret_key.public_key();
  // The braces fill the members in the order of their declaration and leave the deadline and the
  // failure count at their defaults, so the order of the struct's members matters here. The
  // watcher must be taken before the watchable is moved into the publisher.
  auto service = std::make_shared<PublisherService>(PublisherService{
      ttl, republish_interval, std::move(secret_key), std::move(client), watchable.watch()});
  // The lambda captures nothing and takes the state as a parameter, which places the shared
  // pointer in the coroutine frame and keeps the state alive while the task runs.
  auto task = support::async::spawn_task(
      executor, [](std::shared_ptr<PublisherService> s) -> asio::awaitable<void> {
        co_await s->run();
      }(service));
  return std::make_unique<PkarrPublisher>(id, std::move(watchable), std::move(filter),
                                          std::move(task));
}

PkarrPublisherBuilder PkarrPublisher::ostrel_dns() {
  return PkarrPublisherBuilder(defaults::pkarr_relay_in_force());
}

std::string PkarrPublisher::debug() const {
  return fmt::format("PkarrPublisher {{ endpoint_id: {}, .. }}", endpoint_id_.fmt_short());
}

void PkarrPublisher::update_endpoint_data(const EndpointData& data) {
  // An empty filter lets all addresses through; the user data is never filtered.
  EndpointData filtered{addr_filter_ ? addr_filter_(data.addrs) : data.addrs, data.user_data};
  watchable_.set(std::optional<EndpointInfo>(EndpointInfo{endpoint_id_, std::move(filtered)}));
}

}  // namespace varrow::address_lookup
