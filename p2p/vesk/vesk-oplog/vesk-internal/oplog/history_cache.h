// What the op log asks of the per-container history cache: the cache is
// told of every change the log takes in, dropped whole when an import is
// undone, and asked about a shallow history's root state when an imported
// op refers to content from before that root. The cache is built on top of
// the op log and installed into it (`OpLog::set_history_cache`); until one
// is installed the log keeps no cache, and the two root questions answer
// with an error naming the missing cache.
//
// The op log calls these under the history cache's mutex, which it owns.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "vesk-common/id.h"
#include "vesk-internal/arena/container_idx.h"
#include "vesk-internal/change/change.h"
#include "vesk-internal/op/style.h"
#include "vesk-internal/op/text_chunk.h"

namespace vesk_internal {

using vesk_common::IdFull;
using vesk_common::IdLp;
class OpLog;

class OpLogHistoryCache {
 public:
  virtual ~OpLogHistoryCache() = default;

  // A change the op log has just taken in.
  virtual void insert_by_new_change(const Change& change, bool record_checkout,
                                    bool record_importing) = 0;
  // Drops the checkout data and every container's entries.
  virtual void free_all() = 0;
  // The style whose start anchor is the op (peer, counter) in the shallow
  // root's text state, with the entity position it ends at; none when the
  // root holds no such anchor.
  virtual std::optional<std::pair<StyleOp, std::size_t>> find_text_style_end_in_shallow_root(
      ContainerIdx text, PeerID peer, Counter counter) = 0;
  // The shallow root's text state as chunks in document order.
  virtual std::vector<RichtextStateChunk> find_text_chunks_in_shallow_root_order(
      ContainerIdx text) = 0;
  // The shallow root's text of the ids in `span`, each counter once, in
  // ascending order.
  virtual std::vector<RichtextStateChunk> find_text_chunks_in(ContainerIdx text, IdSpan span) = 0;
  // Whether the shallow root holds a state of the container.
  virtual bool shallow_root_has_container(ContainerIdx container) = 0;
  // Whether the shallow root's movable-list state holds the element.
  virtual bool shallow_root_has_movable_list_elem(ContainerIdx list, IdLp elem) = 0;
  // Whether the shallow root's tree state holds the node (deleted or not).
  virtual bool shallow_root_has_tree_node(ContainerIdx tree, vesk_common::TreeID node) = 0;
  // The id of the op that placed the movable-list element where it stands
  // at `vv` (its insert or its latest visible move); none when it did not
  // exist there.
  virtual std::optional<IdFull> movable_list_source_pos(const OpLog& log, IdLp elem,
                                                        const VersionVector& vv) = 0;
};

}  // namespace vesk_internal
