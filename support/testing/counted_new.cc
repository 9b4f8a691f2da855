// Replaces the global allocation functions of the test program it is
// linked into with counting ones (see counted_new.h).
#include "support/testing/counted_new.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Totals that only grow; a test takes the difference around the operation it measures. Relaxed
// order is enough, as no other data is published through these counters.
std::atomic<std::size_t> g_bytes{0};
std::atomic<std::size_t> g_calls{0};
// Counts usable block sizes, not requested ones, so it can't be compared byte for byte with
// g_bytes.
std::atomic<std::size_t> g_held{0};
std::atomic<std::size_t> g_peak{0};

// Must not use operator new itself, directly or through a container, or it would call itself
// without end.
void* counted(std::size_t n, std::size_t align) {
  g_bytes.fetch_add(n, std::memory_order_relaxed);
  g_calls.fetch_add(1, std::memory_order_relaxed);
  void* p = nullptr;
  // posix_memalign wants an alignment of at least a pointer's size, so 1 is raised to 8 on a
  // 64-bit system. Zero bytes become one, because operator new has to return a distinct non-null
  // pointer even then.
  if (posix_memalign(&p, std::max(align, sizeof(void*)), n == 0 ? 1 : n) != 0)
    throw std::bad_alloc();
  const std::size_t size = malloc_usable_size(p);
  const std::size_t held = g_held.fetch_add(size, std::memory_order_relaxed) + size;
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so the loop ends once this thread stores its value or another
  // has stored one as high.
  while (held > peak && !g_peak.compare_exchange_weak(peak, held, std::memory_order_relaxed)) {
  }
  return p;
}

void give_back(void* p) {
  if (p == nullptr) return;
  // Asks for the size before the block is freed, and gets the same measure that counted added, so
  // the two cancel.
  g_held.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

namespace support::testing {

std::size_t allocated_bytes() { return g_bytes.load(std::memory_order_relaxed); }
std::size_t allocation_calls() { return g_calls.load(std::memory_order_relaxed); }
std::size_t held_bytes() { return g_held.load(std::memory_order_relaxed); }
std::size_t peak_held_bytes() {
  // Returns the old peak and starts the new span at what is held now, not at zero, so blocks still
  // alive count towards the next peak.
  return g_peak.exchange(g_held.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

}  // namespace support::testing

void* operator new(std::size_t n) {
  return counted(n, alignof(std::max_align_t));
}
void* operator new[](std::size_t n) {
  return counted(n, alignof(std::max_align_t));
}
void* operator new(std::size_t n, std::align_val_t a) {
  return counted(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return counted(n, static_cast<std::size_t>(a));
}
// The nothrow forms (std::stable_sort's buffer uses one) come here too, so
// that every block this program's deletes free came from counted().
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  // The function is noexcept, so an exception leaving it would end the program; failure becomes
  // null here.
  try {
    return counted(n, alignof(std::max_align_t));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  // Forwards instead of calling counted as well, so one allocation counts once.
  return operator new(n, std::nothrow);
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  try {
    return counted(n, static_cast<std::size_t>(a));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return operator new(n, a, std::nothrow);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  give_back(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  give_back(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  give_back(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  give_back(p);
}
void operator delete(void* p) noexcept {
  give_back(p);
}
void operator delete[](void* p) noexcept {
  give_back(p);
}
// The size passed in is ignored: give_back asks the allocator, which keeps sized and unsized
// deletes consistent.
void operator delete(void* p, std::size_t) noexcept {
  give_back(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  give_back(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  give_back(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  give_back(p);
}
// free takes blocks from posix_memalign whatever their alignment, so the aligned forms need no
// path of their own.
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  give_back(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  give_back(p);
}

