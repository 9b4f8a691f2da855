// Span walks over the causal graph: `OrdIdSpan` (a node's ops from its start
// up to some op, ordered newest first by last lamport) and the checks the
// meet search uses where part of the history is trimmed. The searches
// themselves are `AppDag::try_find_meet_and_mode` and
// `AppDag::try_latest_single_head_critical_version`.
//
// Thread-safety: as the graph's (under the op log's lock).
#pragma once

#include <compare>
#include <cstddef>
#include <optional>
#include <vector>

#include "vesk-internal/dag/app_dag.h"

namespace vesk_internal {

struct OrdIdSpan {
  Frontiers deps;  // the node's dependencies, shared with the node
  ID id;           // the node's start
  std::size_t len = 1;
  Lamport lamport = 0;

  ID id_last() const { return id.inc(static_cast<std::int32_t>(len) - 1); }
  Lamport last_lamport() const { return lamport + static_cast<Lamport>(len) - 1; }
  bool contains(ID other) const {
    return other.peer == id.peer && other.counter >= id.counter &&
           other.counter <= id_last().counter;
  }
};

// Greater last lamport first, then the greater peer, then the shorter span.
std::strong_ordering compare_spans(const OrdIdSpan& a, const OrdIdSpan& b);

// One span per id, from its node's start up to the id; none when an id is
// unknown to the graph.
VeskResult<std::optional<std::vector<OrdIdSpan>>> ids_to_ord_id_spans(const Frontiers& ids,
                                                                      const AppDag& dag);
// The spans of everything the span's first op directly depends on,
// including the peer's previous op.
VeskResult<std::optional<std::vector<OrdIdSpan>>> deps_to_ord_id_spans(const OrdIdSpan& span,
                                                                       const AppDag& dag);

VeskResult<bool> has_trimmed_history_deps(const Frontiers& f, const AppDag& dag);
// Whether every tip is one of, or an ancestor of, some id of `starts`.
VeskResult<bool> all_tips_covered_by_ancestors(const Frontiers& starts, const std::vector<ID>& tips,
                                               const AppDag& dag);
// Whether everything `right` adds to `left` lies after all of left's heads.
VeskResult<bool> new_region_after_all_left_heads(const Frontiers& left, const Frontiers& right,
                                                 const AppDag& dag);

}  // namespace vesk_internal
