/*
 * Joins the two ends of a connection through one shared MemLink. The asking end queues an
 * AcceptedStream in `pending` and cancels the `wake` timer, which resumes an answering end waiting
 * in accept_bi. Either end's close sets the same `closed` flag.
 */
#include "varrow-blobs/provider/testing/mem_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/io_error.h"

namespace varrow_blobs::provider::testing {

namespace asio = boost::asio;

Task<support::Result<AcceptedStream>> MemServerConnection::accept_bi() {
  for (;;) {
    // The queue is looked at before the flag, so streams opened before a close are still handed
    // out after it.
    if (!link_->pending.empty()) {
      auto s = std::move(link_->pending.front());
      link_->pending.pop_front();
      co_return s;
    }
    if (link_->closed) co_return std::unexpected(support::io_error(support::IoKind::ConnectionAborted, "closed"));
    // The timer never expires by itself, so only a cancel ends the wait. as_tuple turns that
    // cancel into an ignored value instead of an exception, and the loop looks again.
    link_->wake.expires_at(asio::steady_timer::time_point::max());
    co_await link_->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void MemServerConnection::close(std::uint64_t code, std::string_view reason) {
  link_->closed = true;
  link_->close_info.emplace(code, std::string(reason));
  link_->wake.cancel();
}

std::array<std::uint8_t, 32> MemServerConnection::remote_id() const {
  std::array<std::uint8_t, 32> id{};
  id.fill(7);
  return id;
}

Task<support::Result<get::StreamHalves>> MemClientConnection::open_stream_pair() {
  if (link_->closed) co_return std::unexpected(support::io_error(support::IoKind::ConnectionAborted, "closed"));
  auto req = util::testing::make_pipe(link_->ex, 4096);
  auto resp = util::testing::make_pipe(link_->ex, 4096);
  link_->requests.push_back(req.state);
  link_->responses.push_back(resp.state);
  // The halves cross over: the answering end sends on `resp` and receives on `req`. The third
  // stream gets identifier 4 * 2 = 8.
  link_->pending.push_back(AcceptedStream{4 * link_->opened++, std::move(resp.send), std::move(req.recv)});
  link_->wake.cancel();
  co_return get::StreamHalves{std::move(req.send), std::move(resp.recv)};
}

void MemClientConnection::close() {
  link_->closed = true;
  link_->wake.cancel();
  // Streams of a closed connection fail as lost ones do.
  for (auto* states : {&link_->requests, &link_->responses}) {
    for (auto& s : *states) {
      s->lost = true;
      s->notify();
    }
  }
}

}  // namespace varrow_blobs::provider::testing
