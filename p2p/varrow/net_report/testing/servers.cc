/*
 * Runs small HTTP and QUIC servers as detached coroutines. serve_http starts accept_loop, which
 * gives each connection its own serve_one; that does the TLS handshake if a context was given and
 * hands the stream to answer, which loops over requests. serve_qad binds an endpoint and leaves
 * hold_qad accepting on it. The coroutines share ownership of the acceptor, TLS context, answers
 * and endpoint, so the caller need not keep them alive.
 */
#include "varrow/net_report/testing/servers.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "varrow/net_report/options.h"
#include "varrow/tls/web_pki.h"

namespace varrow::net_report::testing {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// A template so that one loop serves both a plain socket and a TLS stream. It ends on a read or
// write error, which includes the client closing, or after a request that does not ask for
// keep-alive; serve_one then destroys the stream.
template <class Stream>
asio::awaitable<void> answer(Stream& s, std::shared_ptr<const HttpAnswers> answers) {
  // Lives outside the loop because a read may take in bytes of the next request, which must be
  // kept for the next round.
  boost::beast::flat_buffer buf;
  for (;;) {
    http::request<http::empty_body> req;
    boost::system::error_code ec;
    co_await http::async_read(s, buf, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    http::response<http::string_body> res;
    res.version(11);
    // The whole target is compared, so "/ping?x=1" gets a 404.
    if (req.target() == "/ping") {
      if (answers->ping_delay.count() != 0) {
        // Holds up this connection alone; the others wait in their own coroutines.
        asio::steady_timer t(co_await asio::this_coro::executor, answers->ping_delay);
        co_await t.async_wait(asio::use_awaitable);
      }
      res.result(answers->ping_status);
      res.body() = std::string(answers->ping_body, 'p');
    } else if (req.target() == "/generate_204") {
      res.result(answers->portal_status);
      // A missing header reads as empty, and then no response header is sent. A challenge "abc" is
      // answered with "response abc".
      auto challenge = req["X-Varrow-Challenge"];
      if (answers->echo_challenge && !challenge.empty()) {
        res.set("X-Varrow-Response", fmt::format("response {}", std::string_view(challenge.data(), challenge.size())));
      }
    } else {
      res.result(http::status::not_found);
    }
    // Sets the framing headers from the body, so it must follow the last change to status and
    // body.
    res.prepare_payload();
    co_await http::async_write(s, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !req.keep_alive()) co_return;
  }
}

asio::awaitable<void> serve_one(tcp::socket sock, std::shared_ptr<asio::ssl::context> tls,
                                std::shared_ptr<const HttpAnswers> answers) {
  if (!tls) {
    co_await answer(sock, answers);
    co_return;
  }
  asio::ssl::stream<tcp::socket> s(std::move(sock), *tls);
  boost::system::error_code ec;
  co_await s.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
  // A failed handshake just drops this connection; the accept loop goes on.
  if (!ec) co_await answer(s, answers);
}

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<asio::ssl::context> tls,
                                  std::shared_ptr<const HttpAnswers> answers) {
  for (;;) {
    boost::system::error_code ec;
    auto sock = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // Connections run on the acceptor's own executor, which need not be the one serve_http was
    // given for the loop.
    asio::co_spawn(acceptor->get_executor(), serve_one(std::move(sock), tls, answers), asio::detached);
  }
}

// Holding `ep` keeps the endpoint alive while the loop waits. The connection is passed to the
// inner coroutine as a parameter, not captured: parameters move into the coroutine frame, whereas
// captures would die with the temporary lambda.
asio::awaitable<void> hold_qad(std::shared_ptr<quic::Endpoint> ep) {
  for (;;) {
    auto conn = co_await ep->accept();
    if (!conn) co_return;
    // The path layer answers the client's pings with what it observed;
    // the connection only has to stay until the client closes it.
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](quic::Connection c) -> asio::awaitable<void> { (void)co_await c.closed(); }(std::move(*conn)),
        asio::detached);
  }
}

}  // namespace

// Throws boost::system::system_error if the certificate or key cannot be loaded.
std::shared_ptr<asio::ssl::context> server_tls(const Certificate& leaf) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->use_certificate_chain(asio::buffer(leaf.cert_pem));
  ctx->use_private_key(asio::buffer(leaf.key_pem), asio::ssl::context::pem);
  return ctx;
}

void serve_http(const asio::any_io_executor& ex, tcp::acceptor acceptor, std::shared_ptr<asio::ssl::context> tls,
                std::shared_ptr<const HttpAnswers> answers) {
  auto a = std::make_shared<tcp::acceptor>(std::move(acceptor));
  asio::co_spawn(ex, accept_loop(std::move(a), std::move(tls), std::move(answers)), asio::detached);
}

support::Result<std::shared_ptr<quic::Endpoint>> serve_qad(const asio::any_io_executor& ex,
                                                          const asio::ip::udp::endpoint& addr,
                                                          const Certificate& leaf) {
  // kQadAlpn is the sole protocol offered.
  QIV_TRY(auto server, tls::make_web_pki_server_config(leaf.cert_pem, leaf.key_pem, {std::string(kQadAlpn)}));
  QIV_TRY(auto ep, quic::Endpoint::bind(ex, {addr}, quic::QuicTransportConfig::endpoint_default(), server));
  asio::co_spawn(ex, hold_qad(ep), asio::detached);
  return ep;
}

}  // namespace varrow::net_report::testing
