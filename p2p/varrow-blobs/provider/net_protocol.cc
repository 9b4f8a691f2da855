/*
 * Wraps an accepted endpoint connection as a provider connection and serves it through the other
 * overload.
 */
#include "varrow-blobs/provider/net_protocol.h"

#include "varrow-blobs/net/connection.h"

namespace varrow_blobs::net_protocol {

provider::Task<void> BlobsProtocol::handle(varrow::endpoint::Connection connection) const {
  return handle(net::BlobsConnection::make(std::move(connection)));
}

}  // namespace varrow_blobs::net_protocol
