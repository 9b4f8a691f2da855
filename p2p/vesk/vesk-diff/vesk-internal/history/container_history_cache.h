// `ContainerHistoryCache`: the op log's per-container indexes of history
// that the diff calculators need and cannot read cheaply from the change
// store. Two halves, each built lazily the slow way (every stored change
// visited, then the shallow root's states) the first time a calculator
// needs it, and kept current by every change the op log inserts from then
// on; an undone import drops both:
//
// - for checkouts: every map set by container and key, every movable-list
//   move and set by element (map_history_cache.h);
// - for imports and tree diffs: every tree op of each tree container in
//   (lamport, peer) order, with the tree's replay (tree_replay_cache.h).
//
// It also answers what a document whose older history was dropped keeps
// only as the container states at its shallow root (the shallow-root
// store). A shallow-root state whose bytes fail to decode counts as absent
// there: the cache has no error results, and such a snapshot is refused
// when it is imported.
//
// Every operation runs under the op log's history-cache mutex, which the
// caller holds; inside, the shallow-root store's mutex and then a tree
// replay's mutex are taken, in that order.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vesk-internal/history/map_history_cache.h"
#include "vesk-internal/history/tree_replay_cache.h"
#include "vesk-internal/op/slice_with_id.h"
#include "vesk-internal/oplog/history_cache.h"
#include "vesk-internal/state/inner_store.h"
#include "vesk-internal/store/change_store.h"

namespace vesk_internal {

// The container states at a shallow root, behind their own mutex.
struct ShallowRootStore {
  explicit ShallowRootStore(InnerStore s) : store(std::move(s)) {}
  std::mutex mu;
  InnerStore store;
};

struct GroupedTreeOpInfo {
  std::shared_ptr<const TreeOp> op;
  Counter counter = 0;
};

struct HistoryCacheForImporting {
  std::map<IdLp, GroupedTreeOpInfo> ops;
  std::unique_ptr<std::mutex> cache_mu = std::make_unique<std::mutex>();
  TreeCacheForDiff cache;
};

struct ForCheckout {
  MapHistoryCache map;
  MovableListHistoryCache movable_list;
};

class ContainerHistoryCache final : public OpLogHistoryCache {
 public:
  explicit ContainerHistoryCache(ChangeStore store) : change_store_(std::move(store)) {}

  void insert_by_new_change(const Change& change, bool record_checkout,
                            bool record_importing) override;
  void free_all() override;
  std::optional<std::pair<StyleOp, std::size_t>> find_text_style_end_in_shallow_root(
      ContainerIdx text, PeerID peer, Counter counter) override;
  std::vector<RichtextStateChunk> find_text_chunks_in_shallow_root_order(
      ContainerIdx text) override;
  std::vector<RichtextStateChunk> find_text_chunks_in(ContainerIdx text, IdSpan span) override;
  bool shallow_root_has_container(ContainerIdx container) override;
  bool shallow_root_has_movable_list_elem(ContainerIdx list, IdLp elem) override;
  bool shallow_root_has_tree_node(ContainerIdx tree, vesk_common::TreeID node) override;
  std::optional<IdFull> movable_list_source_pos(const OpLog& log, IdLp elem,
                                                const VersionVector& vv) override;

  void init_cache_by_visit_all_change_slow(bool record_checkout, bool record_importing);
  // Creates the absent halves (all of them, or only the importing one) and
  // builds what was created.
  void ensure_checkout_and_importing_caches();
  void ensure_importing_cache();
  void ensure_shallow_map_seeded(ContainerIdx map);
  void set_shallow_root_store(std::shared_ptr<ShallowRootStore> store);
  std::vector<SliceWithId> find_list_chunks_in(ContainerIdx list, IdSpan span);

  // Present once ensured.
  ForCheckout* for_checkout() { return for_checkout_ ? &*for_checkout_ : nullptr; }
  HistoryCacheForImporting* importing_entry(ContainerIdx tree);
  const std::shared_ptr<ShallowRootStore>& shallow_root_store() const { return shallow_; }
  // Changes the slow builds visited (for the tests of laziness).
  std::size_t slow_visits() const { return slow_visits_; }

 private:
  void record_change(const Change& change, bool record_checkout, bool record_importing);
  HistoryCacheForImporting& importing_entry_or_create(ContainerIdx tree);
  // Runs `f` on the shallow root's decoded state of `idx`; none without a
  // store, a state for the container, or when it does not decode.
  template <class F>
  auto with_shallow_state(ContainerIdx idx, F&& f) -> std::optional<decltype(f(std::declval<State&>()))>;

  ChangeStore change_store_;
  std::optional<ForCheckout> for_checkout_;
  std::optional<std::unordered_map<ContainerIdx, HistoryCacheForImporting>> for_importing_;
  std::shared_ptr<ShallowRootStore> shallow_;
  std::unordered_set<ContainerIdx> seeded_shallow_maps_;
  std::size_t slow_visits_ = 0;
};

// The op log's cache, locked by the caller; an error naming the missing
// cache when none is installed.
VeskResult<ContainerHistoryCache*> history_cache_of(const OpLog& log);

}  // namespace vesk_internal
