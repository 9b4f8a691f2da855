/*
 * Wires the log's arena, change store and DAG together, and keeps its import spans, history cache
 * pointer and published op count up to date.
 */
#include "vesk-internal/oplog/oplog.h"

#include <algorithm>

namespace vesk_internal {

namespace {

// A sum of counters in 32-bit arithmetic, wrapping as the counters do.
std::int32_t sum32(const std::vector<std::pair<PeerID, Counter>>& entries) {
  std::uint32_t s = 0;
  for (const auto& [peer, c] : entries) s += static_cast<std::uint32_t>(c);
  return static_cast<std::int32_t>(s);
}

}  // namespace

// The span covers any gap between its parts: 3 to 5 followed by 9 to 12 becomes 3 to 12.
void widen_span(SpanRecorder& recorder, IdSpan span) {
  auto [it, fresh] = recorder.try_emplace(span.peer, span.counter);
  if (fresh) return;
  it->second.start = std::min(it->second.start, span.counter.start);
  it->second.end = std::max(it->second.end, span.counter.end);
}

OpLog::OpLog(SharedArena arena, Configure config)
    : arena_(std::move(arena)),
      config_(std::move(config)),
      store_(ChangeStore::new_mem(arena_, config_.merge_interval_cell())),
      dag_(std::make_unique<AppDag>(store_)) {
  // The resolver comes from the store, so it can be installed only once the store exists.
  arena_.set_creator_resolver(store_.creator_resolver());
}

void OpLog::set_history_cache(std::shared_ptr<OpLogHistoryCache> cache) {
  std::lock_guard lock(history_mu_);
  history_ = std::move(cache);
}

void OpLog::store_op_count() {
  std::vector<std::pair<PeerID, Counter>> vv(dag_->vv().begin(), dag_->vv().end());
  // The difference is taken in 64 bits, so only the two sums can wrap.
  const std::int64_t n = std::int64_t{sum32(vv)} - sum32(dag_->shallow_start_vv().entries());
  op_count_->store(n, std::memory_order_seq_cst);
}

}  // namespace vesk_internal
