/*
 * Binds the requested listeners on a private io_context and only then starts the one thread that
 * runs it, so a failed bind returns its error with no thread to wind down. The Impl that start
 * fills passes to the returned object, whose destructor stops the context and joins the thread.
 */
#include "varrow/socket/transports/relay/test_relay/probe_listeners.h"

#include <thread>

#include <fmt/format.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "varrow/net_report/testing/servers.h"

namespace varrow::socket::transports::relay::testing {

namespace asio = boost::asio;

// Members are destroyed in reverse order, so the endpoint is released while its io_context still
// exists.
struct ProbeListeners::Impl {
  asio::io_context ioc;
  std::shared_ptr<quic::Endpoint> qad;
  std::thread thread;
};

ProbeListeners::ProbeListeners(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ProbeListeners::~ProbeListeners() {
  // The thread's work guard would keep run going, and the join waiting, without this stop.
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

support::Result<std::unique_ptr<ProbeListeners>> ProbeListeners::start(
    const Options& options, const std::optional<IssuedCertificate>& certificate) {
  auto impl = std::make_unique<Impl>();
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(options.address, ec);
  if (ec) return support::fail(support::Error(ec.message()).context("address " + options.address));
  if (options.portal_port) {
    asio::ip::tcp::acceptor acceptor(impl->ioc);
    const asio::ip::tcp::endpoint at(ip, *options.portal_port);
    // Each step runs only while ec is clear, so the first failure is the one reported.
    acceptor.open(at.protocol(), ec);
    if (!ec) acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      return support::fail(
          support::Error(ec.message()).context(fmt::format("captive portal port {}", *options.portal_port)));
    }
    net_report::testing::serve_http(impl->ioc.get_executor(), std::move(acceptor), nullptr,
                                    std::make_shared<const net_report::testing::HttpAnswers>());
  }
  if (options.qad_port) {
    if (!certificate) return support::fail("QUIC address discovery needs the relay's certificate");
    auto qad = net_report::testing::serve_qad(impl->ioc.get_executor(), asio::ip::udp::endpoint(ip, *options.qad_port),
                                              *certificate);
    if (!qad) return support::fail(std::move(qad).error().context(fmt::format("QAD port {}", *options.qad_port)));
    impl->qad = std::move(*qad);
  }
  // Moving impl into the object below hands over the pointer, not the Impl, so this address stays
  // good until the destructor has joined the thread.
  auto* ioc = &impl->ioc;
  impl->thread = std::thread([ioc] {
    auto work = asio::make_work_guard(*ioc);
    ioc->run();
  });
  return std::make_unique<ProbeListeners>(std::move(impl));
}

}  // namespace varrow::socket::transports::relay::testing
