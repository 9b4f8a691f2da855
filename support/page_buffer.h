// A byte buffer mapped from the system rather than taken from the
// allocator, for the large buffers a transfer works through.
//
// A page costs memory only once written, so a buffer sized for the largest
// piece holds what the piece fills: a small file through a megabyte buffer
// costs a page. And its pages go back when the buffer goes. From the
// allocator, a transfer's megabytes would be written through (a vector
// zeroes what it makes) however small its file, and once the allocator
// serves blocks that large from its heap, kept there free but resident
// after the transfer wherever a smaller block made meanwhile sits above
// them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace support {

class PageBuffer {
 public:
  // Throws std::bad_alloc when the system has no room, as a vector would.
  explicit PageBuffer(std::size_t size);
  PageBuffer(PageBuffer&& other) noexcept;
  PageBuffer& operator=(PageBuffer&& other) noexcept;
  ~PageBuffer();

  // Zero bytes until written.
  std::span<std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace support
