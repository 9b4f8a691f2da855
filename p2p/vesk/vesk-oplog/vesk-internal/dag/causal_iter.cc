/*
 * Walks the graph over the target spans in dependency order by counting what each node part still
 * waits for. `try_new` loads the target nodes and sets up the counts, the successor lists and the
 * stack of ready parts. Each `next` pops a part, moves its peer's span forward and lowers the
 * counts of its successors, which join the stack at zero.
 */
#include "vesk-internal/dag/causal_iter.h"

#include <algorithm>
#include <tuple>

#include "vesk-common/panic.h"

namespace vesk_internal {

using vesk_common::panic;
using vesk_common::VeskError;

VeskResult<DagCausalIter> DagCausalIter::try_new(const AppDag& dag, Frontiers start,
                                                 Target target) {
  DagCausalIter it(dag, std::move(start), std::move(target));
  auto inside_target = [&](ID id) {
    auto t = it.target_.find(id.peer);
    return t != it.target_.end() && !t->second.is_empty() && id.counter >= t->second.min() &&
           id.counter <= t->second.max();
  };
  std::vector<ID> work;
  for (const auto& [peer, span] : it.target_)
    if (!span.is_empty()) work.push_back({peer, span.min()});
  while (!work.empty()) {
    const ID id = work.back();
    work.pop_back();
    auto got = dag.try_get(id);
    if (!got) return std::unexpected(got.error());
    if (!*got) return std::unexpected(VeskError::FrontiersNotFound(id));
    const AppDagNode& node = **got;
    std::size_t count = 0;
    for (ID dep : node->deps.ids()) {
      // Counting a dep outside the target would leave the node waiting forever, as no returned
      // slice could lift it.
      if (!inside_target(dep)) continue;
      ++count;
      it.succ_[dep].push_back(id);
    }
    it.in_degree_[id] = count;
    const CounterSpan& span = it.target_.at(id.peer);
    if (node->end() < span.max() + 1) work.push_back({id.peer, node->end()});
  }
  std::unordered_map<PeerID, std::vector<Counter>, PeerHash> by_peer;
  for (const auto& [id, degree] : it.in_degree_) by_peer[id.peer].push_back(id.counter);
  for (auto& [peer, counters] : by_peer) {
    std::sort(counters.begin(), counters.end());
    for (std::size_t i = 1; i < counters.size(); ++i) {
      const ID prev{peer, counters[i - 1]}, next{peer, counters[i]};
      // Parts of one peer also wait for their predecessor. When that predecessor holds a dep too,
      // `succ_` lists the part once for each link, so returning the earlier node lifts both.
      ++it.in_degree_[next];
      it.succ_[prev].push_back(next);
    }
  }
  for (auto d = it.in_degree_.begin(); d != it.in_degree_.end();) {
    if (d->second == 0) {
      it.ready_.push_back(d->first);
      d = it.in_degree_.erase(d);
    } else {
      ++d;
    }
  }
  return it;
}

std::optional<DagCausalIter::Item> DagCausalIter::next() {
  while (!ready_.empty()) {
    const ID id = ready_.back();
    ready_.pop_back();
    auto t = target_.find(id.peer);
    if (t == target_.end()) panic("a ready DAG node has no target span");
    CounterSpan& span = t->second;
    if (id.counter != span.start) continue;  // stale entry
    auto got = dag_->try_get(id);
    if (!got || !*got) panic("the DAG no longer yields a node of the causal iteration");
    AppDagNode node = **got;
    // Offsets count from the node's start: a node of counters 10 to 17 with a span from 12 up to
    // 15 exclusive gives offsets 2 to 5.
    const std::size_t slice_start =
        node->cnt < span.start ? static_cast<std::size_t>(span.start - node->cnt) : 0;
    const Counter slice_end_abs = std::min(node->end(), span.end);
    if (slice_end_abs <= node->cnt + static_cast<Counter>(slice_start)) continue;

    span.start = slice_end_abs;
    if (!span.is_empty()) {
      const ID rest{id.peer, span.start};
      // A part still in `in_degree_` waits for its count and is pushed when that reaches zero,
      // perhaps further down in this same call.
      if (!in_degree_.contains(rest) &&
          std::find(ready_.begin(), ready_.end(), rest) == ready_.end())
        ready_.push_back(rest);
    }
    frontier_ = Frontiers(ID{node->peer, slice_end_abs - 1});

    std::vector<ID> woken;
    // Successors may be filed under the node's last op or under a span start in its middle, so the
    // node's whole counter range is looked up.
    auto first = succ_.lower_bound(node->id_start());
    auto last = succ_.lower_bound(ID{node->peer, node->end()});
    for (auto s = first; s != last; ++s) {
      for (ID succ : s->second) {
        auto d = in_degree_.find(succ);
        if (d == in_degree_.end()) continue;
        if (--d->second == 0) {
          woken.push_back(succ);
          in_degree_.erase(d);
        }
      }
    }
    succ_.erase(first, last);
    // Greatest first onto the stack, so the same peer's part pops first,
    // then the others by ascending peer and counter.
    auto key = [&](ID x) { return std::tuple(x.peer != node->peer, x.peer, x.counter); };
    std::sort(woken.begin(), woken.end(), [&](ID a, ID b) { return key(a) > key(b); });
    for (ID w : woken) ready_.push_back(w);
    return Item{node, slice_start, static_cast<std::size_t>(slice_end_abs - node->cnt)};
  }
  return std::nullopt;
}

}  // namespace vesk_internal
