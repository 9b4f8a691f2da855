// What every per-container calculator of the diff calculator shares: the
// versions of one calculation, the callback through which a diff reports
// the containers it creates, and the result of one container's diff.
#pragma once

#include <functional>

#include "vesk-common/container_id.h"
#include "vesk-internal/block/changes_block.h"
#include "vesk-internal/dag/diff_mode.h"
#include "vesk-internal/diff/source_tracker.h"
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
};

// Registers a container a diff inserts and gives its handle.
using NewContainerFn = std::function<ContainerIdx(const ContainerID&)>;

struct CalcOutcome {
  InternalDiff diff;
  DiffMode mode = DiffMode::Checkout;
};

inline bool is_shallow(const OpLog& log) { return !log.dag().shallow_start_vv().empty(); }

// Every container value of `v` goes to the callback.
inline void report_container(const VeskValue& v, const NewContainerFn& on_new) {
  if (const ContainerID* id = v.as_container()) on_new(*id);
}

}  // namespace vesk_internal
