/*
 * Hashes a blob and builds its outboard in one sequential pass, over a source already staged or
 * while copying a file. Both passes first choose where the outboard lives, then push pieces of up
 * to 1 MiB through a builder that writes hash pairs there, flush the files the store will own, and
 * move the results into an ImportEntry. Temporary files hang on TempPath values, so an early
 * return on failure removes them. The copying pass hashes on a second thread; feed and wait must
 * alternate there, so that builder and buffer are never used by both threads in conflict.
 */
#include "varrow-blobs/store/fs/import.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>

#include <fmt/format.h>

#include "support/io_error.h"
#include "support/log.h"
#include "varrow-blobs/bao/outboard.h"
#include "varrow-blobs/store/fs/errors.h"
#include "varrow-blobs/store/fs/workers.h"
#include "varrow-blobs/util/symbol_string.h"

namespace varrow_blobs::store::fs::import {

namespace {

constexpr std::string_view kTarget = "varrow_blobs::store::fs::import";
constexpr std::size_t kReadBuffer = std::size_t{1} << 20;

// A TempPath that was moved from or persisted has no path left to give, so using it ends the
// process instead of returning an error.
[[noreturn]] void already_persisted() {
  std::fprintf(stderr, "temp path already persisted\n");
  std::abort();
}

// Puts pair `index` at byte index * kPairSize, so a pair lands in its place whatever order pairs
// arrive in. The File is borrowed and must outlive the sink.
class FilePairSink final : public bao::PairSink {
 public:
  explicit FilePairSink(const File& f) : f_(f) {}
  support::Status write_pair(std::uint64_t index, std::span<const std::uint8_t, bao::kPairSize> pair) override {
    return f_.write_all_at(index * bao::kPairSize, pair);
  }

 private:
  const File& f_;
};

support::Status offer(support::async::Sender<AddProgressItem>& progress, std::uint64_t group) {
  const std::uint64_t chunk = group * bao::kGroupChunks;
  // Chunks are 1024 bytes; an offset too large for 64 bits is held at UINT64_MAX instead of
  // wrapping to a small one.
  const std::uint64_t offset = chunk > UINT64_MAX / 1024 ? UINT64_MAX : chunk * 1024;
  auto sent = progress.try_send(AddProgressItem(api::proto::add_progress::OutboardProgress{offset}));
  // A full channel only costs the caller a progress item.
  if (!sent && !sent.error().is(support::async::ChannelError::Full)) {
    return support::fail(
        broken_pipe("progress receiver gone", std::move(sent).error()));
  }
  return {};
}

// Offers the progress of every chunk group that begins in [from, to).
support::Status offer_groups(support::async::Sender<AddProgressItem>& progress, std::uint64_t from,
                             std::uint64_t to) {
  // Rounds `from` up to a group start, so adjoining ranges report no group twice. For a range from
  // 2.5 to 4 groups, g starts at 2 + 1 = 3 and stops before 4, which falls to the next range.
  for (std::uint64_t g = from / bao::kGroupSize + (from % bao::kGroupSize != 0); g * bao::kGroupSize < to; ++g) {
    QIV_TRY_VOID(offer(progress, g));
  }
  return {};
}

// Feeds the blob to the builder a buffer at a time, offering the progress
// of each chunk group before it is hashed.
support::Result<bao::Digest> build(const ImportSource& source, bao::PairSink& sink,
                                   support::async::Sender<AddProgressItem>& progress) {
  const std::uint64_t n = source.size();
  bao::OutboardBuilder builder(n, sink);
  // The loops below do not run for an empty blob, so its single item, at offset 0, is offered
  // here.
  if (n == 0) QIV_TRY_VOID(offer(progress, 0));
  // Memory is hashed where it lies, without a copy, but still in 1 MiB steps so that progress is
  // offered along the way.
  if (auto* mem = std::get_if<MemorySource>(&source.get())) {
    const auto bytes = mem->bytes.span();
    for (std::uint64_t off = 0; off < n; off += kReadBuffer) {
      const std::uint64_t end = std::min<std::uint64_t>(n, off + kReadBuffer);
      QIV_TRY_VOID(offer_groups(progress, off, end));
      QIV_TRY_VOID(builder.update(bytes.subspan(off, end - off)));
    }
    return builder.finish();
  }
  // Staged and external files are read alike, through the File already open in the source and not
  // through the path.
  const File& file = std::holds_alternative<TempFileSource>(source.get())
                         ? std::get<TempFileSource>(source.get()).file
                         : std::get<ExternalSource>(source.get()).file;
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::uint64_t>(n, kReadBuffer)));
  for (std::uint64_t off = 0; off < n;) {
    const std::uint64_t end = std::min<std::uint64_t>(n, off + kReadBuffer);
    QIV_TRY_VOID(offer_groups(progress, off, end));
    auto piece = std::span(buf).first(static_cast<std::size_t>(end - off));
    QIV_TRY_VOID(file.read_exact_at(off, piece));
    QIV_TRY_VOID(builder.update(piece));
    off = end;
  }
  return builder.finish();
}

}  // namespace

// Deletes the file owned so far before taking over the other one. Self-assignment has to do
// nothing, or it would delete the very file it keeps.
TempPath& TempPath::operator=(TempPath&& o) noexcept {
  if (this != &o) {
    if (path_) {
      std::error_code ec;
      std::filesystem::remove(*path_, ec);
    }
    // An exchange, not a plain move: a moved-from optional stays engaged, and the other object's
    // destructor would then act on a leftover path.
    path_ = std::exchange(o.path_, std::nullopt);
  }
  return *this;
}

TempPath::~TempPath() {
  if (!path_) return;
  std::error_code ec;
  std::filesystem::remove(*path_, ec);  // best effort
}

const std::filesystem::path& TempPath::path() const {
  if (!path_) already_persisted();
  return *path_;
}

support::Status TempPath::persist(const std::filesystem::path& target) && {
  if (!path_) already_persisted();
  // With the path in a local, both failure returns below delete the file, and the object called on
  // ends up empty whatever the outcome.
  TempPath self(std::move(*this));
  QIV_TRY_VOID(check_path(target));
  std::error_code ec;
  // The rename replaces an existing file at `target` and cannot cross file systems, so both paths
  // must lie on the same one.
  std::filesystem::rename(*self.path_, target, ec);
  if (ec) return support::fail(support::Error::from_errno(ec.value()));
  // Disarms the destructor, as the old name no longer belongs to this object.
  self.path_.reset();
  return {};
}

support::Result<File> TempPath::create() const { return File::create(path()); }
support::Result<File> TempPath::open_read() const { return File::open_read(path()); }

std::string TempPath::debug() const {
  if (!path_) return "TempPath(None)";
  return fmt::format("TempPath(Some(\"{}\"))", path_->string());
}

// The file sources answer with the size recorded at staging; the file system is not asked again.
std::uint64_t ImportSource::size() const {
  return std::visit(
      [](const auto& s) -> std::uint64_t {
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, MemorySource>) {
          return s.bytes.size();
        } else {
          return s.size;
        }
      },
      v_);
}

std::string ImportSource::fmt_short() const {
  if (auto* t = std::get_if<TempFileSource>(&v_)) return fmt::format("TempFile({})", t->path.display());
  if (auto* e = std::get_if<ExternalSource>(&v_)) return fmt::format("External({})", e->path.string());
  return fmt::format("Memory({})", std::get<MemorySource>(v_).bytes.size());
}

std::string ImportEntry::debug() const {
  std::string ob = "File";
  if (auto* mem = std::get_if<support::SharedBytes>(&outboard)) {
    const auto addr = reinterpret_cast<std::uintptr_t>(mem->data());
    std::array<std::uint8_t, 8> addr_bytes{};
    // Lowest byte first: an address of 0x1234 becomes 34, 12 and six zero bytes.
    for (int i = 0; i < 8; ++i) addr_bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(addr >> (8 * i));
    ob = fmt::format("Mem(size={},addr={})", mem->size(), varrow_blobs::util::symbol_string(addr_bytes));
  }
  return fmt::format("ImportEntry {{ hash: {}, format: {}, scope: {}, source: {}, outboard: {} }}", hash.to_hex(),
                     varrow_blobs::debug(format), scope.debug(), source.fmt_short(), ob);
}

namespace {

// Where an import's outboard is built: in memory within the inline limit,
// else in a new temporary file that the blob will own.
class OutboardTarget {
 public:
  // Compares the limit with the outboard's size, not the blob's; a size equal to the limit still
  // stays in memory. If the file cannot be created, `t` is dropped along with its path.
  static support::Result<OutboardTarget> make(std::uint64_t blob_size, const options::Options& options) {
    OutboardTarget t;
    const std::uint64_t ob_size = bao::BaoTree(blob_size).outboard_size();
    if (ob_size <= options.inline_limits.max_outboard_inlined) {
      QIV_TRACE(kTarget, "Creating outboard in memory");
      t.mem_ = std::make_unique<std::vector<std::uint8_t>>(static_cast<std::size_t>(ob_size));
      t.sink_ = std::make_unique<bao::MemoryPairSink>(*t.mem_);
      return t;
    }
    t.temp_.emplace(options.path.temp_file_name());
    QIV_TRACE(kTarget, "Creating outboard file in {}", t.temp_->debug());
    QIV_TRY(File f, t.temp_->create());
    t.file_ = std::make_unique<File>(std::move(f));
    t.sink_ = std::make_unique<FilePairSink>(*t.file_);
    return t;
  }

  bao::PairSink& sink() { return *sink_; }

  // The outboard, its file flushed and closed. On failure the file goes.
  support::Result<OutboardMemOrTemp> finish() && {
    // The sink still refers to the storage given away here, so the builder must have finished
    // before this call.
    if (mem_) return OutboardMemOrTemp(support::SharedBytes(std::move(*mem_)));
    // The flush needs the open descriptor and so precedes the close. The path alone is passed on,
    // not the File.
    QIV_TRY_VOID(file_->sync_all());
    file_->close();
    return OutboardMemOrTemp(std::move(*temp_));
  }

 private:
  // Held on the heap because the sink keeps a reference to the vector or the File: moving the
  // target out of `make` leaves their addresses unchanged.
  std::unique_ptr<std::vector<std::uint8_t>> mem_;
  std::optional<TempPath> temp_;  // declared before the file, so the file is closed before it is removed
  std::unique_ptr<File> file_;
  std::unique_ptr<bao::PairSink> sink_;
};

// Starts the device write of a range just written, so that the flush at
// the end of an import finds little left to do.
void start_writeback(const File& f, std::uint64_t offset, std::uint64_t len) {
#if defined(__linux__)
  (void)::sync_file_range(f.fd(), static_cast<off_t>(offset), static_cast<off_t>(len), SYNC_FILE_RANGE_WRITE);
#else
  (void)f;
  (void)offset;
  (void)len;
#endif
}

// Feeds a builder on a thread of its own, so that hashing a piece and
// writing it out take the time of the slower one, not of both.
class SideHasher {
 public:
  // The builder is borrowed and runs on the new thread, so the caller must not touch it between
  // `feed` and `wait`, and must destroy it after the hasher.
  static support::Result<std::unique_ptr<SideHasher>> start(bao::OutboardBuilder& builder) {
    auto h = std::unique_ptr<SideHasher>(new SideHasher(builder));
    try {
      // The raw pointer stays valid because the object sits on the heap and its destructor joins
      // the thread.
      h->thread_ = std::thread([p = h.get()] {
        mark_as_bulk_work();
        p->loop();
      });
    } catch (const std::system_error& e) {
      return support::fail(support::Error(e.code(), "cannot start a hashing thread"));
    }
    return h;
  }
  // A piece already handed over is still hashed before the thread ends, since the loop looks at
  // busy_ before it gives up.
  ~SideHasher() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Hands over the next piece; it must stay valid until `wait` returns.
  void feed(std::span<const std::uint8_t> piece) {
    // There is one slot and no queue: a second `feed` without a `wait` between them would replace
    // the piece.
    std::lock_guard lock(mutex_);
    piece_ = piece;
    busy_ = true;
    cv_.notify_all();
  }
  // The result of the piece handed over last.
  support::Status wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return !busy_; });
    return std::exchange(result_, support::Status{});
  }

 private:
  explicit SideHasher(bao::OutboardBuilder& builder) : builder_(builder) {}
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [this] { return busy_ || stop_; });
      if (!busy_) return;
      const auto piece = piece_;
      // Hashing runs unlocked so that `feed` and `wait` can take the mutex; busy_ stays true
      // meanwhile and marks piece and builder as in use.
      lock.unlock();
      auto r = builder_.update(piece);
      lock.lock();
      result_ = std::move(r);
      busy_ = false;
      cv_.notify_all();
    }
  }

  bao::OutboardBuilder& builder_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::span<const std::uint8_t> piece_;
  bool busy_ = false;
  bool stop_ = false;
  support::Status result_;
  std::thread thread_;
};

}  // namespace

support::Result<ImportEntry> compute_outboard(ImportSource source, BlobFormat format, Scope scope,
                                              const options::Options& options,
                                              support::async::Sender<AddProgressItem>& progress) {
  QIV_TRY(OutboardTarget target, OutboardTarget::make(source.size(), options));
  // On failure `target` and `source` go out of scope and take their files with them.
  QIV_TRY(bao::Digest root, build(source, target.sink(), progress));
  // A staged temporary file will be the store's own and is flushed; an external file is left
  // alone, and memory has nothing to flush.
  if (auto* tmp = std::get_if<TempFileSource>(&source.get())) QIV_TRY_VOID(tmp->file.sync_all());
  QIV_TRY(OutboardMemOrTemp outboard, std::move(target).finish());
  return ImportEntry{Hash(root), format, scope, std::move(source), std::move(outboard)};
}

support::Result<ImportEntry> copy_and_compute_outboard(const File& source, std::uint64_t size, TempPath target,
                                                       BlobFormat format, Scope scope,
                                                       const options::Options& options,
                                                       support::async::Sender<AddProgressItem>& progress) {
  QIV_TRY(File dst, File::open(target.path(), O_RDWR | O_CREAT | O_TRUNC));
  QIV_TRY(OutboardTarget ob, OutboardTarget::make(size, options));
  bao::OutboardBuilder builder(size, ob.sink());
  // Declared after the builder, so that on every return the thread is joined before the builder
  // goes.
  QIV_TRY(auto hasher, SideHasher::start(builder));
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::uint64_t>(size, kReadBuffer)));
  for (std::uint64_t off = 0; off < size;) {
    const std::uint64_t end = std::min<std::uint64_t>(size, off + kReadBuffer);
    auto piece = std::span(buf).first(static_cast<std::size_t>(end - off));
    QIV_TRY_VOID(source.read_exact_at(off, piece));
    // Both only read the piece.
    hasher->feed(piece);
    auto written = dst.write_all_at(off, piece);
    // Waits before looking at `written`: returning at once on a write error would free `buf` while
    // the other thread may still be reading it.
    auto hashed = hasher->wait();
    QIV_TRY_VOID(written);
    QIV_TRY_VOID(hashed);
    // This merely starts the write-out; the sync_all after the loop is still what puts the file on
    // the device.
    start_writeback(dst, off, end - off);
    auto sent = progress.try_send(AddProgressItem(api::proto::add_progress::CopyProgress{off}));
    if (!sent && !sent.error().is(support::async::ChannelError::Full)) {
      return support::fail(
          broken_pipe("progress receiver gone", std::move(sent).error()));
    }
    off = end;
  }
  // The last `wait` has returned by now, so this thread may use the builder again.
  QIV_TRY(bao::Digest root, builder.finish());
  QIV_TRY_VOID(dst.sync_all());
  QIV_TRY(OutboardMemOrTemp outboard, std::move(ob).finish());
  return ImportEntry{Hash(root), format, scope, ImportSource(TempFileSource{std::move(target), std::move(dst), size}),
                     std::move(outboard)};
}

}  // namespace varrow_blobs::store::fs::import
