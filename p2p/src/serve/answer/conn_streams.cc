/*
 * Forwards whole writes and the finish to the connection under the stored stream number, and
 * builds exact reads by looping over its partial ones.
 */
#include "serve/answer/conn_streams.h"

namespace qiv_p2p::serve {

qiv_p2p_base::Task<support::Status> ConnSend::write_all(std::span<const std::uint8_t> bytes) {
  co_return co_await connection_.write_all(stream_, bytes);
}

qiv_p2p_base::Task<support::Status> ConnSend::finish() {
  co_return co_await connection_.finish(stream_);
}

qiv_p2p_base::Task<support::Status> ConnRecv::read_exact(std::span<std::uint8_t> buf) {
  // An empty `buf` succeeds without reading, so a zero count inside the loop is taken as the
  // stream's end.
  while (!buf.empty()) {
    auto n = co_await connection_.read(stream_, buf);
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return support::fail("the stream ended early");
    buf = buf.subspan(*n);
  }
  co_return support::Status();
}

}  // namespace qiv_p2p::serve
