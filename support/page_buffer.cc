/*
 * Owns one private anonymous mapping: the constructor makes it, a move hands it on and leaves the
 * source empty, and the destructor unmaps it.
 */
#include "support/page_buffer.h"

#include <sys/mman.h>

#include <new>
#include <utility>

namespace support {

PageBuffer::PageBuffer(std::size_t size) : size_(size) {
  // mmap refuses a length of zero, so an empty buffer keeps a null data_, which the destructor
  // skips.
  if (size_ == 0) return;
  void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<std::uint8_t*>(p);
}

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  if (this != &other) {
    if (data_) munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

PageBuffer::~PageBuffer() {
  if (data_) munmap(data_, size_);
}

}  // namespace support
