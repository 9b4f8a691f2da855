/*
 * Computes, per container, the diff that leads from one version of the log to another. A
 * calculation picks where to replay from, feeds each change's ops to one calculator per container,
 * and then asks the calculators it started for their diffs, parents before children. Calculators
 * stay in a map between calculations, so a persistent one reuses them. One made by `continuing`
 * takes over only the trackers worth keeping and first tries a shorter replay that begins at the
 * source version; where that does not apply, the ordinary replay runs from its base.
 */
#include "vesk-internal/diff/diff_calculator.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <unordered_set>
#include <utility>

#include "vesk-common/panic.h"
#include "vesk-internal/dag/replay_iter.h"
#include "vesk-internal/diff/container_calculator.h"
#include "vesk-internal/diff/vv_util.h"

namespace vesk_internal {

using vesk_common::panic;

DiffCalculator::DiffCalculator(DiffCalculatorRetainMode retain) : retain_(retain) {}
// Defaulted here because the entries own their calculators through a unique_ptr, whose destruction
// needs the complete type from container_calculator.h.
DiffCalculator::~DiffCalculator() = default;
DiffCalculator::DiffCalculator(DiffCalculator&&) noexcept = default;
DiffCalculator& DiffCalculator::operator=(DiffCalculator&&) noexcept = default;

DiffCalculator DiffCalculator::continuing(DiffCalculator&& done) {
  DiffCalculator next(DiffCalculatorRetainMode::Once);
  for (auto& [idx, entry] : done.calculators_) {
    if (!entry.calc->carry_over()) continue;
    // Only the calculator moves; depth and flags start afresh, since they belong to the
    // calculation that is done.
    Entry& kept = next.calculators_[idx];
    kept.calc = std::move(entry.calc);
  }
  done.calculators_.clear();
  next.continued_ = true;
  next.held_ops_ = done.ops_held();
  return next;
}

std::vector<ContainerIdx> DiffCalculator::calculator_handles() const {
  std::vector<ContainerIdx> out;
  out.reserve(calculators_.size());
  for (const auto& [idx, entry] : calculators_) out.push_back(idx);
  return out;
}

std::vector<std::pair<ContainerIdx, SourceTracker>> DiffCalculator::source_trackers() {
  std::vector<std::pair<ContainerIdx, SourceTracker>> out;
  for (auto& [idx, entry] : calculators_) {
    // Calculators left from an earlier calculation and not started in the last one would report a
    // stale tracker.
    if (!entry.ran) continue;
    if (auto t = entry.calc->source_tracker()) out.emplace_back(idx, *t);
  }
  return out;
}

namespace {

// The id spans in exactly one of the two versions.
std::vector<IdSpan> symmetric_spans(const VersionVector& from, const VersionVector& to) {
  // A peer missing from a version counts as 0 there: from {A:5, B:2} to {A:3, C:4} gives A 3..5, B
  // 0..2 and C 0..4. Each loop adds only where its own side is ahead, so no span comes twice.
  std::vector<IdSpan> spans;
  for (const auto& [peer, s] : from) {
    const Counter t = to.get(peer).value_or(0);
    if (s > t) spans.push_back({peer, {t, s}});
  }
  for (const auto& [peer, t] : to) {
    const Counter s = from.get(peer).value_or(0);
    if (t > s) spans.push_back({peer, {s, t}});
  }
  return spans;
}

// Text, lists and movable lists: the kinds whose calculators keep a
// tracker, which the kept-tracker replay needs; the others work from the
// ops between the two versions and the history caches alone.
bool tracks_sequence(ContainerIdx idx) {
  using K = vesk_common::ContainerType::Kind;
  const auto type = idx.get_type();
  return !type.is_unknown() &&
         (type.kind() == K::Text || type.kind() == K::List || type.kind() == K::MovableList);
}

// A new run of a replay (see Tracker::checkout_in_run), never 0 and never
// one an earlier replay of any calculator used: calculators and their
// trackers outlive replays and move between diff calculators.
std::uint64_t new_replay_run() {
  // The first run is 1, which leaves 0 for no run. Relaxed order is enough: only the uniqueness of
  // the numbers matters, and no other memory is published through them.
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

struct Computed {
  std::optional<std::uint32_t> depth;
  InternalContainerDiff diff;
};

}  // namespace

VeskResult<DiffCalcResult> DiffCalculator::try_calc_diff_internal(
    const OpLog& log, const VersionVector& from_vv, const Frontiers& from_frontiers,
    const VersionVector& to_vv, const Frontiers& to_frontiers, const ContainerFilter* filter,
    const std::vector<IdSpan>* added) {
  replayed_ops_ = 0;
  for (auto& [idx, entry] : calculators_) entry.ran = false;
  // Leaves before `used_` and `continued_` are touched, so a calculation with nothing to do does
  // not spend a Once calculator or its kept trackers.
  if (added ? added->empty() : from_vv == to_vv) return DiffCalcResult{{}, DiffMode::Linear};
  // The flag is cleared even when a filter rules this path out, so kept trackers can go on only in
  // the first calculation that has work to do.
  if (std::exchange(continued_, false) && !filter) {
    auto kept = calc_on_kept_trackers(log, from_vv, from_frontiers, to_vv, to_frontiers, added);
    // Three outcomes: an error, a result, or none, which falls through to the ordinary replay.
    // `used_` is set for the first two because the trackers may have been advanced; after none
    // they are untouched and the check below still passes.
    if (!kept || *kept) {
      used_ = true;
      if (!kept) return std::unexpected(kept.error());
      return std::move(**kept);
    }
  }

  auto iter = ReplayIter::try_iter_from_replay_base_causally_filtered(
      log.dag(), from_vv, from_frontiers, to_vv, to_frontiers, false, ContainerIdx(), added);
  if (!iter) return std::unexpected(iter.error());
  const VersionVector replay_base_vv = iter->base_vv();
  const DiffMode log_mode = iter->mode();
  const bool critical = iter->replay_base_is_critical();
  const std::optional<std::unordered_set<ContainerIdx>> import_set = iter->touched_containers();

  std::optional<std::unordered_set<ContainerIdx>> affected;
  // A base before `from` makes the replay pass ops that both versions hold, and only containers
  // with ops in the differing spans need them. With base {A:3}, from {A:5} and to {A:5, B:2}, A's
  // ops 3 and 4 are replayed just for the containers that B's two ops touch.
  if (replay_base_vv != from_vv) {
    const std::vector<IdSpan> spans = added ? *added : symmetric_spans(from_vv, to_vv);
    auto found = log.change_store().containers_in_spans(spans);
    if (!found) return std::unexpected(found.error());
    affected = std::move(*found);
  }

  DiffMode effective = DiffMode::Checkout;
  // A persistent calculator runs in Checkout whatever the pair of versions; one for a single use
  // takes the mode the iterator found for this pair, which need not fit another.
  if (retain_ == DiffCalculatorRetainMode::Once) {
    if (used_) panic("DiffCalculator with retain_mode Once can only be used once");
    used_ = true;
    effective = log_mode;
  }

  const Replay how{affected ? &*affected : nullptr, filter, &import_set, effective, &replay_base_vv, false};
  std::vector<ContainerIdx> started_order;
  if (auto r = replay(log, *iter, how, from_vv, to_vv, started_order); !r) return std::unexpected(r.error());
  // With `added`, `to_vv` is `from_vv` with those spans.
  const DiffCalcVersionInfo info{from_vv, to_vv, from_frontiers, to_frontiers, replay_base_vv, critical, added != nullptr};
  // The result reports the mode found for the log, even where the calculators ran in Checkout.
  return diffs_of_started(log, started_order, info, log_mode);
}

// Returns none only before any calculator is changed, so that the caller can still run the
// ordinary replay. The new changes are walked twice: once to check, once to replay.
VeskResult<std::optional<DiffCalcResult>> DiffCalculator::calc_on_kept_trackers(
    const OpLog& log, const VersionVector& from_vv, const Frontiers& from_frontiers,
    const VersionVector& to_vv, const Frontiers& to_frontiers, const std::vector<IdSpan>* added) {
  using Out = std::optional<DiffCalcResult>;
  if (is_shallow(log) || (!added && !vv_includes(to_vv, from_vv))) return Out();
  // First a look at the new changes alone: every sequence container they
  // touch must have a kept tracker whose start each change's version
  // holds, and some change must be concurrent with `from` (else the
  // ordinary replay starts at `from` anyway).
  {
    auto look = ReplayIter::try_iter_from_version(log.dag(), from_vv, from_frontiers, to_vv, added);
    if (!look) return std::unexpected(look.error());
    bool concurrent = false;
    GrowingInclusion after_source(from_vv);
    // Per container the run in which its tracker's start was found held:
    // the version only grows within a run.
    std::unordered_map<ContainerIdx, std::uint64_t> start_held;
    std::uint64_t run = 0;
    for (;;) {
      auto item = look->next();
      if (!item) return std::unexpected(item.error());
      if (!*item) break;
      // An item without `after` brings a full version that may be smaller than the last, so what
      // was proven within the run no longer holds.
      if (!(*item)->after) {
        run = new_replay_run();
        after_source.restart();
      }
      const VersionVector& vv = *(*item)->vv;
      if (!concurrent && !after_source.holds(vv)) concurrent = true;
      std::optional<ContainerIdx> current;
      RichOpBlockIter ops = RichOp::new_iter_by_cnt_range(
          (*item)->change.block(), (*item)->change.change_index(), (*item)->start, (*item)->end);
      while (auto rich = ops.next()) {
        const ContainerIdx c = rich->op.container;
        if (current && *current == c) continue;
        current = c;
        if (!tracks_sequence(c)) continue;
        auto held = start_held.find(c);
        if (held != start_held.end() && held->second == run) continue;
        auto entry = calculators_.find(c);
        // One touched sequence without a kept tracker rules out the whole path, since `replay`
        // would panic on it.
        if (entry == calculators_.end()) return Out();
        const std::optional<VersionVector> start = entry->second.calc->kept_start();
        // The tracker knows its start only as a placeholder, so a change that has not seen all of
        // that start cannot be placed in it.
        if (!start || !vv_includes(vv, *start)) return Out();
        start_held[c] = run;
      }
      (*item)->vv.reset();
    }
    if (!concurrent) return Out();
  }
  auto iter = ReplayIter::try_iter_from_version(log.dag(), from_vv, from_frontiers, to_vv, added);
  if (!iter) return std::unexpected(iter.error());
  const std::optional<std::unordered_set<ContainerIdx>> no_import_set;
  const Replay how{nullptr, nullptr, &no_import_set, DiffMode::Import, &from_vv, true};
  std::vector<ContainerIdx> started_order;
  if (auto r = replay(log, *iter, how, from_vv, to_vv, started_order); !r) return std::unexpected(r.error());
  // The trackers started below every new change and hold all history up
  // to `from`: they serve the diff as they stand, as from a critical base.
  // Only forward: an import's versions, or ones checked above.
  const DiffCalcVersionInfo info{from_vv, to_vv, from_frontiers, to_frontiers, from_vv, true, true};
  auto out = diffs_of_started(log, started_order, info, DiffMode::Import);
  if (!out) return std::unexpected(out.error());
  return Out(std::move(*out));
}

VeskResult<void> DiffCalculator::replay(const OpLog& log, ReplayIter& iter, const Replay& how,
                                        const VersionVector& from_vv, const VersionVector& to_vv,
                                        std::vector<ContainerIdx>& started_order) {
  const std::optional<std::unordered_set<ContainerIdx>>& import_set = *how.import_set;
  SharedArena arena = log.arena();
  std::unordered_set<ContainerIdx> started;
  // Kept across changes so that their storage is reused: most changes are
  // small and touch one container.
  VersionVector vv;
  // The containers of this change given its version so far: a short list,
  // a set beyond it.
  std::vector<ContainerIdx> given_few;
  std::unordered_set<ContainerIdx> given_many;
  const auto given = [&](ContainerIdx c) {
    return given_many.empty() ? std::find(given_few.begin(), given_few.end(), c) != given_few.end()
                              : given_many.contains(c);
  };
  const auto give = [&](ContainerIdx c) {
    // The first 16 stay in the vector; the 17th moves them all to the set. A non-empty set
    // therefore means that the vector is empty and the set holds everything.
    if (given_many.empty() && given_few.size() < 16) {
      given_few.push_back(c);
      return;
    }
    given_many.insert(given_few.begin(), given_few.end());
    given_few.clear();
    given_many.insert(c);
  };
  std::uint64_t run = 0;
  GrowingInclusion after_source(from_vv);
  for (;;) {
    auto item = iter.next();
    if (!item) return std::unexpected(item.error());
    if (!*item) break;
    const Change& change = *(*item)->change;
    const PeerID peer = change.id.peer;
    if (const std::optional<ID>& after = (*item)->after) {
      // A change that follows on the one before needs only that last id added: an `after` of A:9
      // raises A to 10, unless the version already holds more.
      if (vv.get(after->peer).value_or(0) <= after->counter) vv.insert(after->peer, after->counter + 1);
    } else {
      vv = *(*item)->vv;
      run = new_replay_run();
      after_source.restart();
    }
    (*item)->vv.reset();
    const ReplayedAt replayed{vv, run};
    // The version differs from change to change, so every container must be given it again.
    given_few.clear();
    given_many.clear();
    // The container of the op before, found once for a run of ops on it.
    std::optional<ContainerIdx> current;
    Entry* entry = nullptr;
    bool run_first = false;
    RichOpBlockIter ops = RichOp::new_iter_by_cnt_range(
        (*item)->change.block(), (*item)->change.change_index(), (*item)->start, (*item)->end);
    while (auto rich = ops.next()) {
      const ContainerIdx c = rich->op.container;
      if (how.affected && !how.affected->contains(c)) continue;
      if (how.filter && !(*how.filter)(c)) continue;
      // The first counter replayed of this op: op counter 20 with an offset of 3 gives 23, and the
      // version then holds the peer's ops 0 to 22. Skipped ops do not get here, but the next op
      // that does raises the version over them too.
      const Counter at = rich->op.counter + static_cast<Counter>(rich->start);
      if (at > 0 && vv.get(peer).value_or(0) < at) vv.insert(peer, at);

      if (!current || *current != c) {
        const std::optional<std::uint32_t> depth = arena.get_depth(c);
        auto [it, fresh] = calculators_.try_emplace(c);
        if (fresh && how.resume && tracks_sequence(c))
          panic("InternalError: a kept tracker's replay meets a sequence it has no tracker for");
        if (fresh) it->second.calc = std::make_unique<ContainerDiffCalculator>(c);
        // Only kept trackers go on; the other calculators start at the base.
        const bool goes_on = how.resume && !fresh;
        it->second.depth = depth;
        entry = &it->second;
        current = c;
        run_first = !given(c);
        // `goes_on` counts only here: a container met again in this replay is no longer fresh
        // either, but it is already in `started`, so it is neither resumed nor started twice.
        if (started.insert(c).second) {
          started_order.push_back(c);
          DiffMode mode = how.effective;
          if (import_set && !import_set->empty() && import_set->contains(c)) mode = DiffMode::Import;
          auto r = goes_on ? entry->calc->resume(*how.base_vv, mode)
                           : entry->calc->start_tracking(log, *how.base_vv, mode);
          if (!r) return std::unexpected(r.error());
          entry->not_after_source = false;
          entry->ran = true;
        }
      }
      ContainerDiffCalculator& calc = *entry->calc;
      // Once marked the calculator stays marked for this calculation.
      if (!entry->not_after_source && (!import_set || import_set->contains(c)) &&
          !after_source.holds(vv)) {
        // The version of this op lacks some op of `from`, so the op was not made on top of the
        // source.
        calc.set_ops_not_after_source();
        entry->not_after_source = true;
      }
      if (calc.is_map()) {
        const Counter last = rich->op.counter + static_cast<Counter>(rich->end) - 1;
        auto f = from_vv.get(peer);
        auto t = to_vv.get(peer);
        // Only maps skip ops that both versions hold: with from {A:10} and to {A:12}, an op ending
        // at 9 is passed over and one at 10 is not. `run_first` is left set, so the next op
        // applied still brings the version.
        if (f && t && last < *f && last < *t) continue;
      }
      ++replayed_ops_;
      const bool first = std::exchange(run_first, false);
      if (first) give(c);
      if (auto r = calc.apply_change(log, *rich, first ? &replayed : nullptr); !r)
        return std::unexpected(r.error());
    }
  }

  return {};
}

VeskResult<DiffCalcResult> DiffCalculator::diffs_of_started(const OpLog& log,
                                                           const std::vector<ContainerIdx>& started_order,
                                                           const DiffCalcVersionInfo& info,
                                                           DiffMode log_mode) {
  SharedArena arena = log.arena();
  // Parents before children: by depth, unknown depths first; a container
  // whose depth turns up while its parent is computed waits a round.
  std::unordered_map<ContainerIdx, Computed> diffs;
  std::unordered_set<ContainerID> new_containers;
  std::unordered_map<ContainerID, std::optional<std::uint32_t>> new_container_depths;
  std::vector<std::pair<std::optional<std::uint32_t>, ContainerIdx>> round;
  for (const ContainerIdx c : started_order) round.emplace_back(calculators_.at(c).depth, c);
  while (!round.empty()) {
    // Depths 2, none, 1 become none, 1, 2; stability keeps equal depths in the order in which the
    // replay met them.
    std::stable_sort(round.begin(), round.end(), [](const auto& a, const auto& b) {
      if (a.first.has_value() != b.first.has_value()) return !a.first.has_value();
      return a.first.value_or(0) < b.first.value_or(0);
    });
    std::vector<std::pair<std::optional<std::uint32_t>, ContainerIdx>> next;
    for (const auto& [recorded, handle] : round) {
      if (diffs.contains(handle)) continue;
      auto entry = calculators_.find(handle);
      if (entry == calculators_.end())
        panic("InternalError: a started container has no diff calculator");
      // The depth is looked up again because computing a parent may have made it known. A
      // container can wait only once, as its depth is then set.
      if (!entry->second.depth) {
        if (auto d = arena.get_depth(handle)) {
          entry->second.depth = d;
          next.emplace_back(d, handle);
          continue;
        }
      }
      auto id = arena.get_container_id(handle);
      if (!id) panic("InternalError: a container handle without a container id");
      // A parent computed earlier has reported this container as created; the diff carries that
      // mark and is kept even if empty, so the state creates the container.
      const bool revived = new_containers.erase(*id) > 0;
      const std::optional<std::uint32_t> depth = entry->second.depth;
      NewContainerFn on_new = [&](const ContainerID& child) {
        new_containers.insert(child);
        std::optional<std::uint32_t> child_depth;
        if (depth && *depth != std::numeric_limits<std::uint32_t>::max()) child_depth = *depth + 1;
        new_container_depths[child] = child_depth;
        return arena.register_container(child);
      };
      auto outcome = entry->second.calc->calculate_diff(handle, log, info, on_new);
      if (!outcome) return std::unexpected(outcome.error());
      entry->second.calc->finish_this_round();
      if (outcome->diff.is_empty() && !revived) continue;
      diffs.emplace(handle, Computed{depth, InternalContainerDiff{DiffVariant(std::move(outcome->diff)),
                                                                  std::nullopt, handle, revived,
                                                                  outcome->mode}});
    }
    round = std::move(next);
  }

  // Containers a diff created that have no history in the span: the state
  // creates them empty.
  while (!new_containers.empty()) {
    std::unordered_set<ContainerID> batch = std::exchange(new_containers, {});
    for (const ContainerID& id : batch) {
      const ContainerIdx handle = arena.register_container(id);
      if (diffs.contains(handle)) continue;
      auto d = new_container_depths.find(id);
      if (d == new_container_depths.end())
        panic("InternalError: a created container without a recorded depth");
      diffs.emplace(handle, Computed{d->second, InternalContainerDiff{DiffVariant(), std::nullopt,
                                                                      handle, true,
                                                                      DiffMode::Checkout}});
      new_container_depths.erase(d);
    }
  }

  DiffCalcResult out;
  out.mode = log_mode;
  out.diffs.reserve(diffs.size());
  // The diffs leave the hash map in no set order, so parents come first in the computing but not
  // in this list.
  for (auto& [handle, computed] : diffs) out.diffs.push_back(std::move(computed.diff));
  return out;
}

HistoryDiffs DiffCalculator::history_diffs(const OpLog& log) {
  // The log is held by reference and must outlive the returned function. Each call has its own
  // calculator and diffs from the empty version, so calls share no trackers.
  return [&log](const VersionVector& vv, const Frontiers& frontiers,
                const ContainerFilter& only) -> VeskResult<std::vector<InternalContainerDiff>> {
    DiffCalculator calc(DiffCalculatorRetainMode::Persist);
    auto diff = calc.try_calc_diff_internal(log, VersionVector(), Frontiers(), vv, frontiers, &only);
    if (!diff) return std::unexpected(std::move(diff).error());
    return std::move(diff->diffs);
  };
}

}  // namespace vesk_internal
