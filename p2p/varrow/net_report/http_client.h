// The connection layer's one HTTP/1.1 client, for everything it asks of
// web servers: the network report's HTTPS latency probes and captive portal
// check, the signed-record relay's uploads and downloads, and the node's
// relay probe. One request per connection (plain HTTP, or HTTPS verified
// with the endpoint's certificate roots, the extra roots of its TLS
// configuration added to the system's), host names resolved through the
// endpoint's DNS resolver (DnsResolverAdapter), optionally through an HTTP
// proxy (CONNECT for HTTPS, an absolute request target for plain HTTP).
// Every request runs under a time limit of its own, and response heads and
// bodies are read only up to fixed bounds.
//
// Thread-safety: a client is immutable once made; any number of requests
// may run at once, from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "support/error.h"
#include "varrow/addr/relay_url.h"
#include "varrow/dns/resolver.h"

namespace varrow::socket::transports::relay {
struct RelayTlsConfig;
}

namespace varrow::net_report {

// The TLS client configuration of relay connections, probes and lookups.
using TlsClientConfig = socket::transports::relay::RelayTlsConfig;

enum class HttpClientError {
  Build = 1,  // "invalid HTTP client settings": an unusable proxy or root
  Connect,    // "error trying to connect": no TCP (or proxy tunnel) connection
  Tls,        // "TLS handshake failed"
  Request,    // "error sending the request or reading the response head"
  Payload,    // "error reading the response body"
};
const std::error_category& http_client_category();
inline std::error_code make_error_code(HttpClientError e) { return {static_cast<int>(e), http_client_category()}; }

// Response heads larger than this are refused.
inline constexpr std::size_t kHttpHeadLimit = 16 * 1024;

struct HttpRequest {
  std::string method = "GET";
  RelayUrl url;  // http(s) or ws(s); the scheme says whether TLS is used
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
};

// What becomes of the response body.
enum class ReadBody {
  No,       // not read
  UpTo,     // read whole; one longer than the limit is a Payload error
  Discard,  // read and thrown away until it ends, a read fails or the limit
};

struct HttpResponse {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;  // with ReadBody::UpTo only
  // When the head had arrived.
  std::chrono::steady_clock::time_point head_at;
  // The first value of `name` (compared without case), if present.
  std::optional<std::string> header(std::string_view name) const;
};

// Whether `text` can serve as the client's proxy: an http URL with a host.
// Errors: HttpClientError::Build with why it cannot.
support::Result<RelayUrl> parse_proxy_url(std::string_view text);

class HttpClient {
 public:
  struct Impl;
  // `tls` null: the system's certificate roots only. Errors:
  // HttpClientError::Build (a proxy that is not http, extra roots that do
  // not load).
  static support::Result<HttpClient> create(std::shared_ptr<dns::DnsResolver> resolver,
                                            std::shared_ptr<const TlsClientConfig> tls,
                                            std::optional<RelayUrl> proxy);

  // Sends `request`, reads the response head and then the body as `read`
  // says, all of it within `timeout`. Errors: HttpClientError Connect
  // (resolving, connecting, the proxy's tunnel), Tls, Request (writing, the
  // head, or the time limit before the head) or Payload (the body, or the
  // time limit while reading it), each with the failure beneath it.
  boost::asio::awaitable<support::Result<HttpResponse>> send(HttpRequest request, std::chrono::milliseconds timeout,
                                                             ReadBody read = ReadBody::No,
                                                             std::size_t body_limit = 0) const;

  const std::optional<RelayUrl>& proxy() const;

 private:
  explicit HttpClient(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// The standard reason phrase of a status code; none for a code without one.
std::optional<std::string_view> reason_phrase(unsigned status);

}  // namespace varrow::net_report

template <>
struct std::is_error_code_enum<varrow::net_report::HttpClientError> : std::true_type {};
