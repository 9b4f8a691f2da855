// The blob half of the store client: adding byte buffers and files,
// observing which chunks of a blob are present, listing and deleting
// blobs, the three exports (to a file, as verified chunk ranges, as byte
// ranges) and the import of a verified stream read from a peer. Every
// operation is one request of the store's request set; streaming answers
// are wrapped in progress objects that send their request only when first
// read and check the items against the order rules (api/proto/rules.h).
// The empty blob is answered here and never reaches the store.
//
// `Blobs` is a cheap handle and may be used from any number of tasks;
// each progress object belongs to one task and is used once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "support/shared_bytes.h"
#include "varrow-blobs/api/client.h"
#include "varrow-blobs/api/proto/rules.h"
#include "varrow-blobs/hash.h"
#include "varrow-blobs/util/stream.h"

namespace varrow_blobs::api::blobs {

using proto::AddProgressItem;
using proto::BaoItem;
using proto::Bitfield;
using proto::ByteRanges;
using proto::ChunkRanges;
using proto::ExportProgressItem;
using proto::ExportRangesItem;
using util::temp_tag::TempTag;

template <class T>
using Opener = std::function<Task<support::Result<proto::Rx<T>>>()>;

// A receiver already holding `items`: the in-process answer that stands in
// for a store request.
template <class T>
proto::Rx<T> local_response(std::vector<T> items) {
  auto [tx, rx] = support::async::channel<T>(items.empty() ? 1 : items.size());
  for (auto& item : items) (void)tx.try_send(std::move(item));
  return std::move(rx);
}

// The fields of an add request, without its progress channel.
struct ImportBytes {
  support::SharedBytes data;
  BlobFormat format = BlobFormat::Raw;
  proto::Scope scope = proto::Scope::global();
};
struct ImportPath {
  std::filesystem::path path;
  proto::ImportMode mode = proto::ImportMode::Copy;
  BlobFormat format = BlobFormat::Raw;
  proto::Scope scope = proto::Scope::global();
};

class AddProgress {
 public:
  AddProgress(Client client, std::function<proto::Command(proto::Tx<AddProgressItem>)> make)
      : client_(std::move(client)), make_(std::move(make)) {}
  // The next item; none after the terminal one (or a violation, which comes
  // as one Error item) or when the store closed the stream.
  Task<std::optional<AddProgressItem>> next();
  // The new blob's temp tag, or the failure as RequestError::Inner.
  Task<support::Result<TempTag>> temp_tag() &&;

 private:
  Client client_;
  std::function<proto::Command(proto::Tx<AddProgressItem>)> make_;
  std::optional<proto::Rx<AddProgressItem>> rx_;
  proto::rules::AddProgressRules rules_;
  bool started_ = false;
  bool ended_ = false;
};

class ObserveStream {
 public:
  explicit ObserveStream(proto::Rx<Bitfield> rx) : rx_(std::move(rx)) {}
  // The next bitfield; none once the store ended the observation.
  Task<std::optional<Bitfield>> next();
  // The same, telling the two ends apart for a caller that waits on other
  // things beside: CommonError::Closed once the store ended the
  // observation, CommonError::Cancelled when the wait was cancelled before
  // anything was taken.
  Task<support::Result<Bitfield>> recv() { return rx_.recv(); }

 private:
  proto::Rx<Bitfield> rx_;
};

class ObserveProgress {
 public:
  explicit ObserveProgress(Opener<Bitfield> open) : open_(std::move(open)) {}
  // The blob's current bitfield; the observation ends after it.
  Task<support::Result<Bitfield>> first() &&;
  // The current bitfield, then one after each change.
  Task<support::Result<ObserveStream>> stream() &&;

 private:
  Opener<Bitfield> open_;
};

class ListStream {
 public:
  explicit ListStream(proto::Rx<store::fs::meta::ListBlobsItem> rx) : rx_(std::move(rx)) {}
  // The empty hash first, then every stored hash; a failure is the last
  // item.
  Task<std::optional<support::Result<Hash>>> next();

 private:
  proto::Rx<store::fs::meta::ListBlobsItem> rx_;
  proto::rules::ListBlobsRules rules_;
  bool gave_empty_ = false;
  bool ended_ = false;
};

class BlobsListProgress {
 public:
  explicit BlobsListProgress(Opener<store::fs::meta::ListBlobsItem> open)
      : open_(std::move(open)) {}
  Task<support::Result<ListStream>> stream() &&;

 private:
  Opener<store::fs::meta::ListBlobsItem> open_;
};

class ExportProgress {
 public:
  explicit ExportProgress(Opener<ExportProgressItem> open) : open_(std::move(open)) {}
  // The exported blob's size.
  Task<support::Result<std::uint64_t>> finish() &&;

 private:
  Opener<ExportProgressItem> open_;
};

// Rule-checked items of a Bao export; an Error item ends it.
class BaoStream {
 public:
  BaoStream(Opener<BaoItem> open, const ChunkRanges& ranges)
      : open_(std::move(open)), rules_(ranges) {}
  Task<std::optional<BaoItem>> next();

 private:
  Opener<BaoItem> open_;
  std::optional<proto::Rx<BaoItem>> rx_;
  proto::rules::ExportBaoRules rules_;
  bool ended_ = false;
};

// (index, child hash) pairs read from the leaves of a hash sequence export.
class HashesWithIndex {
 public:
  explicit HashesWithIndex(BaoStream s) : s_(std::move(s)) {}
  Task<std::optional<support::Result<std::pair<std::uint64_t, Hash>>>> next();

 private:
  BaoStream s_;
  std::vector<std::pair<std::uint64_t, Hash>> pending_;
  std::size_t at_ = 0;
};

class ExportBaoProgress {
 public:
  ExportBaoProgress(Opener<BaoItem> open, ChunkRanges ranges)
      : open_(std::move(open)), ranges_(std::move(ranges)) {}
  BaoStream stream() && { return BaoStream(std::move(open_), ranges_); }
  // Sends the request and gives the store's items as they come, unchecked,
  // for a caller that checks each item itself. Fails with the request
  // error.
  Task<support::Result<proto::Rx<BaoItem>>> receiver() && { return open_(); }
  HashesWithIndex hashes_with_index() && { return HashesWithIndex(std::move(*this).stream()); }
  // The leaves' data in one buffer (a single leaf is handed on unchanged).
  // Fails with an ExportBaoError.
  Task<support::Result<support::SharedBytes>> data_to_bytes() &&;
  // Writes the verified stream (the size as 8 bytes, parents and leaves) to
  // `out`, reporting the bytes written so far after each piece. Fails with
  // an ExportBaoError (a write failure is ExportBaoIo).
  Task<support::Status> write_with_progress(util::stream::SendStream& out,
                                            const std::function<void(std::uint64_t)>& progress) &&;

 private:
  Opener<BaoItem> open_;
  ChunkRanges ranges_;
};

class ExportRangesProgress {
 public:
  ExportRangesProgress(Opener<ExportRangesItem> open, ByteRanges ranges)
      : open_(std::move(open)), ranges_(std::move(ranges)) {}
  // The blob's size and the requested bytes within it, joined in order.
  Task<support::Result<std::pair<std::uint64_t, support::SharedBytes>>> concatenate_with_size() &&;

 private:
  Opener<ExportRangesItem> open_;
  ByteRanges ranges_;
};

// The end of a byte-range export that stopped short.
support::Error export_ranges_ended_early();
// The end of a Bao export that stopped short: the store closed the stream
// before everything asked for had come. The predicate knows it wherever it
// sits in a chain.
support::Error export_bao_ended_early();
bool is_export_bao_ended_early(const support::Error& e);

// The sending side of an import of verified content and its one answer.
struct ImportBaoHandle {
  proto::Tx<proto::BaoContentItem> tx;
  support::async::OneshotReceiver<support::Status> rx;
};

class Blobs {
 public:
  explicit Blobs(Client client) : client_(std::move(client)) {}

  AddProgress add_bytes(std::vector<std::uint8_t> data) const;
  AddProgress add_bytes_impl(ImportBytes req) const;
  AddProgress add_path_with_opts_impl(ImportPath req) const;

  ObserveProgress observe_with_opts(const Hash& hash) const;
  BlobsListProgress list() const;
  // Never asks about the empty blob; the request goes out even when the
  // list is empty then.
  Task<support::Status> delete_(std::vector<Hash> hashes) const {
    return delete_with_opts(std::move(hashes), false);
  }
  Task<support::Status> delete_with_opts(std::vector<Hash> hashes, bool force) const;

  ExportProgress export_with_opts(const Hash& hash, proto::ExportMode mode,
                                  std::filesystem::path target) const;
  ExportBaoProgress export_bao_with_opts(const Hash& hash, ChunkRanges ranges,
                                         std::size_t capacity = kProgressCapacity) const;
  ExportRangesProgress export_ranges_with_opts(const Hash& hash, ByteRanges ranges) const;
  // The whole blob in memory; fails with an ExportBaoError.
  Task<support::Result<support::SharedBytes>> get_bytes(const Hash& hash) const;

  // Opens an import of verified content of (hash, size); size is never 0.
  Task<support::Result<ImportBaoHandle>> import_bao_with_opts(const Hash& hash, std::uint64_t size,
                                                              std::size_t capacity) const;
  Task<support::Result<ImportBaoHandle>> import_bao(const Hash& hash, std::uint64_t size,
                                                    std::size_t capacity) const {
    return import_bao_with_opts(hash, size, capacity);
  }
  // Reads one blob's verified stream for `ranges` from `stream`, checks it
  // against `hash` and stores it; on success the stream is positioned
  // after this blob. Fails with a RequestError.
  Task<support::Status> import_bao_reader(const Hash& hash, const ChunkRanges& ranges,
                                          util::stream::RecvStream& stream) const;

  const Client& client() const { return client_; }

 private:
  template <class T, class Make>
  Opener<T> streaming(Make make, std::size_t capacity = kProgressCapacity) const;

  Client client_;
};

}  // namespace varrow_blobs::api::blobs
