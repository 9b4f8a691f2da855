/*
 * Decides whether a portal intercepts web traffic by asking one randomly chosen relay for a reply
 * that echoes a challenge. The task waits first, then runs the check under a time limit, with a
 * cancellation token able to end either stage. Timeout, failure and cancellation all come out as
 * an empty answer and differ only in what is logged, so an empty answer must not be read as "no
 * portal".
 */
#include "varrow/net_report/captive_portal.h"

#include <random>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "support/async/timeout.h"
#include "support/log.h"

namespace varrow::net_report {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "varrow::net_report::captive-portal";

class Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "CaptivePortalError"; }
  std::string message(int c) const override {
    switch (static_cast<CaptivePortalError>(c)) {
      case CaptivePortalError::DnsLookup: return "CaptivePortalError::DnsLookup";
      case CaptivePortalError::CreateHttpClient: return "Creating HTTP client failed";
      case CaptivePortalError::HttpRequest: return "HTTP request failed";
    }
    return "captive portal error";
  }
};

// Visible ASCII and tab only, as a header value must be to count.
bool visible_ascii(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

}  // namespace

const std::error_category& captive_portal_category() {
  static const Category c;
  return c;
}

asio::awaitable<support::Result<bool>> check_captive_portal(std::shared_ptr<dns::DnsResolver> resolver, RelayMap relay_map,
                                                            std::shared_ptr<const TlsClientConfig> tls,
                                                            std::optional<RelayUrl> proxy) {
  auto urls = relay_map.urls();
  // With no relay to ask the answer is a plain false, not an error. Returning here also keeps
  // size() - 1 below from wrapping around.
  if (urls.empty()) {
    QIV_TRACE(kTarget, "No suitable relay for captive portal check");
    co_return false;
  }
  std::size_t pick = 0;
  if (urls.size() > 1) {
    std::random_device rd;
    // Both bounds are inclusive, so three relays give an index from 0 to 2.
    pick = std::uniform_int_distribution<std::size_t>(0, urls.size() - 1)(rd);
  }
  const std::string host(urls[pick].host());
  const std::string challenge = fmt::format("ts_{}", host);
  // Only the host is taken from the relay's URL; its scheme and port are dropped. The request has
  // to travel as plain HTTP, since a portal cannot answer in the relay's place over TLS without
  // failing the certificate check.
  auto url = RelayUrl::parse(fmt::format("http://{}/generate_204", host));
  if (!url) {
    co_return support::fail(
        support::Error(make_error_code(CaptivePortalError::HttpRequest)).caused_by(std::move(url).error()));
  }
  auto client = HttpClient::create(std::move(resolver), std::move(tls), std::move(proxy));
  if (!client) {
    co_return support::fail(
        support::Error(make_error_code(CaptivePortalError::CreateHttpClient)).caused_by(std::move(client).error()));
  }
  HttpRequest request{.url = *url};
  request.headers.emplace_back(std::string(kChallengeHeader), challenge);
  // This limit covers the request alone. captive_portal_task() puts one of the same length around
  // the whole check, but a direct caller has just this one.
  auto head = co_await client->send(std::move(request), kCaptivePortalTimeout);
  if (!head) {
    co_return support::fail(
        support::Error(make_error_code(CaptivePortalError::HttpRequest)).caused_by(std::move(head).error()));
  }
  const auto answer = head->header(kResponseHeader);
  // For the host relay.example the challenge is "ts_relay.example" and the header must read
  // exactly "response ts_relay.example".
  const bool valid = answer && visible_ascii(*answer) && *answer == fmt::format("response {}", challenge);
  QIV_TRACE(kTarget, "check_captive_portal url={} status_code={} valid_response={}", *url, head->status, valid);
  // Both signs are required: a 204 without the right header counts as a portal, and so does the
  // right header with status 200.
  co_return !(valid && head->status == 204);
}

asio::awaitable<std::optional<bool>> captive_portal_task(support::async::CancellationToken token, SocketState state,
                                                         RelayMap relay_map,
                                                         std::shared_ptr<const TlsClientConfig> tls) {
  // The lambda captures by reference, which holds because its coroutine is awaited inside this
  // function, while the lambda and the parameters are still alive.
  auto body = [&]() -> asio::awaitable<std::optional<bool>> {
    asio::steady_timer t(co_await asio::this_coro::executor, kCaptivePortalDelay);
    // The wait lies outside the timeout below, so the two add up to about 2.2 s at the longest.
    co_await t.async_wait(asio::use_awaitable);
    QIV_TRACE(kTarget, "check started after {}", debug_duration(kCaptivePortalDelay));
    auto r = co_await support::async::timeout(
        kCaptivePortalTimeout, check_captive_portal(state.dns_resolver, relay_map, tls, state.proxy_url));
    if (r) co_return *r;
    const auto& e = r.error();
    if (e.is(support::CommonError::TimedOut)) {
      QIV_DEBUG(kTarget, "probe timed out");
    } else if (e.has(make_error_code(HttpClientError::Connect))) {
      // The HTTP client's own error: the chain below this check's link.
      std::string client;
      for (const auto& link : e.causes()) client += (client.empty() ? "" : ": ") + link.message;
      QIV_DEBUG(kTarget, "check_captive_portal failed: {}", client);
    } else {
      QIV_DEBUG(kTarget, "check_captive_portal error: {}", e);
    }
    co_return std::nullopt;
  };
  // Two layers of optional come back: the outer one is empty on cancellation, the inner one when
  // the check gave no verdict.
  auto out = co_await token.run_until_cancelled(body());
  if (!out) {
    QIV_TRACE(kTarget, "probe cancelled");
    co_return std::nullopt;
  }
  co_return *out;
}

}  // namespace varrow::net_report
