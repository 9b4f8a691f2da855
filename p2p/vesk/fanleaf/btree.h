// fanleaf: the generic balanced tree with cached summaries behind every
// ordered sequence of the document engine. It holds a sequence of run-length
// elements, one element per leaf, under internal nodes of at most 31 to 63
// children by the size of a summary (one more for the length of one operation;
// an instance may name another capacity, node.h) that keep beside each child
// the summary (`Cache`) of that child's subtree. A position is found by any
// quantity the summaries carry (a finder steers the descent, finder.h), and a
// leaf is turned back into a position by adding up the summaries before it.
//
// The tree is generic over an instance (`BTreeTrait`, trait.h) that fixes the
// element, summary and summary-difference types and their hooks; every
// algorithm is the same for all instances and runs inline, with no virtual
// calls. Nodes live in two generational arenas (internal nodes, leaves), so a
// `LeafIndex` stays valid while its leaf lives, whatever else changes.
//
// Every inconsistency is a broken invariant and stops the program with a fixed
// text (fatal.h); the only recoverable outcome is `remove_leaf` of a stale leaf.
//
// Thread-safety: a plain value with no locks. Reading operations may share a
// tree between threads; a changing operation needs it exclusively. Callbacks
// and finders run inside the call on the caller's thread and must not touch
// the tree.
#pragma once

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "fanleaf/array_vec.h"
#include "fanleaf/fatal.h"
#include "fanleaf/finder.h"
#include "fanleaf/index.h"
#include "fanleaf/node.h"
#include "fanleaf/trait.h"
#include "support/generational_arena.h"

namespace fanleaf {

// The leaves a changing operation hands back for the caller to learn about
// (leaves made by cutting elements, or a leaf that absorbed new content).
using SplittedLeaves = ArrayVec<LeafIndex, 2>;

// Where `split_leaf_if_needed` left a position: the parent and slot at which a
// new leaf for the position goes, the element now starting there (none at the
// end of the tree), the element ending there (none at the start) and the leaf
// made by the cut, if any.
struct LeafSplitPlace {
  ArenaIndex parent;
  std::size_t slot = 0;
  std::optional<Cursor> at;
  std::optional<LeafIndex> before;
  std::optional<LeafIndex> created;
};

// What an `update_leaf` callback reports: whether the element's summary
// changed, and up to two parts cut off it, which follow it in sequence order.
template <class Elem>
struct ElemUpdate {
  bool changed = false;
  std::optional<Elem> first;
  std::optional<Elem> second;
};

// A leaf with its slot in its parent, kept by a caller that comes back to the
// same element edit after edit (a typing run): the next edit starts there with
// neither a descent nor a scan of the parent. It names the leaf while
// `spot_holds` says so; that the positions before it are still what the caller
// knows is the caller's to keep track of.
struct LeafSpot {
  LeafIndex leaf;
  ArenaIndex parent = ArenaIndex::internal({});
  std::size_t slot = 0;
};

// One range of `update_leaves_with_arg_in_ranges`: a leaf, a half-open range of
// offsets in its element and the argument for the callback.
template <class Arg>
struct LeafRangeArg {
  LeafIndex leaf;
  std::size_t start = 0;
  std::size_t end = 0;
  Arg arg;
};

// Bounds of `iter_range`.
struct Bound {
  enum class Kind : std::uint8_t { Included, Excluded, Unbounded };
  Kind kind = Kind::Unbounded;
  Cursor cursor;

  static Bound included(Cursor c) { return {Kind::Included, c}; }
  static Bound excluded(Cursor c) { return {Kind::Excluded, c}; }
  static Bound unbounded() { return {Kind::Unbounded, {}}; }
};

// Removes a run of entries from a node's children; renumbers, recomputes and
// frees nothing (the callers do). Forms: [a, b), the first b, from a on.
struct RangeTo {
  std::size_t end;
};
struct RangeFrom {
  std::size_t start;
};
template <class T, std::size_t N>
void delete_range(ArrayVec<T, N>& children, std::size_t a, std::size_t b) {
  const std::size_t n = children.size();
  if (b > n) [[unlikely]]
    fatal_bounds(n, b);
  if (a > b) [[unlikely]]
    fatal_bounds(b, a);
  if (a == b) return;
  if (b - a == 1) {
    children.remove(a);
    return;
  }
  ArrayVec<T, N> rebuilt;
  for (std::size_t i = 0; i < a; ++i) rebuilt.push_back(std::move(children[i]));
  for (std::size_t i = b; i < n; ++i) rebuilt.push_back(std::move(children[i]));
  children = std::move(rebuilt);
}
template <class T, std::size_t N>
void delete_range(ArrayVec<T, N>& children, RangeTo r) {
  delete_range(children, 0, r.end);
}
template <class T, std::size_t N>
void delete_range(ArrayVec<T, N>& children, RangeFrom r) {
  if (r.start > children.size()) [[unlikely]]
    fatal_bounds(children.size(), r.start);
  delete_range(children, r.start, children.size());
}

template <BTreeTrait B>
class Drain;
template <BTreeTrait B>
class ElemIter;
template <BTreeTrait B>
class Iter;
template <BTreeTrait B>
class RangeIter;
template <BTreeTrait B, class V, class Filter>
class FilterIter;

template <BTreeTrait B>
class BTree {
 public:
  using Elem = typename B::Elem;
  using Cache = typename B::Cache;
  using CacheDiff = typename B::CacheDiff;
  using ChildT = Child<Cache>;
  // A node's capacity, the size below which it lacks (and is refilled after
  // removals), and the children per node of a bulk build, which leaves room
  // before the first split.
  static constexpr std::size_t kMaxChildren = max_children_of<B>();
  static constexpr std::size_t kLackBelow = kMaxChildren / 2;
  static constexpr std::size_t kBulkFill = kMaxChildren - 2;
  using ChildrenT = Children<Cache, kMaxChildren>;
  using NodeT = Node<Cache, kMaxChildren>;
  using LeafT = LeafNode<Elem>;
  using DirtyMap = std::unordered_map<ArenaIndex, CacheDiff, ArenaIndexHash>;
  // Internal nodes start on cache lines: a descent reads one at random per
  // level, and an entry that straddles a line costs a second miss.
  using InternalArena = support::GenerationalArena<NodeT, 64>;
  using LeafArena = support::GenerationalArena<LeafT>;

  BTree() { root_ = ArenaIndex::internal(internal_nodes_.emplace(NodeT{})); }

  // --- nodes, indices and lookups -------------------------------------------

  ArenaIndex root() const { return root_; }
  const Cache& root_cache() const { return root_cache_; }
  bool is_empty() const { return node(root_).children.empty(); }
  std::size_t leaf_count() const { return leaf_nodes_.size(); }
  std::size_t internal_count() const { return internal_nodes_.size(); }

  std::optional<LeafIndex> first_leaf() const;
  std::optional<LeafIndex> last_leaf() const;

  // Lookups: null when the node is not (or no longer) in its arena. An index
  // of the wrong kind is fatal.
  const NodeT* get_internal(ArenaIndex i) const { return internal_nodes_.get(i.unwrap_internal()); }
  NodeT* get_internal_mut(ArenaIndex i) { return internal_nodes_.get(i.unwrap_internal()); }
  const LeafT* get_leaf(LeafIndex l) const { return leaf_nodes_.get(l.raw()); }
  LeafT* get_leaf_mut(LeafIndex l) { return leaf_nodes_.get(l.raw()); }
  // Two distinct internal nodes for change at once.
  std::pair<NodeT*, NodeT*> get2_internal_mut(ArenaIndex a, ArenaIndex b) {
    return internal_nodes_.get2_mut(a.unwrap_internal(), b.unwrap_internal());
  }
  // The element of a live leaf (fatal otherwise). A change through
  // `get_elem_mut` must be followed by `recursive_update_cache` of the leaf.
  const Elem& get_elem(LeafIndex l) const { return must(get_leaf(l))->elem; }
  Elem& get_elem_mut(LeafIndex l) { return must(get_leaf_mut(l))->elem; }

  // --- paths, siblings and cursors --------------------------------------------

  Path get_path(ArenaIndex target) const;
  bool next_sibling(Path& path) const { return next_sibling_prefix(path, path.size()); }
  std::optional<ArenaIndex> next_same_level_in_node(ArenaIndex node) const;
  std::optional<ArenaIndex> prev_same_level_in_node(ArenaIndex node) const;
  std::optional<Cursor> next_elem(LeafIndex leaf) const;
  std::optional<Cursor> prev_elem(LeafIndex leaf) const;
  std::optional<Cursor> end_cursor() const;
  std::strong_ordering compare_pos(Cursor a, Cursor b) const;
  std::optional<Cursor> shift_path_by_one_offset(Cursor& cursor) const;

  // --- queries ------------------------------------------------------------------

  template <class F>
    requires Finder<F, B>
  std::pair<std::optional<QueryResult>, F> query_with_finder_return(const typename F::QueryArg& arg) const;

  std::optional<std::pair<QueryResult, QueryResult>> range(std::size_t start, std::size_t end) const
    requires HasLengthCache<B>;

  // Shows the callback, root level first, the summary of every child wholly
  // before the cursor, then the cursor's element with its offset.
  template <class F>
  void visit_previous_caches(Cursor cursor, F&& callback) const;

  // --- iteration (iter.h) -----------------------------------------------------

  ElemIter<B> iter() const;
  RangeIter<B> iter_range(Bound start, Bound end) const;
  // Yields (carried value, element) for the leaves reached through children
  // whose summary the filter accepts. `filter(const Cache&)` returns
  // (enter, value); an entered child carries its parent's value, so every
  // element carries the starting `V{}`.
  template <class V, class Filter>
  FilterIter<B, V, std::decay_t<Filter>> iter_with_filter(Filter&& filter) const;

  // --- cache upkeep and slot renumbering ---------------------------------------

  // From a changed leaf or node upwards. Differences are used only when both
  // the caller allows them and the instance admits them (`B::use_diff`).
  void recursive_update_cache(ArenaIndex node, bool can_use_diff, std::optional<CacheDiff> diff);
  void recursive_update_cache_with_diff(ArenaIndex node, const CacheDiff& diff);
  void update_children_parent_slot_from(ArenaIndex node, std::size_t from);

  // --- bulk build ------------------------------------------------------------

  template <std::ranges::sized_range R>
  static BTree from_iter(R&& elems);

  // --- insertion and splitting ------------------------------------------------

  template <class F>
    requires Finder<F, B>
  std::pair<Cursor, SplittedLeaves> insert(const typename F::QueryArg& arg, Elem elem);
  std::pair<Cursor, SplittedLeaves> insert_by_path(Cursor cursor, Elem elem);
  Cursor push(Elem elem);
  Cursor prepend(Elem elem);
  LeafSplitPlace split_leaf_if_needed(Cursor cursor);
  void split_root(Cache left_cache, ChildT right);
  void split_at(ArenaIndex node);

  // --- remembered leaves (spot.h) ---------------------------------------------

  // The spot of a live leaf (one scan of its parent); none for a stale index.
  std::optional<LeafSpot> spot_of(LeafIndex leaf) const;
  // Whether the spot's parent is live and still holds the leaf at its slot.
  bool spot_holds(const LeafSpot& spot) const;
  // The element of a held spot's leaf; null when the spot does not hold.
  const Elem* spot_elem(const LeafSpot& spot) const;
  // The spot of the leaf that follows a held spot's leaf in the same parent;
  // none at the parent's end or when the spot does not hold.
  std::optional<LeafSpot> spot_after(const LeafSpot& spot) const;
  // `f(Elem&)` on the element of a held spot, which must stay unremovable; its
  // entry and the summaries above it follow (as `update_leaf` leaves them).
  template <class F>
  void update_spot(const LeafSpot& spot, F&& f);
  // A new leaf right after a held spot's leaf: what `insert` at that element's
  // end does when the element does not absorb the new one, with the same split
  // of a parent brought to capacity. The spot of the new leaf.
  LeafSpot insert_after_spot(const LeafSpot& spot, Elem elem);

  // --- underflow repair, removal and purge ----------------------------------------

  std::optional<ArenaIndex> handle_lack_single_layer(ArenaIndex node);
  std::optional<Elem> remove_leaf(LeafIndex leaf);
  void remove_internal_node(ArenaIndex node);
  void try_reduce_levels();
  void purge(ArenaIndex index);
  void filter_deleted_children(ArenaIndex node);

  // --- updates -----------------------------------------------------------------

  // `f(Elem&) -> ElemUpdate<Elem>`. Returns false when the leaf was removed
  // because its element became empty, and the leaves that hold the parts.
  template <class F>
  std::pair<bool, SplittedLeaves> update_leaf(LeafIndex leaf, F&& f);
  // `f(Elem&) -> std::optional<CacheDiff>` on every element in [start, end).
  template <class F>
  SplittedLeaves update(Cursor start, Cursor end, F&& f);
  // `f(Elem&, const Arg&)` on every piece that a range covers.
  template <class Arg, class F>
  std::vector<LeafIndex> update_leaves_with_arg_in_ranges(std::vector<LeafRangeArg<Arg>> ranges, F&& f);
  void update_dirty_cache_map(DirtyMap dirty);
  // `filter(Cache&) -> bool` (descend?), `f(Elem&)` on every leaf reached.
  template <class Filter, class F>
  void update_cache_and_elem_with_filter(Filter&& filter, F&& f);

  // --- drain (drain.h) ---------------------------------------------------------

  Drain<B> drain(std::optional<QueryResult> start, std::optional<QueryResult> end);

  // Read access for checks and tools.
  const InternalArena& internal_nodes() const { return internal_nodes_; }
  const LeafArena& leaf_nodes() const { return leaf_nodes_; }

 private:
  friend class Drain<B>;

  [[gnu::always_inline]] const NodeT& node(ArenaIndex i) const { return *must(internal_nodes_.get(i.unwrap_internal())); }
  [[gnu::always_inline]] NodeT& node(ArenaIndex i) { return *must(internal_nodes_.get(i.unwrap_internal())); }
  [[gnu::always_inline]] const LeafT& leaf(LeafIndex l) const { return *must(leaf_nodes_.get(l.raw())); }
  [[gnu::always_inline]] LeafT& leaf(LeafIndex l) { return *must(leaf_nodes_.get(l.raw())); }
  // A node or leaf whose index was just read from its parent's children, live
  // by the tree's invariants: its entry's bookkeeping is not read, so a leaf
  // whose element the hooks do not read costs no memory access, and a write
  // to a node or leaf (a new parent, a slot) needs no read before it. Builds
  // with assertions check them as the lookups above do.
#ifdef NDEBUG
  [[gnu::always_inline]] const NodeT& node_live(ArenaIndex i) const { return *internal_nodes_.get_live(i.raw()); }
  [[gnu::always_inline]] NodeT& node_live(ArenaIndex i) { return *internal_nodes_.get_live(i.raw()); }
  [[gnu::always_inline]] const LeafT& leaf_live(LeafIndex l) const { return *leaf_nodes_.get_live(l.raw()); }
  [[gnu::always_inline]] LeafT& leaf_live(LeafIndex l) { return *leaf_nodes_.get_live(l.raw()); }
#else
  const NodeT& node_live(ArenaIndex i) const { return node(i); }
  NodeT& node_live(ArenaIndex i) { return node(i); }
  const LeafT& leaf_live(LeafIndex l) const { return leaf(l); }
  LeafT& leaf_live(LeafIndex l) { return leaf(l); }
#endif

  // A leaf's slot in its parent, by scanning; every entry passed must be a leaf.
  [[gnu::always_inline]] static std::size_t leaf_slot(const NodeT& parent, ArenaIndex leaf) {
    const std::size_t n = parent.children.size();
    const ChildT* c = parent.children.data();
    for (std::size_t i = 0; i < n; ++i) {
      if (!c[i].index.is_leaf()) [[unlikely]]
        fatal(kUnwrapLeafOnInternal);
      if (c[i].index == leaf) return i;
    }
    fatal(kAbsentValue);
  }

  static Cache summarize(std::span<const ChildT> children) {
    Cache c{};
    B::calc_cache_internal(c, children);
    return c;
  }

  void recompute_root_cache() {
    Cache c = std::move(root_cache_);
    root_cache_ = Cache{};
    B::calc_cache_internal(c, node(root_).children.span());
    root_cache_ = std::move(c);
  }

  // Gives every child of `node` from `from` on its new parent (and slot).
  void repoint_children(ArenaIndex node_index, std::size_t from);
  void repair_upwards(ArenaIndex from) {
    std::optional<ArenaIndex> r = handle_lack_single_layer(from);
    while (r) r = handle_lack_single_layer(*r);
  }
  bool next_sibling_prefix(Path& path, std::size_t len) const;

  // The way down to the last leaf as the last `push` left it. Arena entries
  // never move, so it keeps the nodes' addresses beside their indices. An
  // append checks it from the root down and trusts a node's address only once
  // the node above it, known live, is seen to hold that node as its last
  // child: the node is then live and the same one (a reused slot has another
  // generation). The checks are independent loads where a descent is a chain
  // of dependent ones. Whatever else changes the tree may leave the path
  // stale; the check then fails and the way is walked afresh, so no other
  // operation needs to know of it.
  struct TailPath {
    std::size_t depth = 0;  // internal levels on the path; 0 when not known
    std::array<NodeT*, kMaxPathDepth> at{};
    std::array<RawIndex, kMaxPathDepth> index{};
    LeafIndex leaf;
    LeafT* leaf_at = nullptr;
  };
  // Made by the first append to a tree that holds elements, so that trees
  // never appended to stay small; a copy of the tree starts without one (its
  // nodes live elsewhere).
  struct TailSlot {
    std::unique_ptr<TailPath> path;

    TailSlot() = default;
    TailSlot(const TailSlot&) {}
    TailSlot(TailSlot&&) noexcept = default;
    TailSlot& operator=(const TailSlot&) {
      path.reset();
      return *this;
    }
    TailSlot& operator=(TailSlot&&) noexcept = default;
  };
  // The nodes a query passed, root first, and the slot it chose in each. The
  // addresses stay good while no node is freed (entries never move).
  struct Descent {
    std::size_t depth = 0;
    std::array<NodeT*, kMaxPathDepth> node;
    std::array<std::uint8_t, kMaxPathDepth> slot;
  };
  template <class F, bool kRecord>
  std::pair<std::optional<QueryResult>, F> descend(const typename F::QueryArg& arg, Descent* way) const;
  std::pair<Cursor, SplittedLeaves> insert_at(Cursor cursor, Elem elem, const Descent* way);
  // The node a descent recorded at `level`.
  ArenaIndex descent_index(const Descent& way, std::size_t level) const {
    return level == 0 ? root_ : way.node[level - 1]->children.data()[way.slot[level - 1]].index;
  }
  // The cache upkeep of `recursive_update_cache` from a leaf whose ancestors
  // a descent recorded (each at its recorded slot), the leaf now at `slot` of
  // the bottom node. Its entry is recomputed only when its element changed.
  void update_caches_along(const Descent& way, std::size_t slot, const LeafT* changed,
                           const std::optional<CacheDiff>& diff);

  // The bottom node of the tail path when it still holds, else null.
  NodeT* check_tail(const TailPath& t) const;
  NodeT* walk_tail(TailPath& t);
  // The cache upkeep of `recursive_update_cache` from the tail's bottom node
  // (or from its leaf), along the checked path.
  void update_tail_caches(const TailPath& t, bool from_leaf, const std::optional<CacheDiff>& diff);

  InternalArena internal_nodes_;
  LeafArena leaf_nodes_;
  ArenaIndex root_ = ArenaIndex::internal({});
  Cache root_cache_{};
  TailSlot tail_;
};

}  // namespace fanleaf

#include "fanleaf/detail/navigation.h"
#include "fanleaf/detail/query.h"
#include "fanleaf/detail/cache_upkeep.h"
#include "fanleaf/detail/bulk_build.h"
#include "fanleaf/detail/insert.h"
#include "fanleaf/detail/remove.h"
#include "fanleaf/detail/update.h"
#include "fanleaf/detail/spot.h"
#include "fanleaf/iter.h"
#include "fanleaf/drain.h"
