/*
 * Queues blob files for removal and unlinks them when a batch commits. Both handles made by pair
 * point at one set: delete_parts inserts into it, protect erases from it, and commit unlinks
 * whatever is left. The queue belongs to the handles and not to the transaction, so ending a
 * transaction empties it for both.
 */
#include "varrow-blobs/store/fs/delete_set.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "support/log.h"

namespace varrow_blobs::store::fs {

namespace {
constexpr std::string_view kTarget = "varrow_blobs::store::fs::delete_set";
}

std::string_view to_string(BaoFilePart part) {
  switch (part) {
    case BaoFilePart::Outboard: return "Outboard";
    case BaoFilePart::Data: return "Data";
    case BaoFilePart::Sizes: return "Sizes";
    case BaoFilePart::Bitfield: return "Bitfield";
  }
  return "?";
}

std::filesystem::path part_path(const PathOptions& options, const Hash& hash, BaoFilePart part) {
  switch (part) {
    case BaoFilePart::Outboard: return options.outboard_file(hash);
    case BaoFilePart::Data: return options.data_file(hash);
    case BaoFilePart::Sizes: return options.sizes_file(hash);
    case BaoFilePart::Bitfield: return options.bitfield_file(hash);
  }
  return {};
}

namespace delete_set {

void ProtectHandle::protect(const Hash& hash, std::span<const BaoFilePart> parts) const {
  std::lock_guard lock(shared_->mutex);
  for (auto p : parts) shared_->set.erase({hash, p});
}

FileTransaction DeleteHandle::begin_write() { return FileTransaction(*this); }

FileTransaction& FileTransaction::operator=(FileTransaction&& o) noexcept {
  if (this != &o) {
    end();
    handle_ = std::exchange(o.handle_, nullptr);
  }
  return *this;
}

FileTransaction::~FileTransaction() { end(); }

// Shared by the destructor, move assignment and commit. Clearing handle_ makes a second call, or
// one on a moved-from transaction, do nothing.
void FileTransaction::end() {
  if (!handle_) return;
  auto& shared = *handle_->shared_;
  handle_ = nullptr;
  std::lock_guard lock(shared.mutex);
  shared.set.clear();
}

void FileTransaction::delete_parts(const Hash& hash, std::span<const BaoFilePart> parts) {
  auto& shared = *handle_->shared_;
  std::lock_guard lock(shared.mutex);
  for (auto p : parts) shared.set.insert({hash, p});
}

void FileTransaction::commit() && {
  if (!handle_) return;
  {
    auto& shared = *handle_->shared_;
    const PathOptions& options = *handle_->options_;
    // Held for every removal, so a protect that arrives meanwhile waits and
    // then finds nothing left to take out.
    std::lock_guard lock(shared.mutex);
    for (const auto& [hash, part] : shared.set) {
      QIV_DEBUG(kTarget, "deleting {} for {}", to_string(part), hash.to_hex());
      const auto path = part_path(options, hash, part);
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        // Saved at once, because the calls that build the warning may change errno.
        const int err = errno;
        QIV_WARN(kTarget, "failed to delete {} {}: {}", to_string(part), path.string(),
                 support::Error::from_errno(err).to_string());
      }
    }
    // Failed removals leave the queue as well, so a later commit does not retry them.
    shared.set.clear();
  }
  // Must stay outside the block above: end locks the same mutex, which is not recursive, so
  // calling it with the lock held would deadlock.
  end();
}

std::pair<ProtectHandle, DeleteHandle> pair(std::shared_ptr<const PathOptions> options) {
  auto shared = std::make_shared<Shared>();
  return {ProtectHandle(shared), DeleteHandle(shared, std::move(options))};
}

}  // namespace delete_set
}  // namespace varrow_blobs::store::fs
