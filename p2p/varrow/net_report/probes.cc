/*
 * Times one HTTPS request to a relay and turns the result into a probe report. Control runs from
 * run_probe, which waits out the delay, to run_https_probe, which asks ping_url for the address,
 * sends the GET through a client of its own and checks the status. Failures travel back as a
 * chain: a MeasureHttpsLatencyError becomes the cause of ProbeError::Https. The coroutines take
 * their arguments by value, so runs share no mutable state here.
 */
#include "varrow/net_report/probes.h"

#include <cstdio>
#include <cstdlib>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "support/log.h"

namespace varrow::net_report {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "varrow::net_report::probes";
// A probe's own request bound, the same as the report generator's.
constexpr std::chrono::milliseconds kProbeRequestLimit{3000};

class ProbeCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "ProbeError"; }
  // The switch has no default; a number outside the enum falls through to the generic text below
  // it.
  std::string message(int c) const override {
    switch (static_cast<ProbeError>(c)) {
      case ProbeError::ClientGone: return "Client is gone";
      case ProbeError::NotUseful: return "Probe is no longer useful";
      case ProbeError::Https: return "Failed to run HTTPS probe";
    }
    return "probe error";
  }
};

class MeasureCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "MeasureHttpsLatencyError"; }
  std::string message(int c) const override {
    switch (static_cast<MeasureHttpsLatencyError>(c)) {
      case MeasureHttpsLatencyError::InvalidUrl: return "MeasureHttpsLatencyError::InvalidUrl";
      case MeasureHttpsLatencyError::DnsLookup: return "MeasureHttpsLatencyError::DnsLookup";
      case MeasureHttpsLatencyError::CreateHttpClient: return "Creating HTTP client failed";
      case MeasureHttpsLatencyError::HttpRequest: return "HTTP request failed";
      case MeasureHttpsLatencyError::InvalidResponse: return "Error response from server";
    }
    return "HTTPS latency error";
  }
};

// The reason phrase goes in twice, plain and then quoted: 404 gives `404 Not Found: Some("Not
// Found")`, while a code without a phrase gives `<unknown status code>: None`.
support::Error invalid_response(unsigned status) {
  auto reason = reason_phrase(status);
  return support::Error(make_error_code(MeasureHttpsLatencyError::InvalidResponse),
                        fmt::format("Error response from server {} {}: {}", status,
                                    reason ? *reason : "<unknown status code>",
                                    reason ? fmt::format("Some(\"{}\")", *reason) : std::string("None")));
}

}  // namespace

const std::error_category& probe_error_category() {
  // Error codes compare their category by address, so one static instance has to serve all
  // callers.
  static const ProbeCategory c;
  return c;
}
const std::error_category& measure_https_latency_category() {
  static const MeasureCategory c;
  return c;
}

support::Result<RelayUrl> ping_url(const RelayUrl& relay) {
  // Reference resolution of "ping": the base path up to its last "/".
  std::string_view path = relay.path();
  // "/a/b" has its last slash at index 2, so three characters stay, "/a/", and the result ends in
  // "/a/ping"; "/" becomes "/ping".
  path = path.substr(0, path.rfind('/') + 1);
  // Scheme and host are carried over unchanged, the port only if the relay URL has one. A query of
  // the relay URL is not copied.
  std::string text = fmt::format("{}://{}", relay.scheme(), relay.host());
  if (relay.port()) text += fmt::format(":{}", *relay.port());
  text += fmt::format("{}ping", path);
  return RelayUrl::parse(text);
}

asio::awaitable<support::Result<HttpsProbeReport>> run_https_probe(SharedRelayConfig relay, SocketState state,
                                                                   std::shared_ptr<const TlsClientConfig> tls) {
  QIV_TRACE(kTarget, "HTTPS probe start");
  auto url = ping_url(relay->url);
  if (!url) {
    co_return support::fail(
        support::Error::transparent(make_error_code(MeasureHttpsLatencyError::InvalidUrl), std::move(url).error()));
  }
  auto client = HttpClient::create(state.dns_resolver, std::move(tls), state.proxy_url);
  if (!client) {
    co_return support::fail(support::Error(make_error_code(MeasureHttpsLatencyError::CreateHttpClient))
                                .caused_by(std::move(client).error()));
  }
  // Started after the client is built, so its setup is not part of the latency; what send does
  // before the response head arrives is.
  const auto start = std::chrono::steady_clock::now();
  // The caller bounds the probe; this bound only keeps a lone call finite.
  HttpRequest request{.url = *url};
  auto response = co_await client->send(std::move(request), kProbeRequestLimit, ReadBody::Discard, kBodyLimit);
  if (!response) {
    co_return support::fail(support::Error(make_error_code(MeasureHttpsLatencyError::HttpRequest))
                                .caused_by(std::move(response).error()));
  }
  // The end point is the arrival of the head, so reading the body does not add to the latency. The
  // clamp keeps the result from going below zero.
  const auto latency = std::max(Duration(0), std::chrono::duration_cast<Duration>(response->head_at - start));
  // A latency is reported only for a 2xx answer: 204 passes, 302 and 500 fail although they were
  // timed.
  if (response->status < 200 || response->status > 299) co_return support::fail(invalid_response(response->status));
  co_return HttpsProbeReport{relay->url, latency};
}

asio::awaitable<support::Result<ProbeReport>> run_probe(Probe kind, std::chrono::milliseconds delay,
                                                        SharedRelayConfig relay, SocketState state,
                                                        std::shared_ptr<const TlsClientConfig> tls) {
  // A zero delay skips the timer altogether. If the wait is cancelled, use_awaitable throws, so
  // that case leaves as an exception and not as a ProbeError.
  if (delay.count() != 0) {
    QIV_TRACE(kTarget, "delaying probe");
    asio::steady_timer t(co_await asio::this_coro::executor, delay);
    co_await t.async_wait(asio::use_awaitable);
  }
  QIV_TRACE(kTarget, "starting probe");
  // Checked only after the delay, so a wrong kind aborts the process when the probe is due, not
  // when it is scheduled.
  if (kind != Probe::Https) {
    std::fputs("internal error: entered unreachable code: must not be used\n", stderr);
    std::abort();
  }
  auto r = co_await run_https_probe(std::move(relay), std::move(state), std::move(tls));
  if (!r) {
    auto e = support::Error(make_error_code(ProbeError::Https)).caused_by(std::move(r).error());
    QIV_DEBUG(kTarget, "probe finished report=Err({})", e);
    co_return support::fail(std::move(e));
  }
  ProbeReport out{ProbeReport::Https{std::move(*r)}};
  QIV_DEBUG(kTarget, "probe finished report={}", out.debug());
  co_return out;
}

}  // namespace varrow::net_report
