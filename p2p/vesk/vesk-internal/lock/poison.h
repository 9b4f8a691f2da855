// The engine's poison rule: a lock that a thread held while it unwound from
// a failure is poisoned for good, and every later attempt to take it stops
// the program with "poisoned " followed by the lock's kind word. Unwinding is
// a C++ exception in flight (a failing subscriber callback, say): a guard
// notes `std::uncaught_exceptions()` when it takes its lock and poisons the
// lock on release when that count has grown.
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

// Whether the calling thread started unwinding after this mark was taken.
class UnwindMark {
 public:
  bool unwinding_since() const { return std::uncaught_exceptions() > count_; }

 private:
  int count_ = std::uncaught_exceptions();
};

}  // namespace vesk_internal::sync
