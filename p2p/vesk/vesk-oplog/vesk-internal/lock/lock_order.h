// The lock-order check of a document's four mutexes: a thread that holds
// several of one document's locks takes them in rising kind (transaction
// slot, op log, state, diff calculator) and never one it already holds. In
// debug builds every document-mutex lock is checked against the locks the
// calling thread holds in the same group, and a wrong order stops the
// program at once, before it could deadlock; release builds check nothing.
// Whether it checks is the library's own setting, not its user's: a lock
// taken in a program's inline code and released inside the library must be
// noted on both sides or on neither, whatever NDEBUG the program has.
//
// Thread-safety: the record of held locks is per thread.
#pragma once

#include <cstdint>

namespace vesk_internal::lock::detail {

// Set by how the library itself was built.
extern const bool kCheckLockOrder;

// Stops the program when the calling thread holds a lock of `group` whose
// kind is `kind` or later; otherwise records the lock as held.
void note_lock(const void* group, std::uint8_t kind);
// Forgets one held lock of this group and kind.
void note_unlock(const void* group, std::uint8_t kind);

}  // namespace vesk_internal::lock::detail
