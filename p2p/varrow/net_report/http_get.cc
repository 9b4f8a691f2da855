/*
 * Performs a single HTTP GET in separate steps whose state is kept between calls. Preparing checks
 * the settings and builds the TLS context without touching the network; sending dials, tunnels
 * through a proxy if needed, does the handshake and reads the response head; the body can then be
 * drained. The order matters: the head is filled in and the parser created by sending, and
 * draining goes on with that parser, stream and buffer.
 */
#include "varrow/net_report/http_get.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "support/io_error.h"
#include "varrow/dns/resolver_adapter.h"
#include "varrow/quic/endpoint.h"
#include "varrow/socket/transports/relay/client.h"

namespace varrow::net_report {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Response heads larger than this are refused.
constexpr std::uint32_t kHeaderLimit = 16 * 1024;

// Values outside the enum are given the general text after the switch.
class Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "HttpClientError"; }
  std::string message(int c) const override {
    switch (static_cast<HttpClientError>(c)) {
      case HttpClientError::Build: return "invalid HTTP client settings";
      case HttpClientError::Connect: return "error trying to connect";
      case HttpClientError::Tls: return "TLS handshake failed";
      case HttpClientError::Request: return "error sending the request or reading the response";
    }
    return "HTTP client error";
  }
};

support::Error err(HttpClientError e, support::Error cause) {
  return support::Error(make_error_code(e)).caused_by(std::move(cause));
}
// Carries over the message, not the Boost code itself.
support::Error err(HttpClientError e, const boost::system::error_code& ec) {
  return err(e, support::Error(ec.message()));
}

bool wants_tls(const RelayUrl& u) { return u.scheme() == "https" || u.scheme() == "wss"; }

// Names the port even when it is the default, as a CONNECT target must: "r.example:443".
std::string authority(const RelayUrl& u) { return fmt::format("{}:{}", u.host(), u.port_or_default()); }

// The Host header: the port only when it is not the scheme's default.
std::string host_header(const RelayUrl& u) {
  return u.port() ? fmt::format("{}:{}", u.host(), *u.port()) : std::string(u.host());
}

// Path and query without scheme or host, the form sent to a server directly.
std::string target_of(const RelayUrl& u) {
  std::string t(u.path());
  if (auto q = u.query()) t += fmt::format("?{}", *q);
  return t;
}

// Goes through the QUIC layer's UDP conversion and takes over just address and port, which mean
// the same for TCP.
tcp::endpoint to_tcp(const IpAddr& ip, std::uint16_t port) {
  auto udp = quic::to_endpoint(quic::UdpAddr::from(SocketAddr(ip, port)));
  return tcp::endpoint(udp.address(), udp.port());
}

// Connects to the addresses one after another and returns the first socket that succeeds. An IP
// literal skips the resolver, which may then be null.
asio::awaitable<support::Result<tcp::socket>> dial(const RelayUrl& to, std::shared_ptr<dns::DnsResolver> resolver) {
  std::vector<IpAddr> ips;
  if (auto ip = to.host_ip()) {
    ips.push_back(*ip);
  } else {
    if (!resolver) co_return support::fail(err(HttpClientError::Connect, support::Error("no DNS resolver")));
    auto found = co_await dns::DnsResolverAdapter(std::move(resolver)).resolve(std::string(to.host()));
    if (!found) co_return support::fail(err(HttpClientError::Connect, std::move(found).error()));
    for (const auto& a : *found) ips.push_back(a.ip());
  }
  auto ex = co_await asio::this_coro::executor;
  // The error reported if the address list is empty; otherwise that of the last failed attempt
  // replaces it.
  boost::system::error_code last = asio::error::host_not_found;
  for (const auto& ip : ips) {
    // A fresh socket per address, so that a failed attempt leaves nothing behind for the next.
    tcp::socket s(ex);
    boost::system::error_code ec;
    co_await s.async_connect(to_tcp(ip, to.port_or_default()), asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_return std::move(s);
    last = ec;
  }
  co_return support::fail(err(HttpClientError::Connect, last));
}

}  // namespace

// Error codes compare categories by address, so there has to be a single object.
const std::error_category& http_client_category() {
  static const Category c;
  return c;
}

// Compares names without regard to case and returns the first match in order of arrival.
std::optional<std::string> HttpHead::header(std::string_view name) const {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  const auto want = lower(name);
  for (const auto& [k, v] : headers) {
    if (lower(k) == want) return v;
  }
  return std::nullopt;
}

std::optional<std::string_view> reason_phrase(unsigned status) {
  auto r = http::obsolete_reason(static_cast<http::status>(status));
  // Beast's placeholder for unknown codes counts as having no phrase.
  if (r.empty() || r == "<unknown-status>") return std::nullopt;
  return std::string_view(r.data(), r.size());
}

// A non-null ctx marks the exchange as HTTPS. The two streams are optional because neither can be
// made before a socket is connected; a send that gets past connecting fills exactly one of them.
struct HttpExchange::Impl {
  std::optional<HttpGet> req;
  std::shared_ptr<asio::ssl::context> ctx;
  std::optional<tcp::socket> plain;
  std::optional<asio::ssl::stream<tcp::socket>> tls;
  // Kept here because reading the head may already take in part of the body, which discard_body
  // then has to find.
  boost::beast::flat_buffer buffer;
  std::optional<http::response_parser<http::buffer_body>> parser;
  HttpHead head;

  // Hides from callers which stream is in use. The callable is held by value in this coroutine's
  // frame and so outlives the coroutine it starts.
  template <class F>
  asio::awaitable<void> on_stream(F f) {
    if (tls) {
      co_await f(*tls);
    } else {
      co_await f(*plain);
    }
  }
};

HttpExchange::HttpExchange(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, as destroying the unique_ptr requires.
HttpExchange::~HttpExchange() = default;
// Holds the response's values after a successful send; until then it is as default-made.
const HttpHead& HttpExchange::head() const { return impl_->head; }

// Does no network work, so bad settings are reported as Build before anything is dialled.
support::Result<std::unique_ptr<HttpExchange>> HttpExchange::prepare(HttpGet req) {
  if (req.proxy && req.proxy->scheme() != "http") {
    return support::fail(err(HttpClientError::Build, support::Error("only http:// proxies are supported")));
  }
  auto impl = std::make_unique<Impl>();
  // Plain HTTP leaves the context null, which is how send tells the two apart.
  if (wants_tls(req.url)) {
    impl->ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    impl->ctx->set_default_verify_paths();
    if (req.tls && req.tls->extra_ca_pem) {
      boost::system::error_code ec;
      // Adds to the system's roots loaded above and does not replace them.
      impl->ctx->add_certificate_authority(asio::buffer(*req.tls->extra_ca_pem), ec);
      if (ec) return support::fail(err(HttpClientError::Build, ec));
    }
    // Without this, OpenSSL's client default lets the handshake go on with a certificate that
    // fails verification.
    impl->ctx->set_verify_mode(asio::ssl::verify_peer);
  }
  // The request is moved last, since the checks above still read it.
  impl->req.emplace(std::move(req));
  return std::make_unique<HttpExchange>(std::move(impl));
}

asio::awaitable<support::Status> HttpExchange::send() {
  // A plain pointer, so the exchange has to stay alive until this coroutine ends.
  auto* impl = impl_.get();
  const HttpGet& req = *impl->req;
  const bool tls = impl->ctx != nullptr;
  // With a proxy, its address alone is resolved and dialled here.
  const RelayUrl& first_hop = req.proxy ? *req.proxy : req.url;
  auto sock = co_await dial(first_hop, req.resolver);
  if (!sock) co_return support::fail(std::move(sock).error());

  boost::system::error_code ec;
  if (req.proxy && tls) {
    // A tunnel through the proxy; TLS runs end to end inside it.
    const auto target = authority(req.url);
    http::request<http::empty_body> connect{http::verb::connect, target, 11};
    connect.set(http::field::host, target);
    co_await http::async_write(*sock, connect, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return support::fail(err(HttpClientError::Connect, ec));
    http::response_parser<http::empty_body> answer;
    // Ends parsing at the head, so that what follows is not taken for a body.
    answer.skip(true);
    answer.header_limit(kHeaderLimit);
    co_await http::async_read_header(*sock, impl->buffer, answer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return support::fail(err(HttpClientError::Connect, ec));
    if (answer.get().result_int() != 200) {
      co_return support::fail(err(HttpClientError::Connect,
                                  support::Error(fmt::format("proxy refused the tunnel: {}", answer.get().result_int()))));
    }
    // Bytes left over would be missing from the handshake, which reads from the socket, and would
    // later be parsed as part of the decrypted response.
    if (impl->buffer.size() != 0) {
      co_return support::fail(err(HttpClientError::Connect, support::Error("proxy sent bytes before the tunnel")));
    }
  }

  if (tls) {
    // The TLS stream takes over the socket, including one already tunnelled through the proxy.
    impl->tls.emplace(std::move(*sock), *impl->ctx);
    std::string host(req.url.host());
    // The name indication is for domains alone. An IPv6 literal loses its brackets, "[::1]"
    // becoming "::1", because the certificate check below wants the bare address.
    if (req.url.host_kind() == RelayUrl::HostKind::Domain) {
      SSL_set_tlsext_host_name(impl->tls->native_handle(), host.c_str());
    } else if (req.url.host_kind() == RelayUrl::HostKind::Ipv6) {
      host = host.substr(1, host.size() - 2);
    }
    impl->tls->set_verify_callback(asio::ssl::host_name_verification(host));
    co_await impl->tls->async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return support::fail(err(HttpClientError::Tls, ec));
  } else {
    impl->plain.emplace(std::move(*sock));
  }

  // A proxy needs the absolute URL for plain HTTP; in a tunnel or without a proxy, path and query
  // are enough.
  const std::string target = req.proxy && !tls ? req.url.as_str() : target_of(req.url);
  http::request<http::empty_body> get{http::verb::get, target, 11};
  get.set(http::field::host, host_header(req.url));
  // Runs after Host is set, so a caller's own Host value wins.
  for (const auto& [k, v] : req.headers) get.set(k, v);
  // Lives in the shared state and not in this coroutine, as discard_body continues with it.
  impl->parser.emplace();
  impl->parser->header_limit(kHeaderLimit);
  // Lifts Beast's own limit; how much is read is up to discard_body.
  impl->parser->body_limit(boost::none);
  auto& parser = *impl->parser;
  auto& buffer = impl->buffer;
  // Both steps report through the one ec captured by reference. A failed write returns early, so
  // its error is still there for the check after the call.
  co_await impl->on_stream([&](auto& s) -> asio::awaitable<void> {
    co_await http::async_write(s, get, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await http::async_read_header(s, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  });
  if (ec) co_return support::fail(err(HttpClientError::Request, ec));
  const auto& msg = parser.get();
  impl->head.status = msg.result_int();
  for (const auto& f : msg) impl->head.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  co_return support::Status{};
}

// Reads the body and drops it, until it ends, a read fails or the limit is reached. The limit is
// tested before each read and may be passed by less than a chunk: 5000 allows three full reads,
// 6144 bytes.
asio::awaitable<void> HttpExchange::discard_body(std::size_t limit) {
  auto& parser = *impl_->parser;
  auto& buffer = impl_->buffer;
  std::array<char, 2048> chunk;
  std::size_t total = 0;
  co_await impl_->on_stream([&](auto& s) -> asio::awaitable<void> {
    while (!parser.is_done() && total < limit) {
      // Set again for each read, because the parser moves them along as it fills the chunk.
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      boost::system::error_code ec;
      co_await http::async_read_some(s, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      // The size is what stayed unused, so the difference is what arrived.
      total += chunk.size() - parser.get().body().size;
      // The chunk is merely full; the loop hands out the space again.
      if (ec == http::error::need_buffer) continue;
      // Ends without an error to the caller, as the bytes were to be thrown away anyway.
      if (ec) co_return;
    }
  });
}

}  // namespace varrow::net_report
