/*
 * Runs the answering side of a connection: it asks the event consumer whether the client may
 * connect, then accepts streams until accepting fails and serves each admitted one in a detached
 * task. That task reads the request under a time limit, has it allowed through the event sender,
 * passes it to the serving function of its kind and reports the outcome to the request's tracker.
 * The StreamPair carries the stream halves, counters and the peer's place through these steps.
 * Once a request is allowed, the halves move out of the pair, and later aborts go through their
 * new holders.
 */
#include "varrow-blobs/provider/provider.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "support/async/timeout.h"
#include "support/io_error.h"
#include "support/log.h"
#include "varrow-blobs/protocol/request.h"
#include "varrow-blobs/provider/serve.h"

namespace varrow_blobs::provider {

using support::IoKind;
namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "varrow_blobs::provider";

std::chrono::nanoseconds since(Clock::time_point t0) {
  const auto now = Clock::now();
  // A start time later than now gives zero, so an elapsed time is never negative.
  return now > t0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - t0) : std::chrono::nanoseconds{0};
}

// The code of a stream given up for one of the peer's limits.
std::uint64_t limit_code() { return events::abort_code(support::Error(events::ProgressError::Limit)); }

// The request record out of the stream, as the provider reads it.
struct ReadRequest {
  protocol::Request request;
  std::uint64_t body_size;
};

template <class R>
Task<support::Result<ReadRequest>> read_to_end(StreamPair& pair) {
  // The body's size is what was read, so the read keeps the raw bytes.
  struct Raw {
    R record;
    std::uint64_t size;
    static support::Result<Raw> decode(record::Reader& r) {
      // Taken before decoding consumes the bytes: a 40-byte body gives a size of 40.
      const std::size_t total = r.remaining();
      QIV_TRY(auto rec, R::decode(r));
      return Raw{std::move(rec), total};
    }
  };
  QIV_CO_TRY(auto raw, co_await util::stream::read_to_end_as<Raw>(*pair.reader, protocol::kMaxRequestSize));
  co_return ReadRequest{protocol::Request(std::move(raw.record)), raw.size};
}

Task<support::Result<ReadRequest>> read_request(StreamPair& pair) {
  std::array<std::uint8_t, 1> tag{};
  auto bad_type = [] { return support::io_error(IoKind::InvalidData, "failed to deserialize request type"); };
  // A stream that ends before its tag byte gets the same InvalidData error as one with an unknown
  // tag.
  if (auto r = co_await pair.reader->recv_exact(tag); !r) co_return std::unexpected(bad_type());
  auto type = protocol::decode_request_type(tag);
  if (!type) co_return std::unexpected(bad_type());
  switch (*type) {
    case protocol::RequestType::Get: co_return co_await read_to_end<protocol::GetRequest>(pair);
    case protocol::RequestType::Observe: co_return co_await read_to_end<protocol::ObserveRequest>(pair);
    case protocol::RequestType::GetMany: co_return co_await read_to_end<protocol::GetManyRequest>(pair);
    case protocol::RequestType::Push: {
      // The pushed data follows the request on the same stream, so the request is framed by a
      // length prefix. The other kinds can simply be read to the end of the stream.
      QIV_CO_TRY(auto push, co_await util::stream::read_length_prefixed<protocol::PushRequest>(*pair.reader,
                                                                                                protocol::kMaxRequestSize));
      const std::uint64_t size = push.encoded_size();
      co_return ReadRequest{protocol::Request(std::move(push)), size};
    }
    default: co_return std::unexpected(bad_type());
  }
}

// On a refusal both halves are aborted with the refusal's code.
support::Result<events::RequestTracker> handle_read_request_result(StreamPair& pair,
                                                                   support::Result<events::RequestTracker> r) {
  // The result is passed on unchanged, so the caller still has to check it after the abort.
  if (!r) {
    const auto code = events::abort_code(r.error());
    pair.writer.reset(code);
    pair.reader->stop(code);
  }
  return r;
}

// The receive half must be at its end: the whole request was read.
Task<support::Result<ProgressWriter>> into_writer(StreamPair& pair, events::RequestTracker tracker) {
  // After success the pair holds neither half: the reader is dropped and the writer belongs to the
  // ProgressWriter, through which any later abort must go.
  QIV_CO_TRY_VOID(co_await util::stream::expect_eof(*pair.reader));
  pair.reader.reset();
  co_return ProgressWriter(std::move(pair.writer), std::move(tracker), pair.t0, pair.request_read);
}

Task<support::Status> handle_write_result(ProgressWriter& writer, support::Status r) {
  if (!r) {
    // The code comes from the error chain: a throttle's Limit gives 2, its Permission 1, and a
    // failure without a ProgressError 3. The reset comes before the tracker's report, which may
    // have to wait for room in the update channel.
    writer.half().reset(events::abort_code(r.error()));
    co_await writer.transfer_aborted();
  } else {
    co_await writer.transfer_completed();
  }
  co_return r;
}

// Get, get-many and observe share one sequence; `kind` names the request in
// the warning line, and `local` says which failures are logged.
template <class R, class Body, class Local>
Task<support::Status> handle_sending(StreamPair& pair, StoreHandle store, R request, const char* kind, Body body,
                                     Local local) {
  // The request is a by-value coroutine parameter and lives in this frame, so the reference stays
  // valid across the awaits below, for the event callback as well as for `body`.
  const R& req = request;
  auto tracker = handle_read_request_result(
      pair, co_await pair.events.template request<R>([&] { return req; }, pair.connection_id, pair.request_id()));
  if (!tracker) co_return std::unexpected(std::move(tracker).error());
  QIV_CO_TRY(auto writer, co_await into_writer(pair, std::move(*tracker)));
  // A get waits for one of the peer's sending turns; an observe sends
  // little and lasts, so it takes none.
  std::optional<support::async::Mutex::Guard> turn;
  // The wait comes after the request was read and allowed, so it does not count against
  // request_time. A pair without a place takes no turn.
  if (pair.place && !std::is_same_v<R, protocol::ObserveRequest>) {
    auto got = co_await pair.place->turn();
    if (!got) co_return co_await handle_write_result(writer, std::unexpected(std::move(got).error()));
    turn.emplace(std::move(*got));
  }
  // The guard in `turn` lives to the end of this function, so the turn is held through the
  // transfer and the report of its outcome.
  auto r = co_await body(store, req, writer);
  if (!r && local(r.error())) QIV_WARN(kTarget, "{} request failed: {}", kind, r.error().to_string());
  co_return co_await handle_write_result(writer, std::move(r));
}

Task<support::Status> handle_push(StreamPair& pair, StoreHandle store, protocol::PushRequest request) {
  const auto& req = request;
  auto tracker = handle_read_request_result(
      pair, co_await pair.events.request<protocol::PushRequest>([&] { return req; }, pair.connection_id,
                                                                pair.request_id()));
  if (!tracker) co_return std::unexpected(std::move(tracker).error());
  // No end-of-stream check here, since the payload is still to be read. The serving function gets
  // only the reader; the send half is kept aside so that a failure can abort both directions.
  SendHalf send = std::move(pair.writer);
  ProgressReader reader(std::move(pair.reader), std::move(*tracker), pair.t0, pair.request_read);
  auto r = co_await handle_push_impl(store, req, reader);
  if (!r) {
    const auto code = events::abort_code(r.error());
    send.reset(code);
    reader.stream().stop(code);
    co_await reader.transfer_aborted();
  } else {
    co_await reader.transfer_completed();
  }
  co_return r;
}

}  // namespace

// A stream still held is finished, not reset, before the other one is taken over.
SendHalf& SendHalf::operator=(SendHalf&& o) noexcept {
  if (this != &o) {
    finish();
    s_ = std::move(o.s_);
  }
  return *this;
}

// Dropping s_ lets a stream be ended just once: finish() after reset() does nothing, so an aborted
// stream is not also closed as complete.
void SendHalf::reset(std::uint64_t code) {
  if (!s_) return;
  s_->reset(code);
  s_.reset();
}

void SendHalf::finish() {
  if (!s_) return;
  s_->finish();
  s_.reset();
}

Task<support::Result<StreamPair>> StreamPair::accept(ProviderConnection& connection, const events::EventSender& events) {
  QIV_CO_TRY(auto s, co_await connection.accept_bi());
  StreamPair pair;
  // The clock starts once the peer has opened a stream, so the idle wait for one is not counted in
  // the elapsed time.
  pair.t0 = Clock::now();
  pair.connection_id = connection.stable_id();
  pair.stream_id = s.stream_id;
  pair.reader = std::move(s.recv);
  pair.writer = SendHalf(std::move(s.send));
  pair.events = events;
  // The place and the request time are not set here; the accept loop fills them in from the gate.
  co_return pair;
}

events::TransferCounts ProgressWriter::stats() const {
  return {payload_sent_, overhead_sent_, request_read_, since(t0_)};
}
Task<void> ProgressWriter::transfer_completed() { co_await tracker_.transfer_done(stats()); }
Task<void> ProgressWriter::transfer_aborted() { co_await tracker_.transfer_failed(stats()); }

// The two zeros are the counts of bytes sent, which a reader does not keep.
events::TransferCounts ProgressReader::stats() const { return {0, 0, request_read_, since(t0_)}; }
Task<void> ProgressReader::transfer_completed() { co_await tracker_.transfer_done(stats()); }
Task<void> ProgressReader::transfer_aborted() { co_await tracker_.transfer_failed(stats()); }

// Decides whether a failed get or get-many is worth a warning. An error without an ExportBaoError
// in its chain is not, and so only shows up in the debug line of the stream's task.
bool is_local_failure(const support::Error& e) {
  const auto* exp = e.find(api::export_bao_error_category());
  if (!exp) return false;
  switch (static_cast<ExportBaoError>(exp->code.value())) {
    case ExportBaoError::ClientError: {
      // The consumer's Limit or Permission is a decision, not a failure; only Internal, the event
      // call itself going wrong, counts.
      const auto* p = e.find(events::progress_category());
      return p && static_cast<events::ProgressError>(p->code.value()) == events::ProgressError::Internal;
    }
    case ExportBaoError::Send:
    case ExportBaoError::OneshotRecv: return true;
    case ExportBaoError::ExportBaoIo: return false;
    case ExportBaoError::ExportBaoInner: {
      const auto* io = e.find(support::io_category());
      if (!io) return false;
      const auto kind = static_cast<IoKind>(io->code.value());
      // NotFound and UnexpectedEof do not count as local failures; any other I/O kind does.
      return kind != IoKind::NotFound && kind != IoKind::UnexpectedEof;
    }
  }
  return false;
}

Task<support::Status> dispatch(StreamPair& pair, StoreHandle store) {
  // A request not whole in time is given up on both halves, as one past
  // its size is.
  auto read = co_await support::async::timeout(pair.request_time, read_request(pair));
  if (!read) {
    if (read.error().is(support::CommonError::TimedOut)) {
      // Running out of time is reported as a limit, so the peer sees code 2 on both halves.
      pair.writer.reset(limit_code());
      pair.reader->stop(limit_code());
    }
    co_return std::unexpected(std::move(read).error());
  }
  pair.request_read += read->body_size;
  auto local = [](const support::Error& e) { return is_local_failure(e); };
  // Observe has its own rule: ObserveStreamClosed is logged as a warning, while RemoteClosed, the
  // peer's side going away, is not.
  auto observe_logged = [](const support::Error& e) { return e.is(HandleObserveError::ObserveStreamClosed); };
  auto body = std::move(read->request).take_body();
  if (auto* get = std::get_if<protocol::GetRequest>(&body)) {
    co_return co_await handle_sending(pair, store, std::move(*get), "get",
                                      [](StoreHandle s, const protocol::GetRequest& r, ProgressWriter& w) {
                                        return handle_get_impl(std::move(s), r, w);
                                      },
                                      local);
  }
  if (auto* many = std::get_if<protocol::GetManyRequest>(&body)) {
    co_return co_await handle_sending(pair, store, std::move(*many), "get_many",
                                      [](StoreHandle s, const protocol::GetManyRequest& r, ProgressWriter& w) {
                                        return handle_get_many_impl(std::move(s), r, w);
                                      },
                                      local);
  }
  if (auto* obs = std::get_if<protocol::ObserveRequest>(&body)) {
    co_return co_await handle_sending(pair, store, std::move(*obs), "observe",
                                      [](StoreHandle s, const protocol::ObserveRequest& r, ProgressWriter& w) {
                                        return handle_observe_impl(std::move(s), r, w);
                                      },
                                      observe_logged);
  }
  // Push is the one kind left after the checks above; std::get would throw if the variant held
  // anything else.
  auto& push = std::get<protocol::PushRequest>(body);
  co_return co_await handle_push(pair, store, std::move(push));
}

// Takes the pair by value, so that it lives in this detached task's frame. The peer's place goes
// back to the gate when the pair is destroyed.
Task<void> handle_stream(StoreHandle store, StreamPair pair) {
  const auto conn = pair.connection_id;
  const auto id = pair.request_id();
  auto r = co_await dispatch(pair, std::move(store));
  // The error ends here: a failed stream does not by itself stop the connection's accept loop.
  if (!r) QIV_DEBUG(kTarget, "stream failed: {} (connection_id={} stream_id={})", r.error().to_string(), conn, id);
}

Task<void> handle_connection(std::shared_ptr<ProviderConnection> connection, StoreHandle store,
                             events::EventSender events, PeerGate gate) {
  const auto connection_id = connection->stable_id();
  auto ok = co_await events.client_connected([&] {
    return events::proto::ClientConnected{connection_id, connection->remote_id()};
  });
  // A refused connection returns before the accept loop, so no closing notification is sent for
  // it.
  if (!ok) {
    const auto code = events::abort_code(ok.error());
    // Permission closes with 1, Limit with 2, and an event call that failed with 3 as "internal".
    connection->close(code, code == 1 ? "permission" : code == 2 ? "limit" : "internal");
    QIV_DEBUG(kTarget, "closing connection: {} (connection_id={})", ok.error().to_string(), connection_id);
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto pair = co_await StreamPair::accept(*connection, events);
    if (!pair) break;
    QIV_DEBUG(kTarget, "stream accepted (connection_id={} stream_id={})", connection_id, pair->request_id());
    // The place is taken here and not in the stream's task, so a refused stream never gets a task.
    // It is counted by the remote id, so the peer's other connections share the same limit.
    pair->place = gate.enter(connection->remote_id());
    // With a limit of 16, a 17th open stream is aborted with code 2. The loop goes on, and a later
    // stream is admitted once a place is free.
    if (!pair->place) {
      QIV_DEBUG(kTarget, "stream refused: the peer has its streams' worth open (connection_id={})", connection_id);
      pair->writer.reset(limit_code());
      pair->reader->stop(limit_code());
      continue;
    }
    pair->request_time = gate.limits().request_time;
    // A strand per stream keeps the steps of one task from running at the same time, while
    // different streams may still run in parallel.
    asio::co_spawn(asio::make_strand(ex), handle_stream(store, std::move(*pair)), asio::detached);
  }
  // The stream tasks are detached and not waited for, so the consumer may get this before their
  // last updates.
  co_await events.connection_closed(connection_id);
}

}  // namespace varrow_blobs::provider
