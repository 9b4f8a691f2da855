// Counters for the metrics groups of a program: a monotonically increasing
// 64-bit count, and a family of such counts labelled by a text, where each
// label's counter comes into being on first use.
//
// Thread-safety: every operation may be called from any thread. A Counter is
// one relaxed atomic; a CounterFamily takes a short lock to find a label's
// counter, and the counter it hands out stays valid as long as the family.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support::metrics {

class Counter {
 public:
  Counter() = default;
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  void inc() { add(1); }
  void add(std::uint64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t get() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class CounterFamily {
 public:
  CounterFamily() = default;
  CounterFamily(const CounterFamily&) = delete;
  CounterFamily& operator=(const CounterFamily&) = delete;

  // The counter of `label`, created at zero on first use.
  Counter& get_or_create(std::string_view label);
  // The count of `label`; 0 for a label never used.
  std::uint64_t get(std::string_view label) const;
  // Every label used so far with its count, in label order.
  std::vector<std::pair<std::string, std::uint64_t>> snapshot() const;

 private:
  mutable std::mutex mutex_;
  // Counters are held by pointer so that a reference handed out survives
  // later insertions.
  std::map<std::string, std::unique_ptr<Counter>, std::less<>> counters_;
};

}  // namespace support::metrics
