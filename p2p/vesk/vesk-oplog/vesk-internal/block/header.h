// The two sections of a change block that describe its changes rather than
// their ops. The header section: the block's peer table (8-byte
// little-endian peers, the block's peer first), every change's length but
// the last, whether each change depends on its own peer's previous op, its
// dependencies on other peers and every Lamport timestamp but the last; the
// causal graph is built from it without decoding any op. The change_meta
// section: timestamps and commit messages.
//
// `ChangesBlockHeader` is the decoded header; its key and container tables
// are filled on first use by whichever holder asks first (thread-safe
// set-once cells). Everything else here is pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vesk-common/container_id.h"
#include "vesk-common/error.h"
#include "vesk-common/internal_string.h"
#include "vesk-internal/block/value_register.h"
#include "vesk-internal/change/change.h"

namespace vesk_internal {

using ByteView = std::span<const std::uint8_t>;
using Bytes = std::vector<std::uint8_t>;

// A cell filled at most once; a filled value never changes.
template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell& o) {
    std::lock_guard lock(o.mu_);
    value_ = o.value_;
  }
  const T* get() const {
    std::lock_guard lock(mu_);
    return value_ ? &*value_ : nullptr;
  }
  // Keeps an earlier value; returns the one in the cell.
  const T& set(T v) {
    std::lock_guard lock(mu_);
    if (!value_) value_ = std::move(v);
    return *value_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<T> value_;
};

// The peer the merge trackers use for positions no change made; no change
// may come from it.
inline constexpr PeerID kPlaceholderPeer = std::numeric_limits<PeerID>::max();

struct ChangesBlockHeader {
  PeerID peer = 0;
  Counter counter = 0;
  std::size_t n_changes = 0;
  std::vector<PeerID> peers;
  // n_changes + 1 entries: the first counter of each change, then the end.
  std::vector<Counter> counters;
  std::vector<Frontiers> deps;
  std::vector<Lamport> lamports;
  OnceCell<std::vector<vesk_common::InternalString>> keys;
  OnceCell<std::vector<ContainerID>> cids;
  // The counters of the block's text style start ops, in order, each with
  // its container's index in `cids`.
  OnceCell<std::vector<std::pair<Counter, std::uint32_t>>> style_starts;
};

struct EncodedChanges {
  Bytes header;
  Bytes change_meta;
};

// Writes both sections; dependency peers are registered into `peers`,
// which the block writer created with the block's peer first. `changes`
// must not be empty, and each change must follow the ones before it by
// `lamport_fits_after` and `timestamp_fits_after`.
EncodedChanges encode_changes(std::span<const Change> changes, ValueRegister<PeerID>& peers);

// Rebuilds the header from its section and the block's range numbers
// (counter_start and counter_len already known to fit 31 bits). Refuses,
// beyond the layout's own rules, a first lamport other than lamport_start,
// lamports that go back, a block of the placeholder peer, an
// own-peer dependency of a change at counter 0 or below, and a dependency
// listed among the other peers' that names the block's own peer (the
// causal graph takes an own-peer dependency as the op just before).

vesk_common::VeskResult<ChangesBlockHeader> decode_changes_header(ByteView header, std::size_t n_changes,
                                                                  std::int64_t counter_start, std::int64_t counter_len,
                                                                  std::uint32_t lamport_start,
                                                                  std::uint32_t lamport_len);

// The decoder's working lists, kept by a caller that reads many headers.
struct HeaderScratch {
  std::vector<std::int64_t> lengths;
  std::vector<bool> flags;
  std::vector<std::uint64_t> counts;
  std::vector<std::uint32_t> dep_peer_idx;
  std::vector<std::uint32_t> dep_counters;
};

// The same into `h`, whose lists are replaced and whose room is kept, as is
// the scratch's: a pass over every block of a history reads each header
// without allocating. The once-filled parts of `h` are left as they are; a
// header used for many blocks must never have them filled.
vesk_common::VeskResult<void> decode_changes_header_into(ByteView header, std::size_t n_changes,
                                                         std::int64_t counter_start, std::int64_t counter_len,
                                                         std::uint32_t lamport_start, std::uint32_t lamport_len,
                                                         ChangesBlockHeader& h, HeaderScratch& scratch);

// Whether a change of `lamport` can follow `changes` in one block: it
// starts at or after the end of the last one (the reader refuses lamports
// that go back).
bool lamport_fits_after(std::span<const Change> changes, Lamport lamport);

// Whether a change dated `timestamp` can follow `changes` in one block: the
// timestamp column stores each change of difference in 64 bits, so two
// dates of one peer far enough apart (the 64-bit minimum and maximum, which
// the reader accepts in blocks of their own) need separate blocks.
bool timestamp_fits_after(std::span<const Change> changes, std::int64_t timestamp);

struct ChangeMeta {
  std::vector<std::int64_t> timestamps;
  std::vector<std::shared_ptr<const std::string>> commit_msgs;  // null: no message
};

// Reads the change_meta section of `n` changes.
vesk_common::VeskResult<ChangeMeta> decode_change_meta(ByteView meta, std::size_t n);

}  // namespace vesk_internal
