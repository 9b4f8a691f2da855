/*
 * Carries one HTTP/1.1 request over one fresh connection. A request resolves and connects to its
 * first hop (the proxy if there is one), opens a tunnel when HTTPS goes through a proxy, does the
 * TLS handshake, then writes the request and reads the head and as much of the body as asked. One
 * deadline, fixed at the start, covers all of these steps. A failure is reported as the stage it
 * happened in, with the underlying error as its cause. What belongs to a request lives in its
 * coroutine; the shared settings are read and not changed.
 */
#include "varrow/net_report/http_client.h"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <array>
#include <cctype>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "support/async/timeout.h"
#include "varrow/dns/resolver_adapter.h"
#include "varrow/socket/transports/relay/client.h"

namespace varrow::net_report {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// A code outside the enum leaves the switch and gets the general text.
class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "HttpClientError"; }
  std::string message(int code) const override {
    switch (static_cast<HttpClientError>(code)) {
      case HttpClientError::Build: return "invalid HTTP client settings";
      case HttpClientError::Connect: return "error trying to connect";
      case HttpClientError::Tls: return "TLS handshake failed";
      case HttpClientError::Request: return "error sending the request or reading the response head";
      case HttpClientError::Payload: return "error reading the response body";
    }
    return "HTTP client error";
  }
};

// Puts the stage on top, which is what callers match on, and the underlying error beneath it.
support::Error err(HttpClientError e, support::Error cause) {
  return support::Error(make_error_code(e)).caused_by(std::move(cause));
}
// Keeps the text of the Boost error alone, so its code can no longer be compared further up.
support::Error err(HttpClientError e, const boost::system::error_code& ec) {
  return err(e, support::Error(ec.message()));
}

bool wants_tls(const RelayUrl& url) { return url.scheme() == "https" || url.scheme() == "wss"; }

// The host as a resolver or TLS wants it: IPv6 without its brackets.
std::string bare_host(const RelayUrl& url) {
  std::string host(url.host());
  // "[::1]" has five characters; the three from index 1 give "::1".
  if (url.host_kind() == RelayUrl::HostKind::Ipv6) host = host.substr(1, host.size() - 2);
  return host;
}

// The Host header: the port only when it is not the scheme's default.
std::string host_header(const RelayUrl& url) {
  std::string host(url.host());
  // An IPv6 host keeps its brackets here, since the colon before the port would otherwise be
  // ambiguous.
  if (url.port()) host += fmt::format(":{}", *url.port());
  return host;
}

// The form a server expects when spoken to directly: path "/ping" with query "a=1" gives
// "/ping?a=1".
std::string origin_form(const RelayUrl& url) {
  std::string target(url.path());
  if (auto q = url.query()) target += fmt::format("?{}", *q);
  return target;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char above 127 can be.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// One object for the whole process, since error categories are compared by address.
const std::error_category& http_client_category() {
  static const Category category;
  return category;
}

// Both sides are lowered before comparing, and the scan runs in order of arrival, so a repeated
// header yields its first value.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  const auto want = lower(name);
  for (const auto& [k, v] : headers) {
    if (lower(k) == want) return v;
  }
  return std::nullopt;
}

std::optional<std::string_view> reason_phrase(unsigned status) {
  auto r = http::obsolete_reason(static_cast<http::status>(status));
  // Beast answers an unknown code with a placeholder text, which must not pass for a real phrase.
  if (r.empty() || r == "<unknown-status>") return std::nullopt;
  return std::string_view(r.data(), r.size());
}

support::Result<RelayUrl> parse_proxy_url(std::string_view text) {
  auto url = RelayUrl::parse(text);
  if (!url) return support::fail(err(HttpClientError::Build, std::move(url).error()));
  // The proxy is spoken to over plain TCP, also when the tunnel inside carries TLS, so another
  // scheme could not be honoured.
  if (url->scheme() != "http") {
    return support::fail(
        err(HttpClientError::Build, support::Error(fmt::format("proxy scheme {:?} is not http", url->scheme()))));
  }
  return url;
}

// Shared by the client and its running requests, and held as const. Without a resolver, a request
// still works if its first hop is an IP literal.
struct HttpClient::Impl {
  std::shared_ptr<dns::DnsResolver> resolver;
  std::shared_ptr<asio::ssl::context> tls;
  std::optional<RelayUrl> proxy;

  // The addresses of `url`'s host with its port.
  asio::awaitable<support::Result<std::vector<tcp::endpoint>>> addresses(const RelayUrl& url,
                                                                        Clock::time_point deadline) const {
    std::vector<SocketAddr> addrs;
    // A literal needs no resolver. The port 0 is a filler: the loop below takes the port from the
    // URL.
    if (auto ip = url.host_ip()) {
      addrs.emplace_back(*ip, 0);
    } else {
      if (!resolver) co_return support::fail("no DNS resolver");
      // Clamped, as the deadline may have passed already and a negative duration would make no
      // sense as a wait.
      const auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
      const dns::DnsResolverAdapter adapter(resolver);
      auto lookup = adapter.resolve(bare_host(url));
      // The stream's expiry covers socket operations alone, so the lookup needs a limit of its
      // own, made of the time left.
      auto found = co_await support::async::timeout(left, std::move(lookup));
      if (!found) co_return std::unexpected(std::move(found).error());
      addrs = std::move(*found);
    }
    std::vector<tcp::endpoint> out;
    for (const auto& a : addrs) {
      boost::system::error_code ec;
      auto ip = asio::ip::make_address(a.ip().to_string(), ec);
      // An address that Asio cannot parse is dropped instead of failing the request.
      if (!ec) out.emplace_back(ip, url.port_or_default());
    }
    // An empty list becomes an error of its own here, before a connect is attempted with nothing
    // to try.
    if (out.empty()) co_return support::fail("the host has no usable address");
    co_return out;
  }
};

support::Result<HttpClient> HttpClient::create(std::shared_ptr<dns::DnsResolver> resolver,
                                               std::shared_ptr<const TlsClientConfig> tls,
                                               std::optional<RelayUrl> proxy) {
  // Checked again because a proxy URL need not have come through parse_proxy_url.
  if (proxy && proxy->scheme() != "http") {
    return support::fail(err(HttpClientError::Build, support::Error("only http:// proxies are supported")));
  }
  // Stands in for a null configuration; made once and shared by later calls.
  static const auto system_roots_only = std::make_shared<const TlsClientConfig>();
  // The TLS context is built once here, so unusable roots show up at creation and not at the first
  // request.
  auto ctx = (tls ? tls : system_roots_only)->client_context();
  if (!ctx) return support::fail(err(HttpClientError::Build, std::move(ctx.error())));
  auto impl = std::make_shared<Impl>();
  impl->resolver = std::move(resolver);
  impl->tls = std::move(*ctx);
  impl->proxy = std::move(proxy);
  return HttpClient(std::move(impl));
}

const std::optional<RelayUrl>& HttpClient::proxy() const { return impl_->proxy; }

asio::awaitable<support::Result<HttpResponse>> HttpClient::send(HttpRequest req, std::chrono::milliseconds timeout,
                                                                ReadBody read, std::size_t body_limit) const {
  // Keeps the settings alive should the client go away while the request is suspended. An Asio
  // awaitable starts lazily, so the client itself must live until the coroutine first runs.
  auto impl = impl_;
  // Counted from the first run of the coroutine, not from the call that made it.
  const auto deadline = Clock::now() + timeout;
  const bool tls = wants_tls(req.url);
  // With a proxy, the target's own name is not resolved here; the proxy is given it as text.
  const RelayUrl& first_hop = impl->proxy ? *impl->proxy : req.url;
  auto endpoints = co_await impl->addresses(first_hop, deadline);
  if (!endpoints) co_return support::fail(err(HttpClientError::Connect, std::move(endpoints).error()));

  beast::tcp_stream stream(co_await asio::this_coro::executor);
  // Set once as an absolute time, so connecting, the tunnel, the handshake and the exchange share
  // it and no step gets a fresh allowance.
  stream.expires_at(deadline);
  boost::system::error_code ec;
  // Tries the endpoints in order until one connects.
  co_await stream.async_connect(*endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return support::fail(err(HttpClientError::Connect, ec));

  beast::flat_buffer buffer;
  if (impl->proxy && tls) {
    // A tunnel through the proxy; TLS runs end to end inside it.
    const auto authority = fmt::format("{}:{}", req.url.host(), req.url.port_or_default());
    // CONNECT needs the port spelled out even when it is the default, as in "r.example:443",
    // unlike the Host header.
    http::request<http::empty_body> connect{http::verb::connect, authority, 11};
    connect.set(http::field::host, authority);
    co_await http::async_write(stream, connect, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return support::fail(err(HttpClientError::Connect, ec));
    http::response_parser<http::empty_body> answer;
    answer.skip(true);  // a CONNECT answer has no body
    answer.header_limit(kHttpHeadLimit);
    co_await http::async_read_header(stream, buffer, answer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return support::fail(err(HttpClientError::Connect, ec));
    if (answer.get().result_int() != 200) {
      co_return support::fail(err(HttpClientError::Connect,
                                  support::Error(fmt::format("proxy refused the tunnel: {}", answer.get().result_int()))));
    }
    // Reading the head may pull in bytes beyond it. The same buffer later takes the decrypted
    // response, so leftovers would be missing from the handshake and be parsed as the start of the
    // answer.
    if (buffer.size() != 0) {
      co_return support::fail(err(HttpClientError::Connect, support::Error("proxy sent bytes before the tunnel")));
    }
  }

  http::request<http::vector_body<std::uint8_t>> request;
  request.method_string(req.method);
  request.version(11);
  // A proxy for plain HTTP needs the whole URL to know where to go; inside a tunnel the server
  // sees path and query as usual.
  request.target(impl->proxy && !tls ? req.url.as_str() : origin_form(req.url));
  request.set(http::field::host, host_header(req.url));
  request.set(http::field::connection, "close");
  // Applied after Host and Connection, so a caller's header replaces those. As set also replaces,
  // a name given twice is sent with its last value.
  for (const auto& [k, v] : req.headers) request.set(k, v);
  if (req.method != "GET" || !req.body.empty()) request.body() = std::move(req.body);
  // Must follow the body, from which it derives Content-Length. A POST without a body gets a
  // length of 0, a GET without one gets no such field.
  request.prepare_payload();

  http::response_parser<http::buffer_body> parser;
  parser.header_limit(kHttpHeadLimit);
  // Beast's default limit would otherwise turn a long body into an error, even one that is to be
  // discarded.
  parser.body_limit(boost::none);  // bounded by the reads below
  HttpResponse response;

  // Generic, so that the TLS and the plain stream share the code. It captures by reference and
  // therefore has to be awaited while this coroutine's locals live, as both calls below do.
  auto exchange = [&](auto& s) -> asio::awaitable<support::Status> {
    co_await http::async_write(s, request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return support::fail(err(HttpClientError::Request, ec));
    co_await http::async_read_header(s, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return support::fail(err(HttpClientError::Request, ec));
    // Taken before headers are copied or the body is read, so that neither adds to a measured
    // latency.
    response.head_at = Clock::now();
    response.status = parser.get().result_int();
    for (const auto& f : parser.get()) response.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    if (read == ReadBody::No) co_return support::Status{};
    std::array<std::uint8_t, 4096> chunk;
    std::size_t total = 0;
    while (!parser.is_done()) {
      // Checked before a read, so the total may pass the limit by less than one chunk. With a
      // limit of 8192, two full chunks end the loop.
      if (read == ReadBody::Discard && total >= body_limit) break;
      // The parser advances these as it fills the chunk, so they are reset for each read.
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      co_await http::async_read_some(s, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      // The size now holds the space left over: 1096 left of 4096 means 3000 bytes arrived.
      const std::size_t got = chunk.size() - parser.get().body().size;
      total += got;
      if (read == ReadBody::UpTo) {
        // Tested before the bytes are appended, so the kept body stays within the limit; a body of
        // exactly the limit passes.
        if (total > body_limit) {
          co_return support::fail(err(HttpClientError::Payload, support::Error("body exceeds its limit")));
        }
        response.body.insert(response.body.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
      }
      // Reports that the chunk is full, not that reading failed.
      if (ec == http::error::need_buffer) continue;
      if (ec) {
        // A caller that discards the body still gets the status and headers when the rest breaks
        // off or runs out of time.
        if (read == ReadBody::Discard) break;
        co_return support::fail(err(HttpClientError::Payload, ec));
      }
    }
    co_return support::Status{};
  };

  if (tls) {
    // Wraps the stream by reference, so the deadline set on it also bounds the handshake and the
    // encrypted traffic.
    beast::ssl_stream<beast::tcp_stream&> secure(stream, *impl->tls);
    std::string host = bare_host(req.url);
    // Server name indication carries DNS names and not IP literals, so it is sent for a domain
    // alone.
    if (req.url.host_kind() == RelayUrl::HostKind::Domain) SSL_set_tlsext_host_name(secure.native_handle(), host.c_str());
    // Has to be in place before the handshake, during which the certificate is matched against the
    // host asked for, not against the proxy.
    secure.set_verify_callback(asio::ssl::host_name_verification(host));
    co_await secure.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return support::fail(err(HttpClientError::Tls, ec));
    auto done = co_await exchange(secure);
    if (!done) co_return std::unexpected(std::move(done).error());
  } else {
    auto done = co_await exchange(stream);
    if (!done) co_return std::unexpected(std::move(done).error());
  }
  co_return response;
}

}  // namespace varrow::net_report
