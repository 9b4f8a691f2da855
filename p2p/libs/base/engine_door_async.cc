// The asynchronous engine connection, on the runtime's own Unix and TCP
// sockets.
#include <sys/un.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <type_traits>

#include "base/engine_door.h"
#include "support/async/asio_error.h"

namespace qiv_p2p_base::engine_door {

namespace asio = boost::asio;

namespace {

using support::async::asio_error;

template <class Socket>
class AsioStream final : public AsyncStream {
 public:
  explicit AsioStream(Socket socket) : socket_(std::move(socket)) {}

  asio::awaitable<support::Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    boost::system::error_code ec;
    std::size_t n = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return std::unexpected(asio_error(ec));
    co_return n;
  }

  asio::awaitable<support::Status> write_all(std::span<const std::uint8_t> bytes) override {
    boost::system::error_code ec;
    co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(asio_error(ec));
    co_return support::Status{};
  }

  support::Status shutdown_write() override {
    boost::system::error_code ec;
    socket_.shutdown(Socket::shutdown_send, ec);
    if (ec) return std::unexpected(asio_error(ec));
    return {};
  }

  void reset() override {
    boost::system::error_code ec;
    if constexpr (std::is_same_v<Socket, asio::ip::tcp::socket>)
      socket_.set_option(asio::socket_base::linger(true, 0), ec);
    socket_.close(ec);
  }

 private:
  Socket socket_;
};

}  // namespace

asio::awaitable<support::Result<std::unique_ptr<AsyncStream>>> connect_async() {
  auto executor = co_await asio::this_coro::executor;
  std::filesystem::path sock = sock_path();
  boost::system::error_code ec;
  if (sock_there()) {
    // Asio's endpoint would throw on a path longer than a socket address
    // holds; that socket cannot be reached, so it is the connect's error.
    if (sock.native().size() >= sizeof(sockaddr_un::sun_path))
      co_return std::unexpected(support::Error::from_errno(ENAMETOOLONG)
                                    .context(fmt::format("no engine at {}", sock.string())));
    asio::local::stream_protocol::socket socket(executor);
    co_await socket.async_connect(asio::local::stream_protocol::endpoint(sock.string()),
                                  asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
      co_return std::unexpected(
          asio_error(ec).context(fmt::format("no engine at {}", sock.string())));
    co_return std::make_unique<AsioStream<asio::local::stream_protocol::socket>>(std::move(socket));
  }
  auto door = port_door();
  if (!door)
    co_return std::unexpected(
        support::Error(fmt::format("no engine at {} or {}", sock.string(), door_file().string())));
  asio::ip::tcp::socket socket(executor);
  co_await socket.async_connect(
      asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), door->port),
      asio::redirect_error(asio::use_awaitable, ec));
  if (ec)
    co_return std::unexpected(
        asio_error(ec).context(fmt::format("no engine on 127.0.0.1:{}", door->port)));
  std::string line = std::move(door->secret);
  line += '\n';
  co_await asio::async_write(socket, asio::buffer(line),
                             asio::redirect_error(asio::use_awaitable, ec));
  std::fill(line.begin(), line.end(), '\0');
  if (ec) co_return std::unexpected(asio_error(ec));
  co_return std::make_unique<AsioStream<asio::ip::tcp::socket>>(std::move(socket));
}

std::unique_ptr<AsyncStream> tcp_stream(asio::ip::tcp::socket socket) {
  return std::make_unique<AsioStream<asio::ip::tcp::socket>>(std::move(socket));
}

}  // namespace qiv_p2p_base::engine_door
