#include "vesk-internal/lock/raw_mutex.h"

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "vesk-common/panic.h"
#endif

namespace vesk_internal::sync {

namespace {

#if defined(__linux__)
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

std::uint32_t* futex_word(std::atomic<std::uint32_t>& word) {
  return reinterpret_cast<std::uint32_t*>(&word);
}

long futex(std::atomic<std::uint32_t>& word, int op, std::uint32_t value) {
  return syscall(SYS_futex, futex_word(word), op, value, nullptr, nullptr, 0);
}

[[noreturn]] void refused(const char* what, int err) {
  vesk_common::panic(std::string(what) + ": " + std::strerror(err));
}
#endif

// Sleeps while `word` still reads `value`; may return early.
void wait_while(std::atomic<std::uint32_t>& word, std::uint32_t value) {
#if defined(__linux__)
  if (futex(word, FUTEX_WAIT_PRIVATE, value) != 0 && errno != EAGAIN && errno != EINTR)
    refused("futex wait", errno);
#else
  word.wait(value, std::memory_order_relaxed);
#endif
}

}  // namespace

void RawMutex::lock_contended() {
  // The holder usually leaves within a few instructions: look again for a
  // while before sleeping, as long as nobody sleeps yet.
  for (int spin = 0; spin < 100; ++spin) {
    const std::uint32_t seen = word_.load(std::memory_order_relaxed);
    if (seen == kFree && try_lock()) return;
    if (seen == kWaited) break;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  while (word_.exchange(kWaited, std::memory_order_acquire) != kFree) wait_while(word_, kWaited);
}

void RawMutex::wake_one() {
#if defined(__linux__)
  // A wake cannot fail in a way that matters: the word was released before
  // it, so a thread the wake missed finds it free, and the mutex may even be
  // gone by now (its last user woke and freed it), which the kernel may
  // report. Its result is of no use.
  (void)futex(word_, FUTEX_WAKE_PRIVATE, 1);
#else
  word_.notify_one();
#endif
}

}  // namespace vesk_internal::sync
