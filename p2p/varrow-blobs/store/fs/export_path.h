// Export of a complete blob to a file at an absolute path the caller names,
// with its progress on a stream: a copy (a copy-on-write clone where the
// file system allows it), or, in the reference mode, a hand-over of the
// store's own data file, recorded as an external data path of the blob.
// Runs as one operation of the blob's entity actor; its file work blocks
// that task, the block copy yields after every block, and the flushes run
// on the store's worker threads.
#pragma once

#include <cstdint>
#include <filesystem>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "support/async/channel.h"
#include "support/error.h"
#include "varrow-blobs/api/proto/progress.h"
#include "varrow-blobs/hash.h"
#include "varrow-blobs/store/fs/file.h"
#include "varrow-blobs/store/fs/meta/actor.h"
#include "varrow-blobs/store/fs/options.h"

namespace varrow_blobs::store::fs::export_path {

using api::proto::ExportProgressItem;
using ProgressSender = support::async::Sender<ExportProgressItem>;

enum class ExportMode : std::uint8_t { Copy = 0, TryReference = 1 };

struct ExportPathRequest {
  Hash hash;
  ExportMode mode = ExportMode::Copy;
  std::filesystem::path target;
};

enum class CopyResult : std::uint8_t { Reflinked, Copied };
std::string_view debug(CopyResult r);  // "Reflinked", "Copied"

// Most external paths recorded for one blob.
inline constexpr std::size_t kMaxExternalPaths = 8;

// The whole command: every result travels on the stream, a failure as one
// error item after whatever was sent before. Done means the target is on
// the device; in the reference mode the entry that names it is committed
// before the store's own data file goes, so a crash at any moment leaves
// the entry naming a place that holds the data. `workers` run the flushes.
boost::asio::awaitable<void> export_path(const options::Options& options, meta::Db& db,
                                         const boost::asio::any_io_executor& workers, ExportPathRequest request,
                                         ProgressSender tx);
boost::asio::awaitable<support::Status> export_path_impl(const options::Options& options, meta::Db& db,
                                                         const boost::asio::any_io_executor& workers,
                                                         const ExportPathRequest& request, ProgressSender& tx);

// A clone when the file system can make one, else a block copy of `size`
// bytes that truncates an existing target.
boost::asio::awaitable<support::Result<CopyResult>> reflink_or_copy_with_progress(
    const std::filesystem::path& from, const std::filesystem::path& to, std::uint64_t size, ProgressSender& tx);
// Copies exactly `size` bytes in blocks of 1 MiB, offering the offset of
// every block; a source that ends early fails with an unexpected end of file.
boost::asio::awaitable<support::Status> copy_with_progress(const File& from, std::uint64_t size, const File& to,
                                                           ProgressSender& tx);

}  // namespace varrow_blobs::store::fs::export_path
