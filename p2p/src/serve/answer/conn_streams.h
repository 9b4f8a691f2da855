// One bidirectional stream of a peer connection as the record exchanges of
// the base library see it (join frames, hellos): a sending half that writes
// every byte and a receiving half that reads an exact number of bytes.
//
// Each half holds a copy of the connection (so the connection lives as long
// as the half) and is used by one task at a time.
#pragma once

#include <cstdint>

#include "base/streams.h"
#include "varrow/endpoint/connection.h"

namespace qiv_p2p::serve {

class ConnSend final : public qiv_p2p_base::SendStream {
 public:
  ConnSend(varrow::endpoint::Connection connection, std::int64_t stream)
      : connection_(std::move(connection)), stream_(stream) {}
  qiv_p2p_base::Task<support::Status> write_all(std::span<const std::uint8_t> bytes) override;
  // Ends the sending half: the peer reads to its end.
  qiv_p2p_base::Task<support::Status> finish();

 private:
  varrow::endpoint::Connection connection_;
  std::int64_t stream_;
};

class ConnRecv final : public qiv_p2p_base::RecvStream {
 public:
  ConnRecv(varrow::endpoint::Connection connection, std::int64_t stream)
      : connection_(std::move(connection)), stream_(stream) {}
  // Error: the connection's read error, or "the stream ended early" when
  // the peer finished before `buf` was full.
  qiv_p2p_base::Task<support::Status> read_exact(std::span<std::uint8_t> buf) override;

 private:
  varrow::endpoint::Connection connection_;
  std::int64_t stream_;
};

}  // namespace qiv_p2p::serve
