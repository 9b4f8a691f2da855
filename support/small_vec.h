// A vector that keeps its first N elements inside the object and moves to
// the heap only when it grows past them, for the short lists that wire
// records usually carry (one or two ranges, one or two entries).
//
// A value type: copy and move like std::vector; not shareable between
// threads without outside locking.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

namespace support {

// data_ points either at inline_ or at a heap block this object owns, and comparing it with
// inline_data() is how the two are told apart. The first size_ slots hold live objects and the
// rest, up to cap_, are raw memory.
template <class T, std::size_t N>
class SmallVec {
  // Growth doubles the capacity, which would stay at zero if N were zero.
  static_assert(N > 0);

 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;

  SmallVec() = default;
  SmallVec(std::initializer_list<T> init) {
    reserve(init.size());
    for (const T& v : init) push_back(v);
  }
  SmallVec(const SmallVec& other) {
    reserve(other.size_);
    for (const T& v : other) push_back(v);
  }
  SmallVec(SmallVec&& other) noexcept { take(std::move(other)); }
  // Keeps a heap block it already has, as clear leaves the capacity alone.
  SmallVec& operator=(const SmallVec& other) {
    if (this != &other) {
      clear();
      reserve(other.size_);
      for (const T& v : other) push_back(v);
    }
    return *this;
  }
  // release comes first because take overwrites data_ without freeing it.
  SmallVec& operator=(SmallVec&& other) noexcept {
    if (this != &other) {
      release();
      take(std::move(other));
    }
    return *this;
  }
  ~SmallVec() { release(); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return cap_; }
  // True while the elements still live inside the object.
  bool is_inline() const { return data_ == inline_data(); }

  T* data() { return data_; }
  const T* data() const { return data_; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  T& front() { return data_[0]; }
  const T& front() const { return data_[0]; }
  T& back() { return data_[size_ - 1]; }
  const T& back() const { return data_[size_ - 1]; }
  operator std::span<const T>() const { return {data_, size_}; }

  // Allocates exactly n slots and never shrinks. Growing moves the elements, so pointers,
  // references and iterators into the vector end here.
  void reserve(std::size_t n) {
    if (n <= cap_) return;
    T* fresh = static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(alignof(T))));
    for (std::size_t i = 0; i < size_; ++i) {
      ::new (fresh + i) T(std::move(data_[i]));
      data_[i].~T();
    }
    // Runs while data_ still names the old block, which is what tells whether there is one to
    // free.
    free_heap();
    data_ = fresh;
    cap_ = n;
  }

  template <class... Args>
  T& emplace_back(Args&&... args) {
    // With N = 2 the third element moves the list to a heap block of 4, the fifth to one of 8.
    if (size_ == cap_) reserve(cap_ * 2);
    T* slot = ::new (data_ + size_) T(std::forward<Args>(args)...);
    ++size_;
    return *slot;
  }
  void push_back(const T& v) { emplace_back(v); }
  void push_back(T&& v) { emplace_back(std::move(v)); }
  // Requires a non-empty vector.
  void pop_back() { data_[--size_].~T(); }
  void clear() {
    std::destroy(data_, data_ + size_);
    size_ = 0;
  }

  friend bool operator==(const SmallVec& a, const SmallVec& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  T* inline_data() { return std::launder(reinterpret_cast<T*>(inline_)); }
  const T* inline_data() const { return std::launder(reinterpret_cast<const T*>(inline_)); }

  // The alignment passed must match the one given to operator new in reserve.
  void free_heap() {
    if (!is_inline()) ::operator delete(data_, std::align_val_t(alignof(T)));
  }
  // Leaves the object empty and inline, the state take needs, so it can be used again after a move
  // assignment.
  void release() {
    clear();
    free_heap();
    data_ = inline_data();
    cap_ = N;
  }
  // Requires an empty, inline *this.
  void take(SmallVec&& other) {
    // Inline elements can't change owner, so they are moved one by one and their addresses change.
    // A heap block is handed over whole, and pointers to its elements stay good.
    if (other.is_inline()) {
      for (std::size_t i = 0; i < other.size_; ++i) ::new (data_ + i) T(std::move(other.data_[i]));
      size_ = other.size_;
      other.clear();
    } else {
      data_ = other.data_;
      size_ = other.size_;
      cap_ = other.cap_;
      // Without this reset both objects would free the same block.
      other.data_ = other.inline_data();
      other.size_ = 0;
      other.cap_ = N;
    }
  }

  alignas(T) unsigned char inline_[N * sizeof(T)];
  // Points into this very object, so a memberwise copy would refer to another's storage; hence the
  // hand-written copy and move.
  T* data_ = inline_data();
  std::size_t size_ = 0;
  std::size_t cap_ = N;
};

}  // namespace support
