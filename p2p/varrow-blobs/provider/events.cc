/*
 * Turns provider events into messages for one in-process consumer, and the consumer's verdicts
 * back into errors. An EventSender method picks by mode byte whether to stay silent, notify, ask
 * or refuse; asking goes through a shared helper that sends the message with a one-shot answer
 * slot and waits on the slot's other end. A request that is let through yields a RequestTracker,
 * which may hold the sending end of an update channel whose receiving end travelled with the
 * message. While the request is served, the tracker reports on that channel and, where throttling
 * is on, asks the same sink about each leaf.
 */
#include "varrow-blobs/provider/events.h"

namespace varrow_blobs::provider::events {

namespace {

using support::async::oneshot;

// Picks the mode byte of a request type at compile time. ObserveRequest has no specialization
// because request() reads its mode directly; another request type needs one here before request()
// compiles for it.
template <class R>
struct Kind;
template <>
struct Kind<protocol::GetRequest> {
  static std::uint8_t mode(const EventModes& m) { return m.get; }
};
template <>
struct Kind<protocol::GetManyRequest> {
  static std::uint8_t mode(const EventModes& m) { return m.get_many; }
};
template <>
struct Kind<protocol::PushRequest> {
  static std::uint8_t mode(const EventModes& m) { return m.push; }
};

// Sends an asked message and waits for its verdict.
Task<support::Status> ask(Sink sink, ProviderMessage msg, support::async::OneshotReceiver<Verdict> rx) {
  auto sent = co_await sink.send(std::move(msg));
  // A failed send and a failed wait for the answer both become Internal, so neither is taken for
  // an allowing verdict.
  if (!sent) co_return std::unexpected(internal(std::move(sent).error()));
  auto verdict = co_await rx.recv();
  if (!verdict) co_return std::unexpected(internal(std::move(verdict).error()));
  // Two layers: the check above was for the channel, this one is for the verdict itself, where an
  // empty optional allows.
  if (*verdict) co_return std::unexpected(refusal(**verdict));
  co_return support::Status{};
}

}  // namespace

// Any reason but LimitReached comes out as Permission, so a reason added to the enum refuses with
// Permission until it is mapped here.
support::Error refusal(AbortReason reason) {
  return support::Error(reason == AbortReason::LimitReached ? ProgressError::Limit : ProgressError::Permission);
}

Task<support::Status> RequestTracker::transfer_progress(std::uint64_t len, std::uint64_t end_offset) {
  // The value sent is an end offset, not an increment, so a later update makes up for one dropped
  // on a full channel.
  if (updates_ == RequestUpdates::Reporting && tx_) {
    (void)tx_->try_send(proto::RequestUpdate(proto::BlobProgress{end_offset}));
  }
  // The throttle does not depend on updates_: a silent tracker, or one without a channel, still
  // waits here for a verdict.
  if (throttle_) {
    auto [tx, rx] = oneshot<Verdict>();
    ProviderMessage msg(ThrottleAsked{{throttle_->connection_id, throttle_->request_id, len}, std::move(tx)});
    co_return co_await ask(throttle_->sink, std::move(msg), std::move(rx));
  }
  co_return support::Status{};
}

Task<void> RequestTracker::blob_start(std::uint64_t index, const Hash& hash, std::uint64_t size) {
  if (updates_ == RequestUpdates::Reporting && tx_) {
    // Unlike progress, this waits for room, so a consumer that stops reading can hold up the
    // transfer once its channel is full.
    proto::RequestUpdate u(proto::BlobStart{index, hash, size});
    (void)co_await tx_->send(std::move(u));
  }
}

Task<void> RequestTracker::transfer_done(TransferCounts counts) {
  if (updates_ == RequestUpdates::Reporting && tx_) {
    proto::RequestUpdate u(proto::TransferDone{counts});
    (void)co_await tx_->send(std::move(u));
  }
}

Task<void> RequestTracker::transfer_failed(TransferCounts counts) {
  if (updates_ == RequestUpdates::Reporting && tx_) {
    proto::RequestUpdate u(proto::TransferFailed{counts});
    (void)co_await tx_->send(std::move(u));
  }
}

Task<support::Status> EventSender::client_connected(const std::function<proto::ClientConnected()>& make) const {
  const auto mode = modes_.connected;
  if (mode == 0) co_return support::Status{};
  if (mode == 2) {
    // An asking mode needs someone to answer; with no sink the connection is refused, not let in.
    if (!sink_) co_return std::unexpected(support::Error(ProgressError::Permission));
    auto [tx, rx] = oneshot<Verdict>();
    ProviderMessage msg(ClientConnectedAsked{make(), std::move(tx)});
    co_return co_await ask(*sink_, std::move(msg), std::move(rx));
  }
  // The remaining nonzero modes only inform: a failed send is ignored and the connection goes
  // ahead.
  if (sink_) {
    auto sink = *sink_;
    ProviderMessage msg(ClientConnectedNotified{make()});
    (void)co_await sink.send(std::move(msg));
  }
  co_return support::Status{};
}

Task<void> EventSender::connection_closed(std::uint64_t connection_id) const {
  if (modes_.connected == 0 || !sink_) co_return;
  auto sink = *sink_;
  ProviderMessage msg(ConnectionClosedNotified{{connection_id}});
  (void)co_await sink.send(std::move(msg));
}

template <class R>
Task<support::Result<RequestTracker>> EventSender::request(const std::function<R()>& make,
                                                           std::uint64_t connection_id,
                                                           std::uint64_t request_id) const {
  // Observe has its own scale: 0 silent, 1 notify, 2 ask, 3 refuse; it
  // never reports progress. The others: 0 silent, 1/3 notify, 2/4 ask
  // (3 and 4 reporting), 5 refuse.
  constexpr bool observe = std::is_same_v<R, protocol::ObserveRequest>;
  std::uint8_t mode = 0;
  if constexpr (observe) {
    mode = modes_.observe;
  } else {
    mode = Kind<R>::mode(modes_);
  }
  // The two scales must not be mixed: mode 3 refuses an observe, but for a get it means notify
  // with progress reports.
  const bool refuse = observe ? mode >= 3 : mode >= 5;
  const bool notify = observe ? mode == 1 : (mode == 1 || mode == 3);
  const bool asked = observe ? mode == 2 : (mode == 2 || mode == 4);
  const bool reports = !observe && (mode == 3 || mode == 4);

  if (refuse) co_return std::unexpected(support::Error(ProgressError::Permission));
  // Starts as Absent with no channel, and stays so in mode 0, in a notify mode without a sink, and
  // when the notification cannot be sent.
  RequestTracker tracker;
  if (mode != 0) {
    if (!sink_) {
      if (asked) co_return std::unexpected(support::Error(ProgressError::Permission));
    } else if (notify) {
      auto [utx, urx] = support::async::channel<proto::RequestUpdate>(kUpdateCapacity);
      auto sink = *sink_;
      ProviderMessage msg(RequestNotified<R>{{make(), connection_id, request_id}, std::move(urx)});
      auto sent = co_await sink.send(std::move(msg));
      // A lost notification does not refuse the request, which is then served untracked. In the
      // asking branch below a failed send does refuse it.
      if (sent) {
        tracker.updates_ = reports ? RequestUpdates::Reporting : RequestUpdates::Silent;
        tracker.tx_ = std::move(utx);
      }
    } else {
      auto [utx, urx] = support::async::channel<proto::RequestUpdate>(kUpdateCapacity);
      auto [tx, rx] = oneshot<Verdict>();
      ProviderMessage msg(RequestAsked<R>{{make(), connection_id, request_id}, std::move(urx), std::move(tx)});
      auto ok = co_await ask(*sink_, std::move(msg), std::move(rx));
      if (!ok) co_return std::unexpected(std::move(ok).error());
      tracker.updates_ = reports ? RequestUpdates::Reporting : RequestUpdates::Silent;
      // The sender is kept in Silent mode too, although the tracker then writes nothing to it.
      tracker.tx_ = std::move(utx);
    }
  }
  if (modes_.throttle != 0) {
    // A nonzero throttle mode without a sink refuses even a request whose own mode is 0.
    if (!sink_) co_return std::unexpected(support::Error(ProgressError::Permission));
    tracker.throttle_ = RequestTracker::Throttle{*sink_, connection_id, request_id};
  }
  co_return tracker;
}

// The template's body is in this source file, so callers elsewhere can link only against the
// instantiations listed here.
template Task<support::Result<RequestTracker>> EventSender::request<protocol::GetRequest>(
    const std::function<protocol::GetRequest()>&, std::uint64_t, std::uint64_t) const;
template Task<support::Result<RequestTracker>> EventSender::request<protocol::GetManyRequest>(
    const std::function<protocol::GetManyRequest()>&, std::uint64_t, std::uint64_t) const;
template Task<support::Result<RequestTracker>> EventSender::request<protocol::PushRequest>(
    const std::function<protocol::PushRequest()>&, std::uint64_t, std::uint64_t) const;
template Task<support::Result<RequestTracker>> EventSender::request<protocol::ObserveRequest>(
    const std::function<protocol::ObserveRequest()>&, std::uint64_t, std::uint64_t) const;

}  // namespace varrow_blobs::provider::events
