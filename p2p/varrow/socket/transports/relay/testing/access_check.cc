/*
 * Asks over a fresh TCP connection, with a single GET, whether an endpoint may log in, and turns
 * every outcome but a 200 into a sentence of refusal. ask_access checks the token and builds the
 * request; ask does the exchange and judges the status line. An empty optional means admission, so
 * each failure has to carry text.
 */
#include "varrow/socket/transports/relay/testing/access_check.h"

#include <algorithm>
#include <array>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "support/async/timeout.h"

namespace varrow::socket::transports::relay::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Compared before each read, so an answer can pass it by less than one buffer: 16383 bytes held
// plus 2048 read make 18431.
constexpr std::size_t kMaxAnswer = 16384;

// A header value may not carry line breaks or other control characters:
// they would let the client write headers of its own into the question.
bool printable(std::string_view text) {
  // The range starts above the space, so a token with a space in it is refused too; an empty one
  // passes.
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= 0x21 && c <= 0x7e; });
}

asio::awaitable<std::optional<std::string>> ask(RelayUrl service, std::string request) {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  tcp::resolver resolver(ex);
  std::string host(service.host());
  // The URL's IPv6 host comes in brackets, which the resolver does not take: "[::1]" becomes
  // "::1".
  if (service.host_kind() == RelayUrl::HostKind::Ipv6) host = host.substr(1, host.size() - 2);
  auto found = co_await resolver.async_resolve(host, std::to_string(service.port_or_default()),
                                               asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fmt::format("the access service is not reachable ({})", ec.message());
  tcp::socket sock(ex);
  co_await asio::async_connect(sock, found, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fmt::format("the access service is not reachable ({})", ec.message());
  co_await asio::async_write(sock, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fmt::format("the access service is not reachable ({})", ec.message());
  std::string answer;
  std::array<char, 2048> buf;
  // The status line may arrive in pieces, and nothing after it matters, so headers and body are
  // not waited for.
  while (answer.find("\r\n") == std::string::npos && answer.size() < kMaxAnswer) {
    std::size_t n = co_await sock.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    // A closed connection is no verdict by itself: what arrived before it is still judged below.
    if (ec) break;
    answer.append(buf.data(), n);
  }
  std::string status = answer.substr(0, answer.find("\r\n"));
  if (status.starts_with("HTTP/1.1 200") || status.starts_with("HTTP/1.0 200")) co_return std::nullopt;
  if (status.empty()) co_return std::string("the access service gave no answer");
  // Drops the nine characters of "HTTP/1.1 ", so "HTTP/1.1 403 Forbidden" is reported as "403
  // Forbidden"; the min keeps substr from throwing on a shorter line.
  co_return fmt::format("the access service refused this endpoint ({})", status.substr(std::min<std::size_t>(9, status.size())));
}

}  // namespace

asio::awaitable<std::optional<std::string>> ask_access(const RelayUrl& service, const EndpointId& endpoint,
                                                       const std::optional<std::string>& token,
                                                       std::chrono::milliseconds bound) {
  if (token && !printable(*token)) co_return std::string("the access token holds characters no token has");
  std::string host(service.host());
  if (service.port()) host += fmt::format(":{}", *service.port());
  std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nx-varrow-endpoint-id: {}\r\n", service.path(),
                                    host, endpoint.to_string());
  if (token) request += fmt::format("x-varrow-relay-token: {}\r\n", *token);
  request += "Connection: close\r\n\r\n";
  // One bound covers resolving, connecting, writing and reading together. The outer optional is
  // empty when it ran out, the inner one when the endpoint is let in.
  auto answer = co_await support::async::timeout(bound, ask(service, std::move(request)));
  if (!answer) co_return std::string("the access service did not answer in time");
  co_return std::move(*answer);
}

}  // namespace varrow::socket::transports::relay::testing
