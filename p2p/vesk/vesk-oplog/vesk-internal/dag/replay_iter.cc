/*
 * Picks the version from which a move between two versions is replayed, then walks the changes
 * above it in causal order, giving each with the version vector of its past. The choice tries a
 * register-only shortcut, the DAG's meet, a lowered common version and a critical version in turn,
 * and finally raises the base to the start of a trimmed history. `from_base` turns the base into
 * spans and fetches the first slice, and `next` consumes slices from there. One version vector is
 * shared by the iterator and its items, so a caller drops an item before asking for another.
 */
#include "vesk-internal/dag/replay_iter.h"

#include <algorithm>

#include "vesk-common/panic.h"

namespace vesk_internal {

using vesk_common::panic;

namespace {

// Equal versions pass too: {A:3} against {A:3} is true, while {A:3, B:1} against {A:3} is false.
bool below_or_concurrent(const VersionVector& a, const VersionVector& b) {
  return a.partial_cmp(b) != std::partial_ordering::greater;
}

// An entry of zero covers no ops, so {A:0} counts as empty.
bool is_empty_vv(const VersionVector& v) {
  return std::all_of(v.begin(), v.end(), [](const auto& e) { return e.second <= 0; });
}

// `a` < `b`. Each side is walked only until it answers: the version of a
// change's parents is often much smaller than the one it is compared with.
bool strictly_below(const VersionVector& a, const VersionVector& b) {
  return b.includes_all_of(a) && !a.includes_all_of(b);
}

// The kind sits in the bits above the index. A kind not listed here answers false, which keeps the
// register-only rule away from containers of that kind that both sides touch.
bool register_only(ContainerIdx idx) {
  const std::uint32_t kind = idx.raw() >> ContainerIdx::kIndexBits;
  return kind == 0 || kind == 5;  // Map, Counter
}

}  // namespace

// What `a` holds and `b` lacks, by peer: {A:5, B:2} beyond {A:3, B:4} gives A 3..5 and nothing for
// B.
std::vector<IdSpan> spans_beyond(const VersionVector& a, const VersionVector& b) {
  std::vector<IdSpan> out;
  for (const auto& [peer, span] : a.diff(b).left)
    if (!span.is_empty()) out.push_back({peer, span});
  return out;
}

// Finds where the region beyond `from_vv` attaches strictly below its heads. Nullopt means that
// some parents could not be turned into a version, an empty list that no such entry exists;
// otherwise the list holds the parents of each entry, duplicates included. `base` must be the
// frontiers of `from_vv`.
VeskResult<std::optional<std::vector<Frontiers>>> uncovered_entry_parents(
    const AppDag& dag, const VersionVector& from_vv, const Frontiers& base,
    const VersionVector& to_vv, const std::vector<IdSpan>* added) {
  using Out = std::optional<std::vector<Frontiers>>;
  std::vector<Frontiers> out;
  for (const IdSpan& span : added ? *added : spans_beyond(to_vv, from_vv)) {
    auto slices = dag.change_store().iter_blocks_inner(span, false);
    if (!slices) return std::unexpected(slices.error());
    for (const BlockSlice& slice : *slices) {
      for (std::size_t i = slice.first; i < slice.end; ++i) {
        const Change& c = (*slice.block->content.changes)[i];
        Frontiers parents;
        // The span begins inside this change, so its first op follows the one just before it: a
        // change at 10 with a span from 14 has parent 13.
        if (c.id.counter < span.counter.start) {
          parents = Frontiers(ID{span.peer, span.counter.start - 1});
        } else {
          // The deps need not name the peer's own previous op, yet it belongs to the change's past
          // as well.
          parents = c.deps;
          if (c.id.counter > 0 && !parents.contains(c.id.inc(-1))) parents.push(c.id.inc(-1));
        }
        if (parents == base) continue;
        const auto ids = parents.ids();
        // With even one parent outside `from_vv`, the change is not taken as an entry.
        if (!std::all_of(ids.begin(), ids.end(), [&](ID id) { return from_vv.includes_id(id); }))
          continue;
        auto vv = dag.try_frontiers_to_vv(parents);
        if (!vv) return std::unexpected(vv.error());
        if (!*vv) return Out();
        if (strictly_below(**vv, from_vv)) out.push_back(std::move(parents));
      }
    }
  }
  return Out(std::move(out));
}

// With `added`, `to` serves as the union of both versions, so it must already include `from`, and
// `added` must be what it holds beyond `from`. Without it, both are worked out from the vectors.
VeskResult<ReplayIter> ReplayIter::try_iter_from_replay_base_causally_filtered(
    const AppDag& dag, const VersionVector& from, const Frontiers& from_frontiers,
    const VersionVector& to, const Frontiers& to_frontiers, bool filter_on, ContainerIdx filter,
    const std::vector<IdSpan>* added) {
  const ChangeStore& store = dag.change_store();
  VersionVector union_vv = added ? to : from;
  if (!added) union_vv.extend_to_include_vv(to);
  const bool to_greater =
      added ? !added->empty() : to.partial_cmp(from) == std::partial_ordering::greater;

  std::optional<Frontiers> base;
  std::optional<std::unordered_set<ContainerIdx>> touched;
  DiffMode mode = DiffMode::Checkout;
  bool base_is_critical = false;

  // The register-only rule: when the new region enters below `from` and
  // everything both sides touch there merges per key, replay from `from`.
  if (to_greater) {
    auto parents = uncovered_entry_parents(dag, from, from_frontiers, to, added);
    if (!parents) return std::unexpected(parents.error());
    if (*parents && !(*parents)->empty()) {
      // Shrinks to what `from` shares with every entry point. With `from` {A:9} and an entry after
      // A's op 5, it becomes {A:6}, and the containers touched in A 6..9 are then compared with
      // those of the new ops.
      VersionVector common = from;
      bool convertible = true;
      for (const Frontiers& p : **parents) {
        auto vv = dag.try_frontiers_to_vv(p);
        if (!vv) return std::unexpected(vv.error());
        if (!*vv) {
          convertible = false;
          break;
        }
        common = common.intersection(**vv);
      }
      // In a complete history an empty `common` is refused here too, since equal versions pass the
      // test.
      if (convertible && !below_or_concurrent(common, dag.shallow_start_vv().to_vv())) {
        auto a = store.containers_beyond(from, common, added);
        if (!a) return std::unexpected(a.error());
        bool holds = a->empty();
        if (!holds) {
          const auto b_spans = added ? *added : spans_beyond(to, from);
          auto b = store.containers_in_spans(b_spans);
          if (!b) return std::unexpected(b.error());
          holds = std::all_of(a->begin(), a->end(),
                              [&](ContainerIdx c) { return !b->contains(c) || register_only(c); });
        }
        if (holds) {
          // `touched` keeps the containers that `from` changed beyond `common`; it is filled on
          // this path only.
          base = from_frontiers;
          mode = DiffMode::ImportGreaterUpdates;
          touched = std::move(*a);
        }
      }
    }
  }

  if (!base) {
    std::optional<MeetAndMode> meet;
    if (to_frontiers.empty()) {
      meet = MeetAndMode{{}, DiffMode::Checkout};
    } else {
      auto got = dag.try_find_meet_and_mode(from_frontiers, to_frontiers);
      if (!got) return std::unexpected(got.error());
      meet = std::move(*got);
    }
    if (meet && meet->mode != DiffMode::Checkout) {
      mode = meet->mode;
    } else {
      // The search's Checkout, or no meet at all, is refined here: a target strictly above `from`
      // is still an import.
      mode = to_greater ? DiffMode::Import : DiffMode::Checkout;
    }
    if (meet) base = meet->meet;
  }

  if (!base) {
    // Reached when the search gave no meet. The intersection is only a first guess, as changes
    // above it may depend on less than all of it.
    VersionVector b = from.intersection(to);
    bool use_critical = false;
    if (is_empty_vv(b)) {
      base = Frontiers();
    } else {
      // Lower the common version until no change above it depends on
      // something outside it.
      std::vector<IdSpan> work = spans_beyond(union_vv, b);
      // Whatever `b` loses is queued, because those changes now lie above it and need the same
      // check. `b` can only shrink, so the loop ends.
      while (!work.empty() && !use_critical && !is_empty_vv(b)) {
        const IdSpan span = work.back();
        work.pop_back();
        auto slices = store.iter_blocks_inner(span, false);
        if (!slices) return std::unexpected(slices.error());
        for (const BlockSlice& slice : *slices) {
          for (std::size_t i = slice.first; i < slice.end && !use_critical; ++i) {
            const Change& c = (*slice.block->content.changes)[i];
            auto dvv = dag.try_frontiers_to_vv(c.deps);
            if (!dvv) return std::unexpected(dvv.error());
            if (!*dvv) {
              use_critical = true;
              break;
            }
            // Raising the change's own peer to at least `b`'s entry leaves only other peers to
            // lower `b`. With `b` {A:5, B:3} and B's change at 3 whose deps give {A:2}, the vector
            // becomes {A:2, B:3}; `b` takes that value and A 2..5 is queued.
            const Counter own = std::max(b.get(c.id.peer).value_or(0), c.id.counter);
            if ((*dvv)->get(c.id.peer).value_or(0) < own) (*dvv)->insert(c.id.peer, own);
            if (below_or_concurrent(**dvv, b)) {
              const VersionVector old = b;
              b = b.intersection(**dvv);
              for (const IdSpan& s : spans_beyond(old, b)) work.push_back(s);
            }
          }
        }
      }
      if (!use_critical && is_empty_vv(b)) {
        base = Frontiers();
      } else if (!use_critical) {
        auto bf = dag.try_vv_to_frontiers(b);
        if (!bf) return std::unexpected(bf.error());
        auto shallow = dag.try_frontiers_to_vv(dag.shallow_start_frontiers());
        if (!shallow || !*shallow)
          panic("the shallow start frontiers cannot be converted to a version vector");
        // The frontiers must stand for exactly `b`; if converting them back gives another version,
        // the critical version is used instead.
        auto back = dag.try_frontiers_to_vv(*bf);
        if (!back) return std::unexpected(back.error());
        // A complete history's start is the empty version, below everything.
        const bool below_start =
            !dag.shallow_start_vv().empty() && below_or_concurrent(b, **shallow);
        if (below_start || !*back || !(**back == b)) {
          use_critical = true;
        } else {
          base = std::move(*bf);
          base_is_critical = true;
        }
      }
    }
    if (use_critical) {
      auto crit = dag.try_latest_single_head_critical_version(from_frontiers, to_frontiers);
      if (!crit) return std::unexpected(crit.error());
      base = *crit ? Frontiers(**crit) : Frontiers();
    }
  }

  VersionVector base_vv;
  if (*base == from_frontiers && !from_frontiers.empty()) {
    // Copying `from` instead of rebuilding an equal vector also lets `same_copy_as` recognise it
    // below, which is what allows `added` to serve as the replay's spans.
    base_vv = from;
  } else {
    auto vv = dag.try_frontiers_to_vv(*base);
    if (!vv) return std::unexpected(vv.error());
    if (!*vv) panic("the replay base cannot be converted to a version vector");
    base_vv = std::move(**vv);
  }

  if (!base_is_critical) {
    if (is_empty_vv(base_vv)) {
      base_is_critical = true;
    } else if (!added && from.partial_cmp(to) == std::partial_ordering::greater && base_vv == to) {
      // When going back to an ancestor, the base is critical only if nothing `from` adds enters
      // below `to`. An unknown answer counts as not critical.
      auto parents = uncovered_entry_parents(dag, to, to_frontiers, from);
      if (!parents) return std::unexpected(parents.error());
      base_is_critical = *parents && (*parents)->empty();
    }
  }

  if (!dag.shallow_start_vv().empty() &&
      below_or_concurrent(base_vv, dag.shallow_start_vv().to_vv())) {
    base = dag.shallow_start_frontiers();
    auto vv = dag.try_frontiers_to_vv(*base);
    if (!vv) return std::unexpected(vv.error());
    base_vv = *vv ? std::move(**vv) : dag.shallow_start_vv().to_vv();
    // Whatever was established about criticality concerned the base before this move.
    base_is_critical = false;
  }

  // From `from` itself, what the replay covers is what the import added.
  const bool base_is_from = added && base_vv.same_copy_as(from);
  auto it = from_base(dag, *base, std::move(base_vv), std::move(union_vv), from_frontiers,
                      base_is_from ? added : nullptr);
  if (!it) return it;
  // These can be set after construction: `from_base` fetches a slice but examines no change, and
  // the filter is read in `next`.
  it->touched_ = std::move(touched);
  it->mode_ = mode;
  it->replay_base_is_critical_ = base_is_critical;
  it->filter_on_ = filter_on;
  it->filter_ = filter;
  return it;
}

// Skips the choice of a base and starts at `from`, whatever the new changes depend on. Here too,
// `added` requires a `to` that includes `from`.
VeskResult<ReplayIter> ReplayIter::try_iter_from_version(const AppDag& dag, const VersionVector& from,
                                                         const Frontiers& from_frontiers,
                                                         const VersionVector& to,
                                                         const std::vector<IdSpan>* added) {
  VersionVector union_vv = added ? to : from;
  if (!added) union_vv.extend_to_include_vv(to);
  auto it = from_base(dag, from_frontiers, from, std::move(union_vv), from_frontiers, added);
  if (!it) return it;
  it->mode_ = DiffMode::Import;
  return it;
}

// `base` and `base_vv` must name the same version, since `next` compares with one and copies the
// other. `target` needs at most one span per peer: a second would overwrite the first.
VeskResult<ReplayIter> ReplayIter::from_base(const AppDag& dag, const Frontiers& base,
                                             VersionVector base_vv, VersionVector union_vv,
                                             const Frontiers& from_frontiers,
                                             const std::vector<IdSpan>* target) {
  PeerSpans spans;
  if (target) {
    for (const IdSpan& s : *target) spans[s.peer] = s.counter;
  } else {
    spans = base_vv.diff(union_vv).right;
  }
  auto causal = DagCausalIter::try_new(dag, base, std::move(spans));
  if (!causal) return std::unexpected(causal.error());
  ReplayIter it(dag, std::move(*causal));
  if (base == from_frontiers) it.base_if_from_ = base;
  it.base_frontiers_ = base;
  it.base_vv_ = std::move(base_vv);
  it.union_vv_ = std::move(union_vv);
  // Fetched ahead so that `next` can read an unset slice as the end.
  it.slice_ = it.iter_.next();
  return it;
}

bool ReplayIter::past_is_base(const AppDagNodeInner& node, Counter start) const {
  if (base_frontiers_.empty()) return false;
  // Inside a node an op's past is the op before it's; at the node's start
  // it is that of the node's deps with the peer's earlier ops.
  if (start > node.cnt) {
    // A node from 10 entered at 12 matches only a base whose single head is op 11 of the same
    // peer.
    const auto single = base_frontiers_.as_single();
    return single && *single == ID{node.peer, start - 1};
  }
  Frontiers parents = node.deps;
  if (start > 0 && !parents.contains(ID{node.peer, start - 1})) parents.push(ID{node.peer, start - 1});
  return parents == base_frontiers_;
}

std::optional<ID> ReplayIter::follows_last_given(const Change& change) const {
  if (!last_given_) return std::nullopt;
  // The past of the last given change's last op is `current_vv_` with
  // that change added, a version closed under dependencies: when the new
  // change depends on that op and on nothing outside that version, its
  // past is exactly that version.
  const ID last = *last_given_;
  // `current_vv_` does not contain the last given change yet, so that peer's ops up to `last` are
  // accepted separately.
  const auto within = [&](ID id) {
    return (id.peer == last.peer && id.counter <= last.counter) || current_vv_->includes_id(id);
  };
  bool on_last = false;
  for (ID dep : change.deps.ids()) {
    if (!within(dep)) return std::nullopt;
    on_last = on_last || dep == last;
  }
  if (change.id.counter > 0) {
    const ID before = change.id.inc(-1);
    if (!within(before)) return std::nullopt;
    on_last = on_last || before == last;
  }
  // Lying inside that version is not enough: without a link to `last`, the change's past could be
  // smaller.
  if (!on_last) return std::nullopt;
  return last;
}

VeskResult<std::optional<ReplayIter::Item>> ReplayIter::next() {
  const ChangeStore& store = dag_->change_store();
  while (slice_) {
    const AppDagNode node = slice_->node;
    const PeerID peer = node->peer;
    // For a node 0..30 with base 5, union 25 and changes of ten ops, successive calls start at 5,
    // 10 and 20; the third change reaches past 25, so the next slice is fetched and the cursor
    // reset.
    const Counter start = std::max({cursor_, node->cnt, base_vv_.get(peer).value_or(0)});
    const Counter end = std::min(union_vv_.get(peer).value_or(0), node->end());
    auto change = store.get_change({peer, start});
    if (!change) {
      if (auto err = store.corrupt_block_error(); !err) return std::unexpected(err.error());
      panic("DAG node must have a change");
    }
    if (end <= (*change)->ctr_end()) {
      slice_ = iter_.next();
      cursor_ = 0;
    } else {
      cursor_ = (*change)->ctr_end();
    }
    // The position has already advanced, so skipping cannot repeat a change. `current_vv_` and
    // `last_given_` keep describing the last change given, not the last one visited.
    if (filter_on_ && std::none_of((*change)->ops.begin(), (*change)->ops.end(),
                                   [&](const Op& op) { return op.container == filter_; }))
      continue;
    // The previous item shares this vector, and changing it now would alter the version that item
    // reports.
    if (current_vv_.use_count() > 1) panic("the replay's version vector is still borrowed");
    const std::optional<ID> after = follows_last_given(**change);
    if (after) {
      // An entry is one past the last op covered: including op 4 needs an entry of 5.
      if (current_vv_->get(after->peer).value_or(0) <= after->counter)
        current_vv_->insert(after->peer, after->counter + 1);
    } else if (past_is_base(*node, start)) {
      // A copy shares the base's entries: with many peers, the first
      // change of a replay from its base (a new keystroke's) costs no
      // pass over them.
      *current_vv_ = base_vv_;
    } else {
      *current_vv_ = VersionVector();
      // The node's deps are exactly the base, whose version is at hand, so the DAG receives it
      // before being asked for the node's own.
      if (base_if_from_ && node->deps == *base_if_from_) {
        if (auto seeded = dag_->seed_vv_of_deps(node, base_vv_); !seeded)
          return std::unexpected(seeded.error());
      }
      auto nvv = dag_->try_ensure_vv_for(node);
      if (!nvv) return std::unexpected(nvv.error());
      current_vv_->extend_to_include_vv(nvv->entries());
      // A change may start later in the node than the node's version reaches; one at 10 needs an
      // entry of 10 to cover the peer's ops 0..9.
      const Counter own = (*change)->id.counter;
      if (own > 0 && current_vv_->get(peer).value_or(0) < own) current_vv_->insert(peer, own);
    }
    last_given_ = (*change)->id_last();
    // `end` is bounded by the node and the union, not by the change, so it can lie past the
    // change's last op.
    return std::optional<Item>(Item{*change, start, end, current_vv_, after});
  }
  return std::optional<Item>();
}

}  // namespace vesk_internal
