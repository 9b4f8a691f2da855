/*
 * Looks up counters by label under the family's mutex; increments then go through the returned
 * reference without that lock, so a snapshot can miss a count added while it runs.
 */
#include "support/metrics.h"

namespace support::metrics {

Counter& CounterFamily::get_or_create(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = counters_.find(label);
  // Only a missing label costs a string copy; lookups compare the view itself.
  if (it == counters_.end()) it = counters_.emplace(std::string(label), std::make_unique<Counter>()).first;
  return *it->second;
}

std::uint64_t CounterFamily::get(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = counters_.find(label);
  return it == counters_.end() ? 0 : it->second->get();
}

std::vector<std::pair<std::string, std::uint64_t>> CounterFamily::snapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, std::uint64_t>> out;
  out.reserve(counters_.size());
  for (const auto& [label, counter] : counters_) out.emplace_back(label, counter->get());
  return out;
}

}  // namespace support::metrics
