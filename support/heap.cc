#include "support/heap.h"

#include <cstddef>

// jemalloc's control call; null where the allocator is another.
extern "C" int mallctl(const char* name, void* old_value, std::size_t* old_size, void* new_value,
                       std::size_t new_size) __attribute__((weak));

namespace support {

namespace {

// A thread keeps a cache of blocks it freed, which it hands out again
// before asking its arena: emptied at each switch, so that neither heap's
// work is given the other's blocks.
void flush_thread_cache() { (void)mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0); }

}  // namespace

Heap::Heap() {
  if (mallctl == nullptr) return;
  std::size_t size = sizeof arena_;
  made_ = mallctl("arenas.create", &arena_, &size, nullptr, 0) == 0;
}

InHeap::InHeap(const Heap& heap) {
  if (!heap.made_) return;
  unsigned arena = heap.arena_;
  std::size_t size = sizeof before_;
  flush_thread_cache();
  switched_ = mallctl("thread.arena", &before_, &size, &arena, sizeof arena) == 0;
}

InHeap::~InHeap() {
  if (!switched_) return;
  flush_thread_cache();
  (void)mallctl("thread.arena", nullptr, nullptr, &before_, sizeof before_);
}

// Never freed: blocks of its arena may outlive everything else.
const Heap& blocking_work_heap() {
  static const Heap* heap = new Heap;
  return *heap;
}

}  // namespace support
