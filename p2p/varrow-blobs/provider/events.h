// What the provider tells an in-process consumer, and what it lets that
// consumer decide: whether a peer connection is taken, whether each request
// is allowed, and how fast leaves may flow. `EventSender` carries an
// optional sink (a bounded channel of ProviderMessage) and six mode bytes;
// `RequestTracker` is one request's update channel and throttle.
//
// Without a sink nothing is ever sent and the modes alone decide. Copies of
// a sender share its sink. Handles may be used from any task and thread;
// one tracker belongs to the task serving its request.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "support/async/channel.h"
#include "support/async/oneshot.h"
#include "support/error.h"
#include "varrow-blobs/hash.h"
#include "varrow-blobs/protocol/request.h"
#include "varrow-blobs/provider/error.h"

namespace varrow_blobs::provider::events {

template <class T>
using Task = boost::asio::awaitable<T>;

// Mode bytes, in their order. The defaults serve get and get-many silently
// and refuse push and observe.
struct EventModes {
  std::uint8_t throttle = 0;
  std::uint8_t connected = 0;
  std::uint8_t observe = 3;
  std::uint8_t get = 0;
  std::uint8_t get_many = 0;
  std::uint8_t push = 5;
  bool operator==(const EventModes&) const = default;
};

enum class AbortReason : std::uint8_t { LimitReached = 0, PermissionDenied = 1 };
// A consumer's verdict: nothing allows, a reason refuses.
using Verdict = std::optional<AbortReason>;
using AnswerSlot = support::async::OneshotSender<Verdict>;

inline constexpr std::size_t kUpdateCapacity = 32;

struct TransferCounts {
  std::uint64_t payload_sent = 0;
  std::uint64_t overhead_sent = 0;
  std::uint64_t request_read = 0;
  std::chrono::nanoseconds elapsed{0};
};

namespace proto {

struct ClientConnected {
  std::uint64_t connection_id = 0;
  std::array<std::uint8_t, 32> endpoint_id{};
};
struct ConnectionClosed {
  std::uint64_t connection_id = 0;
};
template <class R>
struct RequestReceived {
  R request;
  std::uint64_t connection_id = 0;
  std::uint64_t request_id = 0;
};
struct Throttle {
  std::uint64_t connection_id = 0;
  std::uint64_t request_id = 0;
  std::uint64_t size = 0;
};

struct BlobStart {
  std::uint64_t index = 0;
  Hash hash;
  std::uint64_t size = 0;
};
struct BlobProgress {
  std::uint64_t end_offset = 0;
};
struct TransferDone {
  TransferCounts counts;
};
struct TransferFailed {
  TransferCounts counts;
};
using RequestUpdate = std::variant<BlobStart, BlobProgress, TransferDone, TransferFailed>;

}  // namespace proto

using UpdateRx = support::async::Receiver<proto::RequestUpdate>;
using UpdateTx = support::async::Sender<proto::RequestUpdate>;

struct ClientConnectedAsked {
  proto::ClientConnected msg;
  AnswerSlot tx;
};
struct ClientConnectedNotified {
  proto::ClientConnected msg;
};
struct ConnectionClosedNotified {
  proto::ConnectionClosed msg;
};
template <class R>
struct RequestAsked {
  proto::RequestReceived<R> msg;
  UpdateRx updates;
  AnswerSlot tx;
};
template <class R>
struct RequestNotified {
  proto::RequestReceived<R> msg;
  UpdateRx updates;
};
struct ThrottleAsked {
  proto::Throttle msg;
  AnswerSlot tx;
};

// One value per event, in this order (12 kinds).
using ProviderMessage =
    std::variant<ClientConnectedAsked, ClientConnectedNotified, ConnectionClosedNotified,
                 RequestAsked<protocol::GetRequest>, RequestNotified<protocol::GetRequest>,
                 RequestAsked<protocol::GetManyRequest>, RequestNotified<protocol::GetManyRequest>,
                 RequestAsked<protocol::PushRequest>, RequestNotified<protocol::PushRequest>,
                 RequestAsked<protocol::ObserveRequest>, RequestNotified<protocol::ObserveRequest>, ThrottleAsked>;
using Sink = support::async::Sender<ProviderMessage>;

enum class RequestUpdates : std::uint8_t { Absent, Reporting, Silent };

class RequestTracker {
 public:
  RequestTracker() = default;

  RequestUpdates updates() const { return updates_; }
  bool reporting() const { return updates_ == RequestUpdates::Reporting; }
  bool throttles() const { return throttle_.has_value(); }

  // After a leaf of `len` bytes ending at `end_offset` was written: offers
  // BlobProgress (dropped when the channel is full), then asks the throttle
  // when there is one. Fails with Limit, Permission or Internal.
  Task<support::Status> transfer_progress(std::uint64_t len, std::uint64_t end_offset);
  // Waits for room; failures are ignored. Only with Reporting updates.
  Task<void> blob_start(std::uint64_t index, const Hash& hash, std::uint64_t size);
  Task<void> transfer_done(TransferCounts counts);
  Task<void> transfer_failed(TransferCounts counts);

 private:
  friend class EventSender;
  struct Throttle {
    Sink sink;
    std::uint64_t connection_id;
    std::uint64_t request_id;
  };
  RequestUpdates updates_ = RequestUpdates::Absent;
  std::optional<UpdateTx> tx_;
  std::optional<Throttle> throttle_;
};

class EventSender {
 public:
  // No sink, default modes.
  EventSender() = default;
  EventSender(std::optional<Sink> sink, EventModes modes) : sink_(std::move(sink)), modes_(modes) {}

  const EventModes& modes() const { return modes_; }
  bool has_sink() const { return sink_.has_value(); }

  // By the connected mode: 0 nothing; 2 ask (refused with Permission
  // without a sink); any other value a notification when there is a sink.
  Task<support::Status> client_connected(const std::function<proto::ClientConnected()>& make) const;
  // The notification that a connection's accept loop ended, when the
  // connected mode is on and there is a sink.
  Task<void> connection_closed(std::uint64_t connection_id) const;

  // Asks about one request by the mode of its kind; `make` runs only when a
  // message is sent. A refusal is a ProgressError.
  template <class R>
  Task<support::Result<RequestTracker>> request(const std::function<R()>& make, std::uint64_t connection_id,
                                                std::uint64_t request_id) const;

 private:
  std::optional<Sink> sink_;
  EventModes modes_;
};

// The ProgressError of a refusal reason.
support::Error refusal(AbortReason reason);

}  // namespace varrow_blobs::provider::events
