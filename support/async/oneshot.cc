/*
 * Ends a waiting receiver's wait when the sender goes away unsent.
 */
#include "support/async/oneshot.h"

namespace support::async::detail {

void OneshotCore::sender_dropped() {
  std::lock_guard lock(mutex);
  if (sender_done) return;
  sender_done = true;
  receiver.wake_all();
}

}  // namespace support::async::detail
