/*
 * Carries QUIC datagrams between the endpoint and the relay actor through bounded queues. Senders
 * encode each transmit themselves and queue it; received batches come back on a second queue and
 * are cut into pieces that the caller's slots are pointed at. The transport's constructor makes
 * the queues, keeps the near ends and hands the far ends to the actor it starts on a thread of its
 * own. A receiver awaits `ready`, then calls `poll_recv`: both work on the same pending batch,
 * which may span several calls.
 */
#include "varrow/socket/transports/relay/relay_transport.h"

#include <cstdio>
#include <cstdlib>

#include "support/log.h"

namespace varrow::socket::transports::relay {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "varrow::socket::transports::relay";
// Steps that throw a batch away count too, so a run of unusable batches cannot keep the caller's
// loop busy without end.
constexpr std::size_t kMaxSteps = 32;

class TransportCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "relay-transport"; }
  std::string message(int c) const override {
    switch (static_cast<RelayTransportError>(c)) {
      case RelayTransportError::ChannelClosed: return "channel to actor is closed";
      case RelayTransportError::ConnectionClosed: return "connection closed";
    }
    // Reached by a value outside the enum, since an error code can carry any int.
    return "relay transport error";
  }
};

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

const std::error_category& relay_transport_error_category() {
  // One instance for the whole process: error categories compare by address, so a second one would
  // make equal codes differ.
  static const TransportCategory c;
  return c;
}

support::Result<bool> RelaySender::poll_send(const RelayUrl& url, const EndpointId& dest, const Transmit& t,
                                             RelayTraffic what) const {
  // Connection traffic takes no place. For the rest the place moves into the queued item below, so
  // it is held beyond this call only if the transmit is really queued.
  std::optional<StatelessRoom::Place> place;
  if (what != RelayTraffic::Connection) {
    place = room_->take(url, what == RelayTraffic::StatelessNewcomer);
    if (!place) return false;
  }
  // Room is reserved before encoding, so a full queue costs neither the encoding nor a buffer of
  // the pool.
  auto permit = sender_.try_reserve();
  if (!permit) {
    if (permit.error().is(support::async::ChannelError::Full)) return false;
    return support::fail(RelayTransportError::ChannelClosed);
  }
  // Encoded here, once: the relay connection writes these bytes as they are.
  std::optional<std::uint16_t> seg;
  if (t.segment_size) seg = static_cast<std::uint16_t>(*t.segment_size);
  auto item = send_item(dest, url, t.contents, seg, t.ecn, pool_);
  item.stateless = std::move(place);
  std::move(*permit).send(std::move(item));
  return true;
}

support::Result<RelayPathSend> send_on_relay_path(std::span<const RelaySender> senders, const RelayUrl& url,
                                                  const EndpointId& dest, const Transmit& t, RelayTraffic what) {
  if (senders.empty()) return RelayPathSend::NoTransport;
  // Only a `false` moves on to the next sender; an error ends the loop even if a later sender has
  // room. With the first full and the second free, the second queues the transmit and the result
  // is Sent.
  for (const auto& s : senders) {
    QIV_TRY(bool sent, s.poll_send(url, dest, t, what));
    if (sent) return RelayPathSend::Sent;
  }
  return RelayPathSend::Pending;
}

void RelayNetworkChangeSender::send_relay_actor(RelayActorMessage msg) const {
  auto sender = sender_;
  auto st = sender.try_send(std::move(msg));
  if (st) return;
  if (st.error().is(support::async::ChannelError::Full))
    QIV_WARN(kTarget, "dropping message for relay actor, channel is full");
  else
    QIV_WARN(kTarget, "unable to send to relay actor, already closed");
}

// The one-slot channels merely fill members that need a value until the body puts the real queues
// in their place.
RelayTransport::RelayTransport(Config config, support::async::CancellationToken cancel)
    : recv_(support::async::channel<RelayRecvDatagram>(1).second),
      send_tx_(support::async::channel<RelaySendItem>(1).first),
      actor_tx_(support::async::channel<RelayActorMessage>(1).first),
      my_relay_(config.home_relay.own_writer()),
      my_endpoint_id_(config.secret_key.public_key()) {
  auto [send_tx, send_rx] = support::async::channel<RelaySendItem>(kRelaySendQueue);
  auto [recv_tx, recv_rx] = support::async::channel<RelayRecvDatagram>(kRelayRecvQueue);
  config.received_shares = ReceivedShares::make(kRelayRecvQueue);
  auto [actor_tx, actor_rx] = support::async::channel<RelayActorMessage>(kRelayActorInbox);
  send_tx_ = std::move(send_tx);
  // The pool is read here and the shutdown bound below while `config` is still whole; it is moved
  // into the actor at the end.
  recv_ = RelayRecvQueue(std::move(recv_rx), config.received_buffers);
  actor_tx_ = std::move(actor_tx);
  // The actor gets the writer this transport keeps, which is how the destructor's `stop_writes`
  // reaches it.
  config.home_relay = my_relay_;
  thread_->set_drain_bound(config.shutdown_bound);
  actor_handle_.emplace(support::async::spawn_task(
      thread_->executor(), run_relay_actor(std::move(config), std::move(recv_tx), std::move(cancel),
                                           std::move(actor_rx), std::move(send_rx))));
}

// Runs before any member is destroyed: the actor may still be working on its thread while that
// drains, and must not publish a status by then. Members then go in reverse order, the actor's
// handle first and the thread last.
RelayTransport::~RelayTransport() { my_relay_.stop_writes(); }

asio::awaitable<void> RelayTransport::actor_ended() {
  if (actor_handle_ && !actor_handle_->is_finished()) (void)co_await actor_handle_->join();
}

support::async::Watcher<RelayLocalAddr> RelayTransport::local_addr_watch() const {
  // The id is captured by value, so the mapping does not depend on this transport staying alive.
  return my_relay_.watch().map([id = my_endpoint_id_](const std::optional<RelayStatus>& s) -> RelayLocalAddr {
    if (!s) return std::nullopt;
    return std::make_pair(s->url, id);
  });
}

asio::awaitable<void> RelayRecvQueue::ready() {
  // A closed queue completes at once too, so that `poll_recv` gets to report it. The wake flag
  // serves a single call; left set, it would make the receiver spin on an empty queue.
  if (pending_item_ || closed_ || wake_now_) {
    wake_now_ = false;
    co_return;
  }
  auto r = co_await rx_.recv();
  if (r) {
    // The batch taken from the queue is parked here, and the next `poll_recv` starts with it
    // before looking at the queue.
    pending_item_ = std::move(*r);
    pending_offset_ = 0;
  } else if (r.error().is(support::CommonError::Closed)) {
    closed_ = true;
  }
}

void RelayRecvQueue::finish_pending() {
  if (pending_item_ && buffers_) buffers_->give_back(std::move(pending_item_->datagrams.contents));
  pending_item_.reset();
}

support::Result<std::optional<std::size_t>> RelayRecvQueue::poll_recv(std::span<std::span<std::uint8_t>> bufs,
                                                                      std::span<RecvMeta> metas,
                                                                      std::span<RecvInfo> infos) {
  if (bufs.size() != metas.size()) broken("non matching bufs & metas");
  if (bufs.size() != infos.size()) broken("non matching bufs & recv_infos");
  // What the last call handed over has been read by now.
  for (auto& item : lent_)
    if (buffers_) buffers_->give_back(std::move(item.datagrams.contents));
  lent_.clear();
  std::size_t filled = 0;
  bool drained = false;
  for (std::size_t step = 0; step < kMaxSteps && filled < bufs.size(); ++step) {
    if (!pending_item_) {
      auto r = closed_ ? support::Result<RelayRecvDatagram>(support::fail(support::CommonError::Closed)) : rx_.try_recv();
      if (!r) {
        if (r.error().is(support::async::ChannelError::Empty)) {
          drained = true;
          break;
        }
        closed_ = true;
        QIV_ERROR(kTarget, "relay_recv_channel closed");
        return support::fail(RelayTransportError::ConnectionClosed);
      }
      pending_item_ = std::move(*r);
      pending_offset_ = 0;
    }
    auto& item = *pending_item_;
    auto& contents = item.datagrams.contents;
    auto buf = bufs[filled];
    std::size_t b = buf.size();
    std::size_t l = contents.size() - pending_offset_;
    // Only a batch that arrived empty gets here: one whose last byte was handed over has already
    // left `pending_item_`.
    if (l == 0) {
      finish_pending();
      continue;
    }
    std::size_t piece_len;
    std::optional<std::size_t> stride;
    if (!item.datagrams.segment_size) {
      piece_len = l;
    } else {
      // Only whole segments go into a slot. With a buffer of 4000, segments of 1200 and 4000 bytes
      // left, n is 3: the piece is 3600 with stride 1200, and the last 400 go to the next slot as
      // a single datagram whose stride is its own length.
      std::size_t s = *item.datagrams.segment_size;
      std::size_t n = b / s;
      if (n == 0) {
        QIV_WARN(kTarget, "dropping received datagram: segment_size too large buffer_len={} segment_size={}", b, s);
        finish_pending();
        continue;
      }
      piece_len = std::min(n * s, l);
      if (n >= 2 && piece_len > s) stride = s;
      // The rest is at most one datagram: it goes over unsegmented.
      if (l - piece_len <= s) item.datagrams.segment_size.reset();
    }
    std::uint8_t* piece = contents.data() + pending_offset_;
    pending_offset_ += piece_len;
    bool used_up = pending_offset_ == contents.size();
    // Only a batch without a segment size can fail here, since a segmented piece is at most n * s,
    // which is no more than the buffer.
    if (piece_len > b) {
      QIV_WARN(kTarget,
               "dropping received datagram: quic-side buffer is too small to fit the datagram buffer_len={} "
               "datagram_len={} segment_size=None",
               b, piece_len);
      finish_pending();
      continue;
    }
    // The slot is pointed at the batch's own bytes instead of being filled:
    // they stay where the reader put them until the next call.
    bufs[filled] = std::span<std::uint8_t>(piece, piece_len);
    metas[filled].len = piece_len;
    metas[filled].stride = stride.value_or(piece_len);
    metas[filled].dst_ip.reset();
    infos[filled] = RecvInfo{Addr::relay(item.url, item.src), std::nullopt};
    ++filled;
    // The slots point into this batch, so it is kept in `lent_` until the next call, and moving it
    // must leave its bytes where they are. A batch with bytes left stays pending at its offset
    // instead.
    if (used_up) {
      lent_.push_back(std::move(*pending_item_));
      pending_item_.reset();
    }
  }
  // None has two meanings, told apart by `drained`: the queue was found empty, so `ready` may wait
  // for a batch, or the steps ran out on discards, as after 32 empty batches in a row.
  if (filled > 0) return std::optional<std::size_t>(filled);
  // Every step threw something away: look again at once rather than wait
  // for a batch that may already be queued.
  if (!drained) wake_now_ = true;
  return std::optional<std::size_t>();
}

}  // namespace varrow::socket::transports::relay
