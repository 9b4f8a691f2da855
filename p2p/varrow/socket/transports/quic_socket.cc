#include "varrow/socket/transports/quic_socket.h"

#include <functional>
#include <string_view>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/async/cancellation_token.h"
#include "support/log.h"
#include "varrow/quic/endpoint.h"
#include "varrow/socket/mapped_addr.h"
#include "varrow/socket/socket.h"

namespace varrow::socket::transports {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "varrow::socket::transports";
constexpr std::size_t kSlots = 32;
constexpr std::size_t kSlotSize = 65536;  // receive offload may fill one with segments

// Owns the token for as long as the wait on it runs.
asio::awaitable<void> wait_until_closed(support::async::CancellationToken stop, asio::awaitable<void> loop) {
  (void)co_await stop.run_until_cancelled(std::move(loop));
}

// The event loop's registration of one UDP socket's wait handle, which
// belongs to the socket: released, never closed, and kept across rebinds.
struct Registration {
  Registration(asio::any_io_executor ex, std::shared_ptr<UdpSocket> s) : socket(std::move(s)), d(ex) {
    boost::system::error_code ec;
    d.assign(socket->wait_handle(), ec);
    if (ec) QIV_WARN(kTarget, "cannot wait on a socket: {}", ec.message());
  }
  ~Registration() {
    if (d.is_open()) (void)d.release();
  }
  std::shared_ptr<UdpSocket> socket;
  asio::posix::stream_descriptor d;
};

RelayTraffic relay_traffic(quic::SendClass what) {
  switch (what) {
    case quic::SendClass::Connection: return RelayTraffic::Connection;
    case quic::SendClass::Stateless: return RelayTraffic::Stateless;
    case quic::SendClass::StatelessNewcomer: return RelayTraffic::StatelessNewcomer;
  }
  return RelayTraffic::Connection;
}

class QuicSocket final : public quic::DatagramSocket {
 public:
  QuicSocket(asio::any_io_executor ex, std::shared_ptr<Transports> t, std::shared_ptr<const Socket> sock)
      : state_(std::make_shared<State>(ex, std::move(t), std::move(sock))) {}
  ~QuicSocket() override { close(); }

  void start(std::shared_ptr<quic::DatagramReceiver> r, runtime::Runtime& rt) override {
    state_->receiver = std::move(r);
    std::vector<std::shared_ptr<UdpSocket>> sockets;
    for (auto& t : state_->transports->ip().v4) sockets.push_back(t->socket());
    for (auto& t : state_->transports->ip().v6) sockets.push_back(t->socket());
    for (auto& s : sockets) {
      const std::size_t index = state_->regs.size();
      state_->regs.push_back(std::make_unique<Registration>(state_->ex, s));
      rt.spawn(wait_until_closed(state_->stop, wait_loop(state_, index)));
    }
    std::weak_ptr<State> weak = state_;
    Transports::spawn_relay_recv_waits(state_->transports, state_->ex, state_->stop, [weak] {
      if (auto st = weak.lock(); st && !st->closed) drain(*st);
    });
  }

  void send(const quic::NetworkPath& path, std::span<const std::uint8_t> contents, std::size_t segment_size,
            quic::SendClass what) override {
    auto& st = *state_;
    if (st.closed || (st.sock && st.sock->is_closed())) {
      QIV_TRACE(kTarget, "connection closed, dropped transmit dst={}", path.remote);
      return;
    }
    Transmit t{contents, segment_size < contents.size() ? std::optional<std::size_t>(segment_size) : std::nullopt,
               std::nullopt};
    const auto dst = path.remote.to_socket_addr();
    std::optional<IpAddr> src;
    if (path.local) src = quic::UdpAddr::v6(*path.local, 0).to_socket_addr().ip();
    std::optional<FourTuple> four;
    if (!st.sock) {
      four = FourTuple::ip(dst, src);
    } else {
      four = route(st, dst, src, t);
      if (!four) return;
    }
    auto r = st.sender.poll_send(*four, t, relay_traffic(what));
    if (!r) {
      QIV_DEBUG(kTarget, "dropped transmit: {} dst={}", r.error(), path.remote);
    } else if (!*r) {
      QIV_TRACE(kTarget, "transport pending, dropped transmit dst={}", path.remote);
    } else {
      const std::size_t count = t.segment_size ? (contents.size() + *t.segment_size - 1) / *t.segment_size : 1;
      QIV_TRACE(kTarget, "sent transmit dst={} len={} datagram_count={}", path.remote, contents.size(), count);
    }
  }

  bool stream_backed(const quic::NetworkPath& path) const override {
    const auto kind = MultipathMappedAddr::from(path.remote.to_socket_addr()).kind();
    return kind == MultipathMappedAddr::Kind::Relay;
  }

  // A relay's remotes share its connection: keyed by the relay's URL.
  std::optional<std::uint64_t> shared_link(const quic::NetworkPath& path) const override {
    const auto& st = *state_;
    if (!st.sock) return std::nullopt;
    const auto mapped = MultipathMappedAddr::from(path.remote.to_socket_addr());
    if (mapped.kind() != MultipathMappedAddr::Kind::Relay) return std::nullopt;
    auto key = st.sock->mapped_addrs.relay_addrs.lookup(mapped.relay());
    if (!key) return std::nullopt;
    return std::hash<std::string_view>{}(key->first.as_str());
  }

  std::vector<quic::UdpAddr> local_addrs() const override {
    std::vector<quic::UdpAddr> out;
    for (auto& a : state_->transports->local_addrs_watch().get()) {
      if (a.is_ip()) out.push_back(quic::UdpAddr::from(a.ip()));
    }
    return out;
  }

  // Ends the receive loops too, so that they release the sockets now
  // rather than at the next datagram.
  void close() override {
    state_->closed = true;
    state_->stop.cancel();
  }

 private:
  struct State {
    State(asio::any_io_executor e, std::shared_ptr<Transports> t, std::shared_ptr<const Socket> s)
        : ex(e),
          transports(std::move(t)),
          sock(std::move(s)),
          sender(transports->create_sender()),
          storage(kSlots * kSlotSize) {
      for (std::size_t i = 0; i < kSlots; ++i) bufs.emplace_back(storage.data() + i * kSlotSize, kSlotSize);
      metas.resize(kSlots);
    }
    asio::any_io_executor ex;
    std::shared_ptr<Transports> transports;
    std::shared_ptr<const Socket> sock;
    TransportsSender sender;
    std::shared_ptr<quic::DatagramReceiver> receiver;
    std::vector<std::uint8_t> storage;
    std::vector<std::span<std::uint8_t>> bufs;
    std::vector<RecvMeta> metas;
    std::vector<std::unique_ptr<Registration>> regs;  // one per IP socket
    bool closed = false;
    support::async::CancellationToken stop;
  };

  // The network path of a transmit by the mapped-address scheme; none when
  // the transmit was handed on to a remote's actor or dropped.
  static std::optional<FourTuple> route(State& st, const SocketAddr& dst, const std::optional<IpAddr>& src,
                                        const Transmit& t) {
    const auto& maps = st.sock->mapped_addrs;
    const auto mapped = MultipathMappedAddr::from(dst);
    switch (mapped.kind()) {
      case MultipathMappedAddr::Kind::Mixed: {
        auto remote = maps.endpoint_addrs.lookup(mapped.mixed());
        if (!remote) {
          QIV_ERROR(kTarget, "unknown NodeIdMappedAddr, dropped transmit dst={}", dst);
          return std::nullopt;
        }
        if (src) {
          QIV_WARN(kTarget, "oops, flub didn't think this would happen dst={} src_ip={} dst_endpoint={}", dst, *src,
                   remote->fmt_short());
        }
        RemoteStateMessage msg{RemoteStateMessage::SendDatagram{st.sender, OwnedTransmit::copy_of(t)}};
        auto sent = st.sock->try_send_remote_state_msg(*remote, std::move(msg));
        if (sent) {
          QIV_TRACE(kTarget, "sent transmit dst={} dst_endpoint={}", dst, remote->fmt_short());
        } else {
          QIV_DEBUG(kTarget, "RemoteStateActor inbox dropped message dst={} dst_endpoint={} msg={}", dst,
                    remote->fmt_short(), sent.error().debug());
        }
        return std::nullopt;
      }
      case MultipathMappedAddr::Kind::Relay: {
        auto key = maps.relay_addrs.lookup(mapped.relay());
        if (!key) {
          QIV_ERROR(kTarget, "unknown RelayMappedAddr, dropped transmit dst={}", dst);
          return std::nullopt;
        }
        return FourTuple::relay(key->first, key->second);
      }
      case MultipathMappedAddr::Kind::Custom: {
        auto remote = maps.custom_addrs.lookup(mapped.custom());
        if (!remote) {
          QIV_ERROR(kTarget, "unknown CustomMappedAddr, dropped transmit dst={}", dst);
          return std::nullopt;
        }
        std::optional<CustomAddr> local;
        if (src) {
          if (auto m = CustomMappedAddr::from_ip(*src)) local = maps.custom_addrs.lookup(*m);
        }
        return FourTuple::custom(*remote, std::move(local));
      }
      case MultipathMappedAddr::Kind::Ip:
        break;
    }
    return FourTuple::ip(dst, src);
  }

  // Drains the set whenever the socket of `index` is readable.
  static asio::awaitable<void> wait_loop(std::shared_ptr<State> st, std::size_t index) {
    auto& reg = *st->regs[index];
    while (!st->closed) {
      boost::system::error_code ec;
      co_await reg.d.async_wait(asio::posix::descriptor_base::wait_read,
                                asio::redirect_error(asio::use_awaitable, ec));
      if (st->closed) co_return;
      if (ec) {
        asio::steady_timer t(st->ex, std::chrono::milliseconds(10));
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      drain(*st);
    }
  }

  static void drain(State& st) {
    for (;;) {
      if (st.sock && st.sock->is_closed()) return;  // nothing is delivered any more
      // A relay points slots at its own bytes: each pass starts from ours.
      for (std::size_t i = 0; i < kSlots; ++i) st.bufs[i] = std::span(st.storage.data() + i * kSlotSize, kSlotSize);
      auto r = st.transports->poll_recv(st.bufs, st.metas);
      if (!r) {
        st.closed = true;  // every transport failed for good: the endpoint stops receiving
        return;
      }
      if (!*r || **r == 0) return;
      const std::size_t n = **r;
      if (st.sock) {
        st.sock->process_datagrams(std::span(st.bufs).first(n), std::span(st.metas).first(n),
                                   st.transports->recv_infos().first(n));
      }
      for (std::size_t i = 0; i < n; ++i) {
        const auto& m = st.metas[i];
        quic::NetworkPath from{quic::UdpAddr::from(m.source), std::nullopt};
        if (m.dst_ip) from.local = quic::UdpAddr::from(SocketAddr(*m.dst_ip, 0)).ip;
        const std::size_t stride = m.stride ? m.stride : m.len;
        for (std::size_t off = 0; off < m.len; off += stride) {
          st.receiver->on_datagram({from, std::span<const std::uint8_t>(st.bufs[i].data() + off,
                                                                        std::min(stride, m.len - off))});
        }
      }
      st.receiver->on_batch_end();
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace

std::unique_ptr<quic::DatagramSocket> make_quic_socket(boost::asio::any_io_executor ex,
                                                        std::shared_ptr<Transports> transports,
                                                        std::shared_ptr<const Socket> sock) {
  return std::make_unique<QuicSocket>(ex, std::move(transports), std::move(sock));
}

support::Result<std::unique_ptr<quic::DatagramSocket>> bind_quic_socket(
    boost::asio::any_io_executor ex, const std::vector<boost::asio::ip::udp::endpoint>& locals) {
  std::vector<TransportConfig> configs;
  for (const auto& l : locals) {
    const auto a = quic::to_udp_addr(l).to_socket_addr();
    // Prefix 0: the first socket of a family serves every destination of it.
    configs.push_back(TransportConfig{ip::Config{{a.ip(), 0}, a.scope_id(), a.port(), true, false}, true});
  }
  QIV_TRY(auto bound, Transports::bind(configs, std::make_shared<SocketMetrics>()));
  return make_quic_socket(ex, std::make_shared<Transports>(std::move(bound)));
}

}  // namespace varrow::socket::transports
