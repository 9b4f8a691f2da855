#include "serve/control/socket_lines.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace qiv_p2p::serve {

namespace asio = boost::asio;

Task<support::Result<std::optional<std::string>>> SocketLines::read_line() {
  while (!lines_.ready()) {
    char chunk[8192];
    auto [ec, n] =
        co_await socket_.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) {
      lines_.end();
    } else if (ec) {
      co_return support::fail(support::Error(ec));
    } else {
      lines_.add(std::string_view(chunk, n));
    }
  }
  co_return lines_.take();
}

Task<support::Status> SocketLines::write(std::string_view line) {
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(line.data(), line.size()),
                                            asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return support::fail(support::Error(ec));
  co_return support::Status();
}

}  // namespace qiv_p2p::serve
