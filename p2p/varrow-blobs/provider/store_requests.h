// The provider's road to the blob store: the four store operations it
// serves peers with (Bao export, reading hash-sequence entries, Bao import
// of pushed data, observation), each one request of the store's request set
// sent on the store's request channel.
//
// StoreHandle is a copy of the store's request sender; any task, any
// thread. A StoreHashSeqSource belongs to one task.
#pragma once

#include <cstdint>
#include <system_error>

#include "support/async/channel.h"
#include "support/error.h"
#include "varrow-blobs/api/error.h"
#include "varrow-blobs/api/proto/command.h"
#include "varrow-blobs/hashseq.h"
#include "varrow-blobs/protocol/range_spec.h"
#include "varrow-blobs/util/stream.h"

namespace varrow_blobs::provider {

using StoreHandle = support::async::Sender<api::proto::Command>;
template <class T>
using Task = boost::asio::awaitable<T>;

// Capacity of the item stream of a Bao export.
inline constexpr std::size_t kExportCapacity = 32;

// The export error the get and get-many handlers carry is the store
// client's (api::ExportBaoError).
using api::ExportBaoError;
support::Error make(ExportBaoError e, support::Error source);

// "export bao stream ended before all requested data was sent"
support::Error export_bao_ended_early();

// The items of the verified stream of `ranges` of `hash`. The hash of empty
// content is answered here, without the store. Fails with
// ExportBaoError::Send when the store is gone.
Task<support::Result<api::proto::Rx<api::proto::BaoItem>>> export_bao(StoreHandle store, const Hash& hash,
                                                                      const protocol::ChunkRanges& ranges);

// Hash-sequence windows read with a byte-range export.
class StoreHashSeqSource final : public HashSeqSource {
 public:
  explicit StoreHashSeqSource(StoreHandle store) : store_(std::move(store)) {}
  Task<support::Result<Ranges>> export_ranges(const Hash& hash, std::uint64_t start, std::uint64_t end) override;

 private:
  StoreHandle store_;
};

// Reads one per-blob response (8-byte size, then the verified items of
// `ranges`) from `recv`, checks it against `hash` and stores it through a
// Bao import. Leaves `recv` just after the blob's data.
Task<support::Status> import_bao_reader(StoreHandle store, const Hash& hash, const protocol::ChunkRanges& ranges,
                                        util::stream::RecvStream& recv);

// The blob's bitfield now and after each change.
Task<support::Result<api::proto::Rx<api::proto::Bitfield>>> observe(StoreHandle store, const Hash& hash);

}  // namespace varrow_blobs::provider
