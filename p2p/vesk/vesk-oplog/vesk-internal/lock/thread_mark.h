// The per-thread mark: every thread owns one thread-local byte, and the mark
// of a thread is that byte's address, a nonzero word that no other living
// thread has. The transaction slot's mutex records its holder by this mark.
#pragma once

#include <cstdint>

namespace vesk_internal::lock::thread_mark {

inline thread_local std::uint8_t MARK = 0;

// The calling thread's mark.
inline std::uintptr_t current() {
  return reinterpret_cast<std::uintptr_t>(&MARK);
}

}  // namespace vesk_internal::lock::thread_mark
