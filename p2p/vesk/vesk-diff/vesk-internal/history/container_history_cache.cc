/*
 * Files map, movable-list and tree ops into lookup indexes and answers questions about the content
 * kept at the shallow root. New changes and the slow build both pass through record_change, so an
 * op is indexed the same way on either path. Each half has to exist before it is filled, because
 * recording skips an absent half. Shallow-root reads go through with_shallow_state, which runs a
 * callback under the store's mutex, so the callbacks copy out whatever has to outlive the call.
 */
#include "vesk-internal/history/container_history_cache.h"

#include <algorithm>
#include <limits>

#include "vesk-common/panic.h"
#include "vesk-internal/oplog/oplog.h"
#include "vesk-internal/state/state.h"

namespace vesk_internal {

using vesk_common::panic;
using vesk_common::VeskError;
using K = vesk_common::ContainerType::Kind;

namespace {

bool indexed_kind(ContainerIdx idx, K k) {
  const auto type = idx.get_type();
  return !type.is_unknown() && type.kind() == k;
}

// Whether `c` lies in the span, which may run backwards.
bool in_span(const IdSpan& span, Counter c) {
  const Counter s = span.counter.start;
  const Counter e = span.counter.end;
  // The start is included and the end is not, in both directions: 3 to 6 holds 3, 4 and 5, while 6
  // to 3 holds 6, 5 and 4.
  return s <= e ? (s <= c && c < e) : (e < c && c <= s);
}

}  // namespace

VeskResult<ContainerHistoryCache*> history_cache_of(const OpLog& log) {
  // The cast gives null both when no cache is installed and when the installed one is of another
  // type, so both cases end in the same error.
  auto* cache = dynamic_cast<ContainerHistoryCache*>(log.history_cache_locked());
  if (!cache)
    return std::unexpected(VeskError::NotFoundError(
        "the diff calculation needs the container history cache, which is not installed"));
  return cache;
}

// The mutex is held while f runs and is not recursive, so f must not call back into a method that
// reads the shallow root. The State reference is good only inside f; results have to be copies.
template <class F>
auto ContainerHistoryCache::with_shallow_state(ContainerIdx idx, F&& f)
    -> std::optional<decltype(f(std::declval<State&>()))> {
  if (!shallow_) return std::nullopt;
  std::lock_guard lock(shallow_->mu);
  InnerStore& store = shallow_->store;
  auto wrapper = store.get_mut(idx);
  if (!wrapper || !*wrapper) return std::nullopt;
  // Decoding comes before the state is read, since the wrapper may still hold only bytes. A
  // failure is reported as absence, but a missing state after successful decoding breaks an
  // invariant and panics.
  if (auto r = (*wrapper)->decode_state(idx, store.decode_context()); !r) return std::nullopt;
  State* state = (*wrapper)->state();
  if (!state) panic("ContainerWrapper state should be decoded");
  return f(*state);
}

// An op is recorded only if its flag is set and its half exists, so a half that nobody has asked
// for costs nothing. Containers of other kinds are passed over.
void ContainerHistoryCache::record_change(const Change& change, bool record_checkout,
                                          bool record_importing) {
  for (const Op& op : change.ops) {
    const ContainerIdx c = op.container;
    const bool tree = indexed_kind(c, K::Tree);
    const bool mlist = indexed_kind(c, K::MovableList);
    const bool map = indexed_kind(c, K::Map);
    if (!tree && !mlist && !map) continue;
    // Lamports advance with counters inside a change: with a change at counter 20 and lamport 100,
    // the op at counter 23 has lamport 103.
    RichOp rich{op, change.id.peer,
                change.lamport + static_cast<Lamport>(op.counter - change.id.counter),
                change.timestamp, 0, op.atom_len()};
    if (tree) {
      if (!record_importing || !for_importing_) continue;
      const auto* ptr = op.content.tree_ptr();
      if (!ptr) panic("InternalError: an op of a tree container is no tree op");
      // Recording an op again replaces its entry, so there is one entry per (lamport, peer).
      importing_entry_or_create(c).ops.insert_or_assign(IdLp{rich.lamport, rich.peer},
                                                        GroupedTreeOpInfo{*ptr, op.counter});
    } else if (mlist) {
      if (record_checkout && for_checkout_) for_checkout_->movable_list.insert(rich);
    } else if (record_checkout && for_checkout_) {
      for_checkout_->map.insert(rich);
    }
  }
}

void ContainerHistoryCache::insert_by_new_change(const Change& change, bool record_checkout,
                                                 bool record_importing) {
  record_change(change, record_checkout, record_importing);
}

// Creates an empty entry on first use. Adding further trees does not move existing entries, as
// unordered_map keeps references to its elements valid.
HistoryCacheForImporting& ContainerHistoryCache::importing_entry_or_create(ContainerIdx tree) {
  if (!indexed_kind(tree, K::Tree))
    panic("InternalError: an importing history entry for a container that is no tree");
  if (!for_importing_) panic("InternalError: the importing history cache is absent");
  return (*for_importing_)[tree];
}

// Unlike importing_entry_or_create this adds nothing: an unbuilt half and a tree without history
// both give null.
HistoryCacheForImporting* ContainerHistoryCache::importing_entry(ContainerIdx tree) {
  if (!for_importing_) return nullptr;
  auto it = for_importing_->find(tree);
  return it == for_importing_->end() ? nullptr : &it->second;
}

// Reads the stored changes first and then adds what survives only as shallow-root states. The
// flags name the halves to fill, so that a half already built is not filled a second time.
void ContainerHistoryCache::init_cache_by_visit_all_change_slow(bool record_checkout,
                                                                bool record_importing) {
  if (!record_checkout && !record_importing) return;
  if (!for_checkout_ && !for_importing_) return;
  change_store_.visit_all_changes([&](const Change& change) {
    ++slow_visits_;
    record_change(change, record_checkout, record_importing);
  });
  if (!shallow_) return;
  std::vector<ContainerIdx> idxs;
  {
    // The lock covers only the listing and is released at the end of this block.
    // with_shallow_state takes the same mutex for each container below, and holding it here would
    // deadlock.
    std::lock_guard lock(shallow_->mu);
    auto listed = shallow_->store.tree_and_movable_list_idxs();
    if (!listed) return;
    idxs = std::move(*listed);
  }
  for (const ContainerIdx idx : idxs) {
    if (indexed_kind(idx, K::MovableList)) {
      if (!record_checkout) continue;
      if (!for_checkout_) panic("InternalError: the checkout history cache is absent");
      // The callback returns a dummy 0 because with_shallow_state wraps the result in an optional,
      // which cannot hold void.
      with_shallow_state(idx, [&](State& s) {
        const MovableListState* ml = s.as_movable_list();
        if (!ml) return 0;
        for (const auto& [elem, element] : ml->elements()) {
          const movable_list::ListItem* item = ml->get_list_item(element.pos);
          if (!item) panic("a movable-list element of the shallow root has no list item");
          for_checkout_->movable_list.insert_shallow_root_element(elem.to_idlp(), element.value,
                                                                  item->id);
        }
        return 0;
      });
    } else if (indexed_kind(idx, K::Tree)) {
      if (!record_importing) continue;
      with_shallow_state(idx, [&](State& s) {
        const TreeState* tree = s.as_tree();
        if (!tree) return 0;
        HistoryCacheForImporting& entry = importing_entry_or_create(idx);
        // Deleted nodes are gathered as well: later ops may move them back or name them as parent,
        // so the replay has to know their place.
        std::vector<TreeNode> nodes = tree->get_all_tree_nodes_under(TreeParentId::root());
        std::vector<TreeNode> deleted = tree->get_all_tree_nodes_under(TreeParentId::deleted());
        nodes.insert(nodes.end(), deleted.begin(), deleted.end());
        std::lock_guard cache_lock(*entry.cache_mu);
        TreeCacheForDiff& cache = entry.cache;
        for (const TreeNode& node : nodes) {
          std::shared_ptr<const TreeOp> op;
          // One op stands in for all of a node's earlier history: a delete for a node directly
          // under the deleted root, otherwise a create at its present parent and position. A node
          // under a deleted parent thus keeps its place in that subtree.
          if (node.parent.kind() == TreeParentId::Kind::Deleted) {
            op = std::make_shared<const TreeOp>(TreeOp::remove(node.id));
          } else {
            op = std::make_shared<const TreeOp>(TreeOp::create(
                node.id, node.parent.tree_id(),
                node.fractional_index.value_or(FractionalIndex::default_index())));
          }
          const IdFull last = node.last_move_op;
          entry.ops.insert_or_assign(IdLp{last.lamport, last.peer},
                                     GroupedTreeOpInfo{op, last.counter});
          cache.max_lamport = std::max(cache.max_lamport, last.lamport);
          auto raise = [&](PeerID p, Counter c) {
            // The version vector holds exclusive ends, so an op at counter 4 raises the entry to
            // 5. The largest counter is kept as it is, since adding one would overflow a signed
            // value.
            const Counter next = c == std::numeric_limits<Counter>::max() ? c : c + 1;
            if (cache.current_vv.get(p).value_or(0) < next) cache.current_vv.insert(p, next);
          };
          // The last move and the creation may come from different peers, so both have to be
          // covered.
          raise(last.peer, last.counter);
          raise(node.id.peer, node.id.counter);
          cache.insert_seeded({op, last.id(), last.lamport, true});
        }
        return 0;
      });
    }
  }
}

// Which halves are absent is noted before they are created, as afterwards both would look present.
// Only the new ones are then filled.
void ContainerHistoryCache::ensure_checkout_and_importing_caches() {
  const bool checkout = !for_checkout_;
  const bool importing = !for_importing_;
  if (checkout) for_checkout_.emplace();
  if (importing) for_importing_.emplace();
  init_cache_by_visit_all_change_slow(checkout, importing);
}

// Leaves the checkout half absent, so a tree diff does not index map and movable-list history.
void ContainerHistoryCache::ensure_importing_cache() {
  if (for_importing_) return;
  for_importing_.emplace();
  init_cache_by_visit_all_change_slow(false, true);
}

void ContainerHistoryCache::ensure_shallow_map_seeded(ContainerIdx map) {
  ensure_checkout_and_importing_caches();
  // The insert does two jobs: it marks the map and tells whether it was marked before, so the
  // root's entries are recorded once. A map marked while no store is set is not lost, because
  // setting a store clears the marks.
  if (!seeded_shallow_maps_.insert(map).second || !shallow_) return;
  with_shallow_state(map, [&](State& s) {
    const MapState* m = s.as_map();
    if (!m) return 0;
    m->for_each([&](const InternalString& key, const MapValue& value) {
      for_checkout_->map.record_shallow_root_state_entry(map, key, value);
    });
    return 0;
  });
}

// The marks belong to the previous store; clearing them lets each map be seeded from the new
// states.
void ContainerHistoryCache::set_shallow_root_store(std::shared_ptr<ShallowRootStore> store) {
  shallow_ = std::move(store);
  seeded_shallow_maps_.clear();
}

// The marks must go together with the checkout half, which held the seeded entries; otherwise a
// rebuilt half would never get them again. The shallow-root store stays and serves the rebuild.
void ContainerHistoryCache::free_all() {
  for_checkout_.reset();
  for_importing_.reset();
  seeded_shallow_maps_.clear();
}

// The maximum lamport sets no bound of its own, so only the version vector limits which move is
// found.
std::optional<IdFull> ContainerHistoryCache::movable_list_source_pos(const OpLog& log, IdLp elem,
                                                                     const VersionVector& vv) {
  ensure_checkout_and_importing_caches();
  return for_checkout_->movable_list.last_pos(elem, vv, std::numeric_limits<Lamport>::max(), log);
}

std::vector<SliceWithId> ContainerHistoryCache::find_list_chunks_in(ContainerIdx list,
                                                                    IdSpan span) {
  auto out = with_shallow_state(list, [&](State& s) {
    std::vector<SliceWithId> found;
    if (const ListState* l = s.as_list()) {
      l->for_each([&](const list_state::Elem& e) {
        if (e.id.peer == span.peer && in_span(span, e.id.counter))
          found.push_back({ValueSlice::single(e.v), std::nullopt, e.id});
      });
    } else if (const MovableListState* ml = s.as_movable_list()) {
      ml->for_each_item([&](const movable_list::ListItem& item) {
        // An item that no element points at has no value to report and is skipped; the return ends
        // only this item's callback.
        if (!item.pointed_by) return;
        auto it = ml->elements().find(*item.pointed_by);
        if (it == ml->elements().end())
          panic("a movable-list item of the shallow root points at no element");
        if (item.id.peer == span.peer && in_span(span, item.id.counter))
          found.push_back(
              {ValueSlice::single(it->second.value), item.pointed_by->to_idlp(), item.id});
      });
    } else {
      panic("InternalError: list chunks asked of a shallow-root state that is no list");
    }
    // The states are walked in list order, whereas the result is ordered by counter.
    std::stable_sort(found.begin(), found.end(), [](const SliceWithId& a, const SliceWithId& b) {
      return a.id.counter < b.id.counter;
    });
    return found;
  });
  return out ? std::move(*out) : std::vector<SliceWithId>{};
}

namespace {

// Copies the chunks, so callers can cut and sort them after the store's mutex is released.
std::vector<RichtextStateChunk> text_chunks_of(State& s) {
  const state::RichtextState* text = s.as_richtext();
  if (!text) panic("InternalError: text asked of a shallow-root state that is no text");
  std::vector<RichtextStateChunk> chunks;
  text->for_each_elem([&](const RichtextStateChunk& c) { chunks.push_back(c); });
  return chunks;
}

}  // namespace

std::vector<RichtextStateChunk> ContainerHistoryCache::find_text_chunks_in_shallow_root_order(
    ContainerIdx text) {
  auto out = with_shallow_state(text, [&](State& s) { return text_chunks_of(s); });
  return out ? std::move(*out) : std::vector<RichtextStateChunk>{};
}

// Collects the pieces whose counters fall in the span, cuts them to it, orders them by counter and
// drops overlaps. Gaps are possible, since the root holds only what its state still contains.
std::vector<RichtextStateChunk> ContainerHistoryCache::find_text_chunks_in(ContainerIdx text,
                                                                           IdSpan span) {
  auto all = with_shallow_state(text, [&](State& s) { return text_chunks_of(s); });
  if (!all) return {};
  const Counter lo = std::min(span.counter.start, span.counter.end);
  const Counter hi = std::max(span.counter.start, span.counter.end);
  struct Kept {
    Counter start;
    Counter end;
    RichtextStateChunk chunk;
  };
  std::vector<Kept> kept;
  for (RichtextStateChunk& chunk : *all) {
    if (const TextChunk* t = chunk.as_text()) {
      if (t->id().peer != span.peer) continue;
      const Counter c = t->id().counter;
      const Counter e = c + static_cast<Counter>(t->unicode_len());
      // A text chunk covers one counter per code point. For a chunk at 10 to 15 and a span of 12
      // to 20, the piece kept is 12 to 15, which is the slice from 2 to 5 inside the chunk.
      const Counter a = std::max(c, lo);
      const Counter b = std::min(e, hi);
      if (a >= b) continue;
      kept.push_back({a, b,
                      RichtextStateChunk(t->_slice(static_cast<std::size_t>(a - c),
                                                   static_cast<std::size_t>(b - c)))});
    } else {
      const StyleOp& op = *chunk.as_style()->style;
      if (op.peer != span.peer || op.cnt < lo || op.cnt >= hi) continue;
      // A style anchor takes up a single counter, so it is either wholly in the span or left out.
      kept.push_back({op.cnt, op.cnt + 1, chunk});
    }
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Kept& a, const Kept& b) { return a.start < b.start; });
  std::vector<RichtextStateChunk> out;
  // Everything below this counter has been emitted. After a piece 3 to 6, a piece 5 to 8 is cut to
  // 6 to 8, the slice from 1 to 3. A second piece with the same counters becomes empty and is
  // dropped; the stable sort makes the first one in document order win.
  Counter m = lo;
  for (Kept& k : kept) {
    const Counter a = std::max(k.start, m);
    const Counter b = std::min(hi, k.end);
    if (a >= b) continue;
    if (a == k.start && b == k.end) {
      out.push_back(std::move(k.chunk));
    } else {
      out.push_back(k.chunk._slice(static_cast<std::size_t>(a - k.start),
                                   static_cast<std::size_t>(b - k.start)));
    }
    m = b;
  }
  return out;
}

// Walks the chunks in document order and counts what precedes the style's start anchor: a code
// point counts one, and so does an anchor. With five code points and one other anchor ahead the
// count is 6 and the result 5.
std::optional<std::pair<StyleOp, std::size_t>>
ContainerHistoryCache::find_text_style_end_in_shallow_root(ContainerIdx text, PeerID peer,
                                                           Counter counter) {
  auto all = with_shallow_state(text, [&](State& s) { return text_chunks_of(s); });
  if (!all) return std::nullopt;
  std::size_t count = 0;
  for (const RichtextStateChunk& chunk : *all) {
    if (const TextChunk* t = chunk.as_text()) {
      count += t->unicode_len();
      continue;
    }
    const StyleAnchor& anchor = *chunk.as_style();
    // The count is unsigned, so an anchor at the very beginning gives 0 and not a wrapped value.
    if (anchor.anchor_type == AnchorType::Start && anchor.style->peer == peer &&
        anchor.style->cnt == counter)
      return std::pair(*anchor.style, count == 0 ? 0 : count - 1);
    count += 1;
  }
  return std::nullopt;
}

// The callback's answer is fixed; what is tested is whether a state exists and decodes.
bool ContainerHistoryCache::shallow_root_has_container(ContainerIdx container) {
  return with_shallow_state(container, [](State&) { return true; }).value_or(false);
}

bool ContainerHistoryCache::shallow_root_has_movable_list_elem(ContainerIdx list, IdLp elem) {
  auto found = with_shallow_state(list, [&](State& s) {
    const MovableListState* ml = s.as_movable_list();
    if (!ml) return false;
    // An id with no compact form cannot be a key of the elements, so the answer is false.
    auto compact = vesk_common::CompactIdLp::try_from(elem);
    return compact && ml->elements().contains(*compact);
  });
  return found.value_or(false);
}

// A missing state, a state of another kind and an unknown node all give false.
bool ContainerHistoryCache::shallow_root_has_tree_node(ContainerIdx tree, vesk_common::TreeID node) {
  auto found = with_shallow_state(tree, [&](State& s) {
    const TreeState* t = s.as_tree();
    return t && t->nodes().contains(node);
  });
  return found.value_or(false);
}

}  // namespace vesk_internal
