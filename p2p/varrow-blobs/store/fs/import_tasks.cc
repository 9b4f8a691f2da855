#include "varrow-blobs/store/fs/import_tasks.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <system_error>

#include "support/io_error.h"
#include "support/log.h"
#include "varrow-blobs/bao/outboard.h"
#include "varrow-blobs/store/fs/file_clone.h"

namespace varrow_blobs::store::fs::import {

namespace {

namespace asio = boost::asio;
namespace proto = api::proto;
namespace ap = api::proto::add_progress;
using support::SharedBytes;
constexpr std::string_view kTarget = "varrow_blobs::store::fs::import";
constexpr std::uint64_t kBlock = std::uint64_t{1} << 20;

using Progress = support::async::Sender<AddProgressItem>;

support::Error broken_pipe(support::Error cause) {
  return support::io_error(support::IoKind::BrokenPipe, "progress receiver gone")
      .caused_by(std::move(cause));
}
support::Error invalid_input(std::string text) {
  return support::Error(std::make_error_code(std::errc::invalid_argument), std::move(text));
}

asio::awaitable<support::Status> send(Progress& tx, AddProgressItem item) {
  auto sent = co_await tx.send(std::move(item));
  if (!sent) co_return support::fail(broken_pipe(std::move(sent).error()));
  co_return support::Status{};
}

// Offered without waiting: a full channel costs only this item.
support::Status offer(Progress& tx, AddProgressItem item) {
  auto sent = tx.try_send(std::move(item));
  if (!sent && !sent.error().is(support::async::ChannelError::Full))
    return support::fail(broken_pipe(std::move(sent).error()));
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
      co_return support::Result<SharedBytes>(*std::exchange(single_, std::nullopt));
    }
    if (done_) co_return std::nullopt;
    auto u = co_await rx_->recv();
    if (!u) {
      done_ = true;
      co_return support::Result<SharedBytes>(
          support::fail(support::io_error(support::IoKind::UnexpectedEof)));
    }
    if (auto* bytes = std::get_if<proto::byte_stream::Bytes>(&*u))
      co_return support::Result<SharedBytes>(bytes->data);
    done_ = true;
    co_return std::nullopt;
  }

 private:
  std::optional<SharedBytes> single_;
  std::optional<proto::Rx<proto::ImportByteStreamUpdate>> rx_;
  bool done_ = false;
};

asio::awaitable<support::Result<ImportSource>> get_import_source(Pieces& pieces, Progress& tx,
                                                                 const options::Options& opts) {
  const std::uint64_t limit = opts.inline_limits.max_data_inlined;
  auto first = co_await pieces.next();
  if (!first) co_return ImportSource(MemorySource{});
  if (!*first) co_return std::unexpected(std::move(*first).error());
  std::deque<SharedBytes> replay{std::move(**first)};
  auto second = co_await pieces.next();
  if (second && !*second) co_return std::unexpected(std::move(*second).error());
  if (!second) {
    // One piece within the limit is taken as it is, without a copy.
    if (replay.front().size() <= limit) co_return ImportSource(MemorySource{replay.front()});
  } else {
    replay.push_back(std::move(**second));
  }
  std::uint64_t total = 0;
  std::vector<std::uint8_t> buffer;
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
    if (!temp && total <= limit) {
      buffer.insert(buffer.end(), piece.begin(), piece.end());
      QIV_CO_TRY_VOID(offer(tx, ap::CopyProgress{total}));
    } else if (!temp) {
      temp.emplace(opts.path.temp_file_name());
      QIV_TRACE(kTarget, "writing to temp file: {}", temp->debug());
      QIV_CO_TRY(File opened, File::open(temp->path(), O_RDWR | O_CREAT | O_TRUNC));
      file = std::move(opened);
      QIV_CO_TRY_VOID(file.write_all(buffer));
      QIV_CO_TRY_VOID(file.write_all(piece.span()));
      buffer = {};
    } else {
      QIV_CO_TRY_VOID(file.write_all(piece.span()));
      AddProgressItem progress = ap::CopyProgress{total};
      QIV_CO_TRY_VOID(co_await send(tx, std::move(progress)));
    }
  }
  if (temp) co_return ImportSource(TempFileSource{std::move(*temp), std::move(file), total});
  co_return ImportSource(MemorySource{SharedBytes(std::move(buffer))});
}

asio::awaitable<support::Result<ImportEntry>> import_byte_stream_impl(
    Pieces& pieces, BlobFormat format, Scope scope, Progress& tx, const options::Options& opts) {
  QIV_CO_TRY(ImportSource source, co_await get_import_source(pieces, tx, opts));
  AddProgressItem size = ap::Size{source.size()};
  QIV_CO_TRY_VOID(co_await send(tx, std::move(size)));
  AddProgressItem copied = ap::CopyDone{};
  QIV_CO_TRY_VOID(co_await send(tx, std::move(copied)));
  co_return compute_outboard(std::move(source), format, scope, opts, tx);
}

asio::awaitable<support::Result<ImportEntry>> import_bytes_tiny(SharedBytes data, BlobFormat format,
                                                                Scope scope, Progress& tx) {
  AddProgressItem size = ap::Size{data.size()};
  QIV_CO_TRY_VOID(co_await send(tx, std::move(size)));
  AddProgressItem copied = ap::CopyDone{};
  QIV_CO_TRY_VOID(co_await send(tx, std::move(copied)));
  const bao::BaoTree tree(data.size());
  if (tree.groups() <= 1) {
    const Hash hash = Hash::of(data.span());
    co_return ImportEntry{hash, format, scope, ImportSource(MemorySource{std::move(data)}),
                          SharedBytes()};
  }
  auto ob = bao::compute_outboard(data.span());
  co_return ImportEntry{Hash(ob.root), format, scope, ImportSource(MemorySource{std::move(data)}),
                        SharedBytes(std::move(ob.outboard))};
}

// A clone of the file where the file system can make one, else a copy of
// exactly `size` bytes in 1 MiB blocks with positioned reads.
asio::awaitable<support::Status> copy_file(const std::filesystem::path& from, const TempPath& to,
                                           std::uint64_t size, Progress& tx) {
  if (clone_file(from, to.path())) {
    QIV_TRACE(kTarget, "imported {} to {}, Reflinked", from.string(), to.debug());
    co_return support::Status{};
  }
  QIV_CO_TRY(File src, File::open_read(from));
  QIV_CO_TRY(File dst, to.create());
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min(size, kBlock)));
  for (std::uint64_t offset = 0; offset < size;) {
    const auto piece =
        std::span(buf).first(static_cast<std::size_t>(std::min(size - offset, kBlock)));
    QIV_CO_TRY_VOID(src.read_exact_at(offset, piece));
    QIV_CO_TRY_VOID(dst.write_all(piece));
    QIV_CO_TRY_VOID(offer(tx, ap::CopyProgress{offset}));
    // Other tasks of the store's one thread get their turn between blocks.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    offset += piece.size();
  }
  QIV_TRACE(kTarget, "imported {} to {}, Copied", from.string(), to.debug());
  co_return support::Status{};
}

asio::awaitable<support::Result<ImportEntry>> import_path_impl(proto::ImportPathRequest& req,
                                                               const options::Options& opts) {
  const auto& path = req.path;
  if (path.empty() || path.native().front() != '/')
    co_return support::fail(invalid_input("path must be absolute"));
  QIV_CO_TRY_VOID(check_path(path));
  std::error_code ec;
  const bool regular = std::filesystem::is_regular_file(path, ec);
  const bool link = std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec));
  if (!regular && !link) co_return support::fail(invalid_input("path is not a file or symlink"));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) co_return support::fail(support::Error::from_errno(errno));
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  AddProgressItem size_item = ap::Size{size};
  QIV_CO_TRY_VOID(co_await send(req.tx, std::move(size_item)));
  std::optional<ImportSource> source;
  if (size <= opts.inline_limits.max_data_inlined) {
    QIV_CO_TRY(File f, File::open_read(path));
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    QIV_CO_TRY_VOID(f.read_exact_at(0, bytes));
    AddProgressItem copied = ap::CopyDone{};
    QIV_CO_TRY_VOID(co_await send(req.tx, std::move(copied)));
    source.emplace(MemorySource{SharedBytes(std::move(bytes))});
  } else if (req.mode == proto::ImportMode::TryReference) {
    QIV_CO_TRY(File f, File::open_read(path));
    source.emplace(ExternalSource{path, std::move(f), size});
  } else {
    TempPath temp(opts.path.temp_file_name());
    QIV_CO_TRY_VOID(co_await copy_file(path, temp, size, req.tx));
    QIV_CO_TRY(File f, temp.open_read());
    AddProgressItem copied = ap::CopyDone{};
    QIV_CO_TRY_VOID(co_await send(req.tx, std::move(copied)));
    source.emplace(TempFileSource{std::move(temp), std::move(f), size});
  }
  co_return compute_outboard(std::move(*source), req.format, req.scope, opts, req.tx);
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
  auto internal = ctx.internal;
  InternalCommand cmd = FinishImport{std::move(*entry), std::move(tx)};
  (void)co_await internal.send(std::move(cmd));
}

}  // namespace

asio::awaitable<void> import_bytes(proto::ImportBytesRequest req,
                                   std::shared_ptr<const TaskContext> ctx) {
  const auto& opts = *ctx->options;
  const std::uint64_t n = req.data.size();
  std::optional<support::Result<ImportEntry>> entry;
  if (n <= opts.inline_limits.max_data_inlined &&
      bao::BaoTree(n).outboard_size() <= opts.inline_limits.max_outboard_inlined) {
    entry.emplace(co_await import_bytes_tiny(std::move(req.data), req.format, req.scope, req.tx));
  } else {
    // The bytes go through the stream way as its one piece, shared.
    Pieces pieces(std::move(req.data));
    entry.emplace(co_await import_byte_stream_impl(pieces, req.format, req.scope, req.tx, opts));
  }
  co_await finish(std::move(*entry), std::move(req.tx), *ctx);
}

asio::awaitable<void> import_byte_stream(proto::ImportByteStreamRequest req,
                                         std::shared_ptr<const TaskContext> ctx) {
  Pieces pieces(std::move(req.rx));
  auto entry =
      co_await import_byte_stream_impl(pieces, req.format, req.scope, req.tx, *ctx->options);
  co_await finish(std::move(entry), std::move(req.tx), *ctx);
}

asio::awaitable<void> import_path(proto::ImportPathRequest req,
                                  std::shared_ptr<const TaskContext> ctx) {
  auto entry = co_await import_path_impl(req, *ctx->options);
  co_await finish(std::move(entry), std::move(req.tx), *ctx);
}

}  // namespace varrow_blobs::store::fs::import
