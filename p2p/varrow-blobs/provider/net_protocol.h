// The blob protocol's handler as the node holds it: the store it serves
// from, the event sender every connection gets a copy of, and the limits
// of one peer over all its connections (peer_gate.h). Without an
// event sender the defaults apply: get and get-many are served silently,
// push and observe refused with permission, nothing throttled.
//
// A shared handle: copies share one record; any task, any thread.
#pragma once

#include <memory>
#include <optional>

#include "varrow-blobs/provider/provider.h"

namespace varrow::endpoint {
class Connection;
}

namespace varrow_blobs::net_protocol {

class BlobsProtocol {
 public:
  static BlobsProtocol create(provider::StoreHandle store, std::optional<provider::events::EventSender> events = {},
                              provider::Limits limits = {}) {
    return BlobsProtocol(std::make_shared<const Inner>(
        Inner{std::move(store), events ? std::move(*events) : provider::events::EventSender{},
              provider::PeerGate(limits)}));
  }

  const provider::StoreHandle& store() const { return inner_->store; }
  const provider::events::EventSender& events() const { return inner_->events; }

  // Serves one accepted connection on "/varrow-bytes/4" until it ends.
  provider::Task<void> handle(std::shared_ptr<provider::ProviderConnection> connection) const {
    return provider::handle_connection(std::move(connection), inner_->store, inner_->events, inner_->gate);
  }
  // The same for a connection the endpoint accepted on that protocol.
  provider::Task<void> handle(varrow::endpoint::Connection connection) const;

 private:
  struct Inner {
    provider::StoreHandle store;
    provider::events::EventSender events;
    provider::PeerGate gate;
  };
  explicit BlobsProtocol(std::shared_ptr<const Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<const Inner> inner_;
};

}  // namespace varrow_blobs::net_protocol
