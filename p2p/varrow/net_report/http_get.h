// One GET request of the network report's probes: plain HTTP or HTTPS to a
// relay, host names resolved through the endpoint's DNS resolver, TLS
// verified as relay connections are, optionally through an HTTP proxy
// (CONNECT for HTTPS, an absolute request target for plain HTTP). A client
// is built for one request and dropped after it; nothing is pooled.
//
// Thread-safety: an exchange belongs to the coroutine that started it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "support/error.h"
#include "varrow/addr/relay_url.h"
#include "varrow/dns/resolver.h"

namespace varrow::socket::transports::relay {
struct RelayTlsConfig;
}

namespace varrow::net_report {

// The TLS client configuration of relay connections and probes.
using TlsClientConfig = socket::transports::relay::RelayTlsConfig;

enum class HttpClientError {
  Build = 1,  // "invalid HTTP client settings": an unusable proxy URL
  Connect,    // "error trying to connect": no TCP (or proxy tunnel) connection
  Tls,        // "TLS handshake failed"
  Request,    // "error sending the request or reading the response"
};
const std::error_category& http_client_category();
inline std::error_code make_error_code(HttpClientError e) { return {static_cast<int>(e), http_client_category()}; }

struct HttpGet {
  RelayUrl url;  // http(s) or ws(s); the scheme says whether TLS is used
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<const TlsClientConfig> tls;
  std::shared_ptr<dns::DnsResolver> resolver;
  std::optional<RelayUrl> proxy;
};

struct HttpHead {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  // The first value of `name` (compared without case), if present.
  std::optional<std::string> header(std::string_view name) const;
};

class HttpExchange {
 public:
  struct Impl;
  explicit HttpExchange(std::unique_ptr<Impl> impl);
  ~HttpExchange();

  // Builds the client for `request` (its TLS settings, its proxy).
  // Errors: HttpClientError::Build.
  static support::Result<std::unique_ptr<HttpExchange>> prepare(HttpGet request);
  // Connects, sends the request and reads the response head. Errors:
  // HttpClientError, with the underlying failure as cause.
  boost::asio::awaitable<support::Status> send();

  const HttpHead& head() const;
  // Reads and throws away the body until it ends, a read fails or at least
  // `limit` bytes were read.
  boost::asio::awaitable<void> discard_body(std::size_t limit);

 private:
  std::unique_ptr<Impl> impl_;
};

// The standard reason phrase of a status code; none for a code without one.
std::optional<std::string_view> reason_phrase(unsigned status);

}  // namespace varrow::net_report

template <>
struct std::is_error_code_enum<varrow::net_report::HttpClientError> : std::true_type {};
