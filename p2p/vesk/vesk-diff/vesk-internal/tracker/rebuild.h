// Replaying one container's history into a tracker, and the trackers built
// from a container's whole history up to a version. The diff calculators
// use these when a tracker they hold cannot serve a diff; their own replay
// of every container runs on the same stream (`ReplayIter`).
//
// Every op-log error met on the way (a stored block that cannot be read) is
// returned, never a stop.
#pragma once

#include <functional>

#include "vesk-internal/tracker/list_tracker.h"

namespace vesk_internal {

// Called for every replayed op with the version just before it.
using RebuildOpVisitor = std::function<VeskResult<void>(const VersionVector&, const RichOp&)>;

// In causal order, every op of `container` the op log streams from the
// replay base of `from` and `to` up to `to`; the visitor's error ends it.
VeskResult<void> replay_container_ops(const OpLog& log, ContainerIdx container,
                                      const VersionVector& from, const VersionVector& to,
                                      const RebuildOpVisitor& visit);
VeskResult<void> replay_container_ops_from_empty(const OpLog& log, ContainerIdx container,
                                                 const VersionVector& to,
                                                 const RebuildOpVisitor& visit);

// A list tracker holding every op of the list up to `vv`.
VeskResult<ListTracker> build_full_tracker(ContainerIdx container, const OpLog& log,
                                           const VersionVector& vv);
// The same for text; a shallow history needs the tracker seeded from its
// root first, which the container history cache answers.
VeskResult<RichtextTracker> build_full_crdt_tracker(ContainerIdx container, const OpLog& log,
                                                    const VersionVector& vv);
// The same for movable lists; replaying moves needs their sources.
VeskResult<MovableListTracker> rebuild_full_tracker(ContainerIdx container, const OpLog& log,
                                                    const VersionVector& vv);

}  // namespace vesk_internal
