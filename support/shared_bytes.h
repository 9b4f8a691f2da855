// An immutable byte buffer shared by reference count: copies and slices
// share one allocation, and a buffer handed over as a vector is taken without
// copying. Bytes copied in take one allocation, count and bytes together:
// the document engine makes one for every key it reads from its tables.
// Read-only after construction, so copies may be used from any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace support {

class SharedBytes {
 public:
  SharedBytes() = default;
  // Takes the vector over; no copy.
  explicit SharedBytes(std::vector<std::uint8_t>&& bytes) {
    auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    len_ = owner->size();
    if (len_ != 0) buf_ = std::shared_ptr<const std::uint8_t>(owner, owner->data());
  }
  static SharedBytes copy_of(std::span<const std::uint8_t> bytes) { return joined(bytes, {}); }
  // The bytes of `a` followed by those of `b`, in one new allocation.
  static SharedBytes joined(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    SharedBytes s;
    s.len_ = a.size() + b.size();
    if (s.len_ == 0) return s;
    std::shared_ptr<std::uint8_t[]> owner = std::make_shared_for_overwrite<std::uint8_t[]>(s.len_);
    std::copy(a.begin(), a.end(), owner.get());
    std::copy(b.begin(), b.end(), owner.get() + a.size());
    s.buf_ = std::shared_ptr<const std::uint8_t>(owner, owner.get());
    return s;
  }

  const std::uint8_t* data() const { return buf_ ? buf_.get() + off_ : nullptr; }
  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  std::span<const std::uint8_t> span() const { return {data(), len_}; }
  operator std::span<const std::uint8_t>() const { return span(); }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + len_; }
  std::uint8_t operator[](std::size_t i) const { return data()[i]; }

  // Bytes [offset, offset + length) of this view, sharing the allocation;
  // clamped to the view.
  SharedBytes slice(std::size_t offset, std::size_t length) const {
    SharedBytes s = *this;
    offset = std::min(offset, len_);
    s.off_ = off_ + offset;
    s.len_ = std::min(length, len_ - offset);
    return s;
  }
  // Whether both views use the same allocation (for no-copy checks).
  bool shares_with(const SharedBytes& o) const { return buf_ && buf_ == o.buf_; }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  // The first byte of the allocation; none for no bytes.
  std::shared_ptr<const std::uint8_t> buf_;
  std::size_t off_ = 0;
  std::size_t len_ = 0;
};

}  // namespace support
