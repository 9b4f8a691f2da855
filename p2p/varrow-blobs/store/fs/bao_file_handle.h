// The one shared place where an open blob's storage lives: `BaoFileHandle`,
// a reference-counted watchable value holding the blob's `BaoFileStorage`
// behind a reader-writer lock and a version counter. The blob's entity actor
// changes the storage only through the handle's updates (start of a load,
// publication, a batch write, completion of an import, persist, reset);
// exports read through `DataReader` and `OutboardReader`; observers follow
// the blob's bitfield through a `BaoFileStorageSubscriber`.
//
// Thread-safety: copies of a handle, readers and subscribers may be used
// from any thread. Readers hold the lock shared for one read; updates hold
// it exclusive for their whole work, file writes included, and raise the
// version (waking every subscriber) before they let go. No update or read
// waits while holding the lock.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>

#include "support/async/channel.h"
#include "support/async/select.h"
#include "support/async/watchable.h"
#include "support/error.h"
#include "support/shared_bytes.h"
#include "varrow-blobs/store/fs/bao_file.h"

namespace varrow_blobs::store::fs {

using bao_file::BaoContentItem;
using bao_file::BaoFileStorage;
using bao_file::Bitfield;
using bao_file::DataMemOrFile;
using bao_file::OutboardMemOrFile;
using bao_file::StoreContext;

namespace detail {
struct HandleInner {
  mutable std::shared_mutex lock;
  BaoFileStorage storage;  // Initial when made
  support::async::Watchable<std::uint64_t> version{0};
};
}  // namespace detail

// What starting a load found.
enum class LoadAnswer : std::uint8_t {
  MustLoad,     // this caller moved the storage from Initial to Loading
  UnderWay,     // another caller is loading
  PastLoading,  // the storage is loaded (or poisoned) already
};

class BaoFileStorageSubscriber;

class BaoFileHandle {
 public:
  // A new handle holds the Initial storage.
  BaoFileHandle();

  LoadAnswer start_load();
  // Replaces the storage, wakes every subscriber and returns the old one.
  BaoFileStorage publish(BaoFileStorage storage);
  // Lands a batch (BaoFileStorage::write_batch). On failure the handle is
  // left Poisoned and the failure logged; subscribers are woken either way.
  support::Result<std::optional<bao_file::EntryState>> write(std::span<const BaoContentItem> items,
                                                             const Bitfield& batch,
                                                             const StoreContext& ctx);
  // Installs a complete storage unless one is loading, initial or complete
  // already (then the given data and outboard are closed). Wakes always.
  void complete(DataMemOrFile data, OutboardMemOrFile outboard);
  // Closes the storage: a Partial blob first writes its bitfield file; the
  // handle then holds Poisoned until it is reset. Wakes nobody.
  void persist(const StoreContext& ctx);
  // Back to Initial, for another load or another hash.
  void reset();

  // Runs `f(const BaoFileStorage&)` under the shared lock.
  template <class F>
  auto read(F&& f) const {
    std::shared_lock lock(inner_->lock);
    return f(inner_->storage);
  }

  BaoFileStorageSubscriber subscribe() const;
  bool same_as(const BaoFileHandle& other) const { return inner_ == other.inner_; }

 private:
  friend class BaoFileStorageSubscriber;
  // Called with the exclusive lock held.
  void bump_locked();
  std::shared_ptr<detail::HandleInner> inner_;
};

// The blob's data as the storage holds it at the moment of each read.
class DataReader {
 public:
  explicit DataReader(BaoFileHandle handle) : handle_(std::move(handle)) {}
  // Exactly `len` bytes at `offset`, or the storage state's error.
  support::Result<support::SharedBytes> read_bytes_at(std::uint64_t offset,
                                                      std::uint64_t len) const;

 private:
  BaoFileHandle handle_;
};

// The blob's pre-order outboard, read the same way.
class OutboardReader {
 public:
  explicit OutboardReader(BaoFileHandle handle) : handle_(std::move(handle)) {}
  // Bytes copied into `out` (0 past the end).
  support::Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // Fills `out` or fails with "failed to fill whole buffer".
  support::Status read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) const;

 private:
  BaoFileHandle handle_;
};

// A subscription to one handle's changes. It does not keep the handle
// alive: once every copy of the handle is gone, waiting fails.
class BaoFileStorageSubscriber {
 public:
  // The storage's bitfield; none when it is Poisoned or the handle is gone.
  // Must not be asked while the storage is Initial or Loading.
  std::optional<Bitfield> bitfield() const;

  // Success once a newer version exists (it now counts as seen); an error
  // once the handle is gone.
  boost::asio::awaitable<support::Status> changed() {
    auto r = co_await watcher_.changed();
    if (!r) co_return support::fail("handle closed");
    co_return support::Status{};
  }

  // Success once a newer version exists (it now counts as seen); an error
  // when the handle is gone or the receiver of `tx` has gone away.
  template <class T>
  boost::asio::awaitable<support::Status> update_or_closed(support::async::Sender<T>& tx) {
    auto [changed, closed] = co_await support::async::select(watcher_.changed(), tx.closed());
    if (changed && *changed) co_return support::Status{};
    if (closed && *closed) co_return support::fail("receiver closed");
    if (changed && !*changed && !changed->error().is(support::CommonError::Cancelled))
      co_return support::fail("handle closed");
    co_return support::fail("receiver closed");
  }

 private:
  friend class BaoFileHandle;
  BaoFileStorageSubscriber(std::weak_ptr<detail::HandleInner> inner,
                           support::async::Watcher<std::uint64_t> watcher)
      : inner_(std::move(inner)), watcher_(std::move(watcher)) {}
  std::weak_ptr<detail::HandleInner> inner_;
  support::async::Watcher<std::uint64_t> watcher_;
};

}  // namespace varrow_blobs::store::fs
