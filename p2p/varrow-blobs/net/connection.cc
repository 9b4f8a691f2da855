/*
 * Hands out the bidirectional streams of an endpoint connection as pairs of owned send and receive
 * halves, for streams the peer opened as well as for those opened here. Both halves of a pair
 * carry the same stream id, the connection and the executor of the awaiting coroutine, on which
 * their later releases run.
 */
#include "varrow-blobs/net/connection.h"

#include <boost/asio/this_coro.hpp>

#include "varrow-blobs/net/quic_streams.h"

namespace varrow_blobs::net {

namespace asio = boost::asio;

provider::Task<support::Result<provider::AcceptedStream>> BlobsConnection::accept_bi() {
  auto id = co_await conn_.accept_bi();
  if (!id) {
    // Taken before the error is moved: inside one call, the move could be evaluated ahead of the
    // read.
    const auto kind = connection_failure_kind(id.error());
    co_return std::unexpected(io_error_of(kind, std::move(id).error()));
  }
  auto ex = co_await asio::this_coro::executor;
  provider::AcceptedStream s;
  s.stream_id = static_cast<std::uint64_t>(*id);
  s.send = std::make_unique<QuicSendStream>(conn_, *id, ex);
  s.recv = std::make_unique<QuicRecvStream>(conn_, *id, ex);
  co_return s;
}

get::Task<support::Result<get::StreamHalves>> BlobsConnection::open_stream_pair() {
  auto id = co_await conn_.open_bi();
  if (!id) {
    const auto kind = connection_failure_kind(id.error());
    co_return std::unexpected(io_error_of(kind, std::move(id).error()));
  }
  auto ex = co_await asio::this_coro::executor;
  get::StreamHalves halves;
  halves.send = std::make_unique<QuicSendStream>(conn_, *id, ex);
  halves.recv = std::make_unique<QuicRecvStream>(conn_, *id, ex);
  co_return halves;
}

void BlobsConnection::close(std::uint64_t code, std::string_view reason) {
  conn_.close(code, reason);
}

std::uint64_t BlobsConnection::stable_id() const {
  return conn_.quic().stable_id();
}

std::array<std::uint8_t, 32> BlobsConnection::remote_id() const {
  return conn_.remote_id().bytes();
}

}  // namespace varrow_blobs::net
