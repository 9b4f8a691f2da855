/*
 * Counts each device's bytes in a shared table: a take adds to the share once its amount fits, and
 * the Held it returns subtracts that amount and wakes the waiters. One mutex guards all the
 * shares. A Held owns the table jointly, so it can be given back after the DeviceBytes is gone. A
 * share stays listed while bytes are held or a take waits, which keeps the takes of one device on
 * the same counters.
 */
#include "serve/answer/device_bytes.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

#include "support/async/wait_queue.h"

namespace qiv_p2p::serve {

struct DeviceBytes::State {
  struct Share {
    std::size_t used = 0;
    std::size_t waiting = 0;
    support::async::detail::WaitQueue waiters;
  };
  explicit State(std::size_t per_device) : per_device(per_device) {}

  // Drops a share nobody holds or waits for; under `mutex`.
  void forget_if_idle(const std::string& device) {
    auto it = shares.find(device);
    if (it != shares.end() && it->second->used == 0 && it->second->waiting == 0)
      shares.erase(it);
  }

  const std::size_t per_device;
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Share>> shares;
};

DeviceBytes::Held::Held(Held&& other) noexcept
    : state_(std::move(other.state_)), device_(std::move(other.device_)), bytes_(other.bytes_) {
  other.bytes_ = 0;
}

DeviceBytes::Held& DeviceBytes::Held::operator=(Held&& other) noexcept {
  if (this == &other) return *this;
  give_back();
  state_ = std::move(other.state_);
  device_ = std::move(other.device_);
  bytes_ = other.bytes_;
  other.bytes_ = 0;
  return *this;
}

DeviceBytes::Held::~Held() {
  give_back();
}

// Moving `state_` out makes a second call, or one on a moved-from Held, do nothing.
void DeviceBytes::Held::give_back() {
  // Outlives the lock taken on it.
  std::shared_ptr<State> state = std::move(state_);
  if (!state) return;
  std::lock_guard lock(state->mutex);
  auto it = state->shares.find(device_);
  // A Held of zero bytes keeps no share listed, so the entry may be gone by now.
  if (it == state->shares.end()) return;
  it->second->used -= std::min(bytes_, it->second->used);
  it->second->waiters.wake_all();
  state->forget_if_idle(device_);
}

DeviceBytes::DeviceBytes(std::size_t per_device) : state_(std::make_shared<State>(per_device)) {}

boost::asio::awaitable<support::Result<DeviceBytes::Held>> DeviceBytes::take(
    std::string device, std::size_t bytes) const {
  // With a share of 100, a take of 1000 wants 100 and fits only when nothing is used; unclamped it
  // would never fit. The Held records this amount, not `bytes`.
  const std::size_t want = std::min(bytes, state_->per_device);
  std::shared_ptr<State::Share> share;
  {
    std::lock_guard lock(state_->mutex);
    auto& slot = state_->shares[device];
    if (!slot) slot = std::make_shared<State::Share>();
    share = slot;
    // Counted even when the take will pass at once: this keeps the share in the table until the
    // lock is taken again.
    ++share->waiting;
  }
  auto fits = [&] { return share->used + want <= state_->per_device; };
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      if (fits()) {
        share->used += want;
        --share->waiting;
        co_return Held(state_, std::move(device), want);
      }
    }
    // Success only means there was room when the wait looked. Another take may claim it before the
    // lock is taken again, so the loop checks anew.
    auto code = co_await share->waiters.wait(state_, state_->mutex,
                                             [&]() -> std::optional<std::error_code> {
                                               if (fits()) return std::error_code();
                                               return std::nullopt;
                                             });
    if (code) {
      std::lock_guard lock(state_->mutex);
      --share->waiting;
      state_->forget_if_idle(device);
      co_return support::fail(support::Error(code));
    }
  }
}

std::size_t DeviceBytes::held(const std::string& device) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->shares.find(device);
  return it == state_->shares.end() ? 0 : it->second->used;
}

std::size_t DeviceBytes::waiting(const std::string& device) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->shares.find(device);
  return it == state_->shares.end() ? 0 : it->second->waiting;
}

std::size_t DeviceBytes::devices() const {
  std::lock_guard lock(state_->mutex);
  return state_->shares.size();
}

}  // namespace qiv_p2p::serve
