// Test helper: the stream halves of join.h over a real Unix socket pair on
// one io_context. `Side::finish` shuts the sending direction, so the other
// side's reads end as a peer's finished stream does.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>

#include "base/streams.h"
#include "support/io_error.h"

namespace qiv_p2p_base::testing {

using Socket = boost::asio::local::stream_protocol::socket;

class SocketSend final : public SendStream {
 public:
  explicit SocketSend(Socket& s) : s_(s) {}
  Task<support::Status> write_all(std::span<const std::uint8_t> bytes) override {
    boost::system::error_code ec;
    co_await boost::asio::async_write(s_, boost::asio::buffer(bytes.data(), bytes.size()),
                                      boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(support::io_error(support::IoKind::BrokenPipe, ec.message()));
    written += bytes.size();
    co_return support::Status{};
  }
  std::size_t written = 0;

 private:
  Socket& s_;
};

class SocketRecv final : public RecvStream {
 public:
  explicit SocketRecv(Socket& s) : s_(s) {}
  Task<support::Status> read_exact(std::span<std::uint8_t> buf) override {
    boost::system::error_code ec;
    std::size_t n = co_await boost::asio::async_read(
        s_, boost::asio::buffer(buf.data(), buf.size()),
        boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    read += n;
    if (ec == boost::asio::error::eof)
      co_return std::unexpected(support::io_error(support::IoKind::UnexpectedEof));
    if (ec)
      co_return std::unexpected(support::io_error(support::IoKind::ConnectionReset, ec.message()));
    co_return support::Status{};
  }
  std::size_t read = 0;

 private:
  Socket& s_;
};

// One end of the pair: its socket and both stream halves on it.
struct Side {
  explicit Side(boost::asio::io_context& ioc) : socket(ioc), send(socket), recv(socket) {}
  Socket socket;
  SocketSend send;
  SocketRecv recv;
  void finish() {
    boost::system::error_code ec;
    socket.shutdown(Socket::shutdown_send, ec);
  }
};

struct SocketPair {
  explicit SocketPair(boost::asio::io_context& ioc)
      : a(std::make_unique<Side>(ioc)), b(std::make_unique<Side>(ioc)) {
    boost::asio::local::connect_pair(a->socket, b->socket);
  }
  std::unique_ptr<Side> a;
  std::unique_ptr<Side> b;
};

}  // namespace qiv_p2p_base::testing
