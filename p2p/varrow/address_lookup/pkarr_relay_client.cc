/*
 * Moves signed records to and from a relay over HTTP. The factory makes the HTTP client; upload
 * and download then each derive the record's URL from the key, send one request under the stored
 * time limit, and give each stage that can fail its own error kind. Nothing is retried here.
 */
#include "varrow/address_lookup/pkarr_relay_client.h"

#include <fmt/format.h>

#include "support/log.h"
#include "varrow/address_lookup/endpoint_info_records.h"

namespace varrow::address_lookup {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "varrow::address_lookup::pkarr";

}  // namespace

// Rebuilds the URL from its parts, which is what leaves out the query and fragment. A slash is
// added only if the path does not end in one: "/pkarr" and "/pkarr/" with the segment "abc" both
// give "/pkarr/abc". The segment is not escaped, so it may hold only characters that are valid in
// a path.
support::Result<RelayUrl> append_path_segment(const RelayUrl& base, std::string_view segment) {
  std::string text(base.scheme());
  text += "://";
  text += base.host();
  if (base.port()) text += fmt::format(":{}", *base.port());
  std::string path(base.path());
  if (path.empty() || path.back() != '/') path.push_back('/');
  text += path;
  text += segment;
  return RelayUrl::parse(text);
}

support::Result<PkarrRelayClient> PkarrRelayClient::with_proxy(
    RelayUrl pkarr_relay_url, std::shared_ptr<const socket::transports::relay::RelayTlsConfig> tls,
    std::shared_ptr<dns::DnsResolver> resolver, std::optional<std::string> proxy_url,
    std::chrono::milliseconds request_timeout) {
  std::optional<RelayUrl> proxy;
  if (proxy_url) {
    auto parsed = net_report::parse_proxy_url(*proxy_url);
    if (parsed) {
      proxy = std::move(*parsed);
    } else {
      QIV_WARN(kTarget, "ignoring invalid proxy url for pkarr: {}", parsed.error().to_string());
    }
  }
  QIV_TRY(auto client, net_report::HttpClient::create(std::move(resolver), std::move(tls), std::move(proxy)));
  return PkarrRelayClient(std::move(client), std::move(pkarr_relay_url), request_timeout);
}

support::Result<RelayUrl> PkarrRelayClient::record_url(const PublicKey& key) const {
  auto url = append_path_segment(pkarr_relay_url_, z32_id(key));
  if (!url) {
    return support::fail(pkarr_error(
        PkarrError::InvalidRelayUrl,
        support::Error(fmt::format("{}: {}", pkarr_relay_url_, url.error().to_string()))));
  }
  return url;
}

asio::awaitable<support::Status> PkarrRelayClient::publish(const SignedPacket& packet) const {
  QIV_CO_TRY(auto url, record_url(packet.public_key()));
  auto payload = packet.relay_payload();
  // The coroutine sends through its own copy of the client, and the body is copied from the packet
  // too, so neither this object nor the packet is read once the send is under way.
  auto client = http_client_;
  net_report::HttpRequest request{
      .method = "PUT", .url = std::move(url), .body = std::vector<std::uint8_t>(payload.begin(), payload.end())};
  auto response = co_await client.send(std::move(request), request_timeout_);
  if (!response)
    co_return support::fail(pkarr_error(PkarrError::HttpSend, std::move(response).error()));
  if (response->status < 200 || response->status > 299)
    co_return support::fail(pkarr_status_error(response->status));
  co_return support::Status{};
}

asio::awaitable<support::Result<SignedPacket>> PkarrRelayClient::resolve(
    const EndpointId& id) const {
  QIV_CO_TRY(auto url, record_url(id));
  auto client = http_client_;
  net_report::HttpRequest request{.url = std::move(url)};
  // The read limit keeps the relay from deciding how much of a body is buffered.
  auto response =
      co_await client.send(std::move(request), request_timeout_, net_report::ReadBody::UpTo, kMaxRelayPayload);
  if (!response) {
    // A failure while reading the body is told apart from one before it; an upload makes no such
    // distinction.
    auto kind =
        response.error().is(net_report::HttpClientError::Payload) ? PkarrError::HttpPayload : PkarrError::HttpSend;
    co_return support::fail(pkarr_error(kind, std::move(response).error()));
  }
  if (response->status < 200 || response->status > 299)
    co_return support::fail(pkarr_status_error(response->status));
  // Checked against the requested id, so a validly signed record of another key fails as well.
  auto packet = SignedPacket::from_relay_payload(id, response->body);
  if (!packet) co_return support::fail(pkarr_error(PkarrError::Verify, std::move(packet).error()));
  co_return std::move(*packet);
}

}  // namespace varrow::address_lookup
