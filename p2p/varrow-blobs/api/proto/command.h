// The blob store's request set: the 23 kinds of client request the store
// actor accepts on its request channel, each a record with the reply
// channels its answer travels on, and the items those channels carry (Bao
// export items, byte-range export items, batch responses, byte-stream
// updates). The metadata-only requests are the metadata actor's own
// records, forwarded unchanged. A client builds one request, sends it as a
// `Command` and reads its channels; the store never answers any other way.
//
// Values move between tasks through channels; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "support/async/channel.h"
#include "support/async/oneshot.h"
#include "support/error.h"
#include "support/range_set.h"
#include "support/shared_bytes.h"
#include "varrow-blobs/api/proto/bitfield.h"
#include "varrow-blobs/api/proto/progress.h"
#include "varrow-blobs/hash.h"
#include "varrow-blobs/store/fs/bao_file.h"
#include "varrow-blobs/store/fs/export_path.h"
#include "varrow-blobs/store/fs/meta/proto.h"
#include "varrow-blobs/util/temp_tag.h"

namespace varrow_blobs::api::proto {

template <class T>
using Tx = support::async::Sender<T>;
template <class T>
using Rx = support::async::Receiver<T>;
template <class T>
using Reply = support::async::OneshotSender<T>;

using bitfield::Bitfield;
using store::fs::bao_file::BaoContentItem;
using store::fs::bao_file::BaoLeaf;
using store::fs::bao_file::BaoParent;
using ChunkRanges = support::RangeSet;
// Byte ranges: half-open, sorted, disjoint; the last may run to the end.
using ByteRanges = support::RangeSet;

// The items of a Bao export, in stream order: the size, then parents and
// leaves in pre-order, then done, or an error item after which nothing
// follows.
namespace bao_item {
struct Size {
  std::uint64_t size;
};
struct Done {};
struct Error {
  support::Error error;
};
}  // namespace bao_item
using BaoItem = std::variant<bao_item::Size, BaoParent, BaoLeaf, bao_item::Error, bao_item::Done>;

// The items of a byte-range export: the size, then data in increasing
// order, or an error item.
namespace export_ranges {
struct Size {
  std::uint64_t size;
};
struct Data {
  std::uint64_t offset;
  support::SharedBytes data;
};
struct Error {
  support::Error error;
};
}  // namespace export_ranges
using ExportRangesItem =
    std::variant<export_ranges::Size, export_ranges::Data, export_ranges::Error>;

// What a batch's client sends: a (hash, format) whose temp tag it dropped,
// or a keep-alive the store ignores.
namespace batch_response {
struct Drop {
  HashAndFormat value;
};
struct Ping {};
}  // namespace batch_response
using BatchResponse = std::variant<batch_response::Drop, batch_response::Ping>;

// One piece of an imported byte stream, or its end.
namespace byte_stream {
struct Bytes {
  support::SharedBytes data;
};
struct Done {};
}  // namespace byte_stream
using ImportByteStreamUpdate = std::variant<byte_stream::Bytes, byte_stream::Done>;

enum class ImportMode : std::uint8_t { Copy = 0, TryReference = 1 };
using ExportMode = store::fs::export_path::ExportMode;

// Every hash with an entry, then ListDone; or one error item.
struct ListRequest {
  Tx<store::fs::meta::ListBlobsItem> tx;
};
// Opens a numbered temp-tag scope, answered on `tx`; temp tags created in
// it live until the client closes `rx` (and the store then ends the scope).
struct BatchRequest {
  Reply<Scope> tx;
  Rx<BatchResponse> rx;
};
using BlobDeleteRequest = store::fs::meta::BlobDeleteRequest;
// Stores verified items of the blob: `size` is the blob's (never 0), `rx`
// carries parents and leaves as a verifying decoder yields them; the store
// checks no hash itself. Answered once `rx` ends: success, "invalid size"
// (a leaf that covers the last chunk without ending at `size`, or ends
// past it) or the storage's error. Items of a complete blob are ignored.
struct ImportBaoRequest {
  Hash hash;
  std::uint64_t size;
  Rx<BaoContentItem> rx;
  Reply<support::Status> tx;
};
// The verified stream of `ranges` from what is stored, every piece checked
// before it is sent: Size, parents and leaves (whole chunk groups) in
// pre-order, Done; or, at the first missing or damaged part, one Error
// item. A blob without a known size gives an empty stream; an unknown one
// a single not-found error.
struct ExportBaoRequest {
  Hash hash;
  ChunkRanges ranges;
  Tx<BaoItem> tx;
};
// Size, then the bytes of each range clipped to the size, in pieces of at
// most 1024 bytes counted from the range's start; an Error item (not
// found, "missing range: ...") where chunks are not present.
struct ExportRangesRequest {
  Hash hash;
  ByteRanges ranges;
  Tx<ExportRangesItem> tx;
};
// The blob's current bitfield (size 0, no chunks, for an unknown blob),
// then the whole bitfield again after each change, until the client closes
// the stream; a busy entity or a poisoned blob ends it.
struct ObserveRequest {
  Hash hash;
  Tx<Bitfield> tx;
};
using BlobStatusRequest = store::fs::meta::BlobStatusRequest;
// The three imports answer on `tx` with progress items ending in Done
// (the blob's temp tag, in `scope`) or Error.
struct ImportBytesRequest {
  support::SharedBytes data;
  BlobFormat format;
  Scope scope;
  Tx<AddProgressItem> tx;
};
// `rx` must end with byte_stream::Done; a stream that closes without it
// fails with an unexpected end of file.
struct ImportByteStreamRequest {
  BlobFormat format;
  Scope scope;
  Tx<AddProgressItem> tx;
  Rx<ImportByteStreamUpdate> rx;
};
// `path` must be absolute; TryReference keeps a large file where it is.
struct ImportPathRequest {
  std::filesystem::path path;
  ImportMode mode;
  BlobFormat format;
  Scope scope;
  Tx<AddProgressItem> tx;
};
// Writes a complete blob to the absolute `target`: Size, copy progress,
// Done; or Error.
struct ExportPathRequest {
  Hash hash;
  ExportMode mode;
  std::filesystem::path target;
  Tx<ExportProgressItem> tx;
};
struct ListTagsRequest {
  store::fs::meta::ListTagsRequest request;
  Tx<store::fs::meta::ListTagsItem> tx;
};
using SetTagRequest = store::fs::meta::SetTagRequest;
using DeleteTagsRequest = store::fs::meta::DeleteTagsRequest;
using RenameTagRequest = store::fs::meta::RenameTagRequest;
using CreateTagRequest = store::fs::meta::CreateTagRequest;
// Every (hash, format) a live temp tag protects, in any scope, then
// ListDone: a listing cut short shows by its missing end, so nobody mistakes
// it for all the protected values.
using ListTempTagsItem = std::variant<HashAndFormat, store::fs::meta::ListDone, support::Error>;
struct ListTempTagsRequest {
  Tx<ListTempTagsItem> tx;
};
// A temp tag for `value` in `scope`; its protection ends when it drops.
struct CreateTempTagRequest {
  Scope scope;
  HashAndFormat value;
  Reply<util::temp_tag::TempTag> tx;
};
using SyncDbRequest = store::fs::meta::SyncDbRequest;
// Answered once no task runs and nothing is queued inside the store.
struct WaitIdleRequest {
  Reply<std::monostate> tx;
};
// Records a clean close and stops the metadata actor (later database
// requests see their reply channel close); the store actor keeps serving.
using ShutdownRequest = store::fs::meta::ShutdownRequest;
using ClearProtectedRequest = store::fs::meta::ClearProtectedRequest;

// In the order of their discriminants, 0 to 22.
using Command =
    std::variant<ListRequest, BatchRequest, BlobDeleteRequest, ImportBaoRequest, ExportBaoRequest,
                 ExportRangesRequest, ObserveRequest, BlobStatusRequest, ImportBytesRequest,
                 ImportByteStreamRequest, ImportPathRequest, ExportPathRequest, ListTagsRequest,
                 SetTagRequest, DeleteTagsRequest, RenameTagRequest, CreateTagRequest,
                 ListTempTagsRequest, CreateTempTagRequest, SyncDbRequest, WaitIdleRequest,
                 ShutdownRequest, ClearProtectedRequest>;

// The request's kind and its main fields, for trace lines:
// "ExportBaoRequest { hash: <hex>, ranges: {[0, ..)} }".
std::string debug(const Command& cmd);

}  // namespace varrow_blobs::api::proto
