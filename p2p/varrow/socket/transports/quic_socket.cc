#include "varrow/socket/transports/quic_socket.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/log.h"

namespace varrow::socket::transports {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "varrow::socket::transports";
constexpr std::size_t kSlots = 32;
constexpr std::size_t kSlotSize = 65536;  // receive offload may fill one with segments

class QuicSocket final : public quic::DatagramSocket {
 public:
  QuicSocket(asio::any_io_executor ex, std::shared_ptr<Transports> t)
      : state_(std::make_shared<State>(ex, std::move(t))) {}
  ~QuicSocket() override { close(); }

  void start(std::shared_ptr<quic::DatagramReceiver> r) override {
    state_->receiver = std::move(r);
    std::vector<std::shared_ptr<UdpSocket>> sockets;
    for (auto& t : state_->transports->ip().v4) sockets.push_back(t->socket());
    for (auto& t : state_->transports->ip().v6) sockets.push_back(t->socket());
    for (auto& s : sockets) asio::co_spawn(state_->ex, wait_loop(state_, s), asio::detached);
  }

  void send(const quic::NetworkPath& path, std::span<const std::uint8_t> contents, std::size_t segment_size) override {
    if (state_->closed) return;
    std::optional<IpAddr> local;
    if (path.local) local = quic::UdpAddr::v6(*path.local, 0).to_socket_addr().ip();
    const auto four = FourTuple::ip(path.remote.to_socket_addr(), local);
    Transmit t{contents, segment_size < contents.size() ? std::optional<std::size_t>(segment_size) : std::nullopt,
               std::nullopt};
    auto r = state_->sender.poll_send(four, t);
    if (!r) {
      QIV_DEBUG(kTarget, "dropped transmit: {} dst={}", r.error(), path.remote);
    } else if (!*r) {
      QIV_TRACE(kTarget, "transport pending, dropped transmit dst={}", path.remote);
    }
  }

  std::vector<quic::UdpAddr> local_addrs() const override {
    std::vector<quic::UdpAddr> out;
    for (auto& a : state_->transports->local_addrs_watch().get()) {
      if (a.is_ip()) out.push_back(quic::UdpAddr::from(a.ip()));
    }
    return out;
  }

  void close() override { state_->closed = true; }

 private:
  struct State {
    State(asio::any_io_executor e, std::shared_ptr<Transports> t)
        : ex(e), transports(std::move(t)), sender(transports->create_sender()), storage(kSlots * kSlotSize) {
      for (std::size_t i = 0; i < kSlots; ++i) bufs.emplace_back(storage.data() + i * kSlotSize, kSlotSize);
      metas.resize(kSlots);
    }
    asio::any_io_executor ex;
    std::shared_ptr<Transports> transports;
    TransportsSender sender;
    std::shared_ptr<quic::DatagramReceiver> receiver;
    std::vector<std::uint8_t> storage;
    std::vector<std::span<std::uint8_t>> bufs;
    std::vector<RecvMeta> metas;
    bool closed = false;
  };

  // Drains the set whenever `socket` is readable. A rebind swaps the
  // descriptor; the wait then fails or wakes, and the loop picks up the new one.
  static asio::awaitable<void> wait_loop(std::shared_ptr<State> st, std::shared_ptr<UdpSocket> socket) {
    while (!st->closed) {
      asio::posix::stream_descriptor d(st->ex, ::dup(socket->native_handle()));
      boost::system::error_code ec;
      co_await d.async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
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
      auto r = st.transports->poll_recv(st.bufs, st.metas);
      if (!r) {
        st.closed = true;  // every transport failed for good: the endpoint stops receiving
        return;
      }
      if (!*r || **r == 0) return;
      for (std::size_t i = 0; i < **r; ++i) {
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
                                                        std::shared_ptr<Transports> transports) {
  return std::make_unique<QuicSocket>(ex, std::move(transports));
}

}  // namespace varrow::socket::transports
