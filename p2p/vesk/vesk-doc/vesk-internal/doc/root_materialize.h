// Root containers exist by name, so a state need not hold one before it is
// written to. When an import or a checkout brings ops on plain roots the
// state lacks, these routines make the (empty) states readers expect, list
// the roots that parked changes touch, and recognise an import made only
// of scalar writes into plain root maps by peers never seen before, whose
// diff can then be computed from the empty version. Mergeable-child roots
// ("🤝:" and a valid payload) are left out: they exist only when their
// parent map says so.
//
// Each runs under the lock its caller holds (the state for the first, the
// op log for the two scans) and takes only the arena's read lock briefly.
#pragma once

#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "vesk-common/container_id.h"
#include "vesk-common/error.h"
#include "vesk-common/internal_string.h"
#include "vesk-internal/change/change.h"
#include "vesk-internal/version/version_vector.h"

namespace vesk_internal {

class ContainerStore;
class DiffCalculator;
class OpLog;
class SharedArena;

bool is_mergeable_child_root(const ContainerID& id);

// States for the plain roots the last diff calculation touched.
void materialize_touched_roots(ContainerStore& store, const DiffCalculator& calc, const SharedArena& arena);

// Plain roots touched by ops of changes that will be parked (their
// dependencies are missing); the causal graph's error unchanged.
vesk_common::VeskResult<std::vector<ContainerID>> pending_root_containers_to_materialize(
    const OpLog& oplog, std::span<const Change> changes);

struct IsolatedScalarRootBatch {
  VersionVector vv;  // per peer, the counter after its last change
  std::unordered_set<vesk_common::InternalString> roots;
};

std::optional<IsolatedScalarRootBatch> isolated_scalar_root_batch(const OpLog& oplog,
                                                                  std::span<const Change> changes);

}  // namespace vesk_internal
