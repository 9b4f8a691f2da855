// The settings of the blob store's optional garbage collector (see gc.h),
// carried in the store's options: a store opened with them starts the
// collector, one opened without them (the node's) never does.
//
// A value type; the protect callback is shared, called by the collector's
// task only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_set>

#include "varrow-blobs/hash.h"

namespace varrow_blobs::store::gc {

// Hashes to keep in the current run.
using LiveSet = std::unordered_set<Hash>;

enum class ProtectOutcome : std::uint8_t { Continue, Abort };

// Receives the marked live set before the sweep; may add to it, or abort
// the sweep of this run.
using ProtectCb = std::function<boost::asio::awaitable<ProtectOutcome>(LiveSet&)>;

struct GcConfig {
  // Before the first run, and between the end of a run and the next.
  std::chrono::steady_clock::duration interval = std::chrono::seconds(60);
  std::shared_ptr<const ProtectCb> add_protected;
};

}  // namespace varrow_blobs::store::gc
