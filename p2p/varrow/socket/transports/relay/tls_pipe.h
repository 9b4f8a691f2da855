// TLS over a TCP socket, driven through a pair of large memory buffers: a
// write encrypts all its bytes (many 16 KB records) and hands them to the
// socket in one system call, and a read takes whatever the socket holds
// (many records) at once, straight into the engine's input buffer. Asio's ssl::stream moves one record per system call each way, which
// made the TLS link to a relay cost most of a relayed byte's CPU.
//
// Thread-safety: one strand. One write at a time and one read at a time;
// a read and a write may be under way together.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

typedef struct ssl_st SSL;

namespace varrow::socket::transports::relay {

class TlsPipe {
 public:
  enum class Role { Client, Server };
  TlsPipe(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& ctx);
  ~TlsPipe();
  TlsPipe(const TlsPipe&) = delete;
  TlsPipe& operator=(const TlsPipe&) = delete;

  boost::asio::ip::tcp::socket& next_layer() { return socket_; }
  SSL* native_handle() { return ssl_.get(); }

  // For a client before its handshake: the server name it asks for (SNI,
  // for a domain) and the name or IP address the certificate must carry.
  void expect_server(const std::string& host, bool is_domain);

  boost::asio::awaitable<void> handshake(Role role, boost::system::error_code& ec);
  // Reads at least one byte; asio::error::eof after the peer's close_notify,
  // asio::ssl::error::stream_truncated when the TCP stream ends without one.
  boost::asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buf, boost::system::error_code& ec);
  boost::asio::awaitable<void> write(std::span<const std::uint8_t> bytes, boost::system::error_code& ec);
  // Writes the pieces in order as one write, each straight from where it
  // lies: a large piece is encrypted in place of a copy, small ones are
  // gathered first so that they share records. The pieces must stay alive
  // until it completes.
  boost::asio::awaitable<void> write(std::span<const std::span<const std::uint8_t>> pieces,
                                     boost::system::error_code& ec);
  // Sends close_notify and, while a read is under way, waits for the
  // peer's (or the stream's end) to reach it.
  boost::asio::awaitable<void> shutdown(boost::system::error_code& ec);

 private:
  struct SslFree {
    void operator()(SSL* s) const;
  };
  boost::asio::awaitable<std::size_t> read_once(std::span<std::uint8_t> buf, boost::system::error_code& ec);
  // Feeds the socket's next bytes to the engine.
  boost::asio::awaitable<void> fill(boost::system::error_code& ec);
  // Sends what the engine has written.
  boost::asio::awaitable<void> flush(boost::system::error_code& ec);
  boost::system::error_code ssl_error(int ret);
  // Hands all of `bytes` to the engine, sending its output whenever its
  // buffer fills; the caller flushes the rest.
  boost::asio::awaitable<void> encrypt(std::span<const std::uint8_t> bytes, boost::system::error_code& ec);

  boost::asio::ip::tcp::socket socket_;
  std::unique_ptr<SSL, SslFree> ssl_;
  // BIO*: the network end of the engine's buffer pair (the engine holds
  // the other): socket bytes are read into it, and written out of it.
  void* net_ = nullptr;
  bool socket_ended_ = false;
  bool reading_ = false;  // a read_some is under way
  bool read_ended_ = false;  // a read saw the end of the stream or an error
  std::vector<std::uint8_t> gathered_;  // small pieces of a write, for one record
  // Wakes a shutdown waiting for the peer's close_notify after each read.
  boost::asio::steady_timer read_done_;
};

}  // namespace varrow::socket::transports::relay
