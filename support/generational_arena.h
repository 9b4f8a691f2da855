// A generational arena: values stored contiguously in one vector and named by
// small indices (a slot number and a generation). Freeing a slot bumps its
// generation, so an index kept past its value's removal finds nothing instead
// of a later tenant. Slots are reused newest-freed first.
//
// Pointers returned by lookups stay valid until the next insertion (which may
// grow the vector); indices stay valid for as long as their value lives.
//
// A plain value type: copying an arena copies every value and keeps every
// index meaningful in the copy. Not synchronised; one thread at a time.
#pragma once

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

template <class T>
class GenerationalArena {
 public:
  using Index = ArenaSlotIndex;

  GenerationalArena() = default;

  void reserve(std::size_t n) { entries_.reserve(n); }
  std::size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }
  // Number of slots ever handed out (live or free); every live slot is below it.
  std::size_t capacity_slots() const { return entries_.size(); }

  template <class... Args>
  Index emplace(Args&&... args) {
    ++live_;
    if (!free_.empty()) {
      std::uint32_t slot = free_.back();
      free_.pop_back();
      Entry& e = entries_[slot];
      e.emplace(std::forward<Args>(args)...);
      return Index{slot, e.generation};
    }
    if (entries_.size() >= kMaxSlots) {
      std::fputs("generational arena: too many slots\n", stderr);
      std::abort();
    }
    entries_.emplace_back();
    entries_.back().emplace(std::forward<Args>(args)...);
    return Index{static_cast<std::uint32_t>(entries_.size() - 1), 0};
  }
  Index insert(T value) { return emplace(std::move(value)); }

  bool contains(Index i) const { return get(i) != nullptr; }

  [[gnu::always_inline]] T* get(Index i) {
    if (i.slot >= entries_.size()) return nullptr;
    Entry& e = entries_[i.slot];
    if (!e.occupied || e.generation != i.generation) return nullptr;
    return &e.value;
  }
  [[gnu::always_inline]] const T* get(Index i) const { return const_cast<GenerationalArena*>(this)->get(i); }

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
    if (i.slot >= entries_.size()) return std::nullopt;
    Entry& e = entries_[i.slot];
    if (!e.occupied || e.generation != i.generation) return std::nullopt;
    std::optional<T> out(std::move(e.value));
    e.reset();
    ++e.generation;
    free_.push_back(i.slot);
    --live_;
    return out;
  }

  void clear() {
    for (std::uint32_t s = 0; s < entries_.size(); ++s) {
      if (entries_[s].occupied) {
        entries_[s].reset();
        ++entries_[s].generation;
        free_.push_back(s);
      }
    }
    live_ = 0;
  }

  // Visits every live entry in slot order.
  template <class F>
  void for_each(F&& f) const {
    for (std::uint32_t s = 0; s < entries_.size(); ++s) {
      if (entries_[s].occupied) f(Index{s, entries_[s].generation}, entries_[s].value);
    }
  }

 private:
  // Slots above 2^31 are refused so that users may pack a tag bit beside a slot.
  static constexpr std::size_t kMaxSlots = std::size_t{1} << 31;

  // The generation and the occupied flag come first, so that a lookup and the
  // start of the value share a cache line.
  struct Entry {
    std::uint32_t generation = 0;
    bool occupied = false;
    union {
      T value;
    };

    Entry() {}
    Entry(const Entry& o) : generation(o.generation), occupied(o.occupied) {
      if (occupied) ::new (static_cast<void*>(&value)) T(o.value);
    }
    Entry(Entry&& o) noexcept : generation(o.generation), occupied(o.occupied) {
      if (occupied) ::new (static_cast<void*>(&value)) T(std::move(o.value));
    }
    Entry& operator=(const Entry& o) {
      if (this != &o) {
        reset();
        generation = o.generation;
        if (o.occupied) emplace(o.value);
      }
      return *this;
    }
    Entry& operator=(Entry&& o) noexcept {
      if (this != &o) {
        reset();
        generation = o.generation;
        if (o.occupied) emplace(std::move(o.value));
      }
      return *this;
    }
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
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> free_;
  std::size_t live_ = 0;
};

}  // namespace support
