// The downloader of the store client. `local_for_request` works out what of
// a blob-protocol request the local store already holds (the root's
// bitfield, the child hashes readable from the present part of the root and
// their bitfields); `LocalInfo::missing` shrinks the request to what is
// absent. `fetch` brings a blob, or a hash sequence and all its children,
// from one peer into the store: one stream, one request for exactly the
// missing chunk ranges, every item verified and imported as it arrives.
// Child hashes are always read from the local copy of the root.
//
// A fetch runs in the task that reads its progress; `Remote` is a cheap
// handle for any number of tasks. A GetProgress belongs to one task.
#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <variant>

#include "varrow-blobs/api/blobs.h"
#include "varrow-blobs/api/client.h"
#include "varrow-blobs/get/fsm.h"
#include "varrow-blobs/protocol/request.h"

namespace varrow_blobs::api::remote {

using get::GetStreamPair;
using get::fsm::Stats;
using protocol::GetRequest;

// Raw: the root whole and nothing else; HashSeq: the root and every child.
GetRequest request_for(const HashAndFormat& content);

struct LocalChildren {
  std::map<std::uint64_t, Hash> child_hashes;
  std::map<Hash, proto::Bitfield> child_bitfields;
};

struct LocalInfo {
  std::shared_ptr<const GetRequest> request;
  proto::Bitfield bitfield;
  std::optional<LocalChildren> children;  // none for a root-only request

  // Everything the request wants is present.
  bool is_complete() const;
  // The request for what is absent, with the same root.
  GetRequest missing() const;
};

// Receives the request's payload bytes so far; fails once nobody listens.
using ProgressSink = std::function<Task<support::Status>(std::uint64_t)>;

namespace progress_item {
struct Progress {
  std::uint64_t bytes;
};
struct Done {
  Stats stats;
};
struct Error {
  support::Error error;
};
}  // namespace progress_item
using GetProgressItem =
    std::variant<progress_item::Progress, progress_item::Done, progress_item::Error>;

inline constexpr std::size_t kFetchProgressCapacity = 64;

class GetProgress {
 public:
  // Runs the fetch; the sink outlives the returned task.
  using Op = std::function<Task<support::Result<Stats>>(const ProgressSink&)>;
  explicit GetProgress(Op op) : op_(std::move(op)) {}
  GetProgress(GetProgress&&) = default;
  GetProgress& operator=(GetProgress&&) = delete;
  ~GetProgress();

  // Progress values, then exactly one Done or Error, then none. The fetch
  // starts on the first call and is cancelled when this object goes.
  Task<std::optional<GetProgressItem>> next();
  // The fetch's result, its progress passed over.
  Task<support::Result<Stats>> complete() &&;

 private:
  Op op_;
  std::optional<proto::Rx<GetProgressItem>> rx_;
  std::shared_ptr<boost::asio::cancellation_signal> cancel_;
  bool ended_ = false;
};

// The size of a blob's import channel: 2 for blobs under one chunk group,
// one more for each group, at most 64.
std::size_t import_buffer(std::uint64_t size);

class Remote {
 public:
  explicit Remote(Client client) : client_(std::move(client)), blobs_(client_) {}

  Task<support::Result<LocalInfo>> local_for_request(GetRequest request) const;
  Task<support::Result<LocalInfo>> local_for_request(const HashAndFormat& content) const {
    return local_for_request(request_for(content));
  }

  // Nothing happens until the progress is read.
  GetProgress fetch(std::shared_ptr<GetStreamPair> connection, HashAndFormat content) const;
  Task<support::Result<Stats>> fetch_sink(std::shared_ptr<GetStreamPair> connection,
                                          HashAndFormat content, const ProgressSink& sink) const;
  // One request against one peer, everything received written to the store.
  Task<support::Result<Stats>> execute_get_sink(std::shared_ptr<GetStreamPair> connection,
                                                GetRequest request, const ProgressSink& sink) const;

 private:
  Client client_;
  blobs::Blobs blobs_;
};

// One blob of a fetch, from its header to the end of its content: size,
// verified items into the store's import, progress after every item.
// `payload` is the request's running count of leaf bytes.
Task<support::Result<get::fsm::AtEndBlob>> get_blob_ranges_impl(get::fsm::AtBlobHeader header,
                                                                const Hash& hash,
                                                                const blobs::Blobs& store,
                                                                const ProgressSink& sink,
                                                                std::uint64_t& payload);

}  // namespace varrow_blobs::api::remote
