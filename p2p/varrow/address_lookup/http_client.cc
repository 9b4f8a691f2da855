#include "varrow/address_lookup/http_client.h"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "varrow/dns/resolver_adapter.h"
#include "varrow/socket/transports/relay/client.h"

namespace varrow::address_lookup {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::size_t kHeaderLimit = 16 * 1024;

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "varrow.http"; }
  std::string message(int code) const override {
    switch (static_cast<HttpFailure>(code)) {
      case HttpFailure::Send:
        return "error sending the request or reading the response head";
      case HttpFailure::Payload:
        return "error reading the response body";
    }
    return "unknown error";
  }
};

support::Error io_error(const boost::system::error_code& ec) {
  return support::Error(ec.message());
}
support::Error send_failure(support::Error cause) {
  return support::Error(make_error_code(HttpFailure::Send)).caused_by(std::move(cause));
}

bool wants_tls(const RelayUrl& url) {
  return url.scheme() == "https" || url.scheme() == "wss";
}

// The host as a resolver or TLS wants it: IPv6 without its brackets.
std::string bare_host(const RelayUrl& url) {
  std::string host(url.host());
  if (url.host_kind() == RelayUrl::HostKind::Ipv6) host = host.substr(1, host.size() - 2);
  return host;
}

std::string host_header(const RelayUrl& url) {
  std::string host(url.host());
  if (url.port()) host += fmt::format(":{}", *url.port());
  return host;
}

std::string origin_form(const RelayUrl& url) {
  std::string target(url.path());
  if (auto q = url.query()) target += fmt::format("?{}", *q);
  return target;
}

}  // namespace

const std::error_category& http_failure_category() {
  static const Category category;
  return category;
}

struct HttpClient::Impl {
  std::shared_ptr<dns::DnsResolver> resolver;
  std::shared_ptr<asio::ssl::context> tls;
  std::optional<RelayUrl> proxy;

  // The addresses of `url`'s host with its port.
  asio::awaitable<support::Result<std::vector<tcp::endpoint>>> addresses(
      const RelayUrl& url) const {
    std::vector<SocketAddr> addrs;
    if (auto ip = url.host_ip()) {
      addrs.emplace_back(*ip, 0);
    } else {
      dns::DnsResolverAdapter adapter(resolver);
      auto found = co_await adapter.resolve(bare_host(url));
      if (!found) co_return std::unexpected(std::move(found).error());
      addrs = std::move(*found);
    }
    std::vector<tcp::endpoint> out;
    for (const auto& a : addrs) {
      auto text = a.ip().to_string();
      boost::system::error_code ec;
      auto ip = asio::ip::make_address(text, ec);
      if (!ec) out.emplace_back(ip, url.port_or_default());
    }
    co_return out;
  }
};

support::Result<RelayUrl> parse_proxy_url(std::string_view text) {
  QIV_TRY(auto url, RelayUrl::parse(text));
  if (url.scheme() != "http")
    return support::fail(fmt::format("proxy scheme {:?} is not http", url.scheme()));
  return url;
}

support::Result<HttpClient> HttpClient::create(
    std::shared_ptr<dns::DnsResolver> resolver,
    std::shared_ptr<const socket::transports::relay::RelayTlsConfig> tls,
    std::optional<RelayUrl> proxy) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  ctx->set_default_verify_paths();
  if (tls && tls->extra_ca_pem) {
    boost::system::error_code ec;
    ctx->add_certificate_authority(asio::buffer(*tls->extra_ca_pem), ec);
    if (ec) return support::fail(io_error(ec).context("extra certificate roots"));
  }
  ctx->set_verify_mode(asio::ssl::verify_peer);
  auto impl = std::make_shared<Impl>();
  impl->resolver = std::move(resolver);
  impl->tls = std::move(ctx);
  impl->proxy = std::move(proxy);
  return HttpClient(std::move(impl));
}

const std::optional<RelayUrl>& HttpClient::proxy() const {
  return impl_->proxy;
}

asio::awaitable<support::Result<HttpResponse>> HttpClient::send(
    std::string method, RelayUrl url, std::vector<std::uint8_t> body, std::size_t body_limit,
    std::chrono::milliseconds timeout) const {
  auto impl = impl_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto executor = co_await asio::this_coro::executor;
  beast::tcp_stream tcp_stream(executor);
  tcp_stream.expires_at(deadline);

  // Resolving is bounded by the stagger delays; the stream's deadline
  // covers everything after it.
  const RelayUrl& dial = impl->proxy ? *impl->proxy : url;
  auto endpoints = co_await impl->addresses(dial);
  if (!endpoints) co_return support::fail(send_failure(std::move(endpoints).error()));
  if (endpoints->empty())
    co_return support::fail(send_failure(support::Error("host has no usable address")));
  if (std::chrono::steady_clock::now() >= deadline) {
    co_return support::fail(
        send_failure(support::Error(make_error_code(support::CommonError::TimedOut))));
  }
  boost::system::error_code ec;
  co_await tcp_stream.async_connect(*endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return support::fail(send_failure(io_error(ec).context("connect")));

  beast::flat_buffer buffer;
  const bool tls = wants_tls(url);
  if (impl->proxy && tls) {
    std::string authority = fmt::format("{}:{}", url.host(), url.port_or_default());
    http::request<http::empty_body> connect{http::verb::connect, authority, 11};
    connect.set(http::field::host, authority);
    co_await http::async_write(tcp_stream, connect, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return support::fail(send_failure(io_error(ec).context("proxy CONNECT")));
    http::response_parser<http::empty_body> answer;
    answer.skip(true);  // a CONNECT answer has no body
    co_await http::async_read_header(tcp_stream, buffer, answer,
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return support::fail(send_failure(io_error(ec).context("proxy CONNECT")));
    if (answer.get().result_int() != 200) {
      co_return support::fail(send_failure(support::Error(
          fmt::format("proxy refused the tunnel: status {}", answer.get().result_int()))));
    }
  }

  http::request<http::vector_body<std::uint8_t>> request;
  request.method_string(method);
  request.version(11);
  request.target(impl->proxy && !tls ? url.as_str() : origin_form(url));
  request.set(http::field::host, host_header(url));
  request.set(http::field::connection, "close");
  if (method != "GET" || !body.empty()) request.body() = std::move(body);
  request.prepare_payload();

  http::response_parser<http::vector_body<std::uint8_t>> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(body_limit);

  if (tls) {
    beast::ssl_stream<beast::tcp_stream&> stream(tcp_stream, *impl->tls);
    std::string host = bare_host(url);
    if (url.host_kind() == RelayUrl::HostKind::Domain)
      SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());
    stream.set_verify_callback(asio::ssl::host_name_verification(host));
    co_await stream.async_handshake(asio::ssl::stream_base::client,
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return support::fail(send_failure(io_error(ec).context("TLS handshake")));
    co_await http::async_write(stream, request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return support::fail(send_failure(io_error(ec)));
    co_await http::async_read_header(stream, buffer, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return support::fail(send_failure(io_error(ec)));
    HttpResponse response{parser.get().result_int(), {}};
    if (body_limit == 0) co_return response;
    co_await http::async_read(stream, buffer, parser,
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
      co_return support::fail(
          support::Error(make_error_code(HttpFailure::Payload)).caused_by(io_error(ec)));
    response.body = std::move(parser.get().body());
    co_return response;
  }
  co_await http::async_write(tcp_stream, request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return support::fail(send_failure(io_error(ec)));
  co_await http::async_read_header(tcp_stream, buffer, parser,
                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return support::fail(send_failure(io_error(ec)));
  HttpResponse response{parser.get().result_int(), {}};
  if (body_limit == 0) co_return response;
  co_await http::async_read(tcp_stream, buffer, parser,
                            asio::redirect_error(asio::use_awaitable, ec));
  if (ec)
    co_return support::fail(
        support::Error(make_error_code(HttpFailure::Payload)).caused_by(io_error(ec)));
  response.body = std::move(parser.get().body());
  co_return response;
}

}  // namespace varrow::address_lookup
