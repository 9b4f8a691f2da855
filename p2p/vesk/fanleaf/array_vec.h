// A vector of at most N values stored inline (no heap), for the children of a
// B-tree node, the steps of a path and the few leaves an update adds. Growing
// past N and indexing past the end are fatal, with the tree's fixed texts.
//
// A plain value type; not synchronised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

#include "fanleaf/fatal.h"

namespace fanleaf {

template <class T, std::size_t N>
class ArrayVec {
  static_assert(N > 0 && N < 256);

 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;

  ArrayVec() = default;
  ArrayVec(const ArrayVec& o) { copy_from(o); }
  ArrayVec(ArrayVec&& o) noexcept { move_from(o); }
  ArrayVec& operator=(const ArrayVec& o) {
    if (this != &o) {
      clear();
      copy_from(o);
    }
    return *this;
  }
  ArrayVec& operator=(ArrayVec&& o) noexcept {
    if (this != &o) {
      clear();
      move_from(o);
    }
    return *this;
  }
  ~ArrayVec() { clear(); }

  static constexpr std::size_t capacity() { return N; }
  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  bool is_full() const { return len_ == N; }

  T* data() { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* data() const { return std::launder(reinterpret_cast<const T*>(storage_)); }
  T* begin() { return data(); }
  T* end() { return data() + len_; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + len_; }
  std::span<T> span() { return {data(), len_}; }
  std::span<const T> span() const { return {data(), len_}; }

  T& operator[](std::size_t i) {
    if (i >= len_) [[unlikely]]
      fatal_bounds(len_, i);
    return data()[i];
  }
  const T& operator[](std::size_t i) const {
    if (i >= len_) [[unlikely]]
      fatal_bounds(len_, i);
    return data()[i];
  }
  T& front() { return (*this)[0]; }
  const T& front() const { return (*this)[0]; }
  T& back() { return (*this)[len_ - 1]; }
  const T& back() const { return (*this)[len_ - 1]; }

  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (len_ == N) [[unlikely]]
      fatal(kCapacityExceeded);
    T* p = ::new (static_cast<void*>(data() + len_)) T(std::forward<Args>(args)...);
    ++len_;
    return *p;
  }
  void push_back(const T& v) { emplace_back(v); }
  void push_back(T&& v) { emplace_back(std::move(v)); }

  T pop_back() {
    if (len_ == 0) [[unlikely]]
      fatal(kAbsentValue);
    T out = std::move(data()[len_ - 1]);
    std::destroy_at(data() + len_ - 1);
    --len_;
    return out;
  }

  // Inserts at position i (0..=size); the later values move up one place.
  void insert(std::size_t i, T v) {
    if (i > len_) [[unlikely]]
      fatal_bounds(len_, i);
    if (len_ == N) [[unlikely]]
      fatal(kCapacityExceeded);
    T* d = data();
    if (i == len_) {
      ::new (static_cast<void*>(d + len_)) T(std::move(v));
    } else {
      ::new (static_cast<void*>(d + len_)) T(std::move(d[len_ - 1]));
      for (std::size_t k = len_ - 1; k > i; --k) d[k] = std::move(d[k - 1]);
      d[i] = std::move(v);
    }
    ++len_;
  }

  // Removes and returns the value at i; the later values move down one place.
  T remove(std::size_t i) {
    if (i >= len_) [[unlikely]]
      fatal_bounds(len_, i);
    T* d = data();
    T out = std::move(d[i]);
    for (std::size_t k = i; k + 1 < len_; ++k) d[k] = std::move(d[k + 1]);
    std::destroy_at(d + len_ - 1);
    --len_;
    return out;
  }

  // Removes positions [a, b); the later values keep their order.
  void erase(std::size_t a, std::size_t b) {
    if (b > len_) [[unlikely]]
      fatal_bounds(len_, b);
    if (a > b) [[unlikely]]
      fatal_bounds(b, a);
    if (a == b) return;
    T* d = data();
    std::size_t n = b - a;
    for (std::size_t k = a; k + n < len_; ++k) d[k] = std::move(d[k + n]);
    std::destroy(d + len_ - n, d + len_);
    len_ -= static_cast<std::uint8_t>(n);
  }

  // Keeps the first n values, dropping the rest.
  void truncate(std::size_t n) {
    if (n >= len_) return;
    std::destroy(data() + n, data() + len_);
    len_ = static_cast<std::uint8_t>(n);
  }

  // Moves the values from position k on into a new vector.
  ArrayVec split_off(std::size_t k) {
    if (k > len_) [[unlikely]]
      fatal_bounds(len_, k);
    ArrayVec out;
    if constexpr (kBlockCopy) {
      std::memcpy(out.storage_, data() + k, sizeof(T) * (len_ - k));
      out.len_ = static_cast<std::uint8_t>(len_ - k);
      len_ = static_cast<std::uint8_t>(k);
    } else {
      for (std::size_t i = k; i < len_; ++i) out.push_back(std::move(data()[i]));
      truncate(k);
    }
    return out;
  }

  void clear() {
    std::destroy(data(), data() + len_);
    len_ = 0;
  }

  friend bool operator==(const ArrayVec& a, const ArrayVec& b) {
    if (a.len_ != b.len_) return false;
    for (std::size_t i = 0; i < a.len_; ++i) {
      if (!(a.data()[i] == b.data()[i])) return false;
    }
    return true;
  }

 private:
  // Summaries of plain numbers make the children trivially copyable: nodes then
  // move (in arena growth, splits and merges) as one block copy.
  static constexpr bool kBlockCopy = std::is_trivially_copyable_v<T>;

  void copy_from(const ArrayVec& o) {
    if constexpr (kBlockCopy) {
      std::memcpy(storage_, o.storage_, sizeof(T) * o.len_);
      len_ = o.len_;
    } else {
      for (const T& v : o) push_back(v);
    }
  }
  void move_from(ArrayVec& o) {
    if constexpr (kBlockCopy) {
      std::memcpy(storage_, o.storage_, sizeof(T) * o.len_);
      len_ = o.len_;
    } else {
      for (T& v : o) push_back(std::move(v));
    }
    o.clear();
  }

  // The length first: a node's length and its first children share a line.
  std::uint8_t len_ = 0;
  alignas(T) unsigned char storage_[sizeof(T) * N];
};

}  // namespace fanleaf
