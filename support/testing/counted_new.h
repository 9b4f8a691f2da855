// The global allocation functions of a test program that links
// counted_new.cc count what they hand out, so a test can assert what an
// operation allocates (bytes or calls) rather than time it. Counts are of
// the whole program, every thread.
#pragma once

#include <cstddef>

namespace support::testing {

// Bytes handed out by operator new since the program started.
std::size_t allocated_bytes();
// Calls of operator new since the program started.
std::size_t allocation_calls();
// Bytes handed out by operator new and not yet given back, as the
// allocator sizes its blocks (at least what was asked for).
std::size_t held_bytes();
// The most `held_bytes` has been since the last call (or the program's
// start), which starts the next such span at what is held now.
std::size_t peak_held_bytes();

}  // namespace support::testing
