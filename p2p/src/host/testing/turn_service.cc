/*
 * Runs a small HTTPS server on one background thread, for tests that choose the answers and look
 * at the requests. The accept loop starts a coroutine for each connection, which reads one
 * request, records it and answers with the status and body set at that moment. Those settings and
 * the record are shared with the test's thread under one mutex.
 */
#include "host/testing/turn_service.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <thread>

namespace qiv_p2p::host::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct TurnService::Impl {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread thread;

  mutable std::mutex mutex;
  unsigned status = 200;
  std::string body = R"({"iceServers":[]})";
  std::vector<TurnRequest> seen;

  // Errors land in `ec`, so a failed handshake or read ends this connection alone, with nothing
  // recorded.
  asio::awaitable<void> serve(tcp::socket sock) {
    asio::ssl::stream<tcp::socket> s(std::move(sock), tls);
    boost::system::error_code ec;
    co_await s.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    boost::beast::flat_buffer buf;
    http::request<http::string_body> req;
    co_await http::async_read(s, buf, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    http::response<http::string_body> res;
    {
      // Recorded before the answer is sent, so a client that has its answer finds its request in
      // the record. The lock ends before the next co_await and is not held while suspended.
      std::lock_guard lock(mutex);
      seen.push_back({std::string(req.method_string()), std::string(req.target()),
                      std::string(req[http::field::authorization]), std::string(req[http::field::content_type]),
                      req.body()});
      res.result(status);
      res.body() = body;
    }
    res.version(11);
    res.set(http::field::content_type, "application/json");
    // Sets Content-Length from the body, so it must follow the body's assignment.
    res.prepare_payload();
    co_await http::async_write(s, res, asio::redirect_error(asio::use_awaitable, ec));
    co_await s.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      auto sock = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(sock)), asio::detached);
    }
  }
};

TurnService::TurnService(const std::string& cert_pem, const std::string& key_pem) : impl_(std::make_unique<Impl>()) {
  impl_->tls.use_certificate_chain(asio::buffer(cert_pem));
  impl_->tls.use_private_key(asio::buffer(key_pem), asio::ssl::context::pem);
  tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(at.protocol());
  impl_->acceptor.bind(at);
  impl_->acceptor.listen();
  // Port 0 let the system choose; the real number is known only after bind.
  port_ = impl_->acceptor.local_endpoint().port();
  // Spawned before the thread starts, since run() returns at once when it has no work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

TurnService::~TurnService() {
  impl_->io.stop();
  // The loop uses `impl_`, and a std::thread destroyed while joinable ends the program, so the
  // join comes before the members go.
  impl_->thread.join();
}

std::string TurnService::base() const {
  return fmt::format("https://127.0.0.1:{}", port_);
}

void TurnService::answer(unsigned status, std::string body) {
  std::lock_guard lock(impl_->mutex);
  impl_->status = status;
  impl_->body = std::move(body);
}

std::vector<TurnRequest> TurnService::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

}  // namespace qiv_p2p::host::testing
