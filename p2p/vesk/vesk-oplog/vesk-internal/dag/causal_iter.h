// `DagCausalIter`: a topological walk over the parts of the causal graph's
// nodes that lie inside a set of target counter spans (one per peer). Every
// returned slice comes after every slice it depends on; after a slice, the
// same peer's next part comes first, then other ready parts by ascending
// peer and counter. This is the order in which the diff calculator replays
// changes above a base version.
//
// Thread-safety: used by one thread, under the op log's lock; it holds a
// reference to the graph, which must outlive it.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "vesk-common/span.h"
#include "vesk-internal/dag/app_dag.h"

namespace vesk_internal {

using vesk_common::CounterSpan;

class DagCausalIter {
 public:
  using Target = PeerSpans;

  struct Item {
    AppDagNode node;
    // Op offsets inside the node, half-open.
    std::size_t slice_start = 0;
    std::size_t slice_end = 0;
  };

  // Fails with FrontiersNotFound for the first target node the graph does
  // not know, or with a loading error. Target spans run forwards.
  static VeskResult<DagCausalIter> try_new(const AppDag& dag, Frontiers start, Target target);

  std::optional<Item> next();
  const Frontiers& frontier() const { return frontier_; }

 private:
  DagCausalIter(const AppDag& dag, Frontiers start, Target target)
      : dag_(&dag), frontier_(std::move(start)), target_(std::move(target)) {}

  const AppDag* dag_;
  Frontiers frontier_;
  Target target_;
  struct IdHash {
    std::size_t operator()(ID id) const noexcept {
      vesk_common::FastHasher h;
      h.write_u64(id.peer);
      h.write_u64(static_cast<std::uint32_t>(id.counter));
      return h.finish();
    }
  };
  std::unordered_map<ID, std::size_t, IdHash> in_degree_;
  std::map<ID, std::vector<ID>> succ_;
  std::vector<ID> ready_;
};

}  // namespace vesk_internal
