// A ConnectionHost over a bare QUIC endpoint on loopback, for the tests of
// dialing, accepting and the completion step without a socket: QUIC dials
// the remote's real address (kept per endpoint id), registrations get a
// fresh path watcher whose sending end the host keeps (or drops, or never
// answers), and resolve requests succeed or fail as the test says.
#pragma once

#include <boost/asio/strand.hpp>
#include <map>
#include <memory>
#include <optional>

#include "varrow/endpoint/connection_host.h"
#include "varrow/endpoint/hooks.h"
#include "varrow/quic/endpoint.h"
#include "varrow/tls/tls_config.h"

namespace varrow::endpoint::testing {

// The public fields are the test's side of the host. Closed, maps_nothing, registration and
// resolution are read afresh on each call, so a test may change them between calls; the others
// record what was asked. No lock guards them.
class BareHost final : public ConnectionHost {
 public:
  // With DropReply the unsent sender is destroyed when register_connection() finishes, so the
  // caller holds a receiver that gets no value.
  enum class Registration { Answer, DropReply };
  enum class Resolution { Known, LookupFails, ActorGone };

  BareHost(boost::asio::any_io_executor ex, std::vector<std::string> alpns,
           SecretKey secret = SecretKey::generate())
      : strand_(boost::asio::make_strand(ex)),
        secret_(std::move(secret)),
        tls_(tls::TlsConfig::create(secret_, 8, tls::CryptoProvider::default_provider())) {
    auto server = tls_->make_server_config().value();
    server.alpn_protocols = std::move(alpns);
    auto cfg = quic::QuicTransportConfig::endpoint_default();
    cfg.idle_timeout = std::chrono::milliseconds(1500);
    // Copied after the idle timeout is set, so transport_config() hands out the same settings as
    // the endpoint bound below.
    config_ = std::make_shared<const quic::QuicTransportConfig>(cfg);
    // Port 0 lets the system pick a free port, so several hosts can live in one test; local_addr()
    // tells which port it was. A failed bind surfaces at once through value().
    quic_ =
        quic::Endpoint::bind(
            strand_, {quic::UdpEndpoint(boost::asio::ip::address_v4::loopback(), 0)}, cfg, server)
            .value();
  }

  SocketAddr local_addr() const {
    return quic::to_udp_addr(quic_->local_addrs().at(0)).to_socket_addr();
  }
  // One address is kept per id, and a later call replaces the earlier one.
  void learn(const EndpointId& id, SocketAddr where) { addrs_[id] = where; }

  boost::asio::any_io_executor strand() const override { return strand_; }
  bool is_closed() const override { return closed; }
  const EndpointId& own_id() const override { return id_; }
  const socket::EndpointHooksList& hooks() const override { return hooks_list; }

  boost::asio::awaitable<support::async::OneshotReceiver<ResolveReply>> resolve_remote(
      const EndpointAddr& addr) override {
    ++resolve_requests;
    auto [tx, rx] = support::async::oneshot<ResolveReply>();
    // Addresses are learned before the outcome is chosen, so they can be dialed even after
    // LookupFails or ActorGone. Since learn() overwrites, an address list of A then B leaves B as
    // the one that quic_dial_addr() returns.
    for (const auto& ip : addr.ip_addrs()) learn(addr.id, ip);
    switch (resolution) {
      case Resolution::Known:
        (void)tx.send(ResolveReply{});
        break;
      case Resolution::LookupFails:
        (void)tx.send(ResolveReply(std::unexpect,
                                   address_lookup::AddressLookupFailed::no_service_configured()));
        break;
      case Resolution::ActorGone:
        break;  // the sender goes unanswered
    }
    co_return std::move(rx);
  }

  boost::asio::awaitable<support::async::OneshotReceiver<socket::PathStateReceiver>>
  register_connection(const EndpointId& remote, socket::ConnHandle conn) override {
    // Recorded whatever the reply, so under DropReply the id shows up here while watchers gains no
    // entry.
    registered.push_back(remote);
    auto [tx, rx] = support::async::oneshot<socket::PathStateReceiver>();
    if (registration == Registration::Answer) {
      auto [sender, receiver] = socket::PathStateSender::make();
      (void)tx.send(std::move(receiver));
      // Holding the sender here keeps the path watcher's sending end alive after this call; a test
      // ends it by removing the entry.
      watchers.emplace_back(std::move(sender), conn);
    }
    co_return std::move(rx);
  }

  SocketAddr quic_dial_addr(const EndpointId& remote) override {
    auto it = addrs_.find(remote);
    // An id that was never learned yields a default SocketAddr, not an error.
    return it == addrs_.end() ? SocketAddr() : it->second;
  }
  std::optional<socket::transports::Addr> to_transport_addr(const SocketAddr& addr) const override {
    if (maps_nothing) return std::nullopt;
    return socket::transports::Addr::from(addr);
  }
  std::shared_ptr<const quic::QuicTransportConfig> transport_config() const override {
    return config_;
  }
  support::Result<tls::ClientConfig> create_client_config(
      std::vector<std::string> alpns) const override {
    // Copied before the list is moved into the config, and before the step that can fail, so the
    // offer is recorded even when no config results. Only the latest call's list is kept.
    offered_alpns = alpns;
    QIV_TRY(auto c, tls_->make_client_config());
    c.alpn_protocols = std::move(alpns);
    return c;
  }
  quic::Endpoint& quic_endpoint() override { return *quic_; }

  bool closed = false;
  bool maps_nothing = false;  // every address reads as an unknown mapped one
  Registration registration = Registration::Answer;
  Resolution resolution = Resolution::Known;
  socket::EndpointHooksList hooks_list;
  int resolve_requests = 0;
  std::vector<EndpointId> registered;
  mutable std::vector<std::string> offered_alpns;
  // The sending ends of the registered connections' path watchers.
  std::vector<std::pair<socket::PathStateSender, socket::ConnHandle>> watchers;

 private:
  boost::asio::any_io_executor strand_;
  SecretKey secret_;
  // Members are initialised in declaration order, so this has to stay below secret_, from which it
  // is derived.
  EndpointId id_ = secret_.public_key();
  std::shared_ptr<const tls::TlsConfig> tls_;
  std::shared_ptr<const quic::QuicTransportConfig> config_;
  std::shared_ptr<quic::Endpoint> quic_;
  std::map<EndpointId, SocketAddr> addrs_;
};

}  // namespace varrow::endpoint::testing
