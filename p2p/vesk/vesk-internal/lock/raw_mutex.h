// `RawMutex`: the operating system's plain, non-recursive mutex with the
// poison flag the engine's locks keep beside it. It guards nothing itself;
// `Mutex` (mutex.h) and `VeskMutex` (vesk_mutex.h) put a value behind it.
//
// An operating-system refusal to lock or unlock is a program abort, except
// "busy" in `try_lock`. A thread must not `lock` a mutex it already holds.
#pragma once

#include <pthread.h>

#include <atomic>

namespace vesk_internal::sync {

class RawMutex {
 public:
  RawMutex();
  ~RawMutex();
  RawMutex(const RawMutex&) = delete;
  RawMutex& operator=(const RawMutex&) = delete;

  // Inline: every keystroke takes and leaves several engine locks.
  void lock() {
    if (int err = pthread_mutex_lock(&m_); err != 0) [[unlikely]]
      refused("pthread_mutex_lock", err);
  }
  // False when the mutex is held, by any thread (the calling one included).
  bool try_lock();
  void unlock() {
    if (int err = pthread_mutex_unlock(&m_); err != 0) [[unlikely]]
      refused("pthread_mutex_unlock", err);
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  void poison() { poisoned_.store(true, std::memory_order_release); }

 private:
  [[noreturn]] static void refused(const char* what, int err);

  pthread_mutex_t m_;
  std::atomic<bool> poisoned_{false};
};

}  // namespace vesk_internal::sync
