// What every per-container calculator of the diff calculator shares: the
// versions of one calculation, the callback through which a diff reports
// the containers it creates, and the result of one container's diff.
#pragma once

#include <functional>
#include <optional>

#include "vesk-common/container_id.h"
#include "vesk-internal/block/changes_block.h"
#include "vesk-internal/dag/diff_mode.h"
#include "vesk-internal/diff/source_tracker.h"
#include "vesk-internal/diff/vv_util.h"
#include "vesk-internal/event/diff.h"
#include "vesk-internal/oplog/oplog.h"

namespace vesk_internal {

struct DiffCalcVersionInfo {
  const VersionVector& from_vv;
  const VersionVector& to_vv;
  const Frontiers& from_frontiers;
  const Frontiers& to_frontiers;
  const VersionVector& replay_base_vv;
  bool replay_base_is_critical = false;
  // That `to_vv` holds `from_vv`, where the caller knows it (an import's
  // versions): else a calculator that needs it walks `from_vv`'s peers.
  bool known_forward = false;
};

// Whether `to_vv` holds `from_vv`.
inline bool is_forward(const DiffCalcVersionInfo& info) {
  return info.known_forward || vv_includes(info.to_vv, info.from_vv);
}

// The version the replay gives the first op of a change on a container,
// and the run of changes it belongs to (see Tracker::checkout_in_run).
struct ReplayedAt {
  const VersionVector& vv;
  std::uint64_t run = 0;
};

// Registers a container a diff inserts and gives its handle.
using NewContainerFn = std::function<ContainerIdx(const ContainerID&)>;

struct CalcOutcome {
  InternalDiff diff;
  DiffMode mode = DiffMode::Checkout;
};

// An error of a tracker's replay, met after some op replayed in the
// calculation did not know the source version. The tracker shows each op
// the content it started from, which such an op never saw, so an honest
// delete may seem to name other elements than its places hold and be
// refused. Whether the error counts is the diff's to say: it either
// rebuilds the tracker, replaying each op at its own version (where a
// dishonest op is refused again and any other error is met again), or uses
// this tracker and reports the error. Once one is held the tracker takes
// no more ops, as it would have taken none had the error ended the
// calculation.
class HeldRefusal {
 public:
  bool held() const { return error_.has_value(); }
  // `r`; its error is held instead where ops not after the source were
  // replayed.
  VeskResult<void> hold(VeskResult<void> r, bool ops_not_after_source) {
    if (r || !ops_not_after_source) return r;
    error_ = std::move(r).error();
    return {};
  }
  // The held refusal as an error (none held: success), no longer held.
  VeskResult<void> release() {
    if (!error_) return {};
    vesk_common::VeskError e = std::move(*error_);
    error_.reset();
    return std::unexpected(std::move(e));
  }
  // A new calculation holds nothing from one that ended early.
  void clear() { error_.reset(); }

 private:
  std::optional<vesk_common::VeskError> error_;
};

inline bool is_shallow(const OpLog& log) { return !log.dag().shallow_start_vv().empty(); }

// Every container value of `v` goes to the callback.
inline void report_container(const VeskValue& v, const NewContainerFn& on_new) {
  if (const ContainerID* id = v.as_container()) on_new(*id);
}

}  // namespace vesk_internal
