/*
 * Turns tree ops into an ordered script of creates, moves, deletes and uncreates. A round begins
 * with start_tracking, takes ops through apply_change and ends in calculate_diff, which either
 * hands on the buffered items or calls diff. diff works on a replay that lives in the log's
 * history cache and outlasts the calculator's round: current_vv and max_lamport record where the
 * last call left it. It therefore first brings the replay to the source version without emitting
 * anything, then moves it to the target and emits an item for each op that changes a node's place.
 */
#include "vesk-internal/diff/tree_calculator.h"

#include <algorithm>
#include <limits>

#include "vesk-common/panic.h"
#include "vesk-internal/history/container_history_cache.h"

namespace vesk_internal {

using delta::TreeInternalDiff;
using vesk_common::panic;

namespace {

// Keys order by lamport and then peer, so pairing a lamport with this peer gives the last possible
// key at that lamport.
constexpr PeerID kMaxPeer = std::numeric_limits<PeerID>::max();

bool op_driven(DiffMode mode) {
  return mode == DiffMode::Linear || mode == DiffMode::ImportGreaterUpdates;
}

const FractionalIndex& required(const std::optional<FractionalIndex>& position) {
  if (!position) panic("InternalError: a tree node created or moved without a position");
  return *position;
}

using OpMap = std::map<IdLp, GroupedTreeOpInfo>;

// The ops with lamports in [low, high], ascending.
std::pair<OpMap::const_iterator, OpMap::const_iterator> lamport_range(const OpMap& ops, Lamport low,
                                                                      Lamport high) {
  // For low 5 and high 7 the range starts at the first op of lamport 5 from any peer and ends just
  // past the last op of lamport 7. Callers must keep low <= high; otherwise the first iterator
  // could lie behind the second and a loop would run off the map.
  return {ops.lower_bound(IdLp{low, 0}), ops.upper_bound(IdLp{high, kMaxPeer})};
}

MoveLamportAndID replayed(const IdLp& id, const GroupedTreeOpInfo& info) {
  return {info.op, ID{id.peer, info.counter}, id.lamport, false};
}

}  // namespace

// Callers use the result as the upper end of a replay range. The maximum for empty frontiers
// leaves that range open at the top, and the visibility check on each op does the filtering.
Lamport get_max_lamport_by_frontiers(const Frontiers& frontiers, const OpLog& log) {
  if (frontiers.empty()) return std::numeric_limits<Lamport>::max();
  Lamport out = 0;
  for (const ID& id : frontiers.ids()) out = std::max(out, log.get_max_lamport_at(id.peer, id.counter));
  return out;
}

// Version vectors hold exclusive ends, so where one side is ahead on a peer, the first op the
// other side lacks sits at the other side's counter: with 5 against 3 that is counter 3. Lamports
// rise along a peer's counters, so one lookup per peer is enough. Equal versions give an empty
// optional, not 0, because 0 is a valid lamport.
VeskResult<std::optional<Lamport>> min_lamport_of_version_diff(const VersionVector& a,
                                                               const VersionVector& b,
                                                               const OpLog& log) {
  std::optional<Lamport> out;
  auto consider = [&](PeerID peer, Counter counter) -> VeskResult<void> {
    auto lamport = log.dag().try_get_lamport(ID{peer, counter});
    // Two layers of failure: an error from the lookup is passed to the caller, while a lookup that
    // works but finds no lamport breaks an invariant and panics.
    if (!lamport) return std::unexpected(lamport.error());
    if (!*lamport)
      panic(fmt::format("op {} of a tree diff version is not in the DAG", ID{peer, counter}));
    out = out ? std::min(*out, **lamport) : **lamport;
    return {};
  };
  for (const auto& [peer, c] : a) {
    const Counter other = b.get(peer).value_or(0);
    if (c > other)
      if (auto r = consider(peer, other); !r) return std::unexpected(r.error());
  }
  for (const auto& [peer, c] : b) {
    const Counter other = a.get(peer).value_or(0);
    if (c > other)
      if (auto r = consider(peer, other); !r) return std::unexpected(r.error());
  }
  return out;
}

void TreeDiffCalculator::start_tracking(DiffMode mode) {
  mode_ = mode;
  items_.clear();
  fed_.clear();
}

// Import mode keeps only the op's key, because diff reads the op itself from the history cache.
// The op-driven modes build the finished item here, and Checkout keeps nothing.
void TreeDiffCalculator::apply_change(const RichOp& rich) {
  if (mode_ == DiffMode::Import) {
    // This key has to equal the one the history cache files the op under, since diff finds it by
    // exact match and passes over keys it cannot find.
    fed_.push_back(IdLp{rich.lamport + static_cast<Lamport>(rich.start), rich.peer});
    return;
  }
  if (!op_driven(mode_)) return;
  const TreeOp* op = rich.op.content.as_tree();
  if (!op) panic("InternalError: a tree diff calculator is given an op that is no tree op");
  const IdFull id{rich.peer, rich.lamport + static_cast<Lamport>(rich.start),
                  rich.op.counter + static_cast<Counter>(rich.start)};
  const TreeParentId parent = tree_op_parent(*op);
  switch (op->kind) {
    case TreeOp::Kind::Create:
      items_.push_back({op->target, TreeInternalDiff::create(parent, required(op->position)), id});
      break;
    case TreeOp::Kind::Move:
      items_.push_back({op->target, TreeInternalDiff::move(parent, required(op->position)), id});
      break;
    case TreeOp::Kind::Delete:
      items_.push_back({op->target, TreeInternalDiff::delete_(TreeParentId::deleted(), std::nullopt), id});
      break;
  }
}

VeskResult<CalcOutcome> TreeDiffCalculator::calculate_diff(const OpLog& log,
                                                           const DiffCalcVersionInfo& info,
                                                           const NewContainerFn& on_new) {
  // A linear run holds its ops in lamport order already. It is handed on
  // as an import of newer ops so that the state refuses a move that would
  // make a cycle, as the merge rule does: applied unchecked, a peer's move
  // of a node under its own descendant would cut the node off the tree.
  if (mode_ == DiffMode::Linear)
    return CalcOutcome{InternalDiff(delta::TreeDelta{std::exchange(items_, {})}),
                       DiffMode::ImportGreaterUpdates};
  // Items may arrive in another order than lamports, and the state applies them in sequence, so
  // they are sorted first: (4, B) goes before (5, A). The exchange also leaves items_ empty for
  // the next round.
  if (mode_ == DiffMode::ImportGreaterUpdates) {
    std::vector<delta::TreeDeltaItem> items = std::exchange(items_, {});
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
      return a.last_effective_move_op_id.idlp() < b.last_effective_move_op_id.idlp();
    });
    return CalcOutcome{InternalDiff(delta::TreeDelta{std::move(items)}),
                       DiffMode::ImportGreaterUpdates};
  }
  auto d = diff(log, info);
  if (!d) return std::unexpected(d.error());
  // A created node's map container shares the node's peer and counter, so it can be announced from
  // the target alone. Nodes that come back from deletion are creates as well, so one node may be
  // announced more than once in a script.
  for (const delta::TreeDeltaItem& item : d->diff)
    if (item.action.kind == TreeInternalDiff::Kind::Create)
      on_new(ContainerID::new_normal(ID{item.target.peer, item.target.counter},
                                     vesk_common::ContainerType::Map));
  return CalcOutcome{InternalDiff(std::move(*d)), DiffMode::Checkout};
}

VeskResult<delta::TreeDelta> TreeDiffCalculator::diff(const OpLog& log,
                                                      const DiffCalcVersionInfo& info) {
  // Must be held before history_cache_of reads the cache, and until the end: the entry pointer
  // below lives in the importing half, which free_all would destroy.
  std::lock_guard lock(log.history_cache_mutex());
  auto cache = history_cache_of(log);
  if (!cache) return std::unexpected(cache.error());
  (*cache)->ensure_importing_cache();
  // An entry appears with the first recorded op or seeded node, so a tree with neither has no
  // entry and must not be asked for here.
  HistoryCacheForImporting* entry = (*cache)->importing_entry(container_);
  if (!entry) panic("InternalError: a tree diff of a container without tree history");
  std::lock_guard tree_lock(*entry->cache_mu);
  TreeCacheForDiff& t = entry->cache;
  const OpMap& ops = entry->ops;

  // Runs once per replay. On a shallow log the seeded nodes stand for the root version, but
  // seeding raised current_vv only to those nodes' own ops. Replacing it with the full root
  // version keeps the comparison below from treating other ops under the root as missing.
  if (!t.initialised) {
    t.initialised = true;
    if (is_shallow(log)) {
      auto root = log.dag().try_frontiers_to_vv(log.dag().shallow_start_frontiers());
      if (!root) return std::unexpected(root.error());
      if (!*root) panic("the shallow root version must be in the DAG");
      t.current_vv = std::move(**root);
    }
  }

  // Phase one: the replay goes to the source version.
  if (t.current_vv != info.from_vv) {
    // Below this lamport both versions hold the same ops, so that part of the replay stays as it
    // is; everything from it upwards is taken out and rebuilt.
    auto m = min_lamport_of_version_diff(t.current_vv, info.from_vv, log);
    if (!m) return std::unexpected(m.error());
    if (*m) {
      if (t.max_lamport >= **m) {
        auto [b, e] = lamport_range(ops, **m, t.max_lamport);
        for (auto it = b; it != e; ++it)
          t.take(it->second.op->target, ID{it->first.peer, it->second.counter}, it->first.lamport);
      }
      // With a difference at 8 and a replay up to 12, the replay now ends at 7. Lamports are
      // unsigned, so 0 is handled apart: 0 - 1 would wrap to the largest value.
      t.max_lamport = **m == 0 ? 0 : std::min(t.max_lamport, **m - 1);
      // The source frontiers may lie below the first difference, when the replay was ahead of the
      // source. Taking the larger value keeps the range from being inverted.
      const Lamport high = std::max(**m, get_max_lamport_by_frontiers(info.from_frontiers, log));
      auto [b, e] = lamport_range(ops, **m, high);
      for (auto it = b; it != e; ++it)
        if (visible_at(info.from_vv, it->first.peer, it->second.counter))
          t.apply(replayed(it->first, it->second));
    }
    t.current_vv = info.from_vv;
  }

  // Phase two: undo what the target lacks, newest first, then redo what it
  // has, oldest first. The parent-to-children index is built only for a
  // node that comes back with a subtree, and kept current from then on.
  delta::TreeDelta out;
  std::optional<TreeParentToChildrenCache> children;
  // Before the index exists nothing needs recording, because it is later built from the replay's
  // state at that moment.
  const auto moved = [&](TreeID target, const TreeParentId& from, const TreeParentId& to) {
    if (children) children->record_change(target, from, to);
  };
  // The children of a returning node have no op of their own at this point, so their creations
  // must be emitted right after the node's. The parent check avoids building the index for a node
  // nobody names as parent.
  const auto push_subtree = [&](TreeID node) -> VeskResult<void> {
    if (!t.named_as_parent(node)) return {};
    if (!children) children = t.children_cache();
    return t.push_children_creation(node, *children, out.diff);
  };
  // Walks from the newest op down, so that after each removal the replay shows the place the node
  // had just before that op. Example: a node created at lamport 3 and deleted at 6 yields a create
  // when 6 is undone, then an uncreate when 3 is undone.
  const auto undo_from = [&](const IdLp& start) -> VeskResult<void> {
    if (start.lamport > t.max_lamport) return {};
    const OpMap::const_iterator b = ops.lower_bound(start);
    const OpMap::const_iterator e = ops.upper_bound(IdLp{t.max_lamport, kMaxPeer});
    for (auto it = std::make_reverse_iterator(e); it != std::make_reverse_iterator(b); ++it) {
      const TreeID target = it->second.op->target;
      auto removed = t.take(target, ID{it->first.peer, it->second.counter}, it->first.lamport);
      // Ops that are not in the replay, or that had no effect in it, did not determine the node's
      // place, so there is nothing to emit.
      if (!removed || !removed->effected) continue;
      const TreeParentInfo now = t.get_parent_with_id(target);
      const TreeParentId old_parent = tree_op_parent(*removed->op);
      const bool was_deleted = t.is_in_deleted(old_parent);
      const bool now_deleted = t.is_in_deleted(now.parent);
      const bool unexist = now.parent.kind() == TreeParentId::Kind::Unexist;
      // Once its creating op is gone a node must have no place left; any other parent means the
      // replay is inconsistent.
      if (removed->id == ID{target.peer, target.counter} && !unexist)
        panic(fmt::format("old_parent = {} instead", now.parent.debug()));
      moved(target, old_parent, now.parent);
      if (unexist) {
        out.diff.push_back({target, TreeInternalDiff::uncreate(), now.last_id});
      } else if (was_deleted) {
        if (now_deleted) {
          out.diff.push_back(
              {target, TreeInternalDiff::move_in_delete(now.parent, now.position), now.last_id});
        } else {
          out.diff.push_back(
              {target, TreeInternalDiff::create(now.parent, required(now.position)), now.last_id});
          if (auto r = push_subtree(target); !r) return r;
        }
      } else if (now_deleted) {
        out.diff.push_back({target, TreeInternalDiff::delete_(now.parent, now.position), now.last_id});
      } else {
        out.diff.push_back(
            {target, TreeInternalDiff::move(now.parent, required(now.position)), now.last_id});
      }
    }
    return {};
  };
  // The old place has to be read before apply changes it. An op that apply turns down emits
  // nothing and leaves the children index alone.
  const auto redo = [&](const IdLp& key, const GroupedTreeOpInfo& info) -> VeskResult<void> {
    const TreeOp& op = *info.op;
    const TreeParentInfo old = t.get_parent_with_id(op.target);
    const bool old_deleted = t.is_in_deleted(old.parent);
    const TreeParentId parent = tree_op_parent(op);
    const bool new_deleted = t.is_in_deleted(parent);
    if (!t.apply(replayed(key, info))) return {};
    moved(op.target, old.parent, parent);
    const IdFull id{key.peer, key.lamport, info.counter};
    // A node that never existed and one inside the deleted part look the same to the target: both
    // need a create, not a move, to appear.
    const bool alive = old.parent.kind() != TreeParentId::Kind::Unexist && !old_deleted;
    const std::optional<FractionalIndex> position =
        op.kind == TreeOp::Kind::Delete ? std::nullopt : op.position;
    if (alive) {
      if (new_deleted)
        out.diff.push_back({op.target, TreeInternalDiff::delete_(parent, position), id});
      else
        out.diff.push_back({op.target, TreeInternalDiff::move(parent, required(position)), id});
    } else if (new_deleted) {
      // The node stays out of the live tree but its place among the deleted nodes changes, and
      // later creations of subtrees depend on that place.
      out.diff.push_back({op.target, TreeInternalDiff::move_in_delete(parent, position), id});
    } else {
      out.diff.push_back({op.target, TreeInternalDiff::create(parent, required(position)), id});
      if (auto r = push_subtree(op.target); !r) return r;
    }
    return {};
  };
  // Undoes the replayed ops from `start` on and redoes every op of the
  // target version from there.
  const auto replay_from = [&](const IdLp& start) -> VeskResult<void> {
    if (auto r = undo_from(start); !r) return r;
    // Lowered to the start's own lamport, not one below it: when starting at (9, B), an op at (9,
    // A) sorts earlier and stays in the replay.
    t.max_lamport = std::min(t.max_lamport, start.lamport);
    const Lamport high = std::max(start.lamport, get_max_lamport_by_frontiers(info.to_frontiers, log));
    const auto e = ops.upper_bound(IdLp{high, kMaxPeer});
    for (auto it = ops.lower_bound(start); it != e; ++it) {
      if (!visible_at(info.to_vv, it->first.peer, it->second.counter)) continue;
      if (auto r = redo(it->first, it->second); !r) return r;
    }
    return {};
  };

  if (mode_ == DiffMode::Import) {
    // The target holds the source: the new ops are the fed ones beyond it.
    std::vector<IdLp> fresh;
    for (const IdLp& key : std::exchange(fed_, {})) {
      // A fed op counts as new only if the cache knows it, the source lacks it and the target
      // holds it.
      auto it = ops.find(key);
      if (it != ops.end() && !visible_at(info.from_vv, key.peer, it->second.counter) &&
          visible_at(info.to_vv, key.peer, it->second.counter))
        fresh.push_back(key);
    }
    std::sort(fresh.begin(), fresh.end());
    // Removes neighbours only, so it relies on the sort above. An op fed twice would otherwise be
    // redone twice.
    fresh.erase(std::unique(fresh.begin(), fresh.end()), fresh.end());
    for (const IdLp& key : fresh) {
      // This info hides the parameter of the same name within the loop; replay_from still uses the
      // parameter it captured.
      const GroupedTreeOpInfo& info = ops.find(key)->second;
      // Take new ops at lamports 5, 7 and 9. If 5 commutes with what follows, it alone is redone.
      // If 7 does not, replay_from undoes everything from 7 on and redoes all of the target's ops
      // from there, 9 included, so the loop must stop.
      if (!t.commutes_with_later(*info.op, key)) {
        if (auto r = replay_from(key); !r) return std::unexpected(r.error());
        break;
      }
      if (auto r = redo(key, info); !r) return std::unexpected(r.error());
    }
    t.current_vv = info.to_vv;
    return out;
  }

  // Used when the target need not contain the source. Versions without a differing op give no
  // lamport and an empty script.
  auto m = min_lamport_of_version_diff(info.from_vv, info.to_vv, log);
  if (!m) return std::unexpected(m.error());
  if (*m) {
    // Peer 0 makes the start the lowest possible key at this lamport, so ops of every peer there
    // are covered.
    if (auto r = replay_from(IdLp{**m, 0}); !r) return std::unexpected(r.error());
  }
  t.current_vv = info.to_vv;
  return out;
}

}  // namespace vesk_internal
