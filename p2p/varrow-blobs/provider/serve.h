// The serving bodies of the provider's four requests, once a request was
// read and allowed: get and get-many stream verified blob data from the
// store to the peer, push imports verified data the peer sends, observe
// streams the changes of a blob's present chunks. Also the writer of one
// blob's response and of one observe item.
//
// Per-blob response: the size (8 bytes, little-endian), then in pre-order
// each parent pair (64 bytes) and each chunk group's raw bytes of the asked
// ranges. Observe stream: items framed as a varint length and an
// ObserveItem record; the first carries the whole bitfield, later ones the
// exclusive or of the previous and new chunk ranges.
//
// Each body runs in its stream's task.
#pragma once

#include <cstdint>

#include "varrow-blobs/api/proto/bitfield.h"
#include "varrow-blobs/protocol/request.h"
#include "varrow-blobs/provider/provider.h"

namespace varrow_blobs::provider {

Task<support::Status> handle_get_impl(StoreHandle store, const protocol::GetRequest& request, ProgressWriter& writer);
Task<support::Status> handle_get_many_impl(StoreHandle store, const protocol::GetManyRequest& request,
                                           ProgressWriter& writer);
Task<support::Status> handle_push_impl(StoreHandle store, const protocol::PushRequest& request, ProgressReader& reader);
Task<support::Status> handle_observe_impl(StoreHandle store, const protocol::ObserveRequest& request,
                                          ProgressWriter& writer);

// One blob's response; fails with an ExportBaoError.
Task<support::Status> send_blob(StoreHandle store, const Hash& hash, const protocol::ChunkRanges& ranges,
                                ProgressWriter& writer, std::uint64_t index);
Task<support::Status> send_observe_item(ProgressWriter& writer, const protocol::ObserveItem& item);

// The size a later observe item carries, from the previous and new bitfields.
std::uint64_t observe_item_size(const api::proto::Bitfield& previous, const api::proto::Bitfield& next);

}  // namespace varrow_blobs::provider
