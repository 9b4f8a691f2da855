#include "support/async/watchable.h"

namespace support::async::detail {

void WatchCore::bump_locked() {
  ++version;
  watchers.wake_all();
}

WatchableLife::~WatchableLife() {
  std::lock_guard lock(core->mutex);
  core->closed = true;
  core->watchers.wake_all();
}

}  // namespace support::async::detail
