/*
 * Starts the relay process, takes its URL, certificate authority and certificate, then serves
 * address discovery with that same certificate on a separate thread inside the lab's outside
 * namespace. A step that fails returns early, and the destructor undoes what was already started.
 * `stop` and `start_again` touch only the relay process. Clients need both `relay_map` and `roots`
 * to use it.
 */
#include "varrow/endpoint/nat/lab_relay.h"

#include <fmt/format.h>

#include "varrow/net_report/testing/servers.h"

namespace varrow::endpoint::nat {

namespace {

namespace asio = boost::asio;
using socket::transports::relay::testing::RelayProcess;

}  // namespace

support::Result<std::unique_ptr<LabRelay>> LabRelay::start(const Lab& lab) {
  std::unique_ptr<LabRelay> r(new LabRelay());
  RelayProcess::Options options;
  options.names = {Lab::kOutsideIp};
  options.args = {"--address", Lab::kOutsideIp, "--port", std::to_string(kRelayPort)};
  options.netns = lab.outside_ns();
  QIV_TRY(r->process_, RelayProcess::start(std::move(options)));
  auto url = RelayUrl::parse(r->process_->url());
  if (!url) return support::fail(std::move(url).error().context("test-relay's URL"));
  r->url_ = std::move(*url);
  r->ca_pem_ = r->process_->ca_pem();

  // Address discovery stays up on this process's thread while the relay
  // restarts.
  QIV_TRY(r->thread_, NsThread::start(lab.outside_ns()));
  const auto certificate = r->process_->certificate();
  auto ex = r->thread_->executor();
  // The lambda captures locals by reference, which holds because `call` hands back the result
  // before this statement ends.
  auto qad = r->thread_->call([&]() -> asio::awaitable<support::Result<std::shared_ptr<quic::Endpoint>>> {
    co_return net_report::testing::serve_qad(ex, asio::ip::udp::endpoint(asio::ip::make_address(Lab::kOutsideIp), kQadPort),
                                             certificate);
  }());
  if (!qad) return support::fail(std::move(qad).error().context("serving address discovery"));
  r->qad_ = std::move(*qad);
  return r;
}

void LabRelay::stop() { process_->stop(); }

support::Status LabRelay::start_again() { return process_->start_again(); }

// `start` can fail part way, so members may still be null here. The endpoint is closed on the
// thread it runs on and released before that thread goes.
LabRelay::~LabRelay() {
  if (process_) process_->stop();
  if (thread_ && qad_) {
    (void)thread_->call([q = qad_]() -> asio::awaitable<void> {
      q->close(0, "");
      co_return;
    }());
  }
  qad_.reset();
  thread_.reset();
}

RelayMap LabRelay::relay_map() const {
  return RelayMap::from_configs({RelayConfig{*url_, kQadPort, std::nullopt}});
}

socket::transports::relay::CaRootsConfig LabRelay::roots() const {
  socket::transports::relay::CaRootsConfig roots;
  roots.extra_roots_pem.push_back(ca_pem_);
  return roots;
}

}  // namespace varrow::endpoint::nat
