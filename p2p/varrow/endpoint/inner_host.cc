#include "varrow/endpoint/inner_host.h"

#include "varrow/endpoint/hooks.h"
#include "varrow/socket/socket.h"

namespace varrow::endpoint {

namespace asio = boost::asio;

namespace {

class InnerHost final : public ConnectionHost {
 public:
  explicit InnerHost(std::shared_ptr<socket::EndpointInner> inner) : inner_(std::move(inner)) {}

  asio::any_io_executor strand() const override { return inner_->strand(); }
  bool is_closed() const override { return inner_->socket()->is_closed(); }
  const EndpointId& own_id() const override { return inner_->id(); }
  const socket::EndpointHooksList& hooks() const override {
    static const socket::EndpointHooksList none;
    const auto& hooks = inner_->socket()->hooks;
    return hooks ? *hooks : none;
  }

  asio::awaitable<support::async::OneshotReceiver<ResolveReply>> resolve_remote(
      const EndpointAddr& addr) override {
    co_return co_await inner_->send_resolve_remote(addr);
  }
  asio::awaitable<support::async::OneshotReceiver<socket::PathStateReceiver>> register_connection(
      const EndpointId& remote, socket::ConnHandle conn) override {
    co_return co_await inner_->send_add_connection(remote, std::move(conn));
  }

  SocketAddr quic_dial_addr(const EndpointId& remote) override {
    return inner_->socket()->mapped_addrs.endpoint_addrs.get(remote).socket_addr();
  }
  std::optional<socket::transports::Addr> to_transport_addr(const SocketAddr& addr) const override {
    const auto& maps = inner_->socket()->mapped_addrs;
    return socket::to_transport_addr(addr, maps.relay_addrs, maps.custom_addrs);
  }

  std::shared_ptr<const quic::QuicTransportConfig> transport_config() const override {
    return inner_->static_config().transport_config;
  }
  support::Result<tls::ClientConfig> create_client_config(
      std::vector<std::string> alpns) const override {
    return inner_->static_config().create_client_config(std::move(alpns), nullptr).tls;
  }
  quic::Endpoint& quic_endpoint() override { return inner_->quic_endpoint(); }

 private:
  std::shared_ptr<socket::EndpointInner> inner_;
};

}  // namespace

std::shared_ptr<ConnectionHost> host_of(std::shared_ptr<socket::EndpointInner> inner) {
  return std::make_shared<InnerHost>(std::move(inner));
}

}  // namespace varrow::endpoint
