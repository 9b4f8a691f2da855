// The plain datagram socket of the QUIC endpoint: one bound UDP socket per
// address, receive loops with recvmmsg and receive offload, sends with
// segmentation offload (falling back to one datagram per call where the
// system has none).
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "varrow/quic/datagram_socket.h"
#include "varrow/quic/endpoint.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace varrow::quic {

namespace {

namespace asio = boost::asio;

// Receive offload hands over up to 64 KiB of equal segments per message,
// so a batch of 16 covers a megabyte.
constexpr std::size_t kBatch = 16;
constexpr std::size_t kRecvSize = 65536;

// bind has to fill the socket list before start runs, because start launches one receive loop per
// entry and each loop finds its socket by index. The mutable state sits in State, so the
// destructor can close the sockets while a suspended loop still refers to them.
class UdpSockets final : public DatagramSocket, public std::enable_shared_from_this<UdpSockets> {
 public:
  struct Socket {
    explicit Socket(asio::any_io_executor ex) : sock(ex) {}
    asio::ip::udp::socket sock;
    UdpEndpoint local;
    bool v6 = false;
    // Returns nullopt for a wildcard bind, since that address does not tell which local address a
    // datagram reached. The IPv4 wildcard needs its own test: in mapped form its 16 bytes are not
    // all zero.
    std::optional<Ip6> local_ip() const {
      auto a = to_udp_addr(local);
      static const Ip6 zero{};
      if (a.ip == zero || (a.is_v4_mapped() && a.v4_bytes() == std::array<std::uint8_t, 4>{})) return std::nullopt;
      return a.ip;
    }
  };

  explicit UdpSockets(asio::any_io_executor ex) : state_(std::make_shared<State>(ex)) {}
  ~UdpSockets() override { close(); }

  // Stops at the first address that fails. Sockets bound before it stay in the list, and the
  // destructor closes them.
  support::Status bind(const std::vector<UdpEndpoint>& locals) {
    for (auto& l : locals) {
      auto s = std::make_unique<Socket>(state_->ex);
      boost::system::error_code ec;
      s->sock.open(l.protocol(), ec);
      // Without this, an IPv6 wildcard socket could also claim the IPv4 port and make a separate
      // IPv4 bind to that port fail.
      if (!ec && l.address().is_v6()) s->sock.set_option(asio::ip::v6_only(true), ec);
      if (!ec) s->sock.bind(l, ec);
      if (ec) {
        return support::fail(
            support::Error(fmt::format("binding {} failed: {}", to_udp_addr(l).to_string(), ec.message())));
      }
      s->sock.non_blocking(true, ec);
      const int fd = s->sock.native_handle();
      // 8 MiB is a request: the system may grant less, and the result is ignored because smaller
      // buffers still work.
      int size = 8 << 20;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      // Failure is ignored here too: with no segment size reported, the receive loop treats each
      // message as one datagram.
      int on = 1;
      ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);
      // Read back after binding, so a requested port 0 is replaced by the port the system chose.
      s->local = s->sock.local_endpoint();
      s->v6 = l.address().is_v6();
      state_->sockets.push_back(std::move(s));
    }
    return {};
  }

  void start(std::shared_ptr<DatagramReceiver> r) override {
    // Set before the loops are spawned, since they call the receiver without a null check.
    state_->receiver = std::move(r);
    for (std::size_t i = 0; i < state_->sockets.size(); ++i) {
      asio::co_spawn(state_->ex, recv_loop(state_, i), asio::detached);
    }
  }

  // Sends contents as datagrams of segment_size bytes, the last one possibly shorter. For 3000
  // bytes and a segment size of 1200, offload takes one call with all 3000, while the fallback
  // makes three calls of 1200, 1200 and 600. Nothing is reported to the caller when the data is
  // dropped.
  void send(const NetworkPath& path, std::span<const std::uint8_t> contents, std::size_t segment_size) override {
    Socket* s = nullptr;
    const bool v4 = path.remote.is_v4_mapped();
    for (auto& so : state_->sockets) {
      // True when the families match: an IPv4 remote needs v6 == false. The first match in bind
      // order is used.
      if (so->v6 != v4) {
        s = so.get();
        break;
      }
    }
    if (!s || state_->closed) return;
    auto dest = to_endpoint(path.remote);
    std::size_t off = 0;
    while (off < contents.size()) {
      std::size_t chunk = contents.size() - off;
      if (!state_->gso) chunk = std::min(chunk, segment_size);
      const bool segmented = segment_size < chunk;
      msghdr m{};
      iovec iov{const_cast<std::uint8_t*>(contents.data()) + off, chunk};
      m.msg_name = dest.data();
      m.msg_namelen = static_cast<socklen_t>(dest.size());
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))]{};
      if (segmented) {
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        auto* cm = CMSG_FIRSTHDR(&m);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        std::uint16_t seg = static_cast<std::uint16_t>(segment_size);
        std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
      }
      ssize_t n = ::sendmsg(s->sock.native_handle(), &m, 0);
      if (n < 0) {
        // The offset has not moved, so the retry resends the same bytes. With gso off a chunk
        // never exceeds segment_size, so segmented is false and this branch cannot repeat. The
        // flag is shared by all sockets of this object.
        if (segmented && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT)) {
          state_->gso = false;  // no offload here: one datagram per call from now on
          continue;
        }
        return;  // a full buffer loses the datagram; QUIC recovers it
      }
      // A datagram send takes the whole chunk or fails, so n need not be compared with it.
      off += chunk;
    }
  }

  std::vector<UdpAddr> local_addrs() const override {
    std::vector<UdpAddr> out;
    for (auto& s : state_->sockets) out.push_back(to_udp_addr(s->local));
    return out;
  }

  void close() override {
    if (state_->closed) return;
    // Set before the sockets close, so that a loop woken by the aborted wait, or one in the middle
    // of a batch, sees it and ends.
    state_->closed = true;
    for (auto& s : state_->sockets) {
      boost::system::error_code ec;
      s->sock.close(ec);
    }
  }

 private:
  // Shared with the receive loops, which may outlive this object by one wait.
  struct State {
    explicit State(asio::any_io_executor e) : ex(e) {}
    asio::any_io_executor ex;
    std::vector<std::unique_ptr<Socket>> sockets;
    std::shared_ptr<DatagramReceiver> receiver;
    bool gso = true;
    bool closed = false;
  };

  // Takes the shared pointer by value: the coroutine frame then keeps the socket behind s and the
  // receiver alive across each wait.
  static asio::awaitable<void> recv_loop(std::shared_ptr<State> state, std::size_t index) {
    auto& s = *state->sockets[index];
    std::vector<std::uint8_t> storage(kBatch * kRecvSize);
    std::array<mmsghdr, kBatch> msgs{};
    std::array<iovec, kBatch> iov{};
    std::array<sockaddr_storage, kBatch> from{};
    // Sized for an int, the type in which the kernel reports the receive segment size, unlike the
    // 16-bit value used for sending.
    constexpr std::size_t kControl = CMSG_SPACE(sizeof(int));
    std::array<std::array<char, kControl>, kBatch> control{};
    const auto local_ip = s.local_ip();
    for (;;) {
      boost::system::error_code ec;
      co_await s.sock.async_wait(asio::ip::udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || state->closed) co_return;
      for (;;) {
        for (std::size_t i = 0; i < kBatch; ++i) {
          iov[i] = {storage.data() + i * kRecvSize, kRecvSize};
          // Headers are rebuilt for each batch because recvmmsg overwrites the name and control
          // lengths with what it actually stored.
          msgs[i].msg_hdr = {};
          msgs[i].msg_hdr.msg_iov = &iov[i];
          msgs[i].msg_hdr.msg_iovlen = 1;
          msgs[i].msg_hdr.msg_name = &from[i];
          msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
          msgs[i].msg_hdr.msg_control = control[i].data();
          msgs[i].msg_hdr.msg_controllen = kControl;
        }
        int n = ::recvmmsg(s.sock.native_handle(), msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0 || state->closed) break;
        for (int i = 0; i < n; ++i) {
          UdpEndpoint src;
          std::memcpy(src.data(), &from[i], std::min<std::size_t>(msgs[i].msg_hdr.msg_namelen, sizeof(sockaddr_storage)));
          src.resize(msgs[i].msg_hdr.msg_namelen);
          std::size_t seg = msgs[i].msg_len;
          for (auto* cm = CMSG_FIRSTHDR(&msgs[i].msg_hdr); cm; cm = CMSG_NXTHDR(&msgs[i].msg_hdr, cm)) {
            if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
              int gso = 0;
              std::memcpy(&gso, CMSG_DATA(cm), sizeof gso);
              if (gso > 0) seg = static_cast<std::size_t>(gso);
            }
          }
          const NetworkPath path{to_udp_addr(src), local_ip};
          const std::uint8_t* base = storage.data() + i * kRecvSize;
          // Splits a merged message back into datagrams: msg_len 3000 with seg 1200 gives 1200,
          // 1200 and 600 bytes. An empty message produces no call. The bytes lie in storage, which
          // the next recvmmsg reuses.
          for (std::size_t off = 0; off < msgs[i].msg_len; off += seg) {
            state->receiver->on_datagram(
                {path, {base + off, std::min<std::size_t>(seg, msgs[i].msg_len - off)}});
          }
        }
        state->receiver->on_batch_end();
        // A batch that is not full means the queue was drained, so the loop waits again instead of
        // making another call.
        if (n < static_cast<int>(kBatch)) break;
      }
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace

// The sockets returned are bound but not yet read; receiving begins with start.
support::Result<std::unique_ptr<DatagramSocket>> bind_udp_sockets(asio::any_io_executor ex,
                                                                  const std::vector<UdpEndpoint>& locals) {
  auto s = std::make_unique<UdpSockets>(ex);
  QIV_TRY_VOID(s->bind(locals));
  return std::unique_ptr<DatagramSocket>(std::move(s));
}

}  // namespace varrow::quic
