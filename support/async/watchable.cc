#include "support/async/watchable.h"

namespace support::async::detail {

void WatchCore::bump_locked() {
  ++version;
  watchers.wake_all();
  for (auto& follow : listeners) follow();
}

WatchableLife::~WatchableLife() {
  // Listeners hold derived values; dropping one may close it, which takes
  // its own lock: do that after releasing ours.
  std::vector<std::function<void()>> gone;
  std::lock_guard lock(core->mutex);
  core->closed = true;
  core->watchers.wake_all();
  gone.swap(core->listeners);
}

}  // namespace support::async::detail
