// Byte buffers reused by relayed datagrams: a steady stream of transmits
// takes and gives back a few buffers instead of allocating (and faulting
// in) one for every batch. `PooledBytes` gives its buffer back when it goes;
// a pool keeps a bounded number of idle buffers and frees the rest.
//
// Thread-safety: a pool may be used from any thread; a buffer has one owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace varrow::socket::transports::relay {

class BytePool {
 public:
  // Keeps at most `idle` buffers, none larger than `largest` bytes.
  explicit BytePool(std::size_t idle = 64, std::size_t largest = 256 * 1024) : idle_(idle), largest_(largest) {}
  BytePool(const BytePool&) = delete;
  BytePool& operator=(const BytePool&) = delete;

  // An empty buffer, with the room it had when it was given back.
  std::vector<std::uint8_t> take();
  void give_back(std::vector<std::uint8_t> bytes);
  std::size_t idle() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> free_;
  std::size_t idle_, largest_;
};

// A buffer that goes back to its pool (if it has one) when it goes.
class PooledBytes {
 public:
  PooledBytes() = default;
  explicit PooledBytes(std::shared_ptr<BytePool> pool) : pool_(std::move(pool)) {
    if (pool_) bytes_ = pool_->take();
  }
  PooledBytes(PooledBytes&& o) noexcept = default;
  PooledBytes& operator=(PooledBytes&& o) noexcept {
    if (this != &o) {
      release();
      bytes_ = std::move(o.bytes_);
      pool_ = std::move(o.pool_);
    }
    return *this;
  }
  ~PooledBytes() { release(); }

  std::vector<std::uint8_t>& bytes() { return bytes_; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::span<const std::uint8_t> span() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }

 private:
  void release() {
    if (pool_) pool_->give_back(std::move(bytes_));
    pool_.reset();
  }
  std::vector<std::uint8_t> bytes_;
  std::shared_ptr<BytePool> pool_;
};

}  // namespace varrow::socket::transports::relay
