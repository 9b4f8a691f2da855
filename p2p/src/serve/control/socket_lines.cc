/*
 * Moves lines over a Unix stream socket by trying each `recv` or `send` without blocking and
 * suspending in `wait` only when the kernel has no data or no room. After a wait the same call is
 * tried again, so both loops carry on from where they stopped.
 */
#include "serve/control/socket_lines.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

namespace qiv_p2p::serve {

namespace asio = boost::asio;

// The executor and descriptor are taken before the move empties `socket`; this relies on `socket_`
// being declared after them.
SocketLines::SocketLines(Socket socket)
    : executor_(socket.get_executor()), fd_(socket.native_handle()), socket_(std::move(socket)) {}

SocketLines::SocketLines(asio::any_io_executor executor, int fd) : executor_(std::move(executor)), fd_(fd) {}

SocketLines::~SocketLines() {
  // Once `socket_` is set it owns the descriptor and closes it itself; closing here too could hit
  // a number already reused.
  if (!socket_ && fd_ >= 0) ::close(fd_);
}

Task<support::Status> SocketLines::wait(asio::socket_base::wait_type what) {
  if (!socket_) {
    Socket adopted(executor_);
    boost::system::error_code ec;
    adopted.assign(asio::local::stream_protocol(), fd_, ec);
    if (ec) co_return support::fail(support::Error(ec));
    // Ownership passes only after `assign` succeeded, so on failure the destructor still closes
    // `fd_`.
    socket_.emplace(std::move(adopted));
  }
  auto [ec] = co_await socket_->async_wait(what, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return support::fail(support::Error(ec));
  co_return support::Status();
}

Task<support::Result<std::optional<std::string>>> SocketLines::read_line() {
  // One chunk may hold several lines, so a line left from an earlier call is returned without
  // touching the socket.
  while (!lines_.ready()) {
    char chunk[8192];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      lines_.add(std::string_view(chunk, static_cast<std::size_t>(n)));
    } else if (n == 0) {
      lines_.end();
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      QIV_CO_TRY_VOID(co_await wait(asio::socket_base::wait_read));
    } else if (errno != EINTR) {
      co_return support::fail(support::Error::from_errno(errno));
    }
  }
  co_return lines_.take();
}

Task<support::Status> SocketLines::write(std::string_view line) {
  while (!line.empty()) {
    // MSG_NOSIGNAL makes a vanished client an EPIPE error here instead of a SIGPIPE that could end
    // the process.
    ssize_t n = ::send(fd_, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      line.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      QIV_CO_TRY_VOID(co_await wait(asio::socket_base::wait_write));
    } else if (errno != EINTR) {
      co_return support::fail(support::Error::from_errno(errno));
    }
  }
  co_return support::Status();
}

}  // namespace qiv_p2p::serve
