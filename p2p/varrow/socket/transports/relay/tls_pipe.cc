#include "varrow/socket/transports/relay/tls_pipe.h"

#include <algorithm>
#include <climits>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace varrow::socket::transports::relay {

namespace asio = boost::asio;

namespace {

// A socket read takes what a busy peer has sent since the last one, many
// records (asio's stream took one); a flush sends a whole write's records.
constexpr std::size_t kInputBuffer = 256 * 1024;
constexpr std::size_t kOutputBuffer = 640 * 1024;

BIO* bio(void* p) { return static_cast<BIO*>(p); }

int clamp(std::size_t n) { return static_cast<int>(std::min<std::size_t>(n, INT_MAX)); }

}  // namespace

void TlsPipe::SslFree::operator()(SSL* s) const { SSL_free(s); }

TlsPipe::TlsPipe(asio::ip::tcp::socket socket, asio::ssl::context& ctx)
    : socket_(std::move(socket)), ssl_(SSL_new(ctx.native_handle())), read_done_(socket_.get_executor()) {
  BIO* engine_end = nullptr;
  BIO* net_end = nullptr;
  BIO_new_bio_pair(&engine_end, kOutputBuffer, &net_end, kInputBuffer);
  SSL_set_bio(ssl_.get(), engine_end, engine_end);
  net_ = net_end;
  // Writes go out whole: records of one write are sent together.
  SSL_clear_mode(ssl_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE);
}

TlsPipe::~TlsPipe() {
  ssl_.reset();
  BIO_free(bio(net_));
}

void TlsPipe::expect_server(const std::string& host, bool is_domain) {
  if (is_domain) {
    SSL_set_tlsext_host_name(ssl_.get(), host.c_str());
    SSL_set1_host(ssl_.get(), host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), host.c_str());
  }
}

boost::system::error_code TlsPipe::ssl_error(int ret) {
  int e = SSL_get_error(ssl_.get(), ret);
  boost::system::error_code ec;
  if (e == SSL_ERROR_ZERO_RETURN) {
    ec = asio::error::eof;
  } else if (e == SSL_ERROR_SSL) {
    unsigned long code = ERR_get_error();
    ec = boost::system::error_code(static_cast<int>(code), asio::error::get_ssl_category());
  } else {
    ec = asio::ssl::error::unspecified_system_error;
  }
  ERR_clear_error();
  return ec;
}

asio::awaitable<void> TlsPipe::fill(boost::system::error_code& ec) {
  if (socket_ended_) {
    ec = asio::ssl::error::stream_truncated;
    co_return;
  }
  char* room = nullptr;
  // The engine has taken everything it could when it asks for more, so
  // there is room (the buffer holds many records).
  const int free = BIO_nwrite0(bio(net_), &room);
  if (free <= 0) {
    ec = asio::ssl::error::unspecified_system_error;
    co_return;
  }
  std::size_t n = co_await socket_.async_read_some(asio::buffer(room, static_cast<std::size_t>(free)),
                                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof) {
    socket_ended_ = true;
    ec = asio::ssl::error::stream_truncated;
  }
  if (ec) co_return;
  BIO_nwrite(bio(net_), &room, clamp(n));
}

asio::awaitable<void> TlsPipe::flush(boost::system::error_code& ec) {
  // Sent from where the engine wrote them; what it writes meanwhile (a
  // read's post-handshake answer) lands behind and goes with the next.
  for (;;) {
    char* data = nullptr;
    const int n = BIO_nread0(bio(net_), &data);
    if (n <= 0) co_return;
    co_await asio::async_write(socket_, asio::buffer(data, static_cast<std::size_t>(n)),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    BIO_nread(bio(net_), &data, n);
  }
}

asio::awaitable<void> TlsPipe::handshake(Role role, boost::system::error_code& ec) {
  if (role == Role::Client) {
    SSL_set_connect_state(ssl_.get());
  } else {
    SSL_set_accept_state(ssl_.get());
  }
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_.get());
    int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), r);
    // A failed handshake still sends its alert.
    boost::system::error_code write_ec;
    co_await flush(write_ec);
    if (r == 1) {
      ec = write_ec;
      co_return;
    }
    if (e != SSL_ERROR_WANT_READ) {
      ec = ssl_error(r);
      co_return;
    }
    if (write_ec) {
      ec = write_ec;
      co_return;
    }
    co_await fill(ec);
    if (ec) co_return;
  }
}

asio::awaitable<std::size_t> TlsPipe::read_once(std::span<std::uint8_t> buf, boost::system::error_code& ec) {
  ec.clear();
  if (buf.empty()) co_return 0;
  for (;;) {
    std::size_t total = 0;
    while (total < buf.size()) {
      ERR_clear_error();
      int r = SSL_read(ssl_.get(), buf.data() + total, clamp(buf.size() - total));
      if (r > 0) {
        total += static_cast<std::size_t>(r);
        continue;
      }
      if (SSL_get_error(ssl_.get(), r) == SSL_ERROR_WANT_READ) break;
      // Data read before the end or an error is handed out first; the
      // engine reports the same again on the next read.
      if (total > 0) co_return total;
      ec = ssl_error(r);
      co_return 0;
    }
    // Anything a read makes the engine send (TLS 1.3 post-handshake
    // messages) goes out with the next write.
    if (total > 0) co_return total;
    co_await fill(ec);
    if (ec) co_return 0;
  }
}

asio::awaitable<std::size_t> TlsPipe::read_some(std::span<std::uint8_t> buf, boost::system::error_code& ec) {
  reading_ = true;
  std::size_t n = co_await read_once(buf, ec);
  reading_ = false;
  if (ec) read_ended_ = true;
  read_done_.cancel();
  co_return n;
}

asio::awaitable<void> TlsPipe::encrypt(std::span<const std::uint8_t> bytes, boost::system::error_code& ec) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ERR_clear_error();
    int r = SSL_write(ssl_.get(), bytes.data() + done, clamp(bytes.size() - done));
    if (r > 0) {
      done += static_cast<std::size_t>(r);
      continue;
    }
    // The output buffer is full: send it, then the engine goes on where
    // it stopped (the same arguments again).
    if (SSL_get_error(ssl_.get(), r) != SSL_ERROR_WANT_WRITE) {
      ec = ssl_error(r);
      co_return;
    }
    co_await flush(ec);
    if (ec) co_return;
  }
}

asio::awaitable<void> TlsPipe::write(std::span<const std::uint8_t> bytes, boost::system::error_code& ec) {
  ec.clear();
  co_await encrypt(bytes, ec);
  if (ec) co_return;
  co_await flush(ec);
}

asio::awaitable<void> TlsPipe::write(std::span<const std::span<const std::uint8_t>> pieces,
                                     boost::system::error_code& ec) {
  // Below this a piece is copied to share a record with its neighbours: a
  // record of its own would cost more than the copy.
  constexpr std::size_t kSmall = 4096;
  constexpr std::size_t kRecord = 16384;
  ec.clear();
  gathered_.clear();
  for (const auto& piece : pieces) {
    if (piece.size() < kSmall) {
      gathered_.insert(gathered_.end(), piece.begin(), piece.end());
      if (gathered_.size() < kRecord) continue;
    }
    if (!gathered_.empty()) {
      co_await encrypt(gathered_, ec);
      gathered_.clear();
      if (ec) co_return;
    }
    if (piece.size() >= kSmall) {
      co_await encrypt(piece, ec);
      if (ec) co_return;
    }
  }
  if (!gathered_.empty()) {
    co_await encrypt(gathered_, ec);
    gathered_.clear();
    if (ec) co_return;
  }
  co_await flush(ec);
}

asio::awaitable<void> TlsPipe::shutdown(boost::system::error_code& ec) {
  ec.clear();
  ERR_clear_error();
  if (SSL_shutdown(ssl_.get()) < 0) {
    ec = ssl_error(-1);
    co_return;
  }
  co_await flush(ec);
  if (ec) co_return;
  // The peer's close_notify comes in through the reader under way, if
  // any; none is started here, as a second read beside the owner's would
  // share the input buffer.
  while (reading_ && !(SSL_get_shutdown(ssl_.get()) & SSL_RECEIVED_SHUTDOWN) && !read_ended_) {
    read_done_.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code wait_ec;
    co_await read_done_.async_wait(asio::redirect_error(asio::use_awaitable, wait_ec));
  }
}

}  // namespace varrow::socket::transports::relay
