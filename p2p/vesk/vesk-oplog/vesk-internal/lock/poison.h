// The engine's poison rule: a lock that a thread held while it unwound from
// a failure is poisoned for good, and every later attempt to take it stops
// the program with "poisoned " followed by the lock's kind word. Unwinding is
// a C++ exception in flight (a failing subscriber callback, say): a guard
// notes the thread's count of uncaught exceptions when it takes its lock and
// poisons the lock on release when that count has grown.
//
// Safe from any thread.
#pragma once

#include <exception>
#include <string_view>

namespace vesk_internal::sync {

// The kind words of the poison message.
inline constexpr std::string_view kKindMutex = "mutex";
inline constexpr std::string_view kKindRwLock = "rwlock";
inline constexpr std::string_view kKindVeskMutex = "VeskMutex";

// Stops the program with "poisoned " + kind. The caller has released the lock
// first, so that threads waiting on it are not left blocked.
[[noreturn]] void expect_not_poisoned(std::string_view kind);

namespace detail {

// The C++ runtime's per-thread exception record as the Itanium C++ ABI lays
// it out: the stack of caught exceptions, then the count of uncaught ones.
struct EhGlobals {
  void* caught_exceptions;
  unsigned int uncaught_exceptions;
};

// This thread's record, found once: `std::uncaught_exceptions()` looks it up
// in the runtime library's thread storage on every call, which a lock taken
// and released on every edit paid twice. Null until first used; the
// fallback value when the runtime's record was found not to have this
// layout, and the count is then asked of the runtime.
inline constexpr EhGlobals kEhGlobalsFallback{nullptr, 0};
inline thread_local const EhGlobals* tls_eh_globals = nullptr;
const EhGlobals* find_eh_globals();

inline int uncaught_exception_count() {
  const EhGlobals* g = tls_eh_globals;
  if (g == nullptr) [[unlikely]]
    g = find_eh_globals();
  if (g == &kEhGlobalsFallback) [[unlikely]]
    return std::uncaught_exceptions();
  return static_cast<int>(g->uncaught_exceptions);
}

}  // namespace detail

// Whether the calling thread started unwinding after this mark was taken.
class UnwindMark {
 public:
  bool unwinding_since() const { return detail::uncaught_exception_count() > count_; }

 private:
  int count_ = detail::uncaught_exception_count();
};

}  // namespace vesk_internal::sync
