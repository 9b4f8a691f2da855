// A connection of the endpoint as the blob protocol uses it: the answering
// side accepts the bidirectional streams the peer opens on it
// (provider::ProviderConnection), the asking side opens one per request
// (get::GetStreamPair), both as the QUIC stream halves of quic_streams.h.
//
//   auto conn = co_await endpoint.connect(addr, std::string(protocol::ALPN));
//   auto stats = co_await store.remote()
//                    .fetch(net::BlobsConnection::make(*conn), content)
//                    .complete();
//
// Failures to open or accept a stream are I/O errors of the connection's
// outcome (quic_streams.h: connection_failure_kind). A shared handle: any
// task, any thread; the streams it hands out keep the connection alive.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "varrow-blobs/get/fsm.h"
#include "varrow-blobs/provider/provider.h"
#include "varrow/endpoint/connection.h"

namespace varrow_blobs::net {

class BlobsConnection final : public provider::ProviderConnection, public get::GetStreamPair {
 public:
  explicit BlobsConnection(varrow::endpoint::Connection connection)
      : conn_(std::move(connection)) {}
  static std::shared_ptr<BlobsConnection> make(varrow::endpoint::Connection connection) {
    return std::make_shared<BlobsConnection>(std::move(connection));
  }

  const varrow::endpoint::Connection& connection() const { return conn_; }

  // The next stream the peer opens; its halves release on the caller's
  // executor.
  provider::Task<support::Result<provider::AcceptedStream>> accept_bi() override;
  // A fresh stream for one request.
  get::Task<support::Result<get::StreamHalves>> open_stream_pair() override;
  void close(std::uint64_t code, std::string_view reason) override;
  std::uint64_t stable_id() const override;
  std::array<std::uint8_t, 32> remote_id() const override;

 private:
  varrow::endpoint::Connection conn_;
};

}  // namespace varrow_blobs::net
