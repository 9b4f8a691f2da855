// The relay transport: the member of the transport set that carries QUIC
// datagrams through relay servers. It owns the relay send queue (256, of
// which stateless transmits take at most a quarter: relay_records.h), the
// relay receive queue (512, shared fairly among the sending endpoint ids:
// relay_records.h), the relay actor's message queue (256) and the
// relay actor's task (aborted when the transport is dropped), and it
// publishes the endpoint's relay address: the home relay's URL with the
// endpoint's own id, present as soon as a home relay is chosen.
//
// How the transport set uses it: `poll_recv` fills QUIC receive buffers
// (after `recv_ready` completed), `create_sender` gives a `RelaySender`
// for relay four-tuples, `create_network_change_sender` the handle for
// `Rebind`, `MajorLinkChange` and `NetworkChange`, `local_addr_watch` and
// `home_relay_watch` the two watches.
//
// Thread-safety: made and used on the endpoint's strand; `poll_recv` and
// `recv_ready` by the one receiving task. Senders and the network change
// sender are values that may be copied to other tasks. The relay actor and
// its connections run on the transport's own thread (relay_thread.h),
// reached only through the queues.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "support/async/cancellation_token.h"
#include "support/async/channel.h"
#include "support/async/task_handle.h"
#include "support/async/watchable.h"
#include "varrow/socket/transports/ip.h"
#include "varrow/socket/transports/relay/relay_actor.h"
#include "varrow/socket/transports/relay/relay_thread.h"
#include "varrow/socket/transports/relay_records.h"
#include "varrow/socket/transports/udp_socket.h"

namespace varrow::socket::transports::relay {

inline constexpr std::size_t kRelaySendQueue = 256;
inline constexpr std::size_t kRelayRecvQueue = 512;
inline constexpr std::size_t kRelayActorInbox = 256;

// The sending half for one QUIC sender.
class RelaySender {
 public:
  // Frames are encoded into buffers of `pool` (fresh ones without);
  // stateless transmits take places in `room` (one of its own without).
  explicit RelaySender(support::async::Sender<RelaySendItem> s, std::shared_ptr<BytePool> pool = nullptr,
                       std::shared_ptr<StatelessRoom> room = nullptr)
      : sender_(std::move(s)), pool_(std::move(pool)), room_(room ? std::move(room) : StatelessRoom::make()) {}
  // Queues one transmit for `dest` through `url`: true when queued, false
  // when the queue has no room now, or for a stateless one (a Retry) when
  // the stateless room has none (the caller drops the transmit). Error
  // "channel to actor is closed" once the relay actor has ended.
  support::Result<bool> poll_send(const RelayUrl& url, const EndpointId& dest, const Transmit& t,
                                  RelayTraffic what = RelayTraffic::Connection) const;

 private:
  mutable support::async::Sender<RelaySendItem> sender_;
  std::shared_ptr<BytePool> pool_;
  std::shared_ptr<StatelessRoom> room_;
};

// A relay path's send over all relay senders of a transport set: the first
// with room queues the transmit; Pending when every one was full, NoTransport
// when there is none. Error "channel to actor is closed" from the first
// whose relay actor has ended.
enum class RelayPathSend { Sent, Pending, NoTransport };
support::Result<RelayPathSend> send_on_relay_path(std::span<const RelaySender> senders, const RelayUrl& url,
                                                  const EndpointId& dest, const Transmit& t,
                                                  RelayTraffic what = RelayTraffic::Connection);

class RelayNetworkChangeSender {
 public:
  explicit RelayNetworkChangeSender(support::async::Sender<RelayActorMessage> s) : sender_(std::move(s)) {}
  // Queues `msg` without waiting; a full or closed queue drops it with a warning.
  void send_relay_actor(RelayActorMessage msg) const;

 private:
  support::async::Sender<RelayActorMessage> sender_;
};

enum class RelayTransportError {
  ChannelClosed = 1,  // "channel to actor is closed" (connection reset)
  ConnectionClosed,   // "connection closed" (not connected)
};
const std::error_category& relay_transport_error_category();
inline std::error_code make_error_code(RelayTransportError e) {
  return {static_cast<int>(e), relay_transport_error_category()};
}

using RelayLocalAddr = std::optional<std::pair<RelayUrl, EndpointId>>;

// The receiving end of the relay receive queue with the batch being handed
// to QUIC piece by piece.
class RelayRecvQueue {
 public:
  // Batches handed over give their buffers back to `buffers`, if given.
  explicit RelayRecvQueue(support::async::Receiver<RelayRecvDatagram> rx, std::shared_ptr<BytePool> buffers = nullptr)
      : rx_(std::move(rx)), buffers_(std::move(buffers)) {}
  // Hands over pieces in order, at most 32 steps (a step hands over one
  // piece or throws one away): each buffer is pointed at the piece where
  // it lies, without a copy, and stays valid until the next call; each
  // piece fits the buffer it replaces. Their count, none when nothing is
  // waiting (or
  // every step threw something away; `ready` then completes at once), or
  // the error "connection closed" once every producer is gone.
  // REQUIRES: bufs, metas and infos of one length (aborts otherwise).
  support::Result<std::optional<std::size_t>> poll_recv(std::span<std::span<std::uint8_t>> bufs,
                                                        std::span<RecvMeta> metas, std::span<RecvInfo> infos);
  boost::asio::awaitable<void> ready();
  // A batch is partly or wholly waiting to be handed over.
  bool has_pending() const { return pending_item_.has_value(); }

 private:
  // Ends the pending batch, its buffer given back.
  void finish_pending();

  support::async::Receiver<RelayRecvDatagram> rx_;
  std::shared_ptr<BytePool> buffers_;
  std::optional<RelayRecvDatagram> pending_item_;
  std::vector<RelayRecvDatagram> lent_;  // handed over by the last call
  std::size_t pending_offset_ = 0;  // bytes of the pending batch already handed over
  bool closed_ = false;
  bool wake_now_ = false;
};

class RelayTransport {
 public:
  // Starts the relay actor on the transport's own thread; `cancel` is a
  // child of the socket's shutdown token.
  RelayTransport(Config config, support::async::CancellationToken cancel);
  // Returns at once: the actor is aborted and its thread ends what is
  // left on its own, writing the home relay status no more.
  ~RelayTransport();
  RelayTransport(const RelayTransport&) = delete;
  RelayTransport& operator=(const RelayTransport&) = delete;

  // Hands over received batches (buffers pointed at them, as
  // `RelayRecvQueue::poll_recv` does): their count, none when nothing is
  // waiting, or the error "connection closed" once every producer is gone.
  // Each filled slot's source is `Relay(url, src)` in `infos`.
  // REQUIRES: bufs, metas and infos of one length (aborts otherwise).
  support::Result<std::optional<std::size_t>> poll_recv(std::span<std::span<std::uint8_t>> bufs,
                                                        std::span<RecvMeta> metas, std::span<RecvInfo> infos) {
    return recv_.poll_recv(bufs, metas, infos);
  }
  // Completes once `poll_recv` may have something to give.
  boost::asio::awaitable<void> recv_ready() { return recv_.ready(); }
  bool has_pending() const { return recv_.has_pending(); }

  RelaySender create_sender() const { return RelaySender(send_tx_, send_pool_, stateless_room_); }
  RelayNetworkChangeSender create_network_change_sender() const { return RelayNetworkChangeSender(actor_tx_); }
  support::async::Watcher<RelayLocalAddr> local_addr_watch() const;
  support::async::Watcher<std::optional<RelayStatus>> home_relay_watch() const { return my_relay_.watch(); }
  const EndpointId& my_endpoint_id() const { return my_endpoint_id_; }
  std::string display() const { return "RelayTransport"; }
  // Completes once the relay actor has ended (after its cancellation it
  // closes its relay connections, within its shutdown bound).
  boost::asio::awaitable<void> actor_ended();

 private:
  // First, so dropped last: the thread is told to end after the actor's
  // abort, and drains it within its bound.
  std::unique_ptr<RelayThread> thread_ = std::make_unique<RelayThread>();
  RelayRecvQueue recv_;
  support::async::Sender<RelaySendItem> send_tx_;
  // The buffers of the frames this transport's senders queue.
  std::shared_ptr<BytePool> send_pool_ = std::make_shared<BytePool>();
  // What of the send path stateless transmits may take, for all its senders.
  std::shared_ptr<StatelessRoom> stateless_room_ = StatelessRoom::make();
  support::async::Sender<RelayActorMessage> actor_tx_;
  HomeRelayWatch my_relay_;
  EndpointId my_endpoint_id_;
  std::optional<support::async::TaskHandle<void>> actor_handle_;
};

}  // namespace varrow::socket::transports::relay

template <>
struct std::is_error_code_enum<varrow::socket::transports::relay::RelayTransportError> : std::true_type {};
