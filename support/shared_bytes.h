// An immutable byte buffer shared by reference count: copies and slices
// share one allocation, and a buffer handed over as a vector is taken without
// copying. Read-only after construction, so copies may be used from any
// thread.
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
  explicit SharedBytes(std::vector<std::uint8_t>&& bytes)
      : buf_(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))), off_(0), len_(buf_->size()) {}
  static SharedBytes copy_of(std::span<const std::uint8_t> bytes) {
    return SharedBytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }

  const std::uint8_t* data() const { return buf_ ? buf_->data() + off_ : nullptr; }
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
  std::shared_ptr<const std::vector<std::uint8_t>> buf_;
  std::size_t off_ = 0;
  std::size_t len_ = 0;
};

}  // namespace support
