// Deferred removal of blob files. While a write batch of the metadata actor
// is open, the files its commands give up are queued in the delete set; they
// are removed only after the batch's database transaction has committed,
// and a batch that fails removes nothing. Entity actors that are about to
// write fresh files of a blob protect them first, which takes them out of
// the queue.
//
// Thread-safety: the set lives behind one mutex shared by both handles;
// every call holds it for its whole work (a commit for all its removals).
// The metadata actor uses the DeleteHandle and its FileTransaction; entity
// actors use copies of the ProtectHandle from any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string_view>
#include <utility>

#include "varrow-blobs/hash.h"
#include "varrow-blobs/store/fs/path_options.h"

namespace varrow_blobs::store::fs {

enum class BaoFilePart : std::uint8_t { Outboard = 0, Data = 1, Sizes = 2, Bitfield = 3 };
std::string_view to_string(BaoFilePart part);
std::filesystem::path part_path(const PathOptions& options, const Hash& hash, BaoFilePart part);

namespace delete_set {

using Pair = std::pair<Hash, BaoFilePart>;

struct Shared {
  std::mutex mutex;
  std::set<Pair> set;  // hash bytes, then part code
};

class ProtectHandle {
 public:
  explicit ProtectHandle(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  // Takes these files of `hash` out of the queue; unqueued ones are ignored.
  void protect(const Hash& hash, std::span<const BaoFilePart> parts) const;
  void protect(const Hash& hash, std::initializer_list<BaoFilePart> parts) const {
    protect(hash, std::span<const BaoFilePart>(parts.begin(), parts.size()));
  }

 private:
  std::shared_ptr<Shared> shared_;
};

class FileTransaction;

class DeleteHandle {
 public:
  DeleteHandle(std::shared_ptr<Shared> shared, std::shared_ptr<const PathOptions> options)
      : shared_(std::move(shared)), options_(std::move(options)) {}
  DeleteHandle(DeleteHandle&&) = default;
  DeleteHandle& operator=(DeleteHandle&&) = default;
  DeleteHandle(const DeleteHandle&) = delete;
  DeleteHandle& operator=(const DeleteHandle&) = delete;

  FileTransaction begin_write();
  const std::shared_ptr<const PathOptions>& options() const { return options_; }

 private:
  friend class FileTransaction;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<const PathOptions> options_;
};

// One write batch's queue. Ending it without commit empties the set and
// removes nothing.
class FileTransaction {
 public:
  explicit FileTransaction(DeleteHandle& handle) : handle_(&handle) {}
  FileTransaction(FileTransaction&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)) {}
  FileTransaction& operator=(FileTransaction&& o) noexcept;
  FileTransaction(const FileTransaction&) = delete;
  FileTransaction& operator=(const FileTransaction&) = delete;
  ~FileTransaction();

  void delete_parts(const Hash& hash, std::span<const BaoFilePart> parts);
  void delete_parts(const Hash& hash, std::initializer_list<BaoFilePart> parts) {
    delete_parts(hash, std::span<const BaoFilePart>(parts.begin(), parts.size()));
  }
  // Removes the file of every queued pair, in the set's order; failures
  // other than a missing file are warned about and skipped.
  void commit() &&;

 private:
  void end();
  DeleteHandle* handle_;
};

// A new empty set, with its two handles.
std::pair<ProtectHandle, DeleteHandle> pair(std::shared_ptr<const PathOptions> options);

}  // namespace delete_set
}  // namespace varrow_blobs::store::fs
