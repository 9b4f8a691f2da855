/*
 * Turns replayed map and counter ops into diffs. For maps, the mode set at the start of tracking
 * decides what the replay gathers: the newest value per key, which is handed out as it stands, or
 * bare keys, whose winners are then looked up in the log's history cache. For counters, the replay
 * files increments by op id, and the diff sums the id ranges in which the two versions differ.
 */
#include "vesk-internal/diff/map_calculator.h"

#include <tuple>

#include "vesk-common/panic.h"
#include "vesk-internal/history/container_history_cache.h"

namespace vesk_internal {

using vesk_common::panic;

void MapDiffCalculator::apply_change(const RichOp& rich) {
  const Op op = rich.sliced();
  const MapSet* set = op.content.as_map();
  if (!set) panic("InternalError: a map diff calculator is given an op that is no map set");
  if (mode_ == DiffMode::ImportGreaterUpdates || mode_ == DiffMode::Linear) {
    // The slice's offset is added so that the candidate carries its own lamport: lamport 10 with
    // start 2 gives 12.
    delta::MapValue candidate{set->value, rich.lamport + static_cast<Lamport>(rich.start),
                              rich.peer};
    auto it = changed_.find(set->key);
    // Only a strictly greater (lamport, peer) stays, so replay order does not matter: when 7 from
    // peer 2 is held, 7 from peer 5 replaces it.
    if (it != changed_.end() && it->second &&
        std::tie(it->second->lamp, it->second->peer) > std::tie(candidate.lamp, candidate.peer))
      return;
    changed_.insert_or_assign(set->key, std::move(candidate));
    return;
  }
  // The empty value only marks the key as touched; the winner is looked up when the diff is
  // calculated.
  changed_.try_emplace(set->key, std::nullopt);
}

VeskResult<CalcOutcome> MapDiffCalculator::calculate_diff(ContainerIdx handle, const OpLog& log,
                                                          const DiffCalcVersionInfo& info,
                                                          const NewContainerFn& on_new) {
  if (mode_ == DiffMode::ImportGreaterUpdates || mode_ == DiffMode::Linear) {
    delta::MapDelta d;
    d.updated = std::exchange(changed_, {});
    const DiffMode mode = std::exchange(mode_, DiffMode::Checkout);
    return CalcOutcome{InternalDiff(std::move(d)), mode};
  }
  std::vector<InternalString> keys;
  keys.reserve(changed_.size());
  for (auto& [key, value] : changed_) keys.push_back(key);
  changed_.clear();
  std::vector<std::pair<InternalString, std::optional<delta::MapValue>>> answers;
  {
    // The lock covers seeding and lookup. The answers outlive this block, so on_new runs after the
    // lock is released.
    std::lock_guard lock(log.history_cache_mutex());
    auto cache = history_cache_of(log);
    if (!cache) return std::unexpected(cache.error());
    (*cache)->ensure_shallow_map_seeded(handle);
    ForCheckout* checkout = (*cache)->for_checkout();
    if (!checkout) panic("the checkout history cache is absent after it was built");
    answers = checkout->map.changed_winners_for_keys(handle, info.from_vv, info.to_vv, keys, log);
  }
  delta::MapDelta d;
  d.updated.reserve(answers.size());
  for (auto& [key, value] : answers) {
    if (value && value->value) report_container(*value->value, on_new);
    d.updated.insert_or_assign(std::move(key), std::move(value));
  }
  return CalcOutcome{InternalDiff(std::move(d)), DiffMode::Checkout};
}

void CounterDiffCalculator::apply_change(const RichOp& rich) {
  const FutureInnerContent* future = rich.op.content.as_future();
  const double* inc = future ? future->as_counter() : nullptr;
  if (!inc) panic("InternalError: a counter diff calculator is given an op that is no increment");
  // Filing by the op's own id means that an op replayed twice is still counted once.
  ops_[ID{rich.peer, rich.op.counter + static_cast<Counter>(rich.start)}] = *inc;
}

CalcOutcome CounterDiffCalculator::calculate_diff(const DiffCalcVersionInfo& info) const {
  double sum = 0.0;
  auto add_range = [&](PeerID peer, Counter from, Counter to, double sign) {
    // The range is half-open and relies on ids sorting by peer, then counter: from 3 to 5 takes
    // counters 3 and 4.
    for (auto it = ops_.lower_bound(ID{peer, from}); it != ops_.end() && it->first.peer == peer &&
                                                     it->first.counter < to;
         ++it)
      sum += sign * it->second;
  };
  for (const auto& [peer, s] : info.from_vv) {
    const Counter t = info.to_vv.get(peer).value_or(0);
    if (s > t) add_range(peer, t, s, -1.0);
  }
  for (const auto& [peer, t] : info.to_vv) {
    const Counter s = info.from_vv.get(peer).value_or(0);
    if (t > s) add_range(peer, s, t, 1.0);
  }
  return CalcOutcome{InternalDiff::counter(sum), DiffMode::Linear};
}

}  // namespace vesk_internal
