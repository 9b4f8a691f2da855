// Putting decoded remote changes into an op log. `import_changes_to_oplog`
// inserts what can be placed now and sorts out the rest;
// `apply_decoded_changes_to_oplog` adds waking and parking to it; and
// `import_into_oplog` is the op log's whole import road for one decoded
// batch, inside an import scope that undoes everything when a step fails.
// The document's import runs the same road and then brings its state up to
// date; a detached document (whose state stays behind) runs only this.
//
// All of it runs with the op log locked by the caller.
#pragma once

#include <optional>
#include <vector>

#include "vesk-internal/oplog/oplog.h"

namespace vesk_internal {

struct ChangesToOplog {
  // The last id of every change neither known nor set aside, in order.
  std::vector<ID> latest_ids;
  // Changes whose lamport cannot be worked out yet.
  std::vector<Change> pending;
  // Changes that depend on history before the shallow root.
  std::vector<Change> before_shallow_root;
  // Per peer the counters inserted.
  SpanRecorder imported;
};

// Errors of the graph's look-ups end the call; changes inserted before
// stay in the log.
VeskResult<ChangesToOplog> import_changes_to_oplog(std::vector<Change> changes, OpLog& oplog);

struct AppliedChanges {
  SpanRecorder imported;
  SpanRecorder still_parked;
  // Some change depended on history before the shallow root.
  bool depends_on_outdated = false;
};

VeskResult<AppliedChanges> apply_decoded_changes_to_oplog(OpLog& oplog,
                                                          std::vector<Change> changes);

struct OpLogImportStatus {
  SpanRecorder success;
  // Absent when nothing waits.
  std::optional<SpanRecorder> pending;
};

// The batch must have been decoded into the log's arena after
// `before_decode` was taken. Known history is checked and trimmed, the
// batch is applied, the op references it brings are validated. A scope is
// opened (unless an outer one is open) when the batch holds reference ops
// or stored blocks may still be unparsed; any failure after the log
// changed then undoes the log, the parked changes and the arena. A failure
// before the log changed cuts the arena back. Errors: those of the checks,
// the graph's look-ups and the validation, and
// ImportUpdatesThatDependsOnOutdatedVersion for a batch that needs history
// before the shallow root (refused whole when nothing else applies or the
// document is detached; otherwise after the rest was applied).
VeskResult<OpLogImportStatus> import_into_oplog(OpLog& oplog, const ArenaCheckpoint& before_decode,
                                                std::vector<Change> batch, bool detached);

}  // namespace vesk_internal
