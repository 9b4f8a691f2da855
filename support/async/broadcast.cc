/*
 * Closes a broadcast when its last sending handle goes, waking parked receivers, and aborts on a
 * capacity of zero.
 */
#include "support/async/broadcast.h"

#include <cstdio>
#include <cstdlib>

namespace support::async::detail {

BroadcastLife::~BroadcastLife() {
  std::lock_guard lock(core->mutex);
  core->closed = true;
  core->receivers.wake_all();
}

void zero_broadcast_capacity() {
  std::fputs("support::async::Broadcast: capacity must be at least 1\n", stderr);
  std::abort();
}

}  // namespace support::async::detail
