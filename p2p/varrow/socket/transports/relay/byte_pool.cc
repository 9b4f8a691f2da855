/*
 * Keeps idle buffers as a stack under one mutex, so the buffer given back last is the next one
 * taken.
 */
#include "varrow/socket/transports/relay/byte_pool.h"

namespace varrow::socket::transports::relay {

std::vector<std::uint8_t> BytePool::take() {
  std::lock_guard lock(mutex_);
  if (free_.empty()) return {};
  auto v = std::move(free_.back());
  free_.pop_back();
  return v;
}

void BytePool::give_back(std::vector<std::uint8_t> bytes) {
  // A buffer without capacity would use up an idle place and save no allocation.
  if (bytes.capacity() == 0 || bytes.capacity() > largest_) return;
  bytes.clear();
  std::lock_guard lock(mutex_);
  if (free_.size() < idle_) free_.push_back(std::move(bytes));
}

std::size_t BytePool::idle() const {
  std::lock_guard lock(mutex_);
  return free_.size();
}

}  // namespace varrow::socket::transports::relay
