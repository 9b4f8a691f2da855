// Event batches of a document: recording the diffs that an import or a
// checkout applied to the state as one `DocDiff`, taking the recorded
// batches out, and the paths that events carry (root to container, one
// `Index` per step).
//
// All of it runs under the document's state lock.
#pragma once

#include <vector>

#include "vesk-internal/doc/doc.h"

namespace vesk_internal {

// Closes what the state recorded since the last call into one batch
// (nothing when it recorded nothing) and files it with the document.
void record_batch(VeskDocInner& doc, DocState& state, InternalString origin, EventTrigger trigger,
                  const Frontiers& from, const Frontiers& to);
// The filed batches, oldest first; the document keeps none.
std::vector<DocDiff> take_recorded_events(VeskDocInner& doc, DocState& state);

// From the root down to `idx`: each step's parent and where it holds the
// next container. Empty for a root or a container whose parent chain is not
// known.
std::vector<std::pair<ContainerID, Index>> container_path(DocState& state, const SharedArena& arena,
                                                          ContainerIdx idx);

}  // namespace vesk_internal
