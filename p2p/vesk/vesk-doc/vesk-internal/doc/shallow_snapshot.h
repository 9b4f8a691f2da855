// Snapshots that do not carry the whole history: a shallow snapshot (the
// history from a start version on, the states at the start, the latest
// states) and a state-only snapshot (the state at a target version with the
// least history that still names it). Both write a mode-3 body whose
// shallow-root section holds the states at the start with the key "fr"
// naming the start frontiers; the state section holds only the containers
// that differ from the root (or "E": the reader replays the few ops after
// the start).
//
// Run under the transaction barrier (they check the document out and back).
#pragma once

#include <set>
#include <utility>
#include <vector>

#include "vesk-internal/doc/doc.h"
#include "vesk-internal/doc/shallow_replay.h"

namespace vesk_internal {

// Loads every live container and gives their ids' bytes, the keys of the
// states a snapshot must hold; UnknownContainer when one is of a kind this
// engine does not know.
EncodeResult<std::set<std::vector<std::uint8_t>>> alive_container_keys(DocState& st);

// A shallow-root section from outside as an export of the document it
// starts would write it again: without the stored containers created
// within the root that no root reaches. The section as it is when none
// goes, or when it names no frontiers the history holds (the load refuses
// those). The op log must hold the snapshot's history.
VeskResult<support::SharedBytes> root_section_as_written(const support::SharedBytes& section,
                                                          const OpLog& log);

// At most this many ops after the start: no state section.
inline constexpr std::uint64_t kShallowOverlayThreshold = 256;

// The start version of a shallow export for `requested`, bounded above by
// `upper`: the latest single-head version at or before it, moved past a
// style-start op so that a style's start and end stay on one side, and not
// before the document's own shallow root.
EncodeResult<Frontiers> calc_shallow_doc_start(const OpLog& log, const Frontiers& requested,
                                               const Frontiers& upper);

// The states at the start come from a replay of the trimmed history when
// `limits` allow it, else from checking the document out there and back.
EncodeResult<std::pair<Snapshot, Frontiers>> export_shallow_snapshot_inner(
    VeskDoc& doc, const Frontiers& requested, const ShallowReplayLimits& limits = {});
EncodeResult<Frontiers> export_shallow_snapshot(VeskDoc& doc, const Frontiers& requested,
                                                std::vector<std::uint8_t>& out);
EncodeResult<Frontiers> export_state_only_snapshot(VeskDoc& doc, const Frontiers& target,
                                                   std::vector<std::uint8_t>& out);

}  // namespace vesk_internal
