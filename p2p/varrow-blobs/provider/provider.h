// The answering side of the blob protocol: one task per peer connection
// accepts the bidirectional streams the peer opens, and one task per stream
// reads exactly one request (get, get-many, push or observe), asks the
// event sender about it, serves it from the store and ends the stream so
// that the peer sees whether it succeeded (a clean end, or a reset with
// code 1 permission, 2 limit, 3 anything else).
//
// The provider never trusts the peer for sizes: a request body is at most
// 1 MiB, every blob's data is verified before the store sees it, and what a
// get may walk is bounded by what the store holds.
//
// Handles (connection, store, event sender) are shared and usable from any
// task; a StreamPair, ProgressWriter and ProgressReader belong to the task
// serving their stream.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "support/async/channel.h"
#include "support/error.h"
#include "varrow-blobs/api/error.h"
#include "varrow-blobs/api/proto/command.h"
#include "varrow-blobs/provider/events.h"
#include "varrow-blobs/provider/peer_gate.h"
#include "varrow-blobs/util/stream.h"

namespace varrow_blobs::provider {

using Clock = std::chrono::steady_clock;
template <class T>
using Task = boost::asio::awaitable<T>;

// The store served from: a copy of its request sender. The provider reads
// it through the store client (api::blobs::Blobs), as the rest of the node
// does.
using StoreHandle = support::async::Sender<api::proto::Command>;
// A get's export failures are the store client's.
using api::ExportBaoError;

// One stream the peer opened.
struct AcceptedStream {
  std::uint64_t stream_id = 0;
  std::unique_ptr<util::stream::SendStream> send;
  std::unique_ptr<util::stream::RecvStream> recv;
};

// What the provider needs of a peer connection.
class ProviderConnection {
 public:
  virtual ~ProviderConnection() = default;
  // The next bidirectional stream the peer opens, or the connection's
  // error once it is closed or lost.
  virtual Task<support::Result<AcceptedStream>> accept_bi() = 0;
  virtual void close(std::uint64_t code, std::string_view reason) = 0;
  // The same value for the whole life of the connection.
  virtual std::uint64_t stable_id() const = 0;
  virtual std::array<std::uint8_t, 32> remote_id() const = 0;
};

// A send half that is finished when dropped, unless it was reset.
class SendHalf {
 public:
  SendHalf() = default;
  explicit SendHalf(std::unique_ptr<util::stream::SendStream> s) : s_(std::move(s)) {}
  SendHalf(SendHalf&&) noexcept = default;
  SendHalf& operator=(SendHalf&& o) noexcept;
  ~SendHalf() { finish(); }
  util::stream::SendStream& operator*() const { return *s_; }
  util::stream::SendStream* operator->() const { return s_.get(); }
  void reset(std::uint64_t code);
  void finish();

 private:
  std::unique_ptr<util::stream::SendStream> s_;
};

struct StreamPair {
  Clock::time_point t0;
  std::uint64_t connection_id = 0;
  std::uint64_t stream_id = 0;
  std::unique_ptr<util::stream::RecvStream> reader;
  SendHalf writer;
  std::uint64_t request_read = 0;
  events::EventSender events;
  // The stream's place among its peer's, when a gate counts them.
  std::optional<PeerGate::Place> place;
  Clock::duration request_time = Limits{}.request_time;

  std::uint64_t request_id() const { return stream_id >> 2; }
  static Task<support::Result<StreamPair>> accept(ProviderConnection& connection, const events::EventSender& events);
};

class ProgressWriter {
 public:
  ProgressWriter(SendHalf send, events::RequestTracker tracker, Clock::time_point t0, std::uint64_t request_read)
      : send_(std::move(send)), tracker_(std::move(tracker)), t0_(t0), request_read_(request_read) {}

  util::stream::SendStream& stream() { return *send_; }
  SendHalf& half() { return send_; }
  events::RequestTracker& tracker() { return tracker_; }
  void add_payload(std::uint64_t n) { payload_sent_ += n; }
  void add_overhead(std::uint64_t n) { overhead_sent_ += n; }
  events::TransferCounts stats() const;

  Task<void> transfer_completed();
  Task<void> transfer_aborted();

 private:
  SendHalf send_;
  events::RequestTracker tracker_;
  Clock::time_point t0_;
  std::uint64_t request_read_;
  std::uint64_t payload_sent_ = 0;
  std::uint64_t overhead_sent_ = 0;
};

class ProgressReader {
 public:
  ProgressReader(std::unique_ptr<util::stream::RecvStream> recv, events::RequestTracker tracker, Clock::time_point t0,
                 std::uint64_t request_read)
      : recv_(std::move(recv)), tracker_(std::move(tracker)), t0_(t0), request_read_(request_read) {}
  util::stream::RecvStream& stream() { return *recv_; }
  events::TransferCounts stats() const;
  Task<void> transfer_completed();
  Task<void> transfer_aborted();

 private:
  std::unique_ptr<util::stream::RecvStream> recv_;
  events::RequestTracker tracker_;
  Clock::time_point t0_;
  std::uint64_t request_read_;
};

// Serves one connection until accepting the next stream fails or the
// connected event refuses it; `gate` counts the peer's streams over all
// its connections. Stream tasks are detached on strands of the caller's
// executor and may outlive the call.
Task<void> handle_connection(std::shared_ptr<ProviderConnection> connection, StoreHandle store,
                             events::EventSender events, PeerGate gate);
// One stream's task: dispatch, with a failure logged.
Task<void> handle_stream(StoreHandle store, StreamPair pair);
// Reads the request and runs its handler.
Task<support::Status> dispatch(StreamPair& pair, StoreHandle store);

// Whether a get or get-many failure lies with this node rather than with the
// peer or the request.
bool is_local_failure(const support::Error& e);

}  // namespace varrow_blobs::provider
