// The typed client of the blob store: the one handle through which the
// rest of the node adds, lists, tags, exports and fetches blobs. It holds
// nothing but the sending side of the store's request channel and hands out
// the three views that share it. Cheap to copy; any task, any thread.
#pragma once

#include "varrow-blobs/api/blobs.h"
#include "varrow-blobs/api/client.h"
#include "varrow-blobs/api/remote.h"
#include "varrow-blobs/api/tags.h"
#include "varrow-blobs/store/fs/store.h"

namespace varrow_blobs::api {

class Store : public Client {
 public:
  using Client::Client;
  explicit Store(const store::fs::FsStore& store) : Client(store.requests()) {}

  blobs::Blobs blobs() const { return blobs::Blobs(*this); }
  tags::Tags tags() const { return tags::Tags(*this); }
  remote::Remote remote() const { return remote::Remote(*this); }
};

}  // namespace varrow_blobs::api
