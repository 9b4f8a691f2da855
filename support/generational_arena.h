// A generational arena: values named by small indices (a slot number and a
// generation). Freeing a slot bumps its generation, so an index kept past its
// value's removal finds nothing instead of a later tenant. Slots are reused
// newest-freed first.
//
// Slots live in blocks that never move: block k holds 1 << k slots, so growing
// the arena copies nothing and a lookup is one table step from the slot
// number. Blocks of 2 MiB and more are aligned and advised for huge pages: the
// arenas behind large trees are read at random, and small pages would make
// nearly every such read a TLB miss as well as a cache miss.
//
// Pointers returned by lookups stay valid for as long as their value lives,
// also when the arena is moved; indices likewise.
//
// `EntryAlign` sets where each entry (its bookkeeping, then the value) starts;
// a cache line keeps a value that is read at random from straddling one line
// more than its size needs.
//
// A plain value type: copying an arena copies every value and keeps every
// index meaningful in the copy. Not synchronised; one thread at a time.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <utility>
#include <vector>

namespace support {

struct ArenaSlotIndex {
  std::uint32_t slot = 0;
  std::uint32_t generation = 0;

  friend bool operator==(const ArenaSlotIndex&, const ArenaSlotIndex&) = default;
};

template <class T, std::size_t EntryAlign = alignof(T)>
class GenerationalArena {
 public:
  using Index = ArenaSlotIndex;

  GenerationalArena() = default;
  GenerationalArena(const GenerationalArena& o) { copy_from(o); }
  GenerationalArena(GenerationalArena&& o) noexcept { steal(o); }
  GenerationalArena& operator=(const GenerationalArena& o) {
    if (this != &o) {
      release();
      copy_from(o);
    }
    return *this;
  }
  GenerationalArena& operator=(GenerationalArena&& o) noexcept {
    if (this != &o) {
      release();
      steal(o);
    }
    return *this;
  }
  ~GenerationalArena() { release(); }

  void reserve(std::size_t n) {
    while (capacity() < std::min(n, kMaxSlots)) add_block();
  }
  std::size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }
  // Number of slots ever handed out (live or free); every live slot is below it.
  std::size_t capacity_slots() const { return slots_; }

  template <class... Args>
  Index emplace(Args&&... args) {
    if (!free_.empty()) {
      std::uint32_t slot = free_.back();
      Entry& e = entry(slot);
      e.emplace(std::forward<Args>(args)...);
      free_.pop_back();
      ++live_;
      return Index{slot, e.generation};
    }
    if (slots_ >= kMaxSlots) {
      std::fputs("generational arena: too many slots\n", stderr);
      std::abort();
    }
    if (slots_ == capacity()) add_block();
    const std::uint32_t slot = slots_;
    Entry* e = ::new (static_cast<void*>(&entry(slot))) Entry();
    e->emplace(std::forward<Args>(args)...);
    ++slots_;
    ++live_;
    return Index{slot, 0};
  }
  Index insert(T value) { return emplace(std::move(value)); }

  bool contains(Index i) const { return get(i) != nullptr; }

  [[gnu::always_inline]] T* get(Index i) {
    if (i.slot >= slots_) return nullptr;
    Entry& e = entry(i.slot);
    if (!e.occupied || e.generation != i.generation) return nullptr;
    return &e.value;
  }
  [[gnu::always_inline]] const T* get(Index i) const { return const_cast<GenerationalArena*>(this)->get(i); }

  // The value of an index the caller knows to be live (one read from a
  // structure that holds only live indices), without reading the entry's
  // bookkeeping: a value whose bytes are not needed then costs no memory
  // access. Builds with assertions check it as `get` does.
  [[gnu::always_inline]] T* get_live(Index i) {
#ifndef NDEBUG
    if (get(i) == nullptr) {
      std::fputs("generational arena: get_live of a free or stale index\n", stderr);
      std::abort();
    }
#endif
    return &entry(i.slot).value;
  }
  [[gnu::always_inline]] const T* get_live(Index i) const { return const_cast<GenerationalArena*>(this)->get_live(i); }

  // Two distinct live entries for change at once; nullptr in a member when
  // that entry is not live. Asking for one slot twice is a caller's error.
  std::pair<T*, T*> get2_mut(Index a, Index b) {
    if (a.slot == b.slot) {
      std::fputs("generational arena: get2_mut of one slot twice\n", stderr);
      std::abort();
    }
    return {get(a), get(b)};
  }

  // Takes the value out and frees the slot; none when the index is stale.
  std::optional<T> remove(Index i) {
    if (i.slot >= slots_) return std::nullopt;
    Entry& e = entry(i.slot);
    if (!e.occupied || e.generation != i.generation) return std::nullopt;
    std::optional<T> out(std::move(e.value));
    e.reset();
    ++e.generation;
    free_.push_back(i.slot);
    --live_;
    return out;
  }

  void clear() {
    for (std::uint32_t s = 0; s < slots_; ++s) {
      Entry& e = entry(s);
      if (e.occupied) {
        e.reset();
        ++e.generation;
        free_.push_back(s);
      }
    }
    live_ = 0;
  }

  // Visits every live entry in slot order.
  template <class F>
  void for_each(F&& f) const {
    for (std::uint32_t s = 0; s < slots_; ++s) {
      const Entry& e = entry(s);
      if (e.occupied) f(Index{s, e.generation}, e.value);
    }
  }

 private:
  // Slots above 2^31 are refused so that users may pack a tag bit beside a slot.
  static constexpr std::size_t kMaxSlots = std::size_t{1} << 31;
  // One slot first: many arenas (the nodes of small trees) never hold more,
  // and their entries may be large.
  static constexpr unsigned kFirstBits = 0;
  static constexpr std::size_t kFirstBlock = std::size_t{1} << kFirstBits;
  static constexpr std::size_t kHugePage = std::size_t{2} << 20;

  // The generation and the occupied flag come first, so that a lookup and the
  // start of the value share a cache line.
  struct alignas(std::max(EntryAlign, alignof(T))) Entry {
    std::uint32_t generation = 0;
    bool occupied = false;
    union {
      T value;
    };

    Entry() {}
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() { reset(); }

    template <class... Args>
    void emplace(Args&&... args) {
      ::new (static_cast<void*>(&value)) T(std::forward<Args>(args)...);
      occupied = true;
    }
    void reset() {
      if (occupied) {
        value.~T();
        occupied = false;
      }
    }
  };

  // Small blocks start on a cache line, as the values' own alignment allows.
  static constexpr std::align_val_t kBlockAlign{std::max<std::size_t>(alignof(Entry), 64)};

  static std::size_t block_slots(std::size_t k) { return kFirstBlock << k; }
  static std::size_t block_bytes(std::size_t k) { return block_slots(k) * sizeof(Entry); }
  // Block k ends at slot kFirstBlock * (2^(k+1) - 1).
  std::size_t capacity() const { return kFirstBlock * ((std::size_t{1} << block_.size()) - 1); }

  [[gnu::always_inline]] Entry& entry(std::uint32_t slot) {
    const std::size_t v = std::size_t{slot} + kFirstBlock;
    const unsigned k = static_cast<unsigned>(std::bit_width(v)) - 1 - kFirstBits;
    return block_.data()[k][v - (kFirstBlock << k)];
  }
  [[gnu::always_inline]] const Entry& entry(std::uint32_t slot) const {
    return const_cast<GenerationalArena*>(this)->entry(slot);
  }

  void add_block() {
    block_.reserve(block_.size() + 1);  // so that the push below cannot throw
    const std::size_t bytes = block_bytes(block_.size());
    void* p;
    if (bytes >= kHugePage) {
      p = std::aligned_alloc(kHugePage, (bytes + kHugePage - 1) / kHugePage * kHugePage);
      if (p == nullptr) throw std::bad_alloc();
      ::madvise(p, bytes, MADV_HUGEPAGE);
    } else {
      p = ::operator new(bytes, kBlockAlign);
    }
    block_.push_back(static_cast<Entry*>(p));
  }

  void release() {
    for (std::uint32_t s = 0; s < slots_; ++s) entry(s).~Entry();
    for (std::size_t k = 0; k < block_.size(); ++k) {
      if (block_bytes(k) >= kHugePage) {
        std::free(block_[k]);
      } else {
        ::operator delete(block_[k], kBlockAlign);
      }
    }
    block_.clear();
    slots_ = 0;
    live_ = 0;
    free_.clear();
  }

  void copy_from(const GenerationalArena& o) {
    reserve(o.slots_);
    for (std::uint32_t s = 0; s < o.slots_; ++s) {
      const Entry& src = o.entry(s);
      Entry* e = ::new (static_cast<void*>(&entry(s))) Entry();
      e->generation = src.generation;
      if (src.occupied) e->emplace(src.value);
      ++slots_;
    }
    free_ = o.free_;
    live_ = o.live_;
  }

  void steal(GenerationalArena& o) {
    block_ = std::move(o.block_);
    slots_ = o.slots_;
    live_ = o.live_;
    free_ = std::move(o.free_);
    o.block_.clear();
    o.slots_ = 0;
    o.live_ = 0;
    o.free_.clear();
  }

  std::vector<Entry*> block_;  // block k holds kFirstBlock << k slots
  std::uint32_t slots_ = 0;
  std::vector<std::uint32_t> free_;
  std::size_t live_ = 0;
};

}  // namespace support
