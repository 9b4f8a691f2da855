// The HTTP client side of a signed-record (pkarr) relay: PUT uploads an
// endpoint's signed record, GET downloads and verifies the record of any
// endpoint id. A record's URL is the relay URL with one more path segment,
// the z-base-32 form of the 32 key bytes; the body is the signed record
// without its leading key.
//
// Every request has a time limit (`request_timeout`), so an upload that
// never completes cannot hold back later ones, and a download that never
// completes cannot leave its resolution open.
//
// Thread-safety: immutable once made; requests may run at once, from any
// thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "support/error.h"
#include "varrow/addr/relay_url.h"
#include "varrow/net_report/http_client.h"
#include "varrow/address_lookup/pkarr_error.h"
#include "varrow/address_lookup/signed_packet.h"
#include "varrow/key.h"

namespace varrow::address_lookup {

inline constexpr std::chrono::seconds kDefaultPkarrRequestTimeout{10};

class PkarrRelayClient {
 public:
  // `proxy`: an HTTP proxy for every request; one that is not usable is
  // logged at warn level and requests go out directly. Errors: the HTTP
  // client could not be made (extra certificate roots that do not load).
  static support::Result<PkarrRelayClient> with_proxy(
      RelayUrl pkarr_relay_url,
      std::shared_ptr<const socket::transports::relay::RelayTlsConfig> tls,
      std::shared_ptr<dns::DnsResolver> resolver, std::optional<std::string> proxy_url,
      std::chrono::milliseconds request_timeout = kDefaultPkarrRequestTimeout);

  // Uploads `packet`. Errors: PkarrError InvalidRelayUrl, HttpSend (also
  // when the time limit passes), HttpRequest (a status outside 200-299).
  boost::asio::awaitable<support::Status> publish(const SignedPacket& packet) const;
  // Downloads and verifies the record of `id`. Errors: PkarrError
  // InvalidRelayUrl, HttpSend, HttpRequest, HttpPayload, Verify.
  boost::asio::awaitable<support::Result<SignedPacket>> resolve(const EndpointId& id) const;

  // The relay URL with the z-base-32 key as one more path segment.
  // Errors: PkarrError::InvalidRelayUrl.
  support::Result<RelayUrl> record_url(const PublicKey& key) const;

  const RelayUrl& pkarr_relay_url() const { return pkarr_relay_url_; }
  const net_report::HttpClient& http_client() const { return http_client_; }

 private:
  PkarrRelayClient(net_report::HttpClient client, RelayUrl url, std::chrono::milliseconds timeout)
      : http_client_(std::move(client)),
        pkarr_relay_url_(std::move(url)),
        request_timeout_(timeout) {}
  net_report::HttpClient http_client_;
  RelayUrl pkarr_relay_url_;
  std::chrono::milliseconds request_timeout_;
};

// `base` with `segment` appended to its path (query and fragment dropped).
// Errors: the result does not parse.
support::Result<RelayUrl> append_path_segment(const RelayUrl& base, std::string_view segment);

}  // namespace varrow::address_lookup
