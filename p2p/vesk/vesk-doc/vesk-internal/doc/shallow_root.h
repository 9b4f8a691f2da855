// The shallow root of a document started from a shallow snapshot: the
// container states at the version where its kept history begins, held for
// the diff calculators (through the op log's history cache) and for later
// exports, with the root's frontiers and the section bytes it came from.
//
// Kept in the document record; read and written under the state lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "vesk-internal/doc/doc.h"

namespace vesk_internal {

struct ShallowRootStore;

// The cached root without the stored containers that nothing reaches from
// its roots: the keys removed and the section bytes (with "fr") after.
struct PrunedRootState {
  std::vector<std::vector<std::uint8_t>> removed;
  support::SharedBytes bytes;
};

// Computed once per root, on the first export at it, outside the state
// lock (it needs a scratch document's); none: nothing to prune, or the
// root could not be checked.
struct PrunedRootCache {
  std::once_flag once;
  std::optional<PrunedRootState> state;
};

struct ShallowRoot {
  std::shared_ptr<ShallowRootStore> store;
  Frontiers frontiers;
  support::SharedBytes bytes;
  std::shared_ptr<PrunedRootCache> pruned = std::make_shared<PrunedRootCache>();
};

// Loads a snapshot's shallow-root section (and its state section, when
// present, over it) into the empty state; gives the root's frontiers. The
// op log must already hold the snapshot's history. Without a state section
// the state is the root's, and the root must name its frontiers.
VeskResult<Frontiers> load_shallow_root(VeskDocInner& doc, OpLog& log, DocState& state,
                                        const support::SharedBytes& root_bytes,
                                        const std::optional<support::SharedBytes>& state_bytes);
void drop_shallow_root(VeskDocInner& doc);

// Installs a history cache over the op log's change store (at birth and
// after the store was replaced).
void install_history_cache(OpLog& log);

}  // namespace vesk_internal
