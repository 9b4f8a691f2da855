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
  arena_.set_creator_resolver(store_.creator_resolver());
}

void OpLog::set_history_cache(std::shared_ptr<OpLogHistoryCache> cache) {
  std::lock_guard lock(history_mu_);
  history_ = std::move(cache);
}

void OpLog::store_op_count() {
  // Loads and rollbacks: the version is summed where it lies.
  std::uint32_t s = 0;
  for (const auto& [peer, c] : dag_->vv()) s += static_cast<std::uint32_t>(c);
  vv_sum_ = s;
  const ImVersionVector& shallow = dag_->shallow_start_vv();
  shallow_sum_ = shallow.empty() ? 0 : sum32(shallow.entries());
  publish_op_count();
}

void OpLog::count_new_ops(PeerID peer, Counter before) {
  // Every commit and every imported change passes here; a change is one
  // peer's, so only its counter moved.
  vv_sum_ += static_cast<std::uint32_t>(vv().get(peer).value_or(0)) - static_cast<std::uint32_t>(before);
  publish_op_count();
}

void OpLog::publish_op_count() {
  op_count_->store(std::int64_t{static_cast<std::int32_t>(vv_sum_)} - shallow_sum_, std::memory_order_seq_cst);
}

}  // namespace vesk_internal
