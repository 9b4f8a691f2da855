/*
 * Keeps one blob's storage behind a lock and tells subscribers of changes through a version
 * counter. start_load claims the loading of an initial storage, publish puts a storage in, write
 * and complete advance it, and persist and reset take it away. DataReader and OutboardReader serve
 * bytes from whichever partial or complete state is current and turn the other states into errors.
 */
#include "varrow-blobs/store/fs/bao_file_handle.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "support/io_error.h"
#include "support/log.h"

namespace varrow_blobs::store::fs {

namespace {

constexpr std::string_view kTarget = "varrow_blobs::store::fs::bao_file";

using bao_file::CompleteStorage;
using bao_file::FileAndSize;
using bao_file::PartialFileStorage;
using bao_file::PartialMemStorage;
using S = BaoFileStorage;

support::Error eof(std::string text) {
  return support::io_error(support::IoKind::UnexpectedEof, std::move(text));
}

// The error of a state that holds no bytes, or none.
std::optional<support::Error> state_error(const BaoFileStorage& s) {
  if (s.is<S::Initial>()) return support::io_error(support::IoKind::Other, "initial");
  if (s.is<S::Loading>()) return support::io_error(support::IoKind::Other, "loading");
  if (s.is<S::Absent>()) return support::io_error(support::IoKind::NotFound);
  if (s.is<S::Poisoned>()) return support::io_error(support::IoKind::Other, "poisoned storage");
  // Only the two partial states and the complete one get here. The readers rely on it: after
  // trying both partial kinds they take CompleteStorage without a check.
  return std::nullopt;
}

// One past the last byte a memory file holds.
std::uint64_t extent(const store::util::SparseMemFile& f) {
  // Gaps count towards the extent: ranges 0 to 100 and 200 to 300 give 300, not 200.
  const auto b = f.ranges().boundaries();
  return b.empty() ? 0 : b.back();
}

support::Result<support::SharedBytes> read_file_bytes(const File& f, std::uint64_t offset,
                                                      std::uint64_t len) {
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(len));
  QIV_TRY_VOID(f.read_exact_at(offset, buf));
  return support::SharedBytes(std::move(buf));
}

// At most 2^31 - 1 bytes per positioned read, as one system call takes.
support::Result<std::size_t> read_file_some(const File& f, std::uint64_t offset,
                                            std::span<std::uint8_t> out) {
  constexpr std::size_t kMaxRead = std::numeric_limits<std::int32_t>::max();
  // A larger request comes back short rather than failing, so callers must go by the returned
  // count; OutboardReader::read_exact_at loops for that reason.
  return f.read_at(offset, out.first(std::min(out.size(), kMaxRead)));
}

std::size_t copy_from(std::span<const std::uint8_t> src, std::uint64_t offset,
                      std::span<std::uint8_t> out) {
  // An offset at or past the end yields 0, the same answer a file gives there; it also keeps the
  // subtraction below from wrapping. With 10 source bytes, offset 8 and room for 4, 2 are copied.
  if (offset >= src.size()) return 0;
  const std::size_t n = std::min<std::uint64_t>(src.size() - offset, out.size());
  std::memcpy(out.data(), src.data() + offset, n);
  return n;
}

}  // namespace

BaoFileHandle::BaoFileHandle() : inner_(std::make_shared<detail::HandleInner>()) {}

// The caller must already hold the lock exclusively, so that the new version and the storage it
// stands for change together.
void BaoFileHandle::bump_locked() {
  inner_->version.modify([](std::uint64_t& v) { ++v; });
}

LoadAnswer BaoFileHandle::start_load() {
  std::unique_lock lock(inner_->lock);
  auto& s = inner_->storage;
  // Test and change happen under one exclusive lock, so of several callers racing on an initial
  // storage just one is told to load it.
  if (s.is<S::Initial>()) {
    s = BaoFileStorage(S::Loading{});
    bump_locked();
    return LoadAnswer::MustLoad;
  }
  if (s.is<S::Loading>()) return LoadAnswer::UnderWay;
  return LoadAnswer::PastLoading;
}

BaoFileStorage BaoFileHandle::publish(BaoFileStorage storage) {
  BaoFileStorage old;
  {
    std::unique_lock lock(inner_->lock);
    // The previous storage is handed back instead of destroyed here, so any files it holds are
    // closed by the caller after the lock is released.
    old = std::exchange(inner_->storage, std::move(storage));
    bump_locked();
  }
  return old;
}

support::Result<std::optional<bao_file::EntryState>> BaoFileHandle::write(
    std::span<const BaoContentItem> items, const Bitfield& batch, const StoreContext& ctx) {
  std::unique_lock lock(inner_->lock);
  // write_batch consumes the storage, so a poisoned one stands in for it. On failure nothing is
  // put back, and the blob stays poisoned until complete, publish or reset replaces it.
  auto storage = std::exchange(inner_->storage, BaoFileStorage(S::Poisoned{}));
  auto r = BaoFileStorage::write_batch(std::move(storage), items, batch, ctx);
  support::Result<std::optional<bao_file::EntryState>> out;
  if (r) {
    inner_->storage = std::move(r->first);
    out = std::move(r->second);
  } else {
    QIV_ERROR(kTarget, "failed to write batch for {}, poisoning: {}", ctx.hash, r.error());
    out = std::unexpected(std::move(r).error());
  }
  // Failure bumps the version as well, since turning poisoned is a change subscribers have to
  // notice.
  bump_locked();
  return out;
}

void BaoFileHandle::complete(DataMemOrFile data, OutboardMemOrFile outboard) {
  BaoFileStorage old;
  {
    std::unique_lock lock(inner_->lock);
    auto& s = inner_->storage;
    // An initial, loading or already complete storage is left as it is, and the arguments are then
    // not moved from. A poisoned one is replaced, so completing also recovers a blob after a
    // failed write.
    if (s.is<S::Absent>() || s.is<PartialMemStorage>() || s.is<PartialFileStorage>() ||
        s.is<S::Poisoned>()) {
      old = std::exchange(s, BaoFileStorage(CompleteStorage{std::move(data), std::move(outboard)}));
    }
    bump_locked();
  }
  // `old`, and the unused data and outboard, close outside the lock.
}

void BaoFileHandle::persist(const StoreContext& ctx) {
  std::unique_lock lock(inner_->lock);
  // Whatever the state was, the handle ends up poisoned; only a partial file storage has a
  // bitfield to write out first. A failed write is just logged, because PartialFileStorage::load
  // can rebuild the bitfield from the other files.
  auto old = std::exchange(inner_->storage, BaoFileStorage(S::Poisoned{}));
  if (auto* partial = std::get_if<PartialFileStorage>(&old.state())) {
    const auto path = ctx.options->path.bitfield_file(ctx.hash);
    QIV_TRACE(kTarget, "writing bitfield for hash {} to {}", ctx.hash, path.string());
    if (auto w = partial->write_bitfield(path, ctx.options->sync); !w) {
      QIV_ERROR(kTarget, "failed to write bitfield for {} at {}: {}", ctx.hash, path.string(),
                w.error());
    }
  }
  // The files close here, under the lock, so that a reload cannot open
  // them while they are still being written.
}

void BaoFileHandle::reset() {
  BaoFileStorage old;
  {
    std::unique_lock lock(inner_->lock);
    // A default storage is in the Initial state, so the next start_load answers MustLoad again.
    old = std::exchange(inner_->storage, BaoFileStorage());
    bump_locked();
  }
}

BaoFileStorageSubscriber BaoFileHandle::subscribe() const {
  return BaoFileStorageSubscriber(inner_, inner_->version.watch());
}

std::optional<Bitfield> BaoFileStorageSubscriber::bitfield() const {
  // The subscriber does not keep the blob's state alive; once that is gone the answer is none.
  auto inner = inner_.lock();
  if (!inner) return std::nullopt;
  std::shared_lock lock(inner->lock);
  // Asking a poisoned storage for its bitfield would abort the process, so that state is answered
  // here.
  if (inner->storage.is<S::Poisoned>()) return std::nullopt;
  return inner->storage.bitfield();
}

support::Result<support::SharedBytes> DataReader::read_bytes_at(std::uint64_t offset,
                                                                std::uint64_t len) const {
  return handle_.read([&](const BaoFileStorage& s) -> support::Result<support::SharedBytes> {
    if (auto e = state_error(s)) return support::fail(std::move(*e));
    // Written as a subtraction because offset + len could wrap; past this check the sums below
    // cannot.
    if (len > std::numeric_limits<std::uint64_t>::max() - offset)
      return support::fail(eof("Read past end of buffer"));
    if (auto* mem = std::get_if<PartialMemStorage>(&s.state())) {
      if (offset + len > extent(mem->data))
        return support::fail(eof("failed to fill whole buffer"));
      // The memory file is flattened from its start, then the front is cut off: offset 100 and
      // length 50 build 150 bytes and keep the last 50.
      auto all = mem->data.to_vec(offset + len);
      return support::SharedBytes(
          std::vector<std::uint8_t>(all.begin() + static_cast<std::ptrdiff_t>(offset), all.end()));
    }
    if (auto* file = std::get_if<PartialFileStorage>(&s.state()))
      return read_file_bytes(file->data, offset, len);
    const auto& c = std::get<CompleteStorage>(s.state());
    if (auto* bytes = std::get_if<support::SharedBytes>(&c.data)) {
      if (offset + len > bytes->size()) return support::fail(eof("Read past end of buffer"));
      return bytes->slice(static_cast<std::size_t>(offset), static_cast<std::size_t>(len));
    }
    return read_file_bytes(std::get<FileAndSize>(c.data).file, offset, len);
  });
}

support::Result<std::size_t> OutboardReader::read_at(std::uint64_t offset,
                                                     std::span<std::uint8_t> out) const {
  return handle_.read([&](const BaoFileStorage& s) -> support::Result<std::size_t> {
    if (auto e = state_error(s)) return support::fail(std::move(*e));
    if (auto* mem = std::get_if<PartialMemStorage>(&s.state())) {
      const std::uint64_t end = extent(mem->outboard);
      // At or past the end this returns 0 bytes rather than an error, as reading a file does.
      if (offset >= end) return std::size_t{0};
      auto all = mem->outboard.to_vec(end);
      return copy_from(all, offset, out);
    }
    if (auto* file = std::get_if<PartialFileStorage>(&s.state()))
      return read_file_some(file->outboard, offset, out);
    const auto& c = std::get<CompleteStorage>(s.state());
    if (auto* bytes = std::get_if<support::SharedBytes>(&c.outboard))
      return copy_from(bytes->span(), offset, out);
    return read_file_some(std::get<File>(c.outboard), offset, out);
  });
}

support::Status OutboardReader::read_exact_at(std::uint64_t offset,
                                              std::span<std::uint8_t> out) const {
  // Each turn looks at the storage state anew through read_at, so an error can arise after part of
  // `out` is already filled. An empty `out` succeeds without looking at the state.
  while (!out.empty()) {
    QIV_TRY(std::size_t n, read_at(offset, out));
    // Zero bytes means the end was reached; without this check the loop would never finish.
    if (n == 0) return support::fail(eof("failed to fill whole buffer"));
    offset += n;
    out = out.subspan(n);
  }
  return {};
}

}  // namespace varrow_blobs::store::fs
