// The HTTP/1.1 client of the signed-record relay client: one request per
// connection (plain HTTP, or HTTPS verified as relay connections are), host
// names resolved through the endpoint's DNS resolver (DnsResolverAdapter),
// optionally through an HTTP proxy (CONNECT for HTTPS, an absolute request
// target for plain HTTP). Every exchange has a time limit of its own.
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
#include <vector>

#include "support/error.h"
#include "varrow/addr/relay_url.h"
#include "varrow/dns/resolver.h"

namespace varrow::socket::transports::relay {
struct RelayTlsConfig;
}

namespace varrow::address_lookup {

enum class HttpFailure {
  Send = 1,  // "error sending the request or reading the response head"
  Payload,   // "error reading the response body"
};
const std::error_category& http_failure_category();
inline std::error_code make_error_code(HttpFailure e) {
  return {static_cast<int>(e), http_failure_category()};
}

struct HttpResponse {
  unsigned status = 0;
  std::vector<std::uint8_t> body;  // empty unless the body was asked for
};

// Whether `text` can serve as the client's proxy: an http URL with a host.
// Errors: why it cannot.
support::Result<RelayUrl> parse_proxy_url(std::string_view text);

class HttpClient {
 public:
  struct Impl;
  // `tls` null: the system's certificate roots only. Errors: extra roots
  // that do not load.
  static support::Result<HttpClient> create(
      std::shared_ptr<dns::DnsResolver> resolver,
      std::shared_ptr<const socket::transports::relay::RelayTlsConfig> tls,
      std::optional<RelayUrl> proxy);

  // Sends `method` ("GET", "PUT") to `url` with `body` and reads the
  // response head, then, when `body_limit` is not zero, the body (a longer
  // body is a Payload failure). The whole exchange ends within `timeout`.
  // Errors: HttpFailure::Send (resolving, connecting, the proxy, TLS,
  // writing, the head, or the time limit before the head) or
  // HttpFailure::Payload, each with the failure beneath it.
  boost::asio::awaitable<support::Result<HttpResponse>> send(
      std::string method, RelayUrl url, std::vector<std::uint8_t> body, std::size_t body_limit,
      std::chrono::milliseconds timeout) const;

  const std::optional<RelayUrl>& proxy() const;

 private:
  explicit HttpClient(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace varrow::address_lookup

template <>
struct std::is_error_code_enum<varrow::address_lookup::HttpFailure> : std::true_type {};
