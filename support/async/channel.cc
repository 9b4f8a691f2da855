/*
 * Counts a channel's slots and decides who wakes when one frees up or the channel closes. Sends
 * take a slot through try_reserve_locked and give it back through release_locked. The functions
 * ending in _locked rely on the caller holding the mutex.
 */
#include "support/async/channel.h"

#include <cstdio>
#include <cstdlib>

namespace support::async::detail {

ChannelCore::ChannelCore(std::size_t cap) : capacity(cap) {}

std::optional<std::error_code> ChannelCore::try_reserve_locked() {
  if (closed) return make_error_code(CommonError::Closed);
  // Waiting senders came first; a newcomer may not overtake them.
  if (used < capacity && senders.empty()) {
    ++used;
    return std::error_code();
  }
  return std::nullopt;
}

void ChannelCore::release_locked() {
  --used;
  // The slot is retaken for the woken sender under the same lock: at capacity 4, used goes 4, 3,
  // 4, and no newcomer gets in between.
  if (!closed && used < capacity && !senders.empty()) {
    ++used;
    senders.wake_one();
  } else if (finished_locked()) {
    receiver.wake_all();
  }
}

void ChannelCore::close_locked() {
  if (closed) return;
  closed = true;
  senders.wake_all(CommonError::Closed);
  receiver.wake_all();
  closing.wake_all();
}

SenderLife::~SenderLife() {
  std::lock_guard lock(core->mutex);
  core->close_locked();
}

void zero_capacity() {
  std::fputs("support::async::channel: capacity must be at least 1\n", stderr);
  std::abort();
}

}  // namespace support::async::detail
