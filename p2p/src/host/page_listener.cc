// The page listener: 127.0.0.1 only, one task per connection.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <fmt/format.h>

#include "base/stamp.h"
#include "base/store.h"
#include "host/page_http.h"
#include "host/page_key.h"

namespace qiv_p2p::host {

namespace {

namespace asio = boost::asio;

Task<void> connection(std::shared_ptr<Hall> hall, tcp::socket socket) {
  auto done = co_await http(hall, socket);
  if (!done) fmt::print(stderr, "{} host page: {}\n", qiv_p2p_base::stamp::stamp(), done.error().to_string());
  boost::system::error_code ec;
  socket.close(ec);
}

}  // namespace

std::uint16_t page_port() {
  constexpr std::uint16_t kDefault = 47321;
  auto text = qiv_p2p_base::store::env_text("QIV_P2P_HOST_PORT");
  if (!text) return kDefault;
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::isdigit(static_cast<unsigned char>(digits.front()))) return kDefault;
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size()) return kDefault;
  return port;
}

Task<void> serve_page(std::shared_ptr<Hall> hall) {
  auto executor = co_await asio::this_coro::executor;
  const std::uint16_t port = page_port();
  tcp::acceptor listener(executor);
  boost::system::error_code ec;
  tcp::endpoint at(asio::ip::address_v4::loopback(), port);
  listener.open(at.protocol(), ec);
  if (!ec) listener.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) listener.bind(at, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    fmt::print(stderr, "{} the host page can't use 127.0.0.1:{}: {}\n", qiv_p2p_base::stamp::stamp(), port,
               ec.message());
    co_return;
  }
  (void)page_key();
  fmt::print(stderr, "{} host page on http://127.0.0.1:{}/\n", qiv_p2p_base::stamp::stamp(), port);
  for (;;) {
    auto [error, socket] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
    if (error) {
      if (error == asio::error::operation_aborted) co_return;
      continue;
    }
    // A strand each: the connection's own waits and time-outs never race.
    asio::co_spawn(asio::make_strand(executor), connection(hall, std::move(socket)), asio::detached);
  }
}

}  // namespace qiv_p2p::host
