// The command handlers of the metadata actor: read commands on either table
// set, write commands on the write transaction's set, and the two listings
// that run on a snapshot as tasks of their own. A handler puts its answer
// into `out` as its last step, so a handler that fails has not answered;
// its error stops the actor. The actor decides when the answers go out
// (after the commit, for a write batch). Handlers run on the actor's
// thread, listings on any one thread at a time.
#pragma once

#include <chrono>
#include <functional>
#include <unordered_set>

#include <boost/asio/awaitable.hpp>

#include "support/async/channel.h"
#include "varrow-blobs/store/fs/meta/proto.h"
#include "varrow-blobs/store/fs/meta/replies.h"

namespace varrow_blobs::store::fs::meta {

using ProtectedSet = std::unordered_set<Hash>;

support::Status handle_readonly(const TableReader& tables, const TableHandles& h, ReadOnlyCommand& cmd,
                                ProtectedSet& protected_set, Replies& out);
support::Status handle_readwrite(Tables& tables, ReadWriteCommand& cmd, ProtectedSet& protected_set,
                                 Replies& out);

// "auto-" and the time in UTC with milliseconds, then "-1", "-2", ... until
// `exists` reports a name free. A failed lookup counts as free.
Tag tag_auto(std::chrono::system_clock::time_point time,
             const std::function<support::Result<bool>(const Tag&)>& exists);

boost::asio::awaitable<void> list_blobs(ReadOnlyTables snapshot, support::async::Sender<ListBlobsItem> tx);
boost::asio::awaitable<void> list_tags(ReadOnlyTables snapshot, ListTagsRequest request,
                                       support::async::Sender<ListTagsItem> tx);

}  // namespace varrow_blobs::store::fs::meta
