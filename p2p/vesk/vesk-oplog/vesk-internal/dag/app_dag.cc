/*
 * Tracks the history of ops as a graph of runs per peer and answers version questions on it: which
 * node holds an op, what a node depends on, whether one op covers another, how frontiers and
 * version vectors convert. Lookups go through try_get, which loads nodes from the change store
 * backwards from the unparsed end. A dependency into the middle of a node splits that node, or is
 * remembered until the node is loaded. Local ops grow a pending node outside the map until the
 * commit moves the run in. Nested locks are taken in the order nodes_mu_, unparsed_mu_,
 * dep_points_mu_.
 */
#include "vesk-internal/dag/app_dag.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <queue>
#include <unordered_map>
#include <unordered_set>

#include "vesk-common/panic.h"

namespace vesk_internal {

using vesk_common::panic;
using vesk_common::VeskError;

namespace {

// Paired with a peer in upper_bound, this lands just past the peer's last node, so one step back
// reaches that node.
constexpr Counter kMaxCounter = std::numeric_limits<Counter>::max();

// Copy-on-write: a node somebody else holds is copied before it changes.
void make_mut(std::shared_ptr<AppDagNodeInner>& slot) {
  // Handles given out by try_get share the pointer, so a reader keeps seeing the node as it was. A
  // slot inside the map may only be passed while nodes_mu_ is held.
  if (slot.use_count() > 1) slot = std::make_shared<AppDagNodeInner>(*slot);
}

// Per peer the larger positive counter.
void merge_into(ImVersionVector& into, const ImVersionVector& from) {
  for (const auto& [peer, c] : from.entries()) {
    // Merging {A:3, B:2} into {A:5} gives {A:5, B:2}; an entry of zero or less covers no op and is
    // dropped.
    if (c <= 0) continue;
    auto cur = into.get(peer);
    if (!cur || *cur < c) into.insert(peer, c);
  }
}

std::string id_debug(ID id) {
  return fmt::format("{}", id);
}

}  // namespace

AppDag::AppDag(ChangeStore store) : store_(std::move(store)) {}

// Nodes are keyed by their first op and don't overlap, so only the entry just before the upper
// bound can hold the id. With nodes at counters 0 to 4 and from 8, a search for 6 steps back to
// the first, which does not contain it, and yields end().
AppDag::NodeMap::iterator AppDag::find_containing(NodeMap& nodes, ID id) {
  auto it = nodes.upper_bound(id);
  if (it == nodes.begin()) return nodes.end();
  --it;
  return it->second->contains(id) ? it : nodes.end();
}

// Looks in the map first and in the pending node second, after making sure the peer is loaded down
// to the id. An empty optional means the id is not known here; an error means the store reported a
// corrupt block.
VeskResult<std::optional<AppDagNode>> AppDag::try_get(ID id) const {
  if (id.counter >= 0 && !is_trimmed(id)) {
    // Each round loads the nodes around the op just below the unparsed end and so lowers that end.
    // With an end of 100 and a wanted counter of 30, a load that begins at 60 makes the next round
    // ask for 59.
    for (;;) {
      Counter unparsed_end = 0;
      {
        // Held for the read only, because lazy_load_nodes_internal takes nodes_mu_ and then this
        // mutex itself.
        std::lock_guard lock(unparsed_mu_);
        unparsed_end = unparsed_vv_.get(id.peer).value_or(0);
      }
      if (id.counter >= unparsed_end) break;
      auto seeds = store_.get_dag_nodes_that_contains({id.peer, unparsed_end - 1});
      if (!seeds || seeds->empty()) {
        // A corrupt block is an input problem and goes to the caller; without one, the unparsed
        // version and the store contradict each other, which is a broken invariant.
        if (auto err = store_.corrupt_block_error(); !err) return std::unexpected(err.error());
        panic("unparsed vv don't match with change store. Id:" + id_debug(id));
      }
      std::vector<AppDagNodeInner> nodes;
      nodes.reserve(seeds->size());
      for (const DagNodeSeed& seed : *seeds) nodes.push_back(AppDagNodeInner::from_seed(seed));
      lazy_load_nodes_internal(std::move(nodes), id.peer);
    }
  }
  {
    std::lock_guard lock(nodes_mu_);
    auto it = find_containing(nodes_, id);
    if (it != nodes_.end()) return AppDagNode(it->second);
  }
  if (pending_txn_node_ && pending_txn_node_->peer == id.peer) {
    // Below the pending run the op is simply unknown, but asking for an op past its end panics.
    if (id.counter < pending_txn_node_->cnt) return std::nullopt;
    if (pending_txn_node_->end() <= id.counter) panic("id beyond the pending transaction node");
    return AppDagNode(pending_txn_node_);
  }
  return std::nullopt;
}

// Must run before the map is written, since afterwards the old node can't be had. A null node
// tells the recorder that the key was not in the map.
void AppDag::record_key_locked(const NodeMap& nodes, ID key) const {
  if (!recording_) return;
  auto it = nodes.find(key);
  record_map_entry_before_replacement(key, it == nodes.end() ? nullptr : it->second);
}

// Makes sure that a node ends at dep, so that a dependency covers its whole node. The caller holds
// nodes_mu_. Either the node ends there already, or it is split, or it isn't loaded and the point
// is kept for lazy_load_nodes_internal.
void AppDag::handle_dep_locked(NodeMap& nodes, ID dep) const {
  auto it = find_containing(nodes, dep);
  if (it != nodes.end()) {
    auto& slot = it->second;
    if (dep.counter == slot->last_counter()) {
      // The flag stops later changes from extending the node; once it is set there is nothing to
      // record or copy.
      if (!slot->has_successor) {
        if (recording_) record_map_entry_before_replacement(it->first, slot);
        make_mut(slot);
        slot->has_successor = true;
      }
      return;
    }
    if (recording_) record_map_entry_before_replacement(it->first, slot);
    // The tail starts one past the dependency. For a node at counter 10 of length 10 and a
    // dependency on 14, it is slice(5, 10), starting at 15, and the head keeps length 5. It has to
    // be cut before the head is shortened.
    AppDagNodeInner tail =
        slot->slice(static_cast<std::size_t>(dep.counter - slot->cnt) + 1, slot->len);
    make_mut(slot);
    slot->len -= tail.len;
    // The head now ends where another change depends on it; it must never
    // be extended in place.
    slot->has_successor = true;
    // The key is read before the tail is moved from.
    const ID key = tail.id_start();
    record_key_locked(nodes, key);
    nodes[key] = std::make_shared<AppDagNodeInner>(std::move(tail));
    return;
  }
  std::lock_guard lock(dep_points_mu_);
  if (unhandled_dep_points_.insert(dep).second) record_unhandled_dep_point_added(dep);
}

// Moves a committed change into the map, by lengthening the peer's last node or by adding a new
// one. For a local change the version and frontiers were already advanced by
// update_version_on_new_local_op, so they are only checked; for a remote one they advance here.
void AppDag::handle_new_change(const Change& change, bool from_local,
                               const VersionVector* /*import_start_vv*/) {
  const PeerID peer = change.id.peer;
  const std::size_t len = change.atom_len();
  // The last op, not the end: a change at 7 of length 3 ends with op 9. A change therefore needs
  // at least one op.
  const ID last = change.id.inc(static_cast<std::int32_t>(len) - 1);
  if (from_local) {
    if (!pending_txn_node_) panic("a local change is committed without a pending transaction node");
    // Kept for the next transaction unless a reader still holds it: a
    // commit per keystroke then allocates no node.
    if (pending_txn_node_.use_count() == 1) {
      spare_txn_node_ = std::move(pending_txn_node_);
    } else {
      pending_txn_node_.reset();
    }
    if (vv_.get(peer).value_or(0) != change.ctr_end())
      panic("a local change does not end at the version of its peer");
  } else {
    frontiers_.update_frontiers_on_new_change(last, change.deps);
    if (pending_txn_node_) panic("a remote change is inserted while a transaction is open");
    // Changes of a peer must arrive without gaps or overlaps: the next one starts exactly at the
    // known end.
    if (vv_.get(peer).value_or(0) != change.id.counter)
      panic("a remote change does not continue the counters of its peer");
    vv_.insert(peer, last.inc(1).counter);
  }

  std::lock_guard lock(nodes_mu_);
  // Only a change whose sole dependency is its own peer can join the previous node. Dependencies
  // are stored for a node's first op alone, so any other dependency has to start a new node.
  if (auto dep = change.deps.as_single(); dep && dep->peer == peer) {
    auto it = nodes_.upper_bound(ID{peer, kMaxCounter});
    if (it == nodes_.begin()) panic("no DAG node precedes a change that continues its peer");
    --it;
    auto& slot = it->second;
    // With a successor, something depends on the node's last op; lengthening it would make that
    // dependency point into the middle, so a new node is added instead.
    if (!slot->has_successor) {
      if (recording_) record_map_entry_before_replacement(it->first, slot);
      if (slot->peer != peer) panic("peer id is not the same");
      if (slot->end() != change.id.counter) panic("counter is not continuous");
      if (slot->lamport + slot->len != change.lamport) panic("lamport is not continuous");
      make_mut(slot);
      // A node at 10 that receives a change at 15 of length 3 gets length 5 + 3 = 8.
      slot->len = static_cast<std::size_t>(change.id.counter - slot->cnt) + len;
      slot->has_successor = false;
      return;
    }
  }
  auto node = std::make_shared<AppDagNodeInner>();
  node->peer = peer;
  node->cnt = change.id.counter;
  node->lamport = change.lamport;
  node->deps = change.deps;
  node->len = len;
  record_key_locked(nodes_, node->id_start());
  nodes_[node->id_start()] = node;
  // A dependency on the own peer needs no split, because the peer's previous node ends right where
  // this one begins.
  for (ID dep : change.deps.ids())
    if (dep.peer != peer) handle_dep_locked(nodes_, dep);
}

// Shortcut for committing a local run without adding a node. Returning false leaves the graph
// untouched. The commit callback runs with nodes_mu_ held, so it must not call lookups such as
// try_get.
bool AppDag::try_extend_local_node(ID start, Lamport lamport, std::size_t len, FnRef<bool()> commit) {
  // This path records no map entries, so it declines while a recording is on.
  if (!pending_txn_node_ || recording_) return false;
  std::lock_guard lock(nodes_mu_);
  if (nodes_.empty()) return false;
  // The peer's last node: with one peer it is the map's last entry.
  auto it = std::prev(nodes_.end());
  if (it->first.peer != start.peer) {
    it = nodes_.upper_bound(ID{start.peer, kMaxCounter});
    if (it == nodes_.begin()) return false;
    --it;
  }
  std::shared_ptr<AppDagNodeInner>& slot = it->second;
  // These are the conditions that handle_new_change enforces by panicking; here a mismatch only
  // declines the shortcut.
  if (slot->has_successor || slot->peer != start.peer || slot->end() != start.counter ||
      slot->lamport + slot->len != lamport)
    return false;
  // Called after the last check and before the first change, so a refused commit needs nothing
  // undone.
  if (!commit()) return false;
  // As handle_new_change: the pending node's room is kept for the next
  // transaction unless a reader still holds it.
  if (pending_txn_node_.use_count() == 1) {
    spare_txn_node_ = std::move(pending_txn_node_);
  } else {
    pending_txn_node_.reset();
  }
  make_mut(slot);
  slot->len += len;
  return true;
}

// Advances version and frontiers as soon as a local op is made, ahead of the commit, and opens or
// lengthens the pending node so that try_get can find the op.
void AppDag::update_version_on_new_local_op(const Frontiers& deps, ID start, Lamport lamport,
                                            std::size_t len) {
  const ID last = start.inc(static_cast<std::int32_t>(len) - 1);
  // A run from -3 of length 3 ends at 0 and leaves the peer without an entry. The sum is taken in
  // 64 bits so that it can't overflow.
  if (std::int64_t{start.counter} + static_cast<std::int64_t>(len) <= 0) {
    vv_.remove(start.peer);
  } else {
    vv_.insert(start.peer, last.inc(1).counter);
  }
  // A local op nearly always depends on the one head there is.
  if (const std::optional<ID> head = frontiers_.as_single(); head && deps.as_single() == head) {
    frontiers_ = Frontiers(last);
  } else {
    frontiers_.update_frontiers_on_new_change(last, deps);
  }
  if (pending_txn_node_) {
    // Within a transaction each further run must follow on from the last with a single dependency
    // on its own peer; only then is a longer length the whole truth about the node.
    auto dep = deps.as_single();
    if (pending_txn_node_->peer != start.peer || pending_txn_node_->end() != start.counter ||
        !dep || dep->peer != start.peer)
      panic("a local op run does not continue the pending transaction node");
    make_mut(pending_txn_node_);
    pending_txn_node_->len += len;
    return;
  }
  if (spare_txn_node_ && spare_txn_node_.use_count() == 1) {
    pending_txn_node_ = std::move(spare_txn_node_);
  } else {
    spare_txn_node_.reset();
    pending_txn_node_ = std::make_shared<AppDagNodeInner>();
  }
  // Every field, as a new node has it.
  AppDagNodeInner& node = *pending_txn_node_;
  node.peer = start.peer;
  node.cnt = start.counter;
  node.lamport = lamport;
  node.deps = deps;
  // A reused node could still carry the vector of the previous transaction, which would be wrong
  // for the new dependencies.
  node.node_vv.reset();
  node.has_successor = false;
  node.len = len;
}

// Puts the store's nodes for one peer into the map, cut at the unparsed end and at the remembered
// dependency points, then lowers the unparsed end to the first node. The nodes must be in counter
// order and reach up to the current unparsed end.
void AppDag::lazy_load_nodes_internal(std::vector<AppDagNodeInner> nodes, PeerID peer) const {
  if (nodes.empty()) panic("no DAG nodes to load");
  std::vector<ID> cross_deps;
  std::lock_guard nodes_lock(nodes_mu_);
  {
    std::lock_guard unparsed_lock(unparsed_mu_);
    auto end_opt = unparsed_vv_.get(peer);
    if (!end_opt) panic("DAG nodes are loaded for a peer that is fully loaded");
    const Counter end = *end_opt;
    if (end > nodes.back().end()) panic("the unparsed end lies beyond the loaded DAG nodes");
    std::lock_guard points_lock(dep_points_mu_);
    for (AppDagNodeInner& node : nodes) {
      // Ops from the unparsed end on are outside this load, even if the store returns them along
      // with older ones. With an end of 20, a node covering 12 to 25 is trimmed to its first 8
      // ops.
      if (node.cnt >= end) break;
      if (node.end() > end) node = node.slice(0, static_cast<std::size_t>(end - node.cnt));
      for (ID dep : node.deps.ids())
        if (dep.peer != peer) cross_deps.push_back(dep);
      // Offsets just past each remembered point. A node at 10 of length 10 with points 12 and 19
      // gives cuts 3 and 10, hence pieces [0, 3) and [3, 10) and no remainder.
      std::vector<std::size_t> cuts;
      for (auto it = unhandled_dep_points_.lower_bound(node.id_start());
           it != unhandled_dep_points_.end() && *it < ID{peer, node.end()}; ++it)
        cuts.push_back(static_cast<std::size_t>(it->counter - node.cnt) + 1);
      if (cuts.empty()) {
        record_key_locked(nodes_, node.id_start());
        nodes_[node.id_start()] = std::make_shared<AppDagNodeInner>(std::move(node));
        continue;
      }
      std::size_t from = 0;
      for (std::size_t to : cuts) {
        AppDagNodeInner piece = node.slice(from, to);
        // Something depends on the last op of this piece, so it must not be extended in place. The
        // remainder after the last cut gets no such mark here.
        piece.has_successor = true;
        record_key_locked(nodes_, piece.id_start());
        nodes_[piece.id_start()] = std::make_shared<AppDagNodeInner>(std::move(piece));
        from = to;
      }
      if (from < node.len) {
        AppDagNodeInner piece = node.slice(from, node.len);
        record_key_locked(nodes_, piece.id_start());
        nodes_[piece.id_start()] = std::make_shared<AppDagNodeInner>(std::move(piece));
      }
      for (std::size_t to : cuts) {
        // Turns the offset back into the point: 10 + 3 - 1 = 12.
        const ID point{peer, node.cnt + static_cast<Counter>(to) - 1};
        unhandled_dep_points_.erase(point);
        record_unhandled_dep_point_removed(point);
      }
    }
    // A missing entry reads as an unparsed end of 0 in try_get, and an empty unparsed_vv_ tells
    // try_does_id_cover that everything is loaded.
    if (nodes.front().cnt == 0) {
      unparsed_vv_.remove(peer);
    } else {
      unparsed_vv_.insert(peer, nodes.front().cnt);
    }
  }
  // Left until the inner locks are released, because handle_dep_locked takes dep_points_mu_
  // itself; nodes_mu_ is still held, as it requires.
  for (ID dep : cross_deps) handle_dep_locked(nodes_, dep);
}

// Computes the version just before the node's first op and caches it on the node. An explicit
// stack replaces recursion, so a long chain of dependencies can't exhaust the call stack.
// Ancestors that lack a vector get theirs on the way.
VeskResult<ImVersionVector> AppDag::try_ensure_vv_for(const AppDagNode& target) const {
  if (target->node_vv) return *target->node_vv;
  std::vector<AppDagNode> stack;
  stack.reserve(4);
  stack.push_back(target);
  // Nodes put back to wait for their dependencies. Everything above one on
  // the stack was pushed as what it depends on, so a node that depends on
  // one still waiting depends on itself.
  std::unordered_set<const AppDagNodeInner*> waiting;
  while (!stack.empty()) {
    AppDagNode n = stack.back();
    stack.pop_back();
    // Two nodes can push the same dependency; the second time it is already done.
    if (n->node_vv) continue;
    // The dependencies of the shallow root are trimmed and can't be walked, so their version is
    // taken as given. When both are empty, this also settles nodes without dependencies.
    if (n->deps == shallow_root_deps_) {
      n->set_node_vv(shallow_start_vv_);
      continue;
    }
    // Indexed like the ids, with an empty slot for a trimmed dependency. The nodes are looked up
    // anew on each visit, since loading one may have split another.
    std::vector<std::optional<AppDagNode>> dep_nodes;
    std::vector<AppDagNode> missing;
    for (ID dep : n->deps.ids()) {
      auto got = try_get(dep);
      if (!got) return std::unexpected(got.error());
      if (!*got) {
        if (!is_trimmed(dep)) panic("deps should be in the dag");
        dep_nodes.emplace_back();
        continue;
      }
      if (!(**got)->node_vv) {
        if (waiting.contains((**got).get()))
          return std::unexpected(VeskError::DecodeError(
              fmt::format("the dependencies of {} lead back to it", id_debug(dep))));
        missing.push_back(**got);
      }
      dep_nodes.push_back(*got);
    }
    if (!missing.empty()) {
      waiting.insert(n.get());
      // Goes back beneath its dependencies, so it is popped again only after they have been
      // handled.
      stack.push_back(n);
      for (auto& m : missing) stack.push_back(std::move(m));
      continue;
    }
    ImVersionVector vv;
    const auto ids = n->deps.ids();
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (!dep_nodes[i]) {
        merge_into(vv, shallow_start_vv_);
        continue;
      }
      const AppDagNode& m = *dep_nodes[i];
      if (vv.empty()) {
        vv = *m->node_vv;
      } else {
        merge_into(vv, *m->node_vv);
      }
      // The dependency is the last op of its node in a consistent graph;
      // taking the dependency itself stays right while a cut is pending,
      // and never lowering keeps a redundant dependency harmless.
      const Counter through = ids[i].inc(1).counter;
      if (vv.get(m->peer).value_or(0) < through) vv.insert(m->peer, through);
    }
    n->set_node_vv(std::move(vv));
  }
  return *target->node_vv;
}

// Adopts vv as the version before the node without checking it, so the caller must pass exactly
// that. If a dependency already has its vector, nothing is stored and try_ensure_vv_for can build
// on that one.
VeskResult<void> AppDag::seed_vv_of_deps(const AppDagNode& node, const VersionVector& vv) const {
  if (node->node_vv) return {};
  bool any_cached = false;
  for (ID dep : node->deps.ids()) {
    auto got = try_get(dep);
    if (!got) return std::unexpected(got.error());
    if (*got && (**got)->node_vv) any_cached = true;
  }
  if (!any_cached) node->set_node_vv(ImVersionVector::from_vv(vv));
  return {};
}

// Returns the version including id, or nothing for an unknown id; store errors panic.
std::optional<ImVersionVector> AppDag::get_vv(ID id) const {
  auto got = try_get(id);
  if (!got) panic(got.error().message());
  if (!*got) return std::nullopt;
  auto vv = try_ensure_vv_for(**got);
  if (!vv) panic(vv.error().message());
  ImVersionVector out = *vv;
  // Ops after a node's first depend only on their predecessor, so just the own counter differs:
  // for op 14 the entry becomes 15.
  out.insert(id.peer, id.inc(1).counter);
  return out;
}

// Joins the versions of all ids. One unknown id makes the whole result empty rather than partial.
VeskResult<std::optional<VersionVector>> AppDag::try_frontiers_to_vv(const Frontiers& f) const {
  if (f == shallow_root_deps_) return std::optional<VersionVector>(shallow_start_vv_.to_vv());
  VersionVector out;
  for (ID id : f.ids()) {
    auto got = try_get(id);
    if (!got) return std::unexpected(got.error());
    if (!*got) return std::optional<VersionVector>();
    auto vv = try_ensure_vv_for(**got);
    if (!vv) return std::unexpected(vv.error());
    out.extend_to_include_vv(vv->entries());
    const Counter cur = std::max<Counter>(out.get(id.peer).value_or(0), 0);
    const Counter next = id.inc(1).counter;
    if (next > cur) out.insert(id.peer, next);
  }
  return std::optional<VersionVector>(std::move(out));
}

namespace {

// The last op of every peer that `v` has beyond the trimmed history.
std::vector<ID> vv_heads(const VersionVector& v, const ImVersionVector& shallow_start) {
  std::vector<ID> ids;
  for (const auto& [peer, c] : v) {
    if (c <= 0) continue;
    // The peer has nothing beyond the shallow start. With v {A:5, B:3} and a start of {B:3}, only
    // op 4 of A remains.
    if (auto s = shallow_start.get(peer); s && *s >= c) continue;
    ids.push_back({peer, c - 1});
  }
  return ids;
}

bool vv_is_empty(const VersionVector& v) {
  return std::all_of(v.begin(), v.end(), [](const auto& e) { return e.second <= 0; });
}

}  // namespace

// The cheap answers come first. Otherwise the last op of each peer is a candidate, and
// try_shrink_frontiers drops those that another one covers.
VeskResult<Frontiers> AppDag::try_vv_to_frontiers(const VersionVector& v) const {
  if (v == vv_) return frontiers_;
  if (vv_is_empty(v)) return Frontiers();
  auto ids = vv_heads(v, shallow_start_vv_);
  if (ids.empty()) return shallow_start_frontiers_;
  return try_shrink_frontiers(Frontiers::from_ids(ids), *this);
}

Frontiers AppDag::vv_to_frontiers(const VersionVector& v) const {
  auto got = try_vv_to_frontiers(v);
  if (got) return *got;
  // If an op can't be found, the unreduced heads are returned. They may contain ids that others
  // cover.
  if (got.error().kind() == VeskError::Kind::FrontiersNotFound)
    return Frontiers::from_ids(vv_heads(v, shallow_start_vv_));
  panic(got.error().message());
}

VeskResult<std::optional<Lamport>> AppDag::try_get_lamport(ID id) const {
  auto got = try_get(id);
  if (!got) return std::unexpected(got.error());
  if (!*got) return std::optional<Lamport>();
  const AppDagNode& n = **got;
  if (id.counter < n->cnt) panic("id below its DAG node");
  // Lamports run in step with counters inside a node: with lamport 20 at counter 10, op 14 has 24.
  return std::optional<Lamport>(n->lamport + static_cast<Lamport>(id.counter - n->cnt));
}

// One more than the highest lamport among the ids, or 0 for empty frontiers. An unknown id panics
// here, whereas try_get_change_lamport_from_deps returns an empty result.
Lamport AppDag::frontiers_to_next_lamport(const Frontiers& f) const {
  Lamport best = 0;
  for (ID id : f.ids()) {
    auto got = try_get(id);
    if (!got) panic(got.error().message());
    if (!*got) panic("frontiers name an id the DAG does not have: " + id_debug(id));
    const AppDagNode& n = **got;
    if (id.counter < n->cnt) panic("id below its DAG node");
    best = std::max(best, n->lamport + static_cast<Lamport>(id.counter - n->cnt) + 1);
  }
  return best;
}

VeskResult<std::optional<Lamport>> AppDag::try_get_change_lamport_from_deps(
    const Frontiers& deps) const {
  Lamport best = 0;
  for (ID id : deps.ids()) {
    auto lp = try_get_lamport(id);
    if (!lp) return std::unexpected(lp.error());
    if (!*lp) return std::optional<Lamport>();
    best = std::max(best, **lp + 1);
  }
  return std::optional<Lamport>(best);
}

// Tells whether b is a or part of its history; empty if either op needed for the answer is
// unknown. Without a cached vector and with nodes still unparsed, it walks back only as far as
// lamports allow instead of loading the whole history.
VeskResult<std::optional<bool>> AppDag::try_does_id_cover(ID a, ID b) const {
  if (a.peer == b.peer) return std::optional<bool>(b.counter <= a.counter);
  if (auto root = shallow_root_deps_.as_single(); root && *root == a)
    return std::optional<bool>(is_trimmed(b));
  auto got = try_get(a);
  if (!got) return std::unexpected(got.error());
  if (!*got) return std::optional<bool>();
  const AppDagNode start = **got;
  // The vector stops before the node's own ops, which is enough because b belongs to another peer.
  if (start->node_vv) return std::optional<bool>(start->node_vv->includes_id(b));
  bool fully_loaded = false;
  {
    std::lock_guard lock(unparsed_mu_);
    fully_loaded = unparsed_vv_.empty();
  }
  if (fully_loaded) {
    auto vv = try_ensure_vv_for(start);
    if (!vv) return std::unexpected(vv.error());
    return std::optional<bool>(vv->includes_id(b));
  }
  if (is_trimmed(b)) return std::optional<bool>(true);
  auto lb = try_get_lamport(b);
  if (!lb) return std::unexpected(lb.error());
  if (!*lb) return std::optional<bool>();
  const Lamport lamport_b = **lb;
  // An op has a higher lamport than all it depends on, and outside dependencies enter at the
  // node's first op, so b can't lie behind the node.
  if (lamport_b >= start->lamport) return std::optional<bool>(false);
  std::vector<AppDagNode> stack{start};
  std::set<ID> visited{start->id_start()};
  while (!stack.empty()) {
    AppDagNode n = stack.back();
    stack.pop_back();
    if (n->node_vv) {
      if (n->node_vv->includes_id(b)) return std::optional<bool>(true);
      continue;
    }
    if (n->deps == shallow_root_deps_) {
      if (is_trimmed(b)) return std::optional<bool>(true);
      continue;
    }
    for (ID d : n->deps.ids()) {
      if (d.peer == b.peer && d.counter >= b.counter) return std::optional<bool>(true);
      // b itself is not trimmed at this point, so it can't be found in trimmed history.
      if (is_trimmed(d)) continue;
      auto dn = try_get(d);
      if (!dn) return std::unexpected(dn.error());
      if (!*dn) continue;
      // Nodes that start at or below b's lamport can't have b behind them and are not followed.
      if (lamport_b < (**dn)->lamport && visited.insert((**dn)->id_start()).second)
        stack.push_back(**dn);
    }
  }
  return std::optional<bool>(false);
}

VeskResult<void> AppDag::set_version_by_fast_snapshot_import(const FastSnapshotVersion& info) {
  if (!vv_.empty()) panic("the DAG's version is set by a snapshot while it holds a version");
  {
    std::lock_guard lock(unparsed_mu_);
    // Marks all ops as not yet loaded. This has to precede the try_get below, which loads the root
    // only because of it.
    unparsed_vv_ = info.end_vv;
  }
  vv_ = info.end_vv;
  frontiers_ = info.end_frontiers;
  if (!info.start_vv) return {};
  if (info.start_frontiers.size() > 1) panic("a shallow start of more than one id");
  if (auto root = info.start_frontiers.as_single()) {
    auto got = try_get(*root);
    if (!got) return std::unexpected(got.error());
    // The root's dependencies are read from its node, and a node stores them for its first op
    // only.
    if (!*got || (**got)->id_start() != *root)
      panic("the shallow start is not the first op of a DAG node");
    shallow_root_deps_ = (**got)->deps;
  }
  shallow_start_frontiers_ = info.start_frontiers;
  shallow_start_vv_ = ImVersionVector::from_vv(*info.start_vv);
  return {};
}

bool AppDag::is_trimmed(ID id) const {
  return id.counter >= 0 && !shallow_start_vv_.empty() && shallow_start_vv_.includes_id(id);
}

bool AppDag::is_trimmed_and_unresolved(ID id) const {
  auto root = shallow_root_deps_.as_single();
  // The single dependency of the shallow root is left out: although trimmed, its version is known,
  // and try_frontiers_to_vv and try_does_id_cover can answer for it.
  return is_trimmed(id) && !(root && *root == id);
}

bool AppDag::is_before_shallow_root(const Frontiers& f) const {
  if (shallow_start_vv_.empty()) return false;
  if (f.empty()) return true;
  const auto ids = f.ids();
  if (std::any_of(ids.begin(), ids.end(), [&](ID id) { return is_trimmed(id); })) return true;
  if (std::none_of(ids.begin(), ids.end(),
                   [&](ID id) { return shallow_start_frontiers_.contains(id); }))
    return false;
  // Here f names an op of the shallow start. Only the start itself passes; the same op together
  // with any other id counts as before the root.
  return !(f == shallow_start_frontiers_);
}

// Every id must lie within the current version. Empty frontiers pass only when there is no shallow
// start.
bool AppDag::can_export_shallow_snapshot_on(const Frontiers& f) const {
  for (ID id : f.ids()) {
    if (id.counter < 0) return false;
    auto end = vv_.get(id.peer);
    if (!end || id.counter >= *end) return false;
  }
  return !is_before_shallow_root(f);
}

VeskResult<bool> AppDag::try_import_deps_before_shallow_root(const Frontiers& deps) const {
  if (shallow_start_vv_.empty()) return false;
  if (deps.empty()) return true;
  for (ID id : deps.ids())
    if (is_trimmed(id)) return true;
  auto vv = try_frontiers_to_vv(deps);
  if (!vv) return std::unexpected(vv.error());
  if (!*vv) return false;
  // Strictly less: dependencies that equal the shallow start version, or are concurrent with it,
  // don't count as before it. Unknown dependencies gave false above.
  return (*vv)->partial_cmp(shallow_start_vv_.to_vv()) == std::partial_ordering::less;
}

std::optional<AppDagNode> AppDag::pending_txn_node() const {
  if (!pending_txn_node_) return std::nullopt;
  return AppDagNode(pending_txn_node_);
}

VersionVector AppDag::unparsed_vv() const {
  std::lock_guard lock(unparsed_mu_);
  return unparsed_vv_;
}

std::vector<ID> AppDag::unhandled_dep_points() const {
  std::lock_guard lock(dep_points_mu_);
  return {unhandled_dep_points_.begin(), unhandled_dep_points_.end()};
}

// Lists what is in the map now; it loads nothing and leaves out the pending node.
std::vector<AppDagNode> AppDag::loaded_nodes() const {
  std::lock_guard lock(nodes_mu_);
  std::vector<AppDagNode> out;
  out.reserve(nodes_.size());
  for (const auto& [key, node] : nodes_) out.push_back(node);
  return out;
}

// Drops ids that another id covers. Take op 4 of A at lamport 4 and op 2 of B at lamport 7, whose
// node depends on the former: B is kept first, the walk back from it reaches A's node, and only
// B's id remains.
VeskResult<Frontiers> try_shrink_frontiers(const Frontiers& f, const AppDag& dag) {
  if (f.size() <= 1) return f;
  struct Entry {
    PeerID peer;
    Lamport lamport;
    Counter counter;
  };
  std::unordered_map<PeerID, Counter, PeerHash> candidates;
  std::vector<Entry> entries;
  for (ID id : f.ids()) {
    candidates[id.peer] = id.counter;
    auto lp = dag.try_get_lamport(id);
    if (!lp) return std::unexpected(lp.error());
    if (!*lp) return std::unexpected(VeskError::FrontiersNotFound(id));
    entries.push_back({id.peer, **lp, id.counter});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.lamport < b.lamport; });
  std::size_t low = 0;
  std::vector<ID> heads;
  auto by_last_lamport = [](const AppDagNode& a, const AppDagNode& b) {
    if (a->last_lamport() != b->last_lamport()) return a->last_lamport() < b->last_lamport();
    return a->peer < b->peer;
  };
  // From the highest lamport down: an id can only be covered by one with a higher lamport, so
  // whatever is still a candidate on its turn is a head.
  for (std::size_t i = entries.size(); i-- > 0;) {
    const Entry e = entries[i];
    if (candidates.erase(e.peer) == 0) continue;
    const ID head{e.peer, e.counter};
    heads.push_back(head);
    if (candidates.empty()) break;
    auto got = dag.try_get(head);
    if (!got) return std::unexpected(got.error());
    if (!*got) return std::unexpected(VeskError::FrontiersNotFound(head));
    std::priority_queue<AppDagNode, std::vector<AppDagNode>, decltype(by_last_lamport)> heap(
        by_last_lamport);
    std::set<ID> visited;
    heap.push(**got);
    while (!heap.empty()) {
      AppDagNode n = heap.top();
      heap.pop();
      while (low < entries.size() && !candidates.contains(entries[low].peer)) ++low;
      if (low == entries.size()) break;
      // The heap yields the highest last lamport first, so once that is below the lowest remaining
      // candidate, nothing further back can cover any of them.
      if (n->last_lamport() < entries[low].lamport) break;
      if (auto c = candidates.find(n->peer);
          c != candidates.end() && c->second >= n->cnt && c->second < n->end()) {
        candidates.erase(c);
        if (candidates.empty()) break;
      }
      // The vector speaks for everything behind the node, so its dependencies need not be pushed.
      if (n->node_vv) {
        std::erase_if(candidates, [&](const auto& kv) {
          return n->node_vv->includes_id({kv.first, kv.second});
        });
        if (candidates.empty()) break;
        continue;
      }
      for (ID d : n->deps.ids()) {
        auto dn = dag.try_get(d);
        if (!dn) return std::unexpected(dn.error());
        if (!*dn) continue;
        if (visited.insert((**dn)->id_start()).second) heap.push(**dn);
      }
    }
  }
  return Frontiers::from_ids(heads);
}

}  // namespace vesk_internal
