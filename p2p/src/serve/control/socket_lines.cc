#include "serve/control/socket_lines.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "support/utf8.h"

namespace qiv_p2p::serve {

namespace asio = boost::asio;

Task<support::Result<std::optional<std::string>>> SocketLines::read_line() {
  std::size_t searched = 0;
  while (true) {
    auto nl = buffer_.find('\n', searched);
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!support::is_utf8(line)) co_return support::fail("stream did not contain valid UTF-8");
      co_return std::optional<std::string>(std::move(line));
    }
    searched = buffer_.size();
    if (buffer_.size() > kMaxLine) co_return support::fail("request line over 64 MiB");
    if (ended_) {
      if (buffer_.empty()) co_return std::optional<std::string>();
      std::string line = std::move(buffer_);
      buffer_.clear();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!support::is_utf8(line)) co_return support::fail("stream did not contain valid UTF-8");
      co_return std::optional<std::string>(std::move(line));
    }
    char chunk[8192];
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) {
      ended_ = true;
    } else if (ec) {
      co_return support::fail(support::Error(ec));
    }
    buffer_.append(chunk, n);
  }
}

Task<support::Status> SocketLines::write(std::string_view line) {
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(line.data(), line.size()),
                                            asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return support::fail(support::Error(ec));
  co_return support::Status();
}

}  // namespace qiv_p2p::serve
