#include "varrow-blobs/store/fs/export_path.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/io_error.h"
#include "support/log.h"
#include "varrow-blobs/store/fs/errors.h"
#include "varrow-blobs/store/fs/file_clone.h"
#include "varrow-blobs/store/fs/util.h"
#include "varrow-blobs/store/fs/workers.h"

namespace varrow_blobs::store::fs::export_path {

namespace {

namespace asio = boost::asio;
namespace ep = api::proto::export_progress;
constexpr std::string_view kTarget = "varrow_blobs::store::fs::export_path";
constexpr std::uint64_t kBlock = std::uint64_t{1} << 20;

asio::awaitable<support::Status> send(ProgressSender& tx, ExportProgressItem item) {
  ExportProgressItem owned = std::move(item);
  auto sent = co_await tx.send(std::move(owned));
  if (!sent) co_return support::fail(broken_pipe("progress receiver gone", std::move(sent).error()));
  co_return support::Status{};
}

// Copies n bytes from `offset` of `from` to the position of `to`, inside
// the kernel where it can; `fast` drops to read and write for good once the
// kernel refuses this pair of files.
support::Status copy_block(const File& from, std::uint64_t offset, std::uint64_t n, const File& to, bool& fast,
                           std::vector<std::uint8_t>& buf) {
  while (fast && n > 0) {
    loff_t in = static_cast<loff_t>(offset);
    const ssize_t r = ::copy_file_range(from.fd(), &in, to.fd(), nullptr, static_cast<std::size_t>(n), 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL || errno == EBADF) {
        fast = false;
        break;
      }
      return support::fail(support::Error::from_errno(errno));
    }
    if (r == 0) return support::fail(support::io_error(support::IoKind::UnexpectedEof, "failed to fill whole buffer"));
    offset += static_cast<std::uint64_t>(r);
    n -= static_cast<std::uint64_t>(r);
  }
  if (n == 0) return {};
  auto piece = std::span(buf).first(static_cast<std::size_t>(n));
  QIV_TRY_VOID(from.read_exact_at(offset, piece));
  return to.write_all(piece);
}

// Flushes the target and its folder entry to the device, on a worker thread.
asio::awaitable<support::Status> flush_target(const boost::asio::any_io_executor& workers,
                                              const std::filesystem::path& target) {
  auto r = co_await off_thread(
      workers,
      [](const std::filesystem::path& target) -> support::Result<std::monostate> {
        QIV_TRY_VOID(util::sync_file(target));
        QIV_TRY_VOID(util::sync_dir(target.has_parent_path() ? target.parent_path() : target));
        return std::monostate{};
      },
      target);
  if (!r) co_return support::fail(std::move(r).error());
  co_return support::Status{};
}

// Makes `target` a second name of the file at `source`, replacing a file
// already there. False when the file system cannot do that for this pair
// (another device, or no hard links): the caller copies instead.
support::Result<bool> link_into_place(const std::filesystem::path& source, const std::filesystem::path& target) {
  const auto beside = (target.has_parent_path() ? target.parent_path() : std::filesystem::path("/")) /
                      ("." + util::temp_name());
  if (::link(source.c_str(), beside.c_str()) != 0) {
    const int err = errno;
    if (err == EXDEV || err == EPERM || err == EOPNOTSUPP || err == EMLINK) return false;
    return support::fail(support::Error::from_errno(err));
  }
  if (::rename(beside.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(beside.c_str());
    return support::fail(support::Error::from_errno(err));
  }
  // Renaming onto a name of the same file leaves both names.
  ::unlink(beside.c_str());
  return true;
}

// Removes the store's own name of a data file the target has taken over.
// Blocking calls with no suspension in between, on the store's one thread:
// no import of the same blob can slip a new data file in meanwhile, and one
// that did so earlier left a different file, which stays.
void drop_store_name(const std::filesystem::path& source, const std::filesystem::path& target) {
  struct stat a {}, b {};
  if (::stat(source.c_str(), &a) != 0 || ::stat(target.c_str(), &b) != 0) return;
  if (a.st_dev != b.st_dev || a.st_ino != b.st_ino) return;
  std::error_code ec;
  if (std::filesystem::weakly_canonical(source, ec) == std::filesystem::weakly_canonical(target, ec)) {
    return;  // the target is the store's own name itself
  }
  if (::unlink(source.c_str()) != 0) {
    QIV_WARN(kTarget, "failed to remove {} after handing it over: {}", source.string(),
             support::Error::from_errno(errno).to_string());
  }
}

}  // namespace

std::string_view debug(CopyResult r) { return r == CopyResult::Reflinked ? "Reflinked" : "Copied"; }

asio::awaitable<support::Status> copy_with_progress(const File& from, std::uint64_t size, const File& to,
                                                    ProgressSender& tx) {
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min(size, kBlock)), 0);
  bool fast = true;
  for (std::uint64_t offset = 0; offset < size;) {
    const std::uint64_t n = std::min(size - offset, kBlock);
    QIV_CO_TRY_VOID(copy_block(from, offset, n, to, fast, buf));
    auto offered = tx.try_send(ExportProgressItem(ep::CopyProgress{offset}));
    if (!offered && !offered.error().is(support::async::ChannelError::Full)) {
      co_return support::fail(broken_pipe("progress receiver gone", std::move(offered).error()));
    }
    // The blob's other commands get their turn between blocks.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    offset += n;
  }
  co_return support::Status{};
}

asio::awaitable<support::Result<CopyResult>> reflink_or_copy_with_progress(const std::filesystem::path& from,
                                                                          const std::filesystem::path& to,
                                                                          std::uint64_t size, ProgressSender& tx) {
  if (clone_file(from, to)) co_return CopyResult::Reflinked;
  QIV_CO_TRY(File src, File::open_read(from));
  QIV_CO_TRY(File dst, File::create(to));
  QIV_CO_TRY_VOID(co_await copy_with_progress(src, size, dst, tx));
  co_return CopyResult::Copied;
}

asio::awaitable<support::Status> export_path_impl(const options::Options& options, meta::Db& db,
                                                  const boost::asio::any_io_executor& workers,
                                                  const ExportPathRequest& request, ProgressSender& tx) {
  const auto& target = request.target;
  if (target.empty() || target.native().front() != '/') co_return support::fail(invalid_input("path is not absolute"));
  QIV_CO_TRY_VOID(check_path(target));
  if (target.has_filename()) {
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) co_return support::fail(support::Error::from_errno(ec.value()));
  }
  QIV_CO_TRY(auto found, co_await db.get(request.hash));
  if (!found) co_return support::fail(support::io_error(support::IoKind::NotFound, "no entry found"));
  meta::EntryState entry = std::move(*found);
  if (!entry.is_complete()) co_return support::fail(invalid_input("cannot export partial entry"));
  QIV_TRACE(kTarget, "exporting {} to {}", request.hash.to_hex(), target.string());

  const auto& data = entry.data;
  const bool is_inline = data.kind == meta::DataLocation::Kind::Inline;
  std::filesystem::path source;
  if (data.kind == meta::DataLocation::Kind::Owned) {
    source = options.path.data_file(request.hash);
  } else if (data.kind == meta::DataLocation::Kind::External) {
    if (data.paths.empty()) co_return support::fail(support::io_error(support::IoKind::NotFound, "no external data path"));
    source = data.paths.front();
  }
  const std::uint64_t size = is_inline ? data.payload.size() : data.size;
  ExportProgressItem size_item(ep::Size{size});
  QIV_CO_TRY_VOID(co_await send(tx, std::move(size_item)));

  // Whatever is reported done, or recorded as a place of the blob's data,
  // is on the device first.
  if (is_inline) {
    QIV_CO_TRY(File f, File::create(target));
    QIV_CO_TRY_VOID(f.write_all(data.payload.span()));
    f.close();
    QIV_CO_TRY_VOID(co_await flush_target(workers, target));
  } else if (request.mode == ExportMode::Copy) {
    QIV_CO_TRY(CopyResult r, co_await reflink_or_copy_with_progress(source, target, size, tx));
    QIV_TRACE(kTarget, "exported {} to {}, {}", source.string(), target.string(), debug(r));
    QIV_CO_TRY_VOID(co_await flush_target(workers, target));
  } else {
    std::vector<std::string> paths;
    // The store's own data file, once the target has taken it over and the
    // entry no longer names it.
    std::optional<std::filesystem::path> handed_over;
    if (data.kind == meta::DataLocation::Kind::External) {
      QIV_CO_TRY(CopyResult r, co_await reflink_or_copy_with_progress(source, target, size, tx));
      QIV_TRACE(kTarget, "exported {} also to {}, {}", source.string(), target.string(), debug(r));
      paths = data.paths;
      paths.push_back(target.string());
      std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
        return std::filesystem::path(a) < std::filesystem::path(b);
      });
      paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
      if (paths.size() > kMaxExternalPaths) paths.resize(kMaxExternalPaths);
    } else {
      // A move in two steps, so that the data has a place that the entry
      // names at every moment: the target becomes a second name of the
      // data file, the entry is recorded, and only then does the store's
      // own name go.
      QIV_CO_TRY(bool linked, link_into_place(source, target));
      if (linked) {
        handed_over = source;
      } else {
        QIV_CO_TRY(CopyResult r, co_await reflink_or_copy_with_progress(source, target, size, tx));
        QIV_TRACE(kTarget, "exported {} to {}, {}", source.string(), target.string(), debug(r));
      }
      paths = {target.string()};
    }
    QIV_CO_TRY_VOID(co_await flush_target(workers, target));
    meta::EntryState updated =
        meta::EntryState::complete(meta::DataLocation::external(std::move(paths), size), entry.outboard);
    // Answered once committed.
    QIV_CO_TRY_VOID(co_await db.set(request.hash, std::move(updated)));
    if (handed_over) drop_store_name(*handed_over, target);
  }
  ExportProgressItem done_item(ep::Done{});
  co_return co_await send(tx, std::move(done_item));
}

asio::awaitable<void> export_path(const options::Options& options, meta::Db& db,
                                  const boost::asio::any_io_executor& workers, ExportPathRequest request,
                                  ProgressSender tx) {
  auto r = co_await export_path_impl(options, db, workers, request, tx);
  if (!r) {
    // Named first: a temporary inside the co_await is not safe on every compiler.
    ExportProgressItem item(ep::Error{std::move(r).error()});
    (void)co_await tx.send(std::move(item));
  }
}

}  // namespace varrow_blobs::store::fs::export_path
