#include "varrow/net_report/testing/servers.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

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

std::string pem_of(auto write) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio);
  char* data;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* new_cert(EVP_PKEY* key, const char* cn, long serial) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  return cert;
}

template <class Stream>
asio::awaitable<void> answer(Stream& s, std::shared_ptr<const HttpAnswers> answers) {
  boost::beast::flat_buffer buf;
  for (;;) {
    http::request<http::empty_body> req;
    boost::system::error_code ec;
    co_await http::async_read(s, buf, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    http::response<http::string_body> res;
    res.version(11);
    if (req.target() == "/ping") {
      if (answers->ping_delay.count() != 0) {
        asio::steady_timer t(co_await asio::this_coro::executor, answers->ping_delay);
        co_await t.async_wait(asio::use_awaitable);
      }
      res.result(answers->ping_status);
      res.body() = std::string(answers->ping_body, 'p');
    } else if (req.target() == "/generate_204") {
      res.result(answers->portal_status);
      auto challenge = req["X-Varrow-Challenge"];
      if (answers->echo_challenge && !challenge.empty()) {
        res.set("X-Varrow-Response", fmt::format("response {}", std::string_view(challenge.data(), challenge.size())));
      }
    } else {
      res.result(http::status::not_found);
    }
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
  if (!ec) co_await answer(s, answers);
}

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<asio::ssl::context> tls,
                                  std::shared_ptr<const HttpAnswers> answers) {
  for (;;) {
    boost::system::error_code ec;
    auto sock = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(acceptor->get_executor(), serve_one(std::move(sock), tls, answers), asio::detached);
  }
}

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

struct TestCa::Impl {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  mutable long serial = 2;
  ~Impl() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TestCa::TestCa() : impl_(std::make_unique<Impl>()) {
  impl_->key = EVP_EC_gen("P-256");
  impl_->cert = new_cert(impl_->key, "qiv test CA", 1);
  X509_set_issuer_name(impl_->cert, X509_get_subject_name(impl_->cert));
  add_ext(impl_->cert, impl_->cert, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(impl_->cert, impl_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  X509_sign(impl_->cert, impl_->key, EVP_sha256());
  ca_pem_ = pem_of([&](BIO* b) { PEM_write_bio_X509(b, impl_->cert); });
}

TestCa::~TestCa() = default;

TestCa::Leaf TestCa::issue(const std::vector<std::string>& names) const {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = new_cert(key, "qiv test relay", impl_->serial++);
  X509_set_issuer_name(cert, X509_get_subject_name(impl_->cert));
  std::string san;
  for (const auto& n : names) san += (san.empty() ? "" : ",") + n;
  add_ext(cert, impl_->cert, NID_subject_alt_name, san);
  add_ext(cert, impl_->cert, NID_basic_constraints, "CA:FALSE");
  add_ext(cert, impl_->cert, NID_ext_key_usage, "serverAuth");
  X509_sign(cert, impl_->key, EVP_sha256());
  Leaf leaf;
  leaf.chain_pem = pem_of([&](BIO* b) { PEM_write_bio_X509(b, cert); }) + ca_pem_;
  leaf.key_pem = pem_of([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(cert);
  EVP_PKEY_free(key);
  return leaf;
}

std::shared_ptr<asio::ssl::context> server_tls(const TestCa::Leaf& leaf) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->use_certificate_chain(asio::buffer(leaf.chain_pem));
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
                                                          const TestCa::Leaf& leaf) {
  QIV_TRY(auto server, tls::make_web_pki_server_config(leaf.chain_pem, leaf.key_pem, {std::string(kQadAlpn)}));
  QIV_TRY(auto ep, quic::Endpoint::bind(ex, {addr}, quic::QuicTransportConfig::endpoint_default(), server));
  asio::co_spawn(ex, hold_qad(ep), asio::detached);
  return ep;
}

}  // namespace varrow::net_report::testing
