/*
 * Runs the import requests as coroutines: bytes, a byte stream or a path become an ImportEntry
 * that goes to the store actor, while progress goes to the caller. Each entry point keeps its
 * request in its own frame, lets a helper stage and hash the data, and ends in `finish`, which
 * sends on the entry or reports the error. Size is sent before CopyDone, and the sender moves into
 * the final message after the helpers are done with it. Data within the inline limit stays in
 * memory; larger data goes to a temporary file or is referenced in place, with the heavy work on
 * worker threads.
 */
#include "varrow-blobs/store/fs/import_tasks.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <deque>
#include <system_error>

#include "support/io_error.h"
#include "support/log.h"
#include "varrow-blobs/bao/outboard.h"
#include "varrow-blobs/store/fs/errors.h"
#include "varrow-blobs/store/fs/file_clone.h"
#include "varrow-blobs/store/fs/workers.h"

namespace varrow_blobs::store::fs::import {

namespace {

namespace asio = boost::asio;
namespace proto = api::proto;
namespace ap = api::proto::add_progress;
using support::SharedBytes;
constexpr std::string_view kTarget = "varrow_blobs::store::fs::import";

using Progress = support::async::Sender<AddProgressItem>;

// Waits for room in the channel, so a slow receiver holds the import back here; use `offer` for
// items that may be lost.
asio::awaitable<support::Status> send(Progress& tx, AddProgressItem item) {
  auto sent = co_await tx.send(std::move(item));
  if (!sent) co_return support::fail(broken_pipe("progress receiver gone", std::move(sent).error()));
  co_return support::Status{};
}

// Offered without waiting: a full channel costs only this item.
support::Status offer(Progress& tx, AddProgressItem item) {
  auto sent = tx.try_send(std::move(item));
  if (!sent && !sent.error().is(support::async::ChannelError::Full))
    return support::fail(broken_pipe("progress receiver gone", std::move(sent).error()));
  return {};
}

// The pieces of an import: one buffer, or the updates of a byte stream.
class Pieces {
 public:
  explicit Pieces(SharedBytes single) : single_(std::move(single)) {}
  explicit Pieces(proto::Rx<proto::ImportByteStreamUpdate> rx) : rx_(std::move(rx)) {}

  // The next piece; none at the end.
  asio::awaitable<std::optional<support::Result<SharedBytes>>> next() {
    if (!rx_) {
      if (!single_) co_return std::nullopt;
      // The exchange empties `single_`, so the next call reports the end.
      co_return support::Result<SharedBytes>(*std::exchange(single_, std::nullopt));
    }
    if (done_) co_return std::nullopt;
    auto u = co_await rx_->recv();
    if (!u) {
      // A channel that closes without an end update means the sender broke off, so the data so far
      // must not pass for a whole blob: the caller gets an error, not an end.
      done_ = true;
      co_return support::Result<SharedBytes>(
          support::fail(support::io_error(support::IoKind::UnexpectedEof)));
    }
    if (auto* bytes = std::get_if<proto::byte_stream::Bytes>(&*u))
      co_return support::Result<SharedBytes>(bytes->data);
    // An update other than Bytes closes the stream, and nothing is received after it.
    done_ = true;
    co_return std::nullopt;
  }

 private:
  std::optional<SharedBytes> single_;
  std::optional<proto::Rx<proto::ImportByteStreamUpdate>> rx_;
  bool done_ = false;
};

// Writes `pieces` to the end of `file` on a worker thread; the file comes
// back with the result.
asio::awaitable<support::Result<File>> append_off_thread(const asio::any_io_executor& workers, File file,
                                                         std::vector<SharedBytes> pieces) {
  // File and pieces move into the task, and the File comes back as its result; on failure it does
  // not come back, and the caller gives up the import.
  co_return co_await off_thread(
      workers,
      [](File& file, const std::vector<SharedBytes>& pieces) -> support::Result<File> {
        for (const auto& p : pieces) QIV_TRY_VOID(file.write_all(p.span()));
        return std::move(file);
      },
      std::move(file), std::move(pieces));
}

// Gathers the pieces in memory until their total passes the limit, then spills to a temporary file
// and appends from there on. With a limit of 16 and pieces of 10, 4 and 8 bytes, the totals run
// 10, 14, 22: the first two are buffered, the third opens the file, which receives the 14 buffered
// bytes and then the 8.
asio::awaitable<support::Result<ImportSource>> get_import_source(Pieces& pieces, Progress& tx,
                                                                 const options::Options& opts,
                                                                 const asio::any_io_executor& workers) {
  const std::uint64_t limit = opts.inline_limits.max_data_inlined;
  auto first = co_await pieces.next();
  // A stream that ends at once is a valid empty blob.
  if (!first) co_return ImportSource(MemorySource{});
  if (!*first) co_return std::unexpected(std::move(*first).error());
  std::deque<SharedBytes> replay{std::move(**first)};
  // Looks one piece ahead, since a lone piece can be told from the start of a longer stream in no
  // other way.
  auto second = co_await pieces.next();
  if (second && !*second) co_return std::unexpected(std::move(*second).error());
  if (!second) {
    // One piece within the limit is taken as it is, without a copy.
    if (replay.front().size() <= limit) co_return ImportSource(MemorySource{replay.front()});
  } else {
    // This moves the value out but leaves `second` engaged, which the loop reads as a sign that
    // the stream may hold more.
    replay.push_back(std::move(**second));
  }
  std::uint64_t total = 0;
  std::vector<std::uint8_t> buffer;
  // Declared before `file`, so an early return closes the file before its path is removed.
  std::optional<TempPath> temp;
  File file;
  for (;;) {
    SharedBytes piece;
    if (!replay.empty()) {
      piece = std::move(replay.front());
      replay.pop_front();
    } else if (!second) {
      break;  // the stream had ended after the replayed piece
    } else {
      auto next = co_await pieces.next();
      if (!next) break;
      if (!*next) co_return std::unexpected(std::move(*next).error());
      piece = std::move(**next);
    }
    total += piece.size();
    // Once a temporary file exists, later pieces go to it whatever their size, which keeps the
    // bytes in order.
    if (!temp && total <= limit) {
      buffer.insert(buffer.end(), piece.begin(), piece.end());
      QIV_CO_TRY_VOID(offer(tx, ap::CopyProgress{total}));
    } else if (!temp) {
      temp.emplace(opts.path.temp_file_name());
      QIV_TRACE(kTarget, "writing to temp file: {}", temp->debug());
      QIV_CO_TRY(File opened, File::open(temp->path(), O_RDWR | O_CREAT | O_TRUNC));
      // The buffered bytes come first, as they precede this piece in the blob. For a single piece
      // over the limit the buffer is simply empty.
      std::vector<SharedBytes> both{SharedBytes(std::move(buffer)), std::move(piece)};
      QIV_CO_TRY(file, co_await append_off_thread(workers, std::move(opened), std::move(both)));
      buffer = {};
    } else {
      std::vector<SharedBytes> one{std::move(piece)};
      // The File travels to the worker and back for each piece, so there is one append at a time
      // and the pieces keep their order.
      QIV_CO_TRY(file, co_await append_off_thread(workers, std::move(file), std::move(one)));
      AddProgressItem progress = ap::CopyProgress{total};
      QIV_CO_TRY_VOID(co_await send(tx, std::move(progress)));
    }
  }
  if (temp) co_return ImportSource(TempFileSource{std::move(*temp), std::move(file), total});
  // Reached by two or more pieces whose total stayed within the limit; they are now one buffer.
  co_return ImportSource(MemorySource{SharedBytes(std::move(buffer))});
}

// Hash and outboard of a staged source, on a worker thread.
asio::awaitable<support::Result<ImportEntry>> outboard_off_thread(const TaskContext& ctx, ImportSource source,
                                                                  BlobFormat format, Scope scope, Progress& tx) {
  co_return co_await off_thread(
      ctx.workers,
      [](ImportSource& source, BlobFormat format, Scope scope, const auto& opts,
         Progress& tx) -> support::Result<ImportEntry> {
        return compute_outboard(std::move(source), format, scope, *opts, tx);
      },
      std::move(source), format, scope, ctx.options, tx);
}

asio::awaitable<support::Result<ImportEntry>> import_byte_stream_impl(Pieces& pieces, BlobFormat format,
                                                                      Scope scope, Progress& tx,
                                                                      const TaskContext& ctx) {
  // The stream does not announce its length, so Size can be sent only after the last piece is
  // staged. CopyDone follows directly, and the outboard progress after that.
  QIV_CO_TRY(ImportSource source, co_await get_import_source(pieces, tx, *ctx.options, ctx.workers));
  AddProgressItem size = ap::Size{source.size()};
  QIV_CO_TRY_VOID(co_await send(tx, std::move(size)));
  AddProgressItem copied = ap::CopyDone{};
  QIV_CO_TRY_VOID(co_await send(tx, std::move(copied)));
  co_return co_await outboard_off_thread(ctx, std::move(source), format, scope, tx);
}

// Hashes in place, without a worker thread or a temporary file; the caller has checked that both
// data and outboard fit the inline limits.
asio::awaitable<support::Result<ImportEntry>> import_bytes_tiny(SharedBytes data, BlobFormat format,
                                                                Scope scope, Progress& tx) {
  AddProgressItem size = ap::Size{data.size()};
  QIV_CO_TRY_VOID(co_await send(tx, std::move(size)));
  AddProgressItem copied = ap::CopyDone{};
  QIV_CO_TRY_VOID(co_await send(tx, std::move(copied)));
  const bao::BaoTree tree(data.size());
  // A blob of at most one chunk group has no hash pairs to store, so the plain hash is the root
  // and the outboard stays empty.
  if (tree.groups() <= 1) {
    const Hash hash = Hash::of(data.span());
    co_return ImportEntry{hash, format, scope, ImportSource(MemorySource{std::move(data)}),
                          SharedBytes()};
  }
  auto ob = bao::compute_outboard(data.span());
  co_return ImportEntry{Hash(ob.root), format, scope, ImportSource(MemorySource{std::move(data)}),
                        SharedBytes(std::move(ob.outboard))};
}

// The file behind `path`, opened without blocking (a FIFO or a device
// would hold the store up on open or read) and refused unless it is a
// regular file; its size is read from the open file, once.
support::Result<std::pair<File, std::uint64_t>> open_regular(const std::filesystem::path& path) {
  QIV_TRY(File f, File::open(path, O_RDONLY | O_NONBLOCK));
  // Asks the open descriptor, not the path, so type and size belong to the file that will be read
  // even if the path was replaced meanwhile.
  struct stat st {};
  if (::fstat(f.fd(), &st) != 0) return support::fail(support::Error::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return support::fail(invalid_input("path is not a regular file"));
  // O_NONBLOCK was wanted for the open alone; it is cleared here while the other status flags stay
  // as they were.
  const int flags = ::fcntl(f.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(f.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return support::fail(support::Error::from_errno(errno));
  return std::pair<File, std::uint64_t>(std::move(f), static_cast<std::uint64_t>(st.st_size));
}

// The staged copy of a file: a clone where the file system can make one,
// else a copy of exactly `size` bytes that hashes as it goes. Runs on a
// worker thread; CopyDone follows it.
asio::awaitable<support::Result<ImportEntry>> import_copy(const TaskContext& ctx, File src, std::uint64_t size,
                                                          const std::filesystem::path& from, BlobFormat format,
                                                          Scope scope, Progress& tx) {
  // Owns the target from the start, so a failure on either way below removes whatever was created
  // there.
  TempPath temp(ctx.options->path.temp_file_name());
  struct Cloned {
    bool ok;
    File src;
  };
  QIV_CO_TRY(Cloned cloned, co_await off_thread(
                                ctx.workers,
                                [](File& src, const std::filesystem::path& to) -> support::Result<Cloned> {
                                  // A clone that fails is no error, it just selects the copy. The
                                  // source File comes back in either case, as the copy still has
                                  // to read it.
                                  const bool ok = clone_file(src, to).has_value();
                                  return Cloned{ok, std::move(src)};
                                },
                                std::move(src), temp.path()));
  if (cloned.ok) {
    QIV_TRACE(kTarget, "imported {} to {}, Reflinked", from.string(), temp.debug());
    // The clone is read back through its own path, so hashing works on the staged file and not on
    // the source.
    QIV_CO_TRY(File f, temp.open_read());
    AddProgressItem copied = ap::CopyDone{};
    QIV_CO_TRY_VOID(co_await send(tx, std::move(copied)));
    ImportSource source(TempFileSource{std::move(temp), std::move(f), size});
    co_return co_await outboard_off_thread(ctx, std::move(source), format, scope, tx);
  }
  auto entry = co_await off_thread(
      ctx.workers,
      [](File& src, std::uint64_t size, TempPath& temp, BlobFormat format, Scope scope, const auto& opts,
         Progress& tx) -> support::Result<ImportEntry> {
        // The path moves on into the copy, which opens it with truncation, so nothing left there
        // by a failed clone survives.
        return copy_and_compute_outboard(src, size, std::move(temp), format, scope, *opts, tx);
      },
      std::move(cloned.src), size, std::move(temp), format, scope, ctx.options, tx);
  if (!entry) co_return entry;
  QIV_TRACE(kTarget, "imported {} to {}, Copied", from.string(),
            std::get<TempFileSource>(entry->source.get()).path.debug());
  AddProgressItem copied = ap::CopyDone{};
  QIV_CO_TRY_VOID(co_await send(tx, std::move(copied)));
  // The hash was done with the copy: its progress is complete at once.
  const std::uint64_t groups = bao::BaoTree(size).groups();
  // The start of the last group: 3 groups give 2 * kGroupSize, and a count of 0 gives 0 instead of
  // wrapping below zero.
  const std::uint64_t last = groups > 0 ? (groups - 1) * bao::kGroupSize : 0;
  QIV_CO_TRY_VOID(offer(tx, ap::OutboardProgress{last}));
  co_return entry;
}

asio::awaitable<support::Result<ImportEntry>> import_path_impl(proto::ImportPathRequest& req,
                                                               const TaskContext& ctx) {
  const auto& opts = *ctx.options;
  const auto& path = req.path;
  // The empty test has to come first, as `front` on an empty string is undefined.
  if (path.empty() || path.native().front() != '/')
    co_return support::fail(invalid_input("path must be absolute"));
  QIV_CO_TRY_VOID(check_path(path));
  std::error_code ec;
  // This check follows links and the next one does not, so a link passes here whatever it points
  // to. A link to a directory is then refused by `open_regular`, and a dangling one fails to open.
  const bool regular = std::filesystem::is_regular_file(path, ec);
  const bool link = std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec));
  if (!regular && !link) co_return support::fail(invalid_input("path is not a file or symlink"));
  QIV_CO_TRY(auto opened, open_regular(path));
  File file = std::move(opened.first);
  const std::uint64_t size = opened.second;
  AddProgressItem size_item = ap::Size{size};
  QIV_CO_TRY_VOID(co_await send(req.tx, std::move(size_item)));
  // Tested before the mode, so a small file is taken into memory even when a reference was asked
  // for. An empty file also ends up here.
  if (size <= opts.inline_limits.max_data_inlined) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    QIV_CO_TRY_VOID(file.read_exact_at(0, bytes));
    AddProgressItem copied = ap::CopyDone{};
    QIV_CO_TRY_VOID(co_await send(req.tx, std::move(copied)));
    co_return compute_outboard(ImportSource(MemorySource{SharedBytes(std::move(bytes))}), req.format, req.scope,
                               opts, req.tx);
  }
  if (req.mode == proto::ImportMode::TryReference) {
    // The file stays where it is and gets no TempPath, so dropping the entry closes it without
    // deleting it. No copy takes place, and outboard progress follows Size directly.
    ImportSource source(ExternalSource{path, std::move(file), size});
    co_return co_await outboard_off_thread(ctx, std::move(source), req.format, req.scope, req.tx);
  }
  co_return co_await import_copy(ctx, std::move(file), size, path, req.format, req.scope, req.tx);
}

// Every import ends here: the entry goes to the store actor, or the error
// to the caller; a failure of either send is ignored (a dropped entry takes
// its temporary files with it).
asio::awaitable<void> finish(support::Result<ImportEntry> entry, Progress tx,
                             const TaskContext& ctx) {
  if (!entry) {
    AddProgressItem item = ap::Error{std::move(entry).error()};
    (void)co_await tx.send(std::move(item));
    co_return;
  }
  // The context is shared and const, so the send goes through a copy of its channel end. The
  // progress sender travels with the entry, leaving the caller's channel open past this task.
  auto internal = ctx.internal;
  InternalCommand cmd = FinishImport{std::move(*entry), std::move(tx)};
  (void)co_await internal.send(std::move(cmd));
}

}  // namespace

// Request and context are taken by value: the helpers hold references into them across
// suspensions, and this frame keeps them alive.
asio::awaitable<void> import_bytes(proto::ImportBytesRequest req,
                                   std::shared_ptr<const TaskContext> ctx) {
  const auto& opts = *ctx->options;
  // Read before `req.data` is moved away in either branch.
  const std::uint64_t n = req.data.size();
  std::optional<support::Result<ImportEntry>> entry;
  // Both limits count. Data that fits with an outboard that does not takes the other branch, where
  // the bytes still stay in memory and the outboard gets a temporary file.
  if (n <= opts.inline_limits.max_data_inlined &&
      bao::BaoTree(n).outboard_size() <= opts.inline_limits.max_outboard_inlined) {
    entry.emplace(co_await import_bytes_tiny(std::move(req.data), req.format, req.scope, req.tx));
  } else {
    // The bytes go through the stream way as its one piece, shared.
    Pieces pieces(std::move(req.data));
    entry.emplace(co_await import_byte_stream_impl(pieces, req.format, req.scope, req.tx, *ctx));
  }
  co_await finish(std::move(*entry), std::move(req.tx), *ctx);
}

asio::awaitable<void> import_byte_stream(proto::ImportByteStreamRequest req,
                                         std::shared_ptr<const TaskContext> ctx) {
  // Lives in this frame until the helper has finished, as the helper merely refers to it.
  Pieces pieces(std::move(req.rx));
  auto entry = co_await import_byte_stream_impl(pieces, req.format, req.scope, req.tx, *ctx);
  co_await finish(std::move(entry), std::move(req.tx), *ctx);
}

asio::awaitable<void> import_path(proto::ImportPathRequest req,
                                  std::shared_ptr<const TaskContext> ctx) {
  auto entry = co_await import_path_impl(req, *ctx);
  // `req.tx` may be moved from here on, since the helper that used it by reference has completed.
  co_await finish(std::move(entry), std::move(req.tx), *ctx);
}

}  // namespace varrow_blobs::store::fs::import
