// `RawMutex`: a plain, non-recursive mutex with the poison flag the engine's
// locks keep beside it. It guards nothing itself; `Mutex` (mutex.h) and
// `VeskMutex` (vesk_mutex.h) put a value behind it, and the change store and
// the graph take theirs bare (std::lock_guard), without the poison rule.
//
// Every keystroke takes and leaves several engine locks, nearly always
// uncontended: taking a free lock is one compare-and-swap and leaving it one
// swap, inline. Only a thread that finds the lock held sleeps, on the word
// itself (a futex on Linux), and only a leaving thread that saw a sleeper
// wakes one. The word: 0 free, 1 held, 2 held and maybe waited for.
//
// A thread must not `lock` a mutex it already holds (it would wait for
// itself, as with the operating system's plain mutex).
#pragma once

#include <atomic>
#include <cstdint>

namespace vesk_internal::sync {

class RawMutex {
 public:
  RawMutex() = default;
  RawMutex(const RawMutex&) = delete;
  RawMutex& operator=(const RawMutex&) = delete;

  void lock() {
    std::uint32_t expected = kFree;
    if (!word_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed))
      [[unlikely]]
      lock_contended();
  }
  // False when the mutex is held, by any thread (the calling one included).
  bool try_lock() {
    std::uint32_t expected = kFree;
    return word_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void unlock() {
    if (word_.exchange(kFree, std::memory_order_release) == kWaited) [[unlikely]]
      wake_one();
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  void poison() { poisoned_.store(true, std::memory_order_release); }

 private:
  static constexpr std::uint32_t kFree = 0;
  static constexpr std::uint32_t kHeld = 1;
  static constexpr std::uint32_t kWaited = 2;

  // Marks the lock waited for and sleeps until it is left; a thread that
  // takes it this way leaves it marked, so its own unlock wakes the next
  // sleeper (at worst one wake-up too many).
  void lock_contended();
  void wake_one();

  std::atomic<std::uint32_t> word_{kFree};
  std::atomic<bool> poisoned_{false};
};

}  // namespace vesk_internal::sync
