/*
 * Awaits the channel on a sender copy kept in the coroutine frame and turns failure into an Rpc
 * error.
 */
#include "varrow-blobs/api/client.h"

#include "support/log.h"

namespace varrow_blobs::api {

Task<support::Status> Client::send(proto::Command cmd) const {
  auto tx = tx_;
  auto sent = co_await tx.send(std::move(cmd));
  if (!sent) co_return std::unexpected(rpc(send_error()));
  co_return support::Status{};
}

}  // namespace varrow_blobs::api
